// A recorded Claude Code session run through the built program, event by event, against a Git
// project with a trusted rules file: what each answer says, and what the session leaves in the
// ledger, the session files and the logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ledger/store.h"
#include "hook_support.h"
#include "procrun/procrun.h"
#include "rules/trust.h"

namespace yeld::e2e {
namespace {

class HookEvents : public ::testing::Test {
 protected:
  Home h;
  std::string git;

  void SetUp() override {
    git = procrun::LookPath("git", procrun::ProcessEnv()).value_or("");
    if (git.empty()) GTEST_SKIP() << "git is not installed";
    Git({"init", "-q"});
    h.Config("[proposals]\nmode = \"tiered\"\n[hooks]\nsession_summary = true\nsession_cleanup = true\n");
    h.AutoOffMigrated();
    h.File(".yeldrules", "*.log 2d\n");
    rules::TrustStore trust;
    trust.Path = h.data() + "/trusted_rules.json";
    const rules::Checked trusted = trust.Trust(h.work() + "/.yeldrules", "");
    ASSERT_FALSE(trusted.err) << trusted.err.Message();
  }

  void Git(const std::vector<std::string>& args) {
    procrun::Command c;
    c.path = git;
    c.args = args;
    c.env = h.Environment();
    c.dir = h.work();
    procrun::Output out = procrun::RealRunner().Run(Context(), c);
    ASSERT_FALSE(out.error) << out.err;
  }

  std::string payload(const std::string& event, const std::string& rest) const {
    return R"({"session_id":"sess-7","transcript_path":"/t.jsonl","cwd":")" + h.work() +
           R"(","hook_event_name":")" + event + "\"" + rest + "}";
  }

