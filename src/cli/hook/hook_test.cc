// The hook command's own work: the entry's calling order, the audit trails and the background
// work after events.
#include "cli/hook/hook_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/open.h"
#include "cli/cmdutil/cmdutil.h"
#include "core/ledger/store.h"
#include "hashing/sha256.h"
#include "hook/log.h"
#include "jsonio/codec.h"
#include "support/temp_dir.h"

namespace yeld::cli::hook {
namespace {

namespace stdfs = std::filesystem;
namespace gw = ::yeld::hook;

// Gives the log's lines without their first word, so tests can compare messages whatever stands
// before them: "T finish s3: x" becomes "finish s3: x". A log that does not exist gives an empty
// list, which the tests read as nothing having been logged.
std::vector<std::string> logMessages(const std::string& home) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!stdfs::exists(home + "/hook.log", ec)) return out;
  const std::string text = yeld::testing::ReadFileBytes(home + "/hook.log");
  // Expects lines to end in a newline, since the next line is taken to start right after the one
  // found.
  for (size_t start = 0; start < text.size();) {
    const size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl - start);
    // A line without a space is kept whole: find gives npos, and npos + 1 wraps to 0.
    out.push_back(line.substr(line.find(' ') + 1));
    start = nl + 1;
  }
  return out;
}

// Replaces the daemon-side operations for one test and records what they were asked.
struct runnerFixture : ::testing::Test {
  yeld::testing::TempDir tmp;
  // A folder below the temporary one that the fixture does not create, so the tests start without
  // a data directory.
  std::string home = tmp.str() + "/data";
  lifecycle::Service service;
  // Copied before SetUp replaces the entries. The table is shared by the whole process, so without
  // putting it back later tests would call lambdas that hold a destroyed fixture.
  RunnerOps saved = runnerOps();
  // The answer of the replaced running check; tests may flip it halfway.
  bool daemon = false;
  // Returned by both kinds of start; the empty default means success.
  Error start_error;
  // One entry for each start asked for, in order: "round" for run_once, the arguments joined by
  // spaces for spawn_self. The entry is added before the error is returned, so failed starts count
  // too.
  std::vector<std::string> started;

  void SetUp() override {
    service.Store.Home = home;
    runnerOps().running = [this](const std::string& h) {
      EXPECT_EQ(h, home);
      return daemon;
    };
    runnerOps().run_once = [this](const std::string&) {
      started.push_back("round");
      return start_error;
    };
    runnerOps().spawn_self = [this](const std::vector<std::string>& args) {
      std::string line;
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      started.push_back(line);
      return start_error;
    };
  }
  void TearDown() override { runnerOps() = saved; }

  // The content does not matter to the recovery check, which looks at a manifest's name, size and
  // modification time.
  void manifest(const std::string& name) {
    stdfs::create_directories(home + "/graveyard");
    yeld::testing::WriteFileBytes(home + "/graveyard/" + name, "{}");
  }
};

// Four calls give three starts: the second falls within the minute of the first, s2 has a stamp of
// its own, and the forced call does not ask the throttle.
TEST_F(runnerFixture, FinishAtMostOnceAMinutePerProjectAndSession) {
  const gw::HookRunner runner = Runner(service);
  runner.StartFinish("/w/p", "s1", false);
  runner.StartFinish("/w/p", "s1", false);
  runner.StartFinish("/w/p", "s2", false);
  runner.StartFinish("/w/p", "s1", true);
  EXPECT_EQ(started, (std::vector<std::string>{"hook finish --project /w/p --session s1",
                                               "hook finish --project /w/p --session s2",
                                               "hook finish --project /w/p --session s1"}));
  // Rebuilds the name finishDue makes: the first 16 hex digits of the hash over project, bar and
  // session. The project is already in lower case, so folding its case does not change the hash.
  const std::string stamp = home + "/sessions/" + hashing::Sha256Hex("/w/p|s1").substr(0, 16) + ".finish";
  ASSERT_TRUE(stdfs::exists(stamp));

  // A minute later the same pair is due again.
  stdfs::last_write_time(stamp, stdfs::file_time_type::clock::now() - std::chrono::seconds(61));
  // 61 seconds is just past the limit of 60. The call that answers true also renews the stamp,
  // which is why the same question straight afterwards gets false.
  EXPECT_TRUE(finishDue(home, "/w/p", "s1"));
  EXPECT_FALSE(finishDue(home, "/w/p", "s1"));
  // A stamp left in the future by a clock that was set back since holds nothing back.
  stdfs::last_write_time(stamp, stdfs::file_time_type::clock::now() + std::chrono::hours(24));
  // The age is minus 24 hours here. The stamp is set back to the present by this call, so the
  // throttle works again for the next one.
  EXPECT_TRUE(finishDue(home, "/w/p", "s1"));
  EXPECT_FALSE(finishDue(home, "/w/p", "s1"));

  // StartFinish returns nothing, so a start that fails can be seen only in the log, under its
  // session.
  start_error = Error("fork/exec /bin/yeld: no such file");
  runner.StartFinish("/w/q", "s3", false);
  EXPECT_EQ(logMessages(home), std::vector<std::string>{"finish s3: fork/exec /bin/yeld: no such file"});
}

