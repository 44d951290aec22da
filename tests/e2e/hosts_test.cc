// Hosts' hook files as the planners write them for the built program, each hook then run as the
// host runs it: its command line through sh with the host's payload on standard input.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "e2e_support.h"
#include "integrate/hosts/registry.h"
#include "procrun/procrun.h"

namespace yeld::e2e {
namespace {

namespace stdfs = std::filesystem;

std::string jsonText(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

struct hostHome : Home {
  hostHome() {
    Set("PATH", "/usr/bin:/bin");
    env.Set("YELD_USER_HOME", user());
    integrate::hosts::SetHostEnv(&env);
  }
  ~hostHome() { integrate::hosts::SetHostEnv(nullptr); }

  // Installs the host in user scope for the built program.
  void install(const std::string& host, bool guard) {
    integrate::Scope scope;
    scope.GuardRM = guard;
    scope.DataDir = data();
    auto agent = integrate::hosts::LookupAgent(host);
    ASSERT_TRUE(agent);
    auto commands = integrate::hosts::MakeCommands(stdfs::canonical(YELD_BINARY).string(), host);
    ASSERT_TRUE(commands) << commands.error().Message();
    integrate::hosts::Planned p = agent->Plan(scope, *commands, false);
    ASSERT_FALSE(p.err) << p.err.Message();
    ASSERT_FALSE(integrate::Apply(p.changes));
  }

  // The command of the one handler of the event in a hooks file (JSON, comments allowed).
  std::string command(const std::string& file, const std::string& event) const {
    auto doc = nlohmann::json::parse(Read(file), nullptr, true, true);
    return doc["hooks"][event][0]["hooks"][0]["command"];
  }

  Ran run(const std::string& command, const std::string& payload) const {
    ::signal(SIGPIPE, SIG_IGN);
    procrun::Command cmd;
    cmd.path = "/bin/sh";
    cmd.args = {"-c", command};
    cmd.env = Environment();
    cmd.dir = work();
    cmd.input = payload;
    cmd.timeout = std::chrono::seconds(60);
    procrun::Output o = procrun::RealRunner().Run(Context(), cmd);
    return Ran{o.out, o.err, o.exit_code};
  }

  std::string pre(const std::string& tool, const std::string& input) const {
    return R"({"session_id":"s-1","cwd":)" + jsonText(work()) + R"(,"hook_event_name":"PreToolUse","tool_name":")" +
           tool + R"(","tool_input":)" + input + "}";
  }

  procrun::MapEnv env;
};