  void queueHeldWrite(const std::string& path);

};

// The context an answer carries, whichever key holds it.
std::string told(const std::string& answer) {
  if (answer.empty()) return "";
  const auto j = nlohmann::json::parse(answer);
  if (j.contains("reason")) return j["reason"].get<std::string>();
  return j["hookSpecificOutput"]["additionalContext"].get<std::string>();
}

TEST_F(HookEvents, ARecordedClaudeCodeSession) {
  // An earlier session buried notes.md in this project.
  h.File("notes.md", "old notes");
  h.Set("YELD_SESSION_ID", "earlier");
  ASSERT_EQ(h.Yeld({"bury", h.work() + "/notes.md"}).code, 0);
  h.Set("YELD_SESSION_ID", "");
  const std::vector<std::string> audit = {"YELD_HOOK_AUDIT=1"};

  const std::string start_rest = R"(,"source":"startup")";
  // No yeld on the search path: the commands the agent is told name the program by its path, as
  // a denial does.
  h.Set("PATH", "/usr/bin:/bin");
  const std::string yeld = Literal("'" + std::filesystem::canonical(YELD_BINARY).string() + "'");
  const struct step {
    std::string what, event, rest;
    std::function<void()> before;
    std::string said;      // a regular expression the whole context matches
    std::string decision;  // the Stop answer's "decision", when it has one
    std::vector<std::string> log = {};  // what hook.log gains, a regular expression a line
  } steps[] = {
      {"session start", "SessionStart", start_rest, nullptr,
       R"(Cairnbox: 1 restorable items from earlier sessions are in this project's graveyard: #1 "notes.md" \(buried \S+; until \S+\)\. `)" +
           yeld + R"( graveyard --here` lists them; `)" + yeld + R"( resurrect <id>` restores one\.)",
       ""},
      {"read of the buried file", "PreToolUse",
       R"(,"tool_name":"Read","tool_input":{"file_path":")" + h.work() + R"(/notes.md"})", nullptr,
       R"(Cairnbox: "notes.md" was buried as #1 \(buried \S+, restorable until \S+\)\. `)" + yeld +
           R"( resurrect 1` restores it\.)",
       ""},
      {"the same read again", "PreToolUse",
       R"(,"tool_name":"Read","tool_input":{"file_path":")" + h.work() + R"(/notes.md"})", nullptr,
       "", ""},
      {"a log written", "PostToolUse",
       R"(,"tool_name":"Write","tool_input":{"file_path":")" + h.work() + R"(/run.log","content":"x"},"tool_response":{})",
       [&] { h.File("run.log", "log"); },
       R"(Cairnbox \(石冢匣子\) registered 1 item automatically, without a proposal: #2 run\.log \(created in its session, expires in 2d\)\. .*)",
       "",
       // The registration changed the ledger; with the daemon kept away, the round that would
       // bring Explorer's labels up to date cannot start.
       {"background Explorer sync: yeldd not used: YELD_TEST_NO_DAEMON is 1"}},
      {"a script written", "PostToolUse",
       R"(,"tool_name":"Write","tool_input":{"file_path":"debug.py","content":"x"},"tool_response":{})",
       [&] { h.File("debug.py", "print(1)\n"); }, "", ""},
      {"a shell command", "PostToolUse",
       R"(,"tool_name":"Bash","tool_input":{"command":"python debug.py"},"tool_response":{})",
       nullptr, "", ""},
      {"the reply ends", "Stop", R"(,"stop_hook_active":false)", nullptr,
       R"(Cairnbox \(石冢匣子\) session check, made once per session: this session created 1 file that has no lifespan and that Git does not track: debug\.py \(9 B\)\. .*)",
       "block"},
      {"the next reply ends", "Stop", R"(,"stop_hook_active":false)", nullptr, "", ""},
  };
  for (const step& s : steps) {
    if (s.before) s.before();
    const HookRan r = Hook(h, {"hook", "claude"}, payload(s.event, s.rest), audit);
    EXPECT_EQ(r.code, 0) << s.what;
    EXPECT_EQ(r.err, "") << s.what;
    ASSERT_EQ(r.log.size(), s.log.size()) << s.what << ": " << ::testing::PrintToString(r.log);
    for (std::size_t i = 0; i < s.log.size(); ++i) {
      EXPECT_TRUE(std::regex_match(r.log[i], std::regex(s.log[i]))) << s.what << ": " << r.log[i];
    }
    const std::string context = told(r.out);
    EXPECT_TRUE(std::regex_match(context, std::regex(s.said))) << s.what << ":\n" << r.out;
    if (!s.decision.empty()) {
      EXPECT_EQ(nlohmann::json::parse(r.out)["decision"], s.decision) << s.what;
    }
    if (s.event != "PreToolUse") {
      ASSERT_EQ(r.audit.size(), 1u) << s.what;
      EXPECT_TRUE(std::regex_match(
          r.audit[0], std::regex(s.event + " session=sess-7 cwd=" + h.work() +
                                 R"( paths=\d context=)" + std::to_string(context.size()) +
                                 " err=<nil>")))
          << s.what << ": " << r.audit[0];
    } else {
      EXPECT_TRUE(r.audit.empty()) << s.what;
    }
  }

  const ledger::State state = h.Ledger();
  ASSERT_EQ(state.Items.size(), 1u);
  EXPECT_EQ(state.Items[0].Path, h.work() + "/run.log");
  EXPECT_EQ(state.Items[0].Session, "sess-7");
  ASSERT_EQ(state.AutoReceipts.size(), 1u);
  EXPECT_TRUE(state.AutoReceipts[0].Told);
  EXPECT_TRUE(state.Proposals.empty());
  ASSERT_EQ(state.Burials.size(), 1u);
}

// A write a hook could not decide because another program held the ledger: it waits in the
// queue, and the event fails open.
void HookEvents::queueHeldWrite(const std::string& path) {
  ledger::Store store;
  store.Home = h.data();
  auto lock = store.TryLock(ledger::kStoreLock);
  ASSERT_TRUE(lock && lock->acquired);
  HookRan held = Hook(h, {"hook", "claude"},
                      payload("PostToolUse", R"(,"tool_name":"Write","tool_input":{"file_path":")" +
                                                 path + R"("},"tool_response":{})"));
  lock->release();
  EXPECT_EQ(held.out, "");
  ASSERT_TRUE(store.HasDeferredObservations());
  EXPECT_TRUE(h.Ledger().Items.empty());
}

// The daemon's round replays the queue as the session's end would.
// A backslash is part of a Linux name: the notice names the buried file as it is spelt, with only
// the separators between folders written as slashes.
TEST_F(HookEvents, ANoticeNamesABuriedFileWithABackslashAsItIs) {
  const std::string file = h.File("sub/back\\slash.md", "notes");
  ASSERT_EQ(h.Yeld({"bury", file}).code, 0);
  const HookRan read = Hook(h, {"hook", "claude"},
                            payload("PreToolUse", R"(,"tool_name":"Read","tool_input":{"file_path":)" +
                                                      Q(file) + "}"));
  ASSERT_EQ(read.code, 0) << read.err;
  EXPECT_NE(told(read.out).find(R"("sub/back\\slash.md" was buried as #1)"), std::string::npos)
      << read.out;
}