// The manifest would start a round if no daemon ran; the running check comes before the ledger and
// the recovery stamp are touched.
TEST_F(runnerFixture, NothingWhileTheDaemonRuns) {
  daemon = true;
  manifest("grave.json");
  tickInBackground(service);
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(stdfs::exists(home + "/store.lock")) << "the ledger is not read";
  EXPECT_FALSE(stdfs::exists(home + "/manifest-recovery.json"));
}

// A waiting observation starts the round before the ledger is read. The prefix of the logged
// message tells which of the three reasons for a round was at work.
TEST_F(runnerFixture, DeferredObservationsStartARound) {
  stdfs::create_directories(home + "/observations");
  yeld::testing::WriteFileBytes(home + "/observations/tok.json", "{}");
  start_error = Error("yeldd not found next to yeld");
  tickInBackground(service);
  EXPECT_EQ(started, std::vector<std::string>{"round"});
  EXPECT_EQ(logMessages(home), std::vector<std::string>{"background observations: yeldd not found next to yeld"});
}

// The counts of started add up through the whole test: a step that is throttled leaves the number
// as it was, one that is due raises it by one.
TEST_F(runnerFixture, ManifestsStartARoundOncePerSetAndTenMinutes) {
  tickInBackground(service);
  EXPECT_TRUE(started.empty()) << "no graveyard folder";
  stdfs::create_directories(home + "/graveyard");
  tickInBackground(service);
  EXPECT_TRUE(started.empty()) << "an empty graveyard folder";
  EXPECT_FALSE(stdfs::exists(home + "/manifest-recovery.json"));

  // The extension is compared without regard to case, so a.json and b.JSON are manifests and c.txt
  // is not. The two together start one round, not one each.
  manifest("a.json");
  manifest("b.JSON");
  manifest("c.txt");
  tickInBackground(service);
  EXPECT_EQ(started.size(), 1u);
  // Only the outer shape is compared, because the time and the digest differ from run to run.
  const std::string stamp = yeld::testing::ReadFileBytes(home + "/manifest-recovery.json");
  EXPECT_TRUE(stamp.starts_with("{\"at\":\"")) << stamp;
  EXPECT_TRUE(stamp.ends_with("\"}")) << stamp;

  tickInBackground(service);
  EXPECT_EQ(started.size(), 1u) << "the same set within ten minutes";
  // Another name changes the digest, so the round starts although the ten minutes are not over.
  manifest("c.json");
  tickInBackground(service);
  EXPECT_EQ(started.size(), 2u) << "a new manifest";

  // Keeps the digest just written and swaps only the time in front of it, so that the age alone
  // decides in the next two steps.
  const std::string current = yeld::testing::ReadFileBytes(home + "/manifest-recovery.json");
  const size_t digest = current.find("\"digest\"");
  yeld::testing::WriteFileBytes(home + "/manifest-recovery.json",
                                "{\"at\":\"2020-01-01T00:00:00Z\"," + current.substr(digest));
  tickInBackground(service);
  EXPECT_EQ(started.size(), 3u) << "the same set after ten minutes";
  yeld::testing::WriteFileBytes(home + "/manifest-recovery.json",
                                "{\"at\":\"2999-01-01T00:00:00Z\"," + current.substr(digest));
  tickInBackground(service);
  EXPECT_EQ(started.size(), 4u) << "the same set, stamped in the future by a clock set back since";

  // What cannot be parsed leaves the stored digest empty, and an empty digest equals no computed
  // one.
  yeld::testing::WriteFileBytes(home + "/manifest-recovery.json", "{\"at\":");
  tickInBackground(service);
  EXPECT_EQ(started.size(), 5u) << "a malformed stamp counts as none";

  start_error = Error("no daemon program");
  // An empty object has no digest either, so a round is due. Its failed start returns before the
  // stamp is written, which lets the next tick try again.
  yeld::testing::WriteFileBytes(home + "/manifest-recovery.json", "{}");
  tickInBackground(service);
  EXPECT_EQ(yeld::testing::ReadFileBytes(home + "/manifest-recovery.json"), "{}") << "a failed start leaves the stamp";
  EXPECT_EQ(logMessages(home), std::vector<std::string>{"background recovery: no daemon program"});
}