TEST(HostsE2ETest, InstalledHooksRunTheProgramAsTheHostRunsThem) {
  hostHome h;
  h.File("build/out.o", "object");
  struct Case {
    std::string host, file, input;
  } cases[] = {
      {"claude", "/.claude/settings.json", R"({"command":"rm -rf build"})"},
      {"codex", "/.codex/hooks.json", R"({"command":["bash","-lc","rm -rf build"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    h.install(c.host, true);
    const std::string file = h.user() + c.file;
    const Ran denied = h.run(h.command(file, "PreToolUse"), h.pre(c.host == "claude" ? "Bash" : "shell", c.input));
    EXPECT_EQ(denied.code, 0) << denied.err;
    EXPECT_NE(denied.out.find(R"("permissionDecision":"deny")"), std::string::npos) << denied.out;
    EXPECT_NE(denied.out.find(" rm -rf build` provides restorable deletion"), std::string::npos) << denied.out;
    const Ran listed = h.run(h.command(file, "PreToolUse"), h.pre(c.host == "claude" ? "Bash" : "shell",
                                                                  c.host == "claude" ? R"({"command":"ls"})"
                                                                                     : R"({"command":["ls"]})"));
    EXPECT_EQ(listed.code, 0);
    EXPECT_EQ(listed.out, "");
    const Ran started = h.run(h.command(file, "SessionStart"),
                              R"({"session_id":"s-1","cwd":)" + jsonText(h.work()) + R"(,"hook_event_name":"SessionStart","source":"startup"})");
    EXPECT_EQ(started.code, 0) << started.err;
  }
  EXPECT_TRUE(h.Exists(h.work() + "/build/out.o"));
}

// Every file under root with its bytes.
std::map<std::string, std::string> filesUnder(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// `yeld init --agent <host> --yes` as a user runs it, the hook it wrote run as the host runs it,
// then `yeld uninstall --yes`, which gives the user's own files back byte for byte. A host whose
// set-up leaves a step to the user says so and exits 1 from both.
TEST(HostsE2ETest, InitAndUninstallThroughTheProgram) {
  struct Case {
    std::string host;
    std::map<std::string, std::string> mine;  // the user's own files, relative to the home
    std::string hooks;                        // the file the hooks go to
    int code;                                 // of init
    int removal;                              // of uninstall
  } cases[] = {
      {"qoder", {{".qoder/settings.json", "{\n  // mine\n  \"theme\": \"dark\"\n}\n"}}, ".qoder/settings.json", 0, 0},
      {"qoder-cn", {{".qoder-cn/settings.json", "{\n  \"theme\": \"light\"\n}\n"}}, ".qoder-cn/settings.json", 0, 0},
      {"lingma", {{".lingma/settings.json", "{\n  \"theme\": \"light\"\n}\n"}}, ".lingma/settings.json", 1, 1},
      {"codebuddy", {{".codebuddy/settings.json", "{\n  // mine\n  \"model\": \"x\"\n}\n"}}, ".codebuddy/settings.json", 0, 0},
      // The IDE's MCP entry is always removed by hand.
      {"codebuddy-ide", {{".codebuddy/CODEBUDDY.md", "# Mine\n"}, {".codebuddy/settings.json", "{\"a\": 1}\n"}},
       ".codebuddy/settings.json", 0, 1},
      // Hermes loads a Python plugin, switched on in its config.yaml.
      {"hermes", {{".local/share/hermes/config.yaml", "model: x  # mine\n"}}, "", 0, 0},
      // Local native plugins in the default profile, and the DeepSeek harness's exported bundles.
      {"minimax-code", {{".minimax/settings.json", "{\"theme\": \"dark\"}\n"}}, ".minimax/plugins/velmoria/hooks/hooks.json", 0, 0},
      {"deepseek-harness", {{".dsh/AGENTS.md", "# Mine\n"}}, ".dsh/velmoria-hooks/hooks.json", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    hostHome h;
    for (const auto& [rel, bytes] : c.mine) {
      stdfs::create_directories(stdfs::path(h.user() + "/" + rel).parent_path());
      std::ofstream(h.user() + "/" + rel, std::ios::binary) << bytes;
    }
    // The host's own folder: init also sets up the desktop, which is not this test's business.
    const std::string folder = h.user() + "/" + c.mine.begin()->first.substr(0, c.mine.begin()->first.rfind('/'));
    const auto before = filesUnder(folder);
    const Ran init = h.Yeld({"init", "-g", "--agent", c.host, "--yes"});
    EXPECT_EQ(init.code, c.code) << init.out << init.err;
    if (c.hooks.empty()) {
      const std::string data = h.user() + "/.local/share/hermes";
      EXPECT_TRUE(h.Exists(data + "/plugins/velmoria/__init__.py"));
      EXPECT_EQ(h.Read(data + "/config.yaml"), "model: x  # mine\nplugins:\n  enabled:\n    - velmoria\n");
    } else {
      const std::string stop = h.command(h.user() + "/" + c.hooks, "Stop");
      // Both CodeBuddy hosts run the one shared hook.
      const std::string name = c.host.starts_with("codebuddy") ? "codebuddy" : c.host;
      EXPECT_EQ(stop, "\"" + stdfs::canonical(YELD_BINARY).string() + "\" hook " + name);
      const Ran stopped =
          h.run(stop, R"({"session_id":"s-1","cwd":)" + jsonText(h.work()) + R"(,"hook_event_name":"Stop"})");
      EXPECT_EQ(stopped.code, 0) << stopped.err;
    }
    const Ran removed = h.Yeld({"uninstall", "--yes"});
    EXPECT_EQ(removed.code, c.removal) << removed.out << removed.err;
    EXPECT_EQ(filesUnder(folder), before);
  }
}

// CodeBuddy's events do not name their shell: with the shell declared, the guard that init wrote
// denies `rm -rf build` and lets `ls` pass, whichever of the two hosts installed it.
TEST(HostsE2ETest, CodeBuddyGuardWithItsShellDeclared) {
  for (const std::string host : {"codebuddy", "codebuddy-ide"}) {
    SCOPED_TRACE(host);
    hostHome h;
    h.Config("[agent_shells]\ncodebuddy = \"bash\"\n");
    const Ran init = h.Yeld({"init", "-g", "--agent", host, "--guard-rm", "--yes"});
    ASSERT_EQ(init.code, 0) << init.out << init.err;
    const std::string pre = h.command(h.user() + "/.codebuddy/settings.json", "PreToolUse");
    const Ran denied = h.run(pre, h.pre("Bash", R"({"command":"rm -rf build"})"));
    EXPECT_EQ(denied.code, 0) << denied.err;
    EXPECT_NE(denied.out.find(R"("permissionDecision":"deny")"), std::string::npos) << denied.out;
    const Ran listed = h.run(pre, h.pre("Bash", R"({"command":"ls"})"));
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, "");
  }
}

}  // namespace
}  // namespace yeld::e2e