TEST_F(HookEvents, TheDaemonsRoundReplaysTheQueuedWrites) {
  ASSERT_EQ(Hook(h, {"hook", "claude"}, payload("SessionStart", R"(,"source":"startup")")).code, 0);
  const std::string log = h.File("late.log", "x");
  queueHeldWrite(log);
  if (HasFatalFailure()) return;

  procrun::Command once;
  once.path = YELDD_BINARY;
  once.args = {"--once", "--home", h.data(), "--config-dir", h.root() + "/config"};
  once.env = h.Environment();
  once.dir = h.work();
  once.timeout = std::chrono::seconds(60);
  const procrun::Output ran = procrun::RealRunner().Run(Context(), once);
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  const ledger::State state = h.Ledger();
  ASSERT_EQ(state.Items.size(), 1u);
  EXPECT_EQ(state.Items[0].Path, log);
  EXPECT_EQ(state.Items[0].Source, "rule");
  ledger::Store store;
  store.Home = h.data();
  EXPECT_FALSE(store.HasDeferredObservations());
}

TEST_F(HookEvents, FinishReplaysTheQueuedWrites) {
  const std::string start = payload("SessionStart", R"(,"source":"startup")");
  ASSERT_EQ(Hook(h, {"hook", "claude"}, start).code, 0);
  // A write a hook could not decide at once waits in the queue.
  const std::string log = h.File("late.log", "x");
  HookRan held;
  {
    ledger::Store store;
    store.Home = h.data();
    auto lock = store.TryLock(ledger::kStoreLock);
    ASSERT_TRUE(lock && lock->acquired);
    held = Hook(h, {"hook", "claude"},
                payload("PostToolUse", R"(,"tool_name":"Write","tool_input":{"file_path":")" + log +
                                           R"("},"tool_response":{})"));
    lock->release();
  }
  EXPECT_EQ(held.out, "");
  // The write is queued and a background round asked for; the event itself fails open.
  ASSERT_EQ(held.log.size(), 2u) << ::testing::PrintToString(held.log);
  EXPECT_TRUE(std::regex_match(held.log[0], std::regex("background observations: yeldd not used: YELD_TEST_NO_DAEMON is 1")))
      << held.log[0];
  EXPECT_TRUE(std::regex_match(
      held.log[1], std::regex(R"(claude PostToolUse: "lock store.lock: context deadline exceeded"; session="sess-7" .+)")))
      << held.log[1];
  EXPECT_TRUE(h.Ledger().Items.empty());

  const Ran finished = h.Yeld({"hook", "finish", "--project", h.work(), "--session", "sess-7"});
  EXPECT_EQ(finished.code, 0) << finished.err;
  EXPECT_EQ(finished.out, "");
  const ledger::State state = h.Ledger();
  ASSERT_EQ(state.Items.size(), 1u);
  EXPECT_EQ(state.Items[0].Path, log);
  ledger::Store store;
  store.Home = h.data();
  EXPECT_FALSE(store.HasDeferredObservations());
}

// A long-used data directory: with 100k items tracked on the same volume, a file the agent
// writes is registered by the time the hook answers, within the hook's own time limit.
TEST_F(HookEvents, AWriteIsRegisteredAmongAHundredThousandItems) {
  h.Config("[proposals]\nmode = \"auto\"\n");
  h.File("seed.txt", "x");
  ASSERT_EQ(h.Yeld({"add", h.work() + "/seed.txt", "2d"}).code, 0);
  ASSERT_FALSE(h.Edit([&](ledger::State& st) {
    if (st.Items.size() != 1 || !st.Items[0].Identity) return Error("the seed is not tracked");
    const ledger::Item seed = st.Items[0];
    for (int i = 0; i < 100000; ++i) {
      ledger::Item item = seed;
      item.ID = seed.ID + 1 + i;
      item.Path = h.work() + "/tracked/item-" + std::to_string(i);
      // Made-up objects of the same volume, so that each one is a candidate for a look.
      item.Identity->FileID = fmt::format("{:016x}{:016x}", 0x7000000000ull + i, 1);
      st.Items.push_back(std::move(item));
    }
    st.NextID = seed.ID + 100001;
    return Error();
  }));
  h.File("late.log", "log");
  const std::string late = h.work() + "/late.log";
  const HookRan r = Hook(h, {"hook", "claude"},
                         payload("PostToolUse", R"(,"tool_name":"Write","tool_input":{"file_path":")" +
                                                    late + R"(","content":"log"},"tool_response":{})"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(told(r.out).find("registered 1 item automatically"), std::string::npos) << r.out;
  const ledger::State state = h.Ledger();
  EXPECT_TRUE(std::any_of(state.Items.begin(), state.Items.end(),
                          [&](const ledger::Item& item) { return item.Path == late; }))
      << "the hook answered before the file was registered";
}

}  // namespace
}  // namespace yeld::e2e