// The returned function can be called repeatedly: the change stays noted, so the last call starts
// a round for a change that an earlier call left to the daemon.
TEST_F(runnerFixture, ExplorerLabelsFollowAChangeWhenNoDaemonRuns) {
  bool synced_in_process = false;
  // DeferExplorerSync replaces this handler; the flag staying false shows that it no longer runs.
  service.AfterChange = [&](const lifecycle::Service&) { synced_in_process = true; };
  std::function<void()> done = DeferExplorerSync(service);
  done();
  EXPECT_TRUE(started.empty()) << "nothing changed";
  service.AfterChange(service);
  EXPECT_FALSE(synced_in_process);
  daemon = true;
  done();
  EXPECT_TRUE(started.empty()) << "the daemon sees the change itself";
  daemon = false;
  done();
  EXPECT_EQ(started, std::vector<std::string>{"round"});
}

TEST(PrintAuditTest, TheLastLinesOfEachTrail) {
  yeld::testing::TempDir tmp;
  const std::string home = tmp.str();
  StringOutput none;
  ASSERT_FALSE(printAudit(home, 40, none));
  // Having no trail at all is not an error: the hint goes to the output and the returned Error is
  // empty.
  EXPECT_EQ(none.str(),
            "no audit trail in hook-audit.log or delete-guard.jsonl; delete denials are recorded "
            "automatically; set YELD_HOOK_AUDIT=1 to also record hook events and skipped commands\n");

  yeld::testing::WriteFileBytes(tmp / "hook-audit.log", "1\n2\n3\n4\n5\n");
  // A trail of nothing but blank lines counts as empty and gets no heading in the cases below.
  yeld::testing::WriteFileBytes(tmp / "delete-guard.jsonl", "\n  \n");
  // Zero and negative limits give the heading with an empty line, and a limit above the five lines
  // there are gives them all.
  const struct {
    int64_t lines;
    std::string want;
  } cases[] = {
      {2, "== hook-audit.log ==\n4\n5\n"},
      {0, "== hook-audit.log ==\n\n"},
      {-3, "== hook-audit.log ==\n\n"},
      {9, "== hook-audit.log ==\n1\n2\n3\n4\n5\n"},
  };
  for (const auto& c : cases) {
    StringOutput out;
    ASSERT_FALSE(printAudit(home, c.lines, out));
    EXPECT_EQ(out.str(), c.want) << c.lines;
  }
  // The limit holds for each trail by itself: with 1, the last line of both is printed.
  yeld::testing::WriteFileBytes(tmp / "delete-guard.jsonl", "{\"a\":1}\n{\"b\":2}\n");
  StringOutput both;
  ASSERT_FALSE(printAudit(home, 1, both));
  EXPECT_EQ(both.str(), "== hook-audit.log ==\n5\n== delete-guard.jsonl ==\n{\"b\":2}\n");

  // A folder in the file's place exists but cannot be read as a file, unlike a trail that is
  // merely absent.
  stdfs::remove(tmp / "delete-guard.jsonl");
  stdfs::create_directory(tmp / "delete-guard.jsonl");
  StringOutput refused;
  EXPECT_TRUE(printAudit(home, 1, refused)) << "a trail that cannot be read is an error";
}

// ---- The entry.

class stringStreams {
 public:
  // The streams point at out_ and at this object, so it must stay where it was built: a copy's
  // streams would still use the first one.
  explicit stringStreams(std::string input) : input_(std::move(input)) {
    streams.out = &out_;
    streams.in = [this](char* buf, std::size_t size) -> yeld::Result<std::size_t> {
      // Counts calls, not bytes, so zero proves that the input was not even asked for.
      ++reads;
      // Once the text is used up this is 0, which the reader takes as the end of input.
      const std::size_t n = std::min(size, input_.size() - pos_);
      std::copy_n(input_.data() + pos_, n, buf);
      pos_ += n;
      return n;
    };
  }
  std::string written() const { return out_.text; }
  Streams streams;
  int reads = 0;

 private:
  struct output : gw::Output {
    std::string text;
    yeld::Result<std::size_t> Write(std::string_view b) override {
      text.append(b);
      return b.size();
    }
  } out_;
  std::string input_;
  size_t pos_ = 0;
};

