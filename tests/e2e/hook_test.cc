// `yeld hook`: the built program with a payload on standard input, its answer checked byte for
// byte, its exit status and the lines it adds to the logs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ledger/store.h"
#include "hook_support.h"
#include "procrun/procrun.h"
#include "support/temp_dir.h"

namespace yeld::e2e {
namespace {

namespace stdfs = std::filesystem;

std::string pre(const Home& h, const std::string& command) {
  return R"({"session_id":"sess-1","transcript_path":"/t.jsonl","cwd":")" + h.work() +
         R"(","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":")" + command + R"("}})";
}

TEST(HookClaudeTest, EveryPayloadExitsZero) {
  Home h;
  const std::string harmless = pre(h, "ls -la");
  std::string padded = harmless;
  padded.append(4194304 - padded.size(), ' ');
  const std::string event_only = R"({"session_id":"sess-1","cwd":")" + h.work() + R"(","hook_event_name":")";
  const struct {
    std::string what;
    std::vector<std::string> args;
    std::string payload;
    std::vector<std::string> env;
    std::vector<std::string> log;  // regular expressions, one per added line
  } cases[] = {
      {"harmless command", {}, harmless, {}, {}},
      {"byte-order mark", {}, "\xEF\xBB\xBF" + harmless, {}, {}},
      {"exactly 4 MiB", {}, padded, {}, {}},
      {"one byte more", {}, padded + " ", {},
       {R"(claude: input: "hook input exceeds 4194304 bytes"; event_hint="unknown" input_prefix="")"}},
      {"empty input", {}, "", {},
       {R"(claude: input: ".+"; event_hint="unknown" input_prefix="")"}},
      {"invalid JSON naming a user folder", {}, R"({"cwd":"/home/alice/work", oops)", {},
       {R"(claude: input: ".+"; event_hint="unknown" input_prefix="\{\\"cwd\\":\\"/home/<user>/work\\", oops")"}},
      {"invalid JSON with --event", {"--event", "Stop"}, "[", {},
       {R"(claude: input: ".+"; event_hint="Stop" input_prefix="\[")"}},
      {"a type the dialect refuses", {}, R"({"hook_event_name":"SessionStart","session_id":1})", {},
       {R"(claude: input: "json: cannot unmarshal number 1 into field session_id of type string"; event_hint="SessionStart")"}},
      {"an event the dialect does not know", {}, event_only + R"(Notification","message":"hi"})", {}, {}},
      {"session start without a session", {}, R"({"cwd":"/w","hook_event_name":"SessionStart"})", {},
       {R"(claude SessionStart: "payload lacks cwd or session id"; session="" cwd="/w" home=".+" user=".+" sid=".+" pid=\d+)"}},
      {"switched off", {}, "not json", {"YELD_DISABLED=Yes"}, {}},
      {"not switched off by on", {}, "not json", {"YELD_DISABLED=on"},
       {R"(claude: input: ".+"; event_hint="unknown" input_prefix="not json")"}},
  };
  std::vector<HookCase> calls;
  for (const auto& c : cases) {
    std::vector<std::string> args = {"claude"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    calls.push_back({c.what, args, c.payload, "", c.log, c.env});
  }
  ExpectHooks(h, calls);
}

// A host that writes its event and never closes its end of the pipe.
struct openPipeHook {
  pid_t pid = -1;
  int in = -1, out = -1;

  openPipeHook(const Home& h, const std::string& agent, const std::string& payload) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    std::vector<std::string> env = h.Environment();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = YELD_BINARY, hook = "hook", name = agent;
    char* argv[] = {binary.data(), hook.data(), name.data(), nullptr};
    const std::string dir = h.work();
    pid = ::fork();
    if (pid == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
    ::signal(SIGPIPE, SIG_IGN);
    (void)!::write(in, payload.data(), payload.size());
  }

  // The answer and the exit status, once the hook ends; -1 when it is still running after 60
  // seconds (it is then killed).
  std::pair<std::string, int> wait() {
    std::string answer;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      pollfd p{out, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return {answer, -1};
      }
      const ssize_t n = ::read(out, buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {answer, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

  ~openPipeHook() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
  }
};

TEST(HookClaudeTest, AnInputThatNeverEndsGetsTheNeutralAnswer) {
  Home h;
  h.File("build/out.o");
  // Even a whole event, a deletion among it, is not read while the host keeps the pipe open.
  openPipeHook claude(h, "claude", pre(h, "rm -rf build"));
  openPipeHook gemini(h, "gemini", R"({"hook_event_name":"SessionStart","session_id":"s1","cwd":")" + h.work() + R"("})");
  ASSERT_GT(claude.pid, 0);
  ASSERT_GT(gemini.pid, 0);
  EXPECT_EQ(claude.wait(), std::make_pair(std::string(), 0));
  EXPECT_EQ(gemini.wait(), std::make_pair(std::string("{}\n"), 0));
  const std::string log = h.Read(h.data() + "/hook.log");
  for (std::string agent : {"claude", "gemini"}) {
    EXPECT_NE(log.find(agent + R"(: input: "read standard input: the input did not end within 5s")"), std::string::npos)
        << log;
  }
  EXPECT_TRUE(h.Exists(h.work() + "/build/out.o"));
}

TEST(HookClaudeTest, BeyondPreToolUseTheServiceIsOpened) {
  Home h;
  const std::string start = R"({"session_id":"sess-1","cwd":")" + h.work() + R"(","hook_event_name":"SessionStart","source":"startup"})";
  HookRan audited = Hook(h, {"hook", "claude"}, start, {"YELD_HOOK_AUDIT=1"});
  EXPECT_EQ(audited.code, 0);
  EXPECT_EQ(audited.out, "");
  EXPECT_EQ(audited.log, std::vector<std::string>{});
  EXPECT_EQ(audited.audit, std::vector<std::string>{"SessionStart session=sess-1 cwd=" + h.work() +
                                                    " paths=0 context=0 err=<nil>"});
  EXPECT_EQ(Hook(h, {"hook", "claude"}, pre(h, "ls"), {"YELD_HOOK_AUDIT=1"}).audit,
            std::vector<std::string>{}) << "no audit line before a tool runs";

  h.Config("bogus_key = 1\n");
  const HookRan broken = Hook(h, {"hook", "claude"}, start);
  EXPECT_EQ(broken.code, 0);
  EXPECT_EQ(broken.out, "");
  ASSERT_EQ(broken.log.size(), 1u);
  EXPECT_TRUE(broken.log[0].starts_with("claude SessionStart: \"open service: ")) << broken.log[0];
  EXPECT_EQ(Hook(h, {"hook", "claude"}, pre(h, "ls")).log, std::vector<std::string>{})
      << "PreToolUse reads no configuration";

  const HookRan finish = Hook(h, {"hook", "finish", "--project", "/w/p", "--session", "s9"}, "");
  EXPECT_EQ(finish.code, 0);
  EXPECT_EQ(finish.out, "");
  ASSERT_EQ(finish.log.size(), 1u);
  EXPECT_TRUE(finish.log[0].starts_with("background finish: \"open service: ")) << finish.log[0];
  EXPECT_NE(finish.log[0].find("; session=\"s9\" cwd=\"/w/p\""), std::string::npos) << finish.log[0];
}

// The agent stopping starts `hook finish` in the background, throttled by a stamp. The copy runs
// detached: this home's configuration stays valid so that it finds nothing to report.
TEST(HookClaudeTest, StopStartsTheFinishInTheBackground) {
  Home h;
  const std::string stop = R"({"session_id":"sess-1","cwd":")" + h.work() + R"(","hook_event_name":"Stop"})";
  const HookRan stopped = Hook(h, {"hook", "claude"}, stop);
  EXPECT_EQ(stopped.code, 0);
  EXPECT_EQ(stopped.out, "");
  EXPECT_EQ(stopped.log, std::vector<std::string>{});
  size_t stamps = 0;
  for (const auto& entry : stdfs::directory_iterator(h.data() + "/sessions")) {
    stamps += entry.path().extension() == ".finish";
  }
  EXPECT_EQ(stamps, 1u);

}

TEST(HookClaudeTest, LogTurnsOverPastHalfAMebibyte) {
  Home h;
  stdfs::create_directories(h.data());
  const std::string old(524289, 'o');
  yeld::testing::WriteFileBytes(h.data() + "/hook.log", old);
  const HookRan r = Hook(h, {"hook", "claude"}, "oops");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(yeld::testing::ReadFileBytes(h.data() + "/hook.log.1"), old);
  const std::string fresh = yeld::testing::ReadFileBytes(h.data() + "/hook.log");
  EXPECT_NE(fresh.find(" claude: input: "), std::string::npos) << fresh;
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
}

// MiniMax Code and the DeepSeek harness installed as a user installs them, each hook then run as
// the host runs it (its command line through sh, the event on standard input) with this machine's
// paths: with the shell declared or attested, `rm -rf build` in the work folder is denied and
// `ls` passes, and a file the agent wrote in its session is registered.
TEST(HookInstalledTest, MiniMaxAndDeepSeekGuardAndRegisterLocalWork) {
  ::signal(SIGPIPE, SIG_IGN);
  // Registration takes the agent's new files of a project: the work folder is a Git work tree.
  const std::string git = procrun::LookPath("git", procrun::ProcessEnv()).value_or("");
  if (git.empty()) GTEST_SKIP() << "git is not installed";
  using Write = std::function<std::string(const Home&, const std::string& file)>;
  const struct {
    std::string host;
    std::string folder;  // the host's own folder in the home, seeded so that init finds the host
    std::string hooks;   // the hook file init writes, relative to the home
    std::string shell;   // the [agent_shells] line, when the host's shell is declared there
    std::vector<std::string> env;  // what the user exports for the host
    std::string tool;              // the host's shell tool
    Write write;                   // the event that reports a written file
  } cases[] = {
      {"minimax-code", ".minimax/settings.json", ".minimax/plugins/velmoria/hooks/hooks.json",
       "minimax-code = \"bash\"\n", {}, "Bash",
       [](const Home& h, const std::string& file) {
         return R"({"hook_event_name":"PostToolUse","session_id":"s1","cwd":)" + Q(h.work()) +
                R"(,"tool_name":"Write","tool_input":{"file_path":"run.log"},"tool_response":{"type":"create","filePath":)" +
                Q(file) + R"(,"structuredPatch":[]}})";
       }},
      // The write arrives from the bundle's observer, which runs the same command line.
      {"deepseek-harness", ".dsh/AGENTS.md", ".dsh/velmoria-hooks/hooks.json", "",
       {"YELD_DEEPSEEK_LOCAL=1", "YELD_DEEPSEEK_SHELL=bash"}, "bash",
       [](const Home& h, const std::string& file) {
         return R"({"version":1,"agent":"deepseek-harness","event":"PostToolUse","host_event":"tools/result","tool":"write",)"
                R"("local":true,"session":"s1","success":true,"cwd":)" + Q(h.work()) + R"(,"paths":[)" + Q(file) + "]}";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Home h;
    h.Set("PATH", "/usr/bin:/bin");
    for (const std::string& kv : c.env) h.Set(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
    procrun::Command init_git;
    init_git.path = git;
    init_git.args = {"init", "-q"};
    init_git.env = h.Environment();
    init_git.dir = h.work();
    ASSERT_FALSE(procrun::RealRunner().Run(Context(), init_git).error);
    h.AutoOffMigrated();
    h.Config("[proposals]\nmode = \"tiered\"\n" + (c.shell.empty() ? "" : "[agent_shells]\n" + c.shell));
    stdfs::create_directories(stdfs::path(h.user() + "/" + c.folder).parent_path());
    yeld::testing::WriteFileBytes(h.user() + "/" + c.folder, "{}\n");
    const Ran init = h.Yeld({"init", "-g", "--agent", c.host, "--guard-rm", "--yes"});
    ASSERT_EQ(init.code, 0) << init.out << init.err;
    const auto hooks = nlohmann::json::parse(h.Read(h.user() + "/" + c.hooks));
    auto run = [&](const std::string& event, const std::string& payload) {
      procrun::Command cmd;
      cmd.path = "/bin/sh";
      cmd.args = {"-c", hooks["hooks"][event][0]["hooks"][0]["command"].get<std::string>()};
      cmd.env = h.Environment();
      cmd.dir = h.work();
      cmd.input = payload;
      cmd.timeout = std::chrono::seconds(60);
      procrun::Output o = procrun::RealRunner().Run(Context(), cmd);
      EXPECT_EQ(o.exit_code, 0) << event << ": " << o.err;
      return o.out;
    };
    auto pre = [&](const std::string& command) {
      return R"({"hook_event_name":"PreToolUse","session_id":"s1","cwd":)" + Q(h.work()) + R"(,"tool_name":")" +
             c.tool + R"(","tool_input":{"command":)" + Q(command) + "}}";
    };

    h.File("build/out.o", "object");
    const std::string exe = "'" + stdfs::canonical(YELD_BINARY).string() + "'";
    EXPECT_EQ(run("PreToolUse", pre("rm -rf build")),
              R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":)" +
                  Q("Cairnbox's delete guard is on: `" + exe + " rm -rf build` provides restorable deletion; `" + exe +
                    " resurrect` restores graveyard entries.") +
                  "}}\n");
    EXPECT_EQ(run("PreToolUse", pre("ls")), "");
    EXPECT_TRUE(h.Exists(h.work() + "/build/out.o"));

    run("SessionStart", R"({"hook_event_name":"SessionStart","session_id":"s1","cwd":)" + Q(h.work()) + R"(,"source":"startup"})");
    const std::string file = h.File("run.log", "log");
    run("PostToolUse", c.write(h, file));
    const Ran listed = h.Yeld({"list"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find(file), std::string::npos) << listed.out;
  }
}

TEST(HookCommandTest, SubcommandsAndAuditTrails) {
  Home h;
  const Ran listing = h.Yeld({"hook"});
  EXPECT_EQ(listing.code, 0);
  EXPECT_EQ(listing.out,
            "Agent hook entry points (called by the agent, not by people)\n\n"
            "Usage:\n  yeld hook [command]\n\n"
            "Available Commands:\n"
            "  antigravity      Handle one antigravity hook event from stdin; errors fail open\n"
            "  audit            Show hook and delete-guard audit trails\n"
            "  claude           Handle one claude hook event from stdin; errors fail open\n"
            "  cline            Handle one cline hook event from stdin; errors fail open\n"
            "  codebuddy        Handle one codebuddy hook event from stdin; errors fail open\n"
            "  codebuddy-ide    Handle one codebuddy-ide hook event from stdin; errors fail open\n"
            "  codex            Handle one codex hook event from stdin; errors fail open\n"
            "  copilot          Handle one copilot hook event from stdin; errors fail open\n"
            "  cursor           Handle one cursor hook event from stdin; errors fail open\n"
            "  deepseek-harness Handle one deepseek-harness hook event from stdin; errors fail open\n"
            "  droid            Handle one droid hook event from stdin; errors fail open\n"
            "  gemini           Handle one gemini hook event from stdin; errors fail open\n"
            "  hermes           Handle one hermes hook event from stdin; errors fail open\n"
            "  kilocode         Handle one kilocode hook event from stdin; errors fail open\n"
            "  kimi             Handle one kimi hook event from stdin; errors fail open\n"
            "  lingma           Handle one lingma hook event from stdin; errors fail open\n"
            "  minimax-code     Handle one minimax-code hook event from stdin; errors fail open\n"
            "  omp              Handle one omp hook event from stdin; errors fail open\n"
            "  openclaw         Handle one openclaw hook event from stdin; errors fail open\n"
            "  opencode         Handle one opencode hook event from stdin; errors fail open\n"
            "  pi               Handle one pi hook event from stdin; errors fail open\n"
            "  qoder            Handle one qoder hook event from stdin; errors fail open\n"
            "  qoder-cn         Handle one qoder-cn hook event from stdin; errors fail open\n"
            "  trae             Handle one trae hook event from stdin; errors fail open\n"
            "  trae-cn          Handle one trae-cn hook event from stdin; errors fail open\n"
            "  vibe             Handle one vibe hook event from stdin; errors fail open\n"
            "  zcode            Handle one zcode hook event from stdin; errors fail open\n\n"
            "Flags:\n  -h, --help   help for hook\n\n"
            "Use \"yeld hook [command] --help\" for more information about a command.\n");

  stdfs::create_directories(h.data());
  std::string trail, guard;
  for (int i = 1; i <= 7; ++i) {
    trail += "2026-01-01T00:00:0" + std::to_string(i) + "Z Stop session=s cwd=/w paths=0 context=0 err=<nil>\n";
    guard += "{\"n\":" + std::to_string(i) + "}\n";
  }
  yeld::testing::WriteFileBytes(h.data() + "/hook-audit.log", trail);
  yeld::testing::WriteFileBytes(h.data() + "/delete-guard.jsonl", guard);
  const Ran audit = h.Yeld({"hook", "audit", "-n", "5"});
  EXPECT_EQ(audit.code, 0) << audit.err;
  std::string want = "== hook-audit.log ==\n";
  for (int i = 3; i <= 7; ++i) {
    want += "2026-01-01T00:00:0" + std::to_string(i) + "Z Stop session=s cwd=/w paths=0 context=0 err=<nil>\n";
  }
  want += "== delete-guard.jsonl ==\n{\"n\":3}\n{\"n\":4}\n{\"n\":5}\n{\"n\":6}\n{\"n\":7}\n";
  EXPECT_EQ(audit.out, want);
}


// With proposals off a PostToolUse reads only store.json's notices; the check of its items is
// remembered between events while store.json is the very same file. Whatever is then written
// into it or put in its place, the answer, the exit status and hook.log are those of an event
// that remembered nothing.
TEST(HookClaudeTest, APostToolUseTellsTheLedgerAsItStandsWhateverWasCheckedBefore) {
  Home h;
  h.File("seed.txt", "x");
  ASSERT_EQ(h.Yeld({"add", h.work() + "/seed.txt", "2d"}).code, 0);
  ASSERT_FALSE(h.Edit([&](ledger::State& st) {
    if (st.Items.size() != 1) return Error("the seed is not tracked");
    const ledger::Item seed = st.Items[0];
    for (int i = 0; i < 300; ++i) {
      ledger::Item item = seed;
      item.ID = seed.ID + 1 + i;
      item.Path = h.work() + "/d/item-" + std::to_string(i) + ".log";
      st.Items.push_back(std::move(item));
    }
    st.NextID = seed.ID + 301;
    st.AutoReceipts.push_back({seed.ID + 300, "auto", "", "sess-1", FromUnix(1700000000), true});
    return Error();
  }));
  const std::string store = h.data() + "/store.json";
  const std::string intact = testing::ReadFileBytes(store);
  h.File("written.log", "log");
  const std::string post = R"({"session_id":"sess-1","transcript_path":"/t.jsonl","cwd":")" + h.work() +
                           R"(","hook_event_name":"PostToolUse","tool_name":"Write","tool_input":{"file_path":")" +
                           h.work() + R"(/written.log","content":"log"},"tool_response":{}})";
  auto memos = [&] {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(h.root())) {
      if (e.path().filename().string().starts_with("yeld-checked-")) out.push_back(e.path());
    }
    return out;
  };
  auto event = [&] { return Hook(h, {"hook", "claude"}, post); };
  // Log lines name the process that wrote them.
  auto withoutPid = [](std::vector<std::string> lines) {
    for (std::string& line : lines) line = std::regex_replace(line, std::regex(" pid=[0-9]+"), "");
    return lines;
  };
  auto replace = [](std::string t, const std::string& what, const std::string& with, bool from_start = false) {
    const size_t at = t.find(what, from_start ? 0 : t.size() / 2);
    EXPECT_NE(at, std::string::npos) << what;
    if (at != std::string::npos) t.replace(at, what.size(), with);
    return t;
  };
  auto inPlace = [&](std::string bytes) { return [&store, bytes] { testing::WriteFileBytes(store, bytes); }; };
  const struct {
    const char* what;
    std::function<void()> put;
  } cases[] = {
      {"intact", inPlace(intact)},
      {"a receipt untold", inPlace(replace(intact, ",\"told\":true", "", true))},
      {"truncated", inPlace(intact.substr(0, intact.size() / 2))},
      {"a bad escape", inPlace(replace(intact, "/d/", "\\q/"))},
      {"a NUL", inPlace(replace(intact, "/d/", std::string("/\0/", 3)))},
      {"bytes not UTF-8", inPlace(replace(intact, "/d/", "/\xff/"))},
      {"CJK", inPlace(replace(intact, "/d/", "/\xe7\x9f\xb3/"))},
      {"an empty record", inPlace("{}")},
      {"items not an array", inPlace(replace(intact, "\"items\":[", "\"items\":{", true))},
      {"another file of the same bytes", [&] { testing::ReplaceFileBytes(store, intact); }},
      {"a FIFO",
       [&] {
         stdfs::remove(store);
         ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
       }},
      {"a link to the same bytes",
       [&] {
         testing::WriteFileBytes(h.root() + "/elsewhere.json", intact);
         stdfs::remove(store);
         stdfs::create_symlink(h.root() + "/elsewhere.json", store);
       }},
  };
  for (const auto& c : cases) {
    // Checked intact, and remembered once its last change lies a tick back.
    stdfs::remove(store);
    testing::WriteFileBytes(store, intact);
    for (const auto& m : memos()) stdfs::remove(m);
    for (int tries = 0; tries < 100 && memos().empty(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const HookRan quiet = event();
      ASSERT_EQ(quiet.out, "") << c.what;
      ASSERT_EQ(quiet.log, std::vector<std::string>{}) << c.what;
    }
    ASSERT_EQ(memos().size(), 1u) << c.what;
    c.put();
    const HookRan after = event();
    // The same from nothing remembered, the file put anew.
    for (const auto& m : memos()) stdfs::remove(m);
    stdfs::remove(store);
    testing::WriteFileBytes(store, intact);
    c.put();
    const HookRan fresh = event();
    EXPECT_EQ(after.code, 0) << c.what;
    EXPECT_EQ(after.code, fresh.code) << c.what;
    EXPECT_EQ(after.out, fresh.out) << c.what;
    EXPECT_EQ(after.err, fresh.err) << c.what;
    EXPECT_EQ(withoutPid(after.log), withoutPid(fresh.log)) << c.what;
  }
}

}  // namespace
}  // namespace yeld::e2e