// Runs the entry with its own environment and an opener that fails, and counts how often the
// service is opened.
struct entryFixture : ::testing::Test {
  yeld::testing::TempDir tmp;
  procrun::MapEnv env;
  IO io;
  cmdutil::Hooks saved = cmdutil::hooks();
  RunnerOps saved_ops = runnerOps();
  int opened = 0;
  gw::Agent claude;

  void SetUp() override {
    // Data, configuration and home all lie in the temporary folder, so the user's own are left
    // alone.
    env.Set("YELD_HOME", tmp.str() + "/data");
    env.Set("YELD_CONFIG_DIR", tmp.str() + "/config");
    env.Set("HOME", tmp.str());
    io.env = &env;
    // The fixed message lets a test recognise the failure in the log.
    cmdutil::hooks().open = [this](const procrun::Env&) -> yeld::Result<lifecycle::Service> {
      ++opened;
      return Fail(Error("config.toml: line 1: unknown key \"x\""));
    };
    // Both ways of opening the service share the counter, so a zero covers the two.
    runnerOps().open_unguarded = cmdutil::hooks().open;
    // With a daemon said to be running, a tick returns at once and starts no process.
    runnerOps().running = [](const std::string&) { return true; };
    // Must come before the lookup, whose result is dereferenced without a check.
    gw::RegisterDialects();
    claude = *gw::Lookup("claude");
  }
  void TearDown() override {
    cmdutil::hooks() = saved;
    runnerOps() = saved_ops;
  }
  std::string home() const { return tmp.str() + "/data"; }
};

// The value is in capitals to show that its case does not matter.
TEST_F(entryFixture, SwitchedOffTheInputIsNotRead) {
  env.Set("YELD_DISABLED", "TRUE");
  stringStreams s("not json");
  runAgentHook("", false, claude, s.streams, io);
  EXPECT_EQ(s.reads, 0);
  EXPECT_EQ(s.written(), "");
  EXPECT_TRUE(logMessages(home()).empty());
}

// A tool call about to happen is answered without the service. The later event opens it once, and
// the failure goes to the log while the host gets no output.
TEST_F(entryFixture, OnlyEventsBeyondPreToolUseOpenTheService) {
  stringStreams pre(R"({"hook_event_name":"PreToolUse","session_id":"s","cwd":"/w","tool_name":"Bash","tool_input":{"command":"ls"}})");
  runAgentHook("", false, claude, pre.streams, io);
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(logMessages(home()).empty());

  stringStreams post(R"({"hook_event_name":"PostToolUse","session_id":"s","cwd":"/w"})");
  runAgentHook("", false, claude, post.streams, io);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(post.written(), "");
  const std::vector<std::string> lines = logMessages(home());
  ASSERT_EQ(lines.size(), 1u);
  // The error is quoted as a whole, so the quotes inside it appear escaped.
  EXPECT_TRUE(lines[0].starts_with("claude PostToolUse: \"open service: config.toml: line 1: unknown key \\\"x\\\"\"; session=\"s\" cwd=\"/w\"")) << lines[0];
}

// After a tool call the guard is made only when the event may register, propose or replay: with
// proposals off and nothing deferred, the user's folders and the password database are not read.
TEST_F(entryFixture, AfterAToolCallTheGuardIsMadeOnlyWhenSomethingMayBeRegistered) {
  struct Case {
    std::string name;
    std::string event;
    std::string config;  // config.toml, none when empty
    // Leaves one observation waiting in the data directory before the event arrives.
    bool deferred;
    // How often the guard is expected to be made.
    int guards;
  };
  // The first two rows expect the same: without a configuration file, proposals are off.
  const std::vector<Case> cases = {
      {"proposals off", "PostToolUse", "", false, 0},
      {"proposals off, spelt out", "PostToolUse", "[proposals]\nmode = \"off\"\n", false, 0},
      {"automatic", "PostToolUse", "[proposals]\nmode = \"auto\"\n", false, 1},
      {"asking", "PostToolUse", "[proposals]\nmode = \"ask\"\n", false, 1},
      {"an observation waits", "PostToolUse", "", true, 1},
      {"a context request, proposals off", "Context", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left; a remaining configuration or waiting observation would
    // change the expected count.
    stdfs::remove_all(tmp.str() + "/config");
    stdfs::remove_all(home());
    stdfs::create_directories(tmp.str() + "/config");
    if (!c.config.empty()) yeld::testing::WriteFileBytes(tmp.str() + "/config/config.toml", c.config);
    if (c.deferred) {
      ledger::Store store;
      store.Home = home();
      ledger::Observation o;
      o.Path = tmp.str() + "/a.log";
      o.Session = "s";
      o.Token = "t1";
      o.ObservedAt = SystemClock().Now();
      // The file has to exist before its identity can be taken.
      yeld::testing::WriteFileBytes(o.Path, "x");
      auto identity = app::PlatformFS().Identify(o.Path);
      ASSERT_TRUE(identity) << identity.error().Message();
      o.Identity = *identity;
      ASSERT_FALSE(ledger::createDataDir(home()));
      const Error err = store.DeferObservations({o});
      ASSERT_FALSE(err) << err.Message();
    }
    int guards = 0;
    // Puts the real opener back for this test, because the proposal mode has to come from the
    // configuration written above. The failing one is then not called, hence opened stays 0.
    runnerOps().open_unguarded = [this](const procrun::Env& e) { return saved_ops.open_unguarded(e); };
    // Counts the request and hands out an empty guard. It refers to this round's counter, so it is
    // set anew for each case.
    runnerOps().guard = [&guards](const std::string&, const procrun::Env&) {
      ++guards;
      return guard::Guard();
    };
    // The folder is marshalled rather than pasted in, since the backslashes of a Windows path need
    // escaping in JSON.
    stringStreams post(R"({"hook_event_name":")" + c.event + R"(","session_id":"s","cwd":)" +
                       *jsonio::Marshal(tmp.str()) + "}");
    runAgentHook("", false, claude, post.streams, io);
    EXPECT_EQ(guards, c.guards);
    EXPECT_EQ(opened, 0);
    // The text after the check is evaluated only when it fails, so front is not called on an empty
    // list.
    EXPECT_TRUE(logMessages(home()).empty()) << logMessages(home()).front();
  }
}

TEST_F(entryFixture, TheGuardAnswersInTheHostsFormAndFailsOpen) {
  const gw::Agent codex = *gw::Lookup("codex");
  // The deletion is hidden in a command substitution inside quotes, and is still denied.
  stringStreams deny(R"({"hook_event_name":"PreToolUse","session_id":"t","cwd":"/w","tool_name":"shell","tool_input":{"command":"echo \"$(rm -rf x)\""}})");
  runAgentHook("", false, codex, deny.streams, io);
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(deny.written().starts_with(
      "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\","
      "\"permissionDecisionReason\":\"Cairnbox's delete guard is on: Codex on Windows passes "))
      << deny.written();
  // A denial is a regular answer, not a failure, so hook.log stays empty.
  EXPECT_TRUE(logMessages(home()).empty());

  // A let-through that cannot be recorded.
  env.Set("YELD_HOOK_AUDIT", "1");
  // Clears the way for a folder of the same name, which makes writing the trail fail.
  stdfs::remove(home() + "/delete-guard.jsonl");
  stdfs::create_directories(home() + "/delete-guard.jsonl");
  stringStreams pass(R"({"hook_event_name":"PreToolUse","session_id":"t","cwd":"/w","tool_name":"shell","tool_input":{"command":"ls"}})");
  runAgentHook("", false, codex, pass.streams, io);
  EXPECT_EQ(pass.written(), "");
  // The host gets no output, so the command goes ahead; the failed record shows only in hook.log.
  const std::vector<std::string> lines = logMessages(home());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("codex PreToolUse: ")) << lines[0];
}

TEST_F(entryFixture, SkippedEventsAreNotLogged) {
  class skipping : public gw::Adapter {
   public:
    yeld::Result<gw::Event> Decode(std::string_view, const gw::Invocation&) const override {
      // The skip error comes wrapped in another message, so the entry has to look through the
      // wrapping to know it.
      return Fail(Wrap(gw::ErrEventSkipped, "Notification"));
    }
    yeld::Result<std::string> Encode(const gw::Event&, const gw::Result&) const override { return std::string(); }
    // Differs from the empty text of Encode, so the output below shows that the answer came from
    // here.
    std::string Fallback(const gw::Event&) const override { return "{}\n"; }
  };
  gw::Agent agent;
  agent.Name = "skipper";
  agent.Adapter = std::make_shared<skipping>();
  stringStreams s("{}");
  runAgentHook("", false, agent, s.streams, io);
  EXPECT_EQ(s.written(), "{}\n");
  EXPECT_TRUE(logMessages(home()).empty());
}

}  // namespace
}  // namespace yeld::cli::hook
