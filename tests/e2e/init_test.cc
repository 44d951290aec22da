// `yeld init` and `yeld uninstall` run as a user runs them, in a private home: the hosts' files
// they write, the hooks in them run as the host runs them, a file edited by hand after init, and
// removal giving the user's files back byte for byte.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "e2e_support.h"
#include "procrun/procrun.h"

namespace yeld::e2e {
namespace {

namespace stdfs = std::filesystem;

std::string jsonText(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// Claude Code's settings as the host writes them: two-space layout, members in no sorted order,
// the user's own hooks.
const std::string kClaudeSettings = R"json({
  "permissions": {
    "allow": [
      "Bash(npm run test:*)"
    ]
  },
  "model": "opus",
  "hooks": {
    "PreToolUse": [
      {
        "matcher": "Bash",
        "hooks": [
          {
            "type": "command",
            "command": "/usr/local/bin/audit-bash"
          }
        ]
      }
    ]
  },
  "env": {
    "DISABLE_TELEMETRY": "1"
  }
}
)json";

struct initHome : Home {
  initHome() {
    Set("PATH", "/usr/bin:/bin");
    yeld = stdfs::canonical(YELD_BINARY).string();
  }

  std::string settings() const { return user() + "/.claude/settings.json"; }

  void write(const std::string& path, const std::string& data) const {
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }

  Ran sh(const std::string& command, const std::string& payload, const std::string& cwd = "") const {
    ::signal(SIGPIPE, SIG_IGN);
    procrun::Command cmd;
    cmd.path = "/bin/sh";
    cmd.args = {"-c", command};
    cmd.env = Environment();
    cmd.dir = cwd.empty() ? work() : cwd;
    cmd.input = payload;
    cmd.timeout = std::chrono::seconds(60);
    procrun::Output o = procrun::RealRunner().Run(Context(), cmd);
    return Ran{o.out, o.err, o.exit_code};
  }

  // The commands of every handler of the event that runs our program.
  std::vector<std::string> ours(const std::string& file, const std::string& event) const {
    std::vector<std::string> out;
    auto doc = nlohmann::json::parse(Read(file));
    for (const auto& group : doc["hooks"][event]) {
      for (const auto& h : group["hooks"]) {
        std::string c = h.value("command", "");
        if (c.find(yeld) != std::string::npos) out.push_back(c);
      }
    }
    return out;
  }

  std::string preToolUse(const std::string& cwd, const std::string& command) const {
    return R"({"session_id":"s-1","cwd":)" + jsonText(cwd) +
           R"(,"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":)" + jsonText(command) + "}}";
  }

  std::string yeld;
};

// Each hook entry init wrote, run through sh with a real PreToolUse event: the delete guard
// denies `rm -rf build` and lets `ls` pass.
void expectGuard(const initHome& h, const std::string& file, const std::string& cwd) {
  const std::vector<std::string> commands = h.ours(file, "PreToolUse");
  ASSERT_EQ(commands.size(), 1u) << h.Read(file);
  EXPECT_EQ(commands[0], "\"" + h.yeld + "\" hook claude");
  const Ran denied = h.sh(commands[0], h.preToolUse(cwd, "rm -rf build"), cwd);
  EXPECT_EQ(denied.code, 0) << denied.err;
  EXPECT_NE(denied.out.find(R"("permissionDecision":"deny")"), std::string::npos) << denied.out;
  const Ran listed = h.sh(commands[0], h.preToolUse(cwd, "ls"), cwd);
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, "");
}

TEST(InitE2ETest, UserWideClaudeGuardInstalledRunAndRemovedByteForByte) {
  initHome h;
  h.File("build/out.o", "object");
  h.write(h.settings(), kClaudeSettings);

  const Ran dry = h.Yeld({"init", "-g", "--guard-rm", "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_NE(dry.out.find("  update    " + h.settings()), std::string::npos) << dry.out;
  EXPECT_EQ(h.Read(h.settings()), kClaudeSettings);

  const Ran installed = h.Yeld({"init", "-g", "--guard-rm", "--yes"});
  ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
  EXPECT_NE(installed.out.find("installed; restart Claude Code\n"), std::string::npos) << installed.out;
  // The host's shape: event -> groups of a matcher and command handlers; the user's own entry stays.
  auto doc = nlohmann::json::parse(h.Read(h.settings()));
  EXPECT_EQ(doc["model"], "opus");
  for (const std::string event : {"SessionStart", "PostToolUse", "Stop", "SessionEnd", "PreToolUse"}) {
    ASSERT_TRUE(doc["hooks"].contains(event)) << event;
    for (const auto& group : doc["hooks"][event]) {
      ASSERT_TRUE(group["hooks"].is_array());
      for (const auto& handler : group["hooks"]) EXPECT_EQ(handler["type"], "command");
    }
  }
  EXPECT_EQ(doc["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "/usr/local/bin/audit-bash");
  expectGuard(h, h.settings(), h.work());
  EXPECT_TRUE(h.Exists(h.work() + "/build/out.o"));

  const Ran shown = h.Yeld({"init", "-g", "--show"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("  claude: installed, current\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("delete guard: registered: yes; matcher coverage: complete"), std::string::npos) << shown.out;

  const Ran again = h.Yeld({"init", "-g", "--guard-rm", "--yes"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("already installed\n"), std::string::npos) << again.out;

  const Ran removed = h.Yeld({"init", "-g", "--uninstall", "--yes"});
  ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_NE(removed.out.find("removed; restart Claude Code\n"), std::string::npos) << removed.out;
  EXPECT_EQ(h.Read(h.settings()), kClaudeSettings);
}

// The user adds a hook of their own beside ours and edits ours: init plans around the user's
// entry, and removal takes only ours.
TEST(InitE2ETest, HandEditedSettingsKeepTheUsersEntries) {
  initHome h;
  h.write(h.settings(), kClaudeSettings);
  ASSERT_EQ(h.Yeld({"init", "-g", "--guard-rm", "--yes"}).code, 0);
  auto doc = nlohmann::json::parse(h.Read(h.settings()));
  doc["hooks"]["Stop"].push_back({{"hooks", {{{"type", "command"}, {"command", "notify-send stopped"}}}}});
  for (auto& group : doc["hooks"]["SessionEnd"]) {
    for (auto& handler : group["hooks"]) handler["timeout"] = 99;
  }
  h.write(h.settings(), doc.dump(2) + "\n");

  const Ran shown = h.Yeld({"init", "-g", "--show"});
  EXPECT_NE(shown.out.find("  claude: installed, outdated or incomplete\n"), std::string::npos) << shown.out;
  const Ran refreshed = h.Yeld({"init", "-g", "--guard-rm", "--yes"});
  ASSERT_EQ(refreshed.code, 0) << refreshed.out << refreshed.err;
  doc = nlohmann::json::parse(h.Read(h.settings()));
  EXPECT_NE(doc.dump().find("notify-send stopped"), std::string::npos);
  // The edited timeout of ours is gone; the "99" is looked for as that value, not in the paths.
  EXPECT_EQ(doc.dump().find("\"timeout\":99"), std::string::npos) << doc.dump(2);
  expectGuard(h, h.settings(), h.work());

  const Ran removed = h.Yeld({"init", "-g", "--uninstall", "--yes"});
  ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
  const std::string left = h.Read(h.settings());
  EXPECT_EQ(left.find(h.yeld), std::string::npos) << left;
  doc = nlohmann::json::parse(left);
  EXPECT_EQ(doc["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "/usr/local/bin/audit-bash");
  EXPECT_EQ(doc["hooks"]["Stop"][0]["hooks"][0]["command"], "notify-send stopped");
}

// Without -g the Git project of the working directory is set up; outside one init says to use -g.
TEST(InitE2ETest, ProjectScopeNeedsAGitWorkTree) {
  initHome h;
  const Ran outside = h.Yeld({"init", "--guard-rm", "--yes"});
  EXPECT_EQ(outside.code, 1);
  EXPECT_EQ(outside.err, "yeld: not inside a Git work tree; use -g for a user-wide install\n");
  h.Dir(".git");
  h.File(".git/HEAD", "ref: refs/heads/main\n");
  h.Dir(".git/objects");
  h.Dir(".git/refs");
  const Ran installed = h.Yeld({"init", "--guard-rm", "--yes"});
  ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
  const std::string settings = h.work() + "/.claude/settings.json";
  expectGuard(h, settings, h.work());
  EXPECT_FALSE(h.Exists(h.settings()));
  const Ran removed = h.Yeld({"init", "--uninstall", "--yes"});
  ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_FALSE(h.Exists(settings));
}

// yeld uninstall finds what init installed user-wide and in the current project, removes only
// that, and keeps the data unless asked.
TEST(InitE2ETest, UninstallRemovesEveryScopeAndKeepsData) {
  initHome h;
  h.write(h.settings(), kClaudeSettings);
  h.Dir(".git");
  h.File(".git/HEAD", "ref: refs/heads/main\n");
  h.Dir(".git/objects");
  h.Dir(".git/refs");
  ASSERT_EQ(h.Yeld({"init", "-g", "--guard-rm", "--yes"}).code, 0);
  ASSERT_EQ(h.Yeld({"init", "--yes"}).code, 0);
  const std::string project = h.work() + "/.claude/settings.json";
  ASSERT_TRUE(h.Exists(project));

  const Ran dry = h.Yeld({"uninstall", "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_TRUE(dry.out.starts_with("Uninstall plan (current data directory; global agents and current Git project):\n"
                                  "  agents global: [claude] (hooks / MCP / Skill)\n    update " + h.settings()))
      << dry.out;
  EXPECT_NE(dry.out.find("  agents " + h.work() + ": [claude] (hooks / MCP / Skill)\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("  KEEP data " + h.data() + "\n"), std::string::npos) << dry.out;
  h.File("answers.txt", "y\n");
  const Ran piped = h.sh("\"" + h.yeld + "\" uninstall < answers.txt", "");
  EXPECT_EQ(piped.code, 1);
  EXPECT_EQ(piped.err, "yeld: not a terminal: re-run with --yes; deleting data also requires --purge-data\n");
  EXPECT_TRUE(h.Exists(project));

  const Ran removed = h.Yeld({"uninstall", "--yes"});
  ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_TRUE(removed.out.ends_with("Uninstalled integrations and background services. Remove binaries with your "
                                    "installer or package manager.\n"))
      << removed.out;
  EXPECT_EQ(h.Read(h.settings()), kClaudeSettings);
  EXPECT_FALSE(h.Exists(project));
  EXPECT_TRUE(h.Exists(h.data() + "/store.json"));
  const Ran again = h.Yeld({"uninstall", "--dry-run"});
  EXPECT_NE(again.out.find("  agents global: [] (hooks / MCP / Skill)\n"), std::string::npos) << again.out;
}

// A shell whose working folder was removed belongs to no project: uninstall plans and applies
// the user-wide scope from there. An unusable host setting is reported once, even where the
// host's hooks and MCP entry both need it.
TEST(InitE2ETest, UninstallFromARemovedWorkingFolder) {
  initHome h;
  h.write(h.settings(), kClaudeSettings);
  ASSERT_EQ(h.Yeld({"init", "-g", "--yes"}).code, 0);
  const Ran removed = h.sh("mkdir gone && cd gone && rmdir ../gone && exec \"" + h.yeld + "\" uninstall --yes", "");
  ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_EQ(h.Read(h.settings()), kClaudeSettings);

  const Ran bad = h.sh("PI_CONFIG_DIR=/elsewhere exec \"" + h.yeld + "\" uninstall --dry-run", "");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "yeld: inspect omp removal: PI_CONFIG_DIR must be a home-relative directory name\n");
}

// A local socket bound at folder/name, left behind as a daemon that died leaves its own (the
// folder's path may be longer than a socket address holds).
void listenAt(const std::string& folder, const std::string& name) {
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string at = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
  ASSERT_LT(at.size(), sizeof(addr.sun_path));
  at.copy(addr.sun_path, at.size());
  EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  ::close(s);
  ::close(dir);
}

// --purge-data purges the graves through the purge engine and removes the owned files; a
// foreign file, a link or pending graves stop it before anything is changed.
TEST(InitE2ETest, PurgeDataRemovesOnlyOwnedFiles) {
  struct Case {
    std::string name;
    std::function<void(initHome&)> spoil;
    std::string err;  // empty: the data directory goes
  } cases[] = {
      {"clean", [](initHome&) {}, ""},
      {"foreign file", [](initHome& h) { h.write(h.data() + "/notes.txt", "mine"); },
       "data retained: unknown file, link or nonempty directory {data}/notes.txt"},
      {"link", [](initHome& h) { stdfs::create_symlink(h.user(), h.data() + "/hook.log"); },
       "data retained: unknown file, link or nonempty directory {data}/hook.log"},
      {"stray grave", [](initHome& h) { stdfs::create_directories(h.data() + "/graveyard/99-stray"); },
       "data retained: unknown graveyard entry {data}/graveyard/99-stray"},
      {"unknown folder", [](initHome& h) { stdfs::create_directories(h.data() + "/notes"); },
       "data retained: unknown file, link or nonempty directory {data}/notes"},
      // What the daemon and doctor leave once their work is done is the system's own: the
      // migration mark, the emptied report and observation folders, the daemon's socket.
      {"system leftovers",
       [](initHome& h) {
         stdfs::create_directories(h.data() + "/observations/dead");
         stdfs::create_directories(h.data() + "/reports");
         h.write(h.data() + "/migrated-1.3-auto-off", "");
         listenAt(h.data(), "velmoria-resident-" + std::string(64, 'a'));
       },
       ""},
      {"owned session files",
       [](initHome& h) {
         h.write(h.data() + "/sessions/0123456789ab-s-1.json", R"({"project":"/p","at":"2027-01-01T00:00:00Z"})");
         h.write(h.data() + "/sessions/0123456789abcdef.finish", "");
       },
       ""},
      {"queued observation", [](initHome& h) { h.write(h.data() + "/observations/dead/1.json", "{}"); },
       "data retained: unknown file, link or nonempty directory {data}/observations"},
      {"report", [](initHome& h) { h.write(h.data() + "/reports/doctor-20270101-000000.html", "<p>"); },
       "data retained: unknown file, link or nonempty directory {data}/reports"},
      {"socket by another name", [](initHome& h) { listenAt(h.data(), "velmoria-resident-0"); },
       "data retained: unknown file, link or nonempty directory {data}/velmoria-resident-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    initHome h;
    h.write(h.settings(), kClaudeSettings);
    ASSERT_EQ(h.Yeld({"init", "-g", "--guard-rm", "--yes"}).code, 0);
    h.File("draft.txt", "draft");
    const Ran buried = h.Yeld({"bury", "draft.txt"});
    ASSERT_EQ(buried.code, 0) << buried.err;
    c.spoil(h);
    const Ran dry = h.Yeld({"uninstall", "--purge-data", "--dry-run"});
    ASSERT_EQ(dry.code, 0) << dry.err;
    EXPECT_NE(dry.out.find("  PURGE (permanent; requires confirmation) data " + h.data()), std::string::npos);
    EXPECT_NE(dry.out.find("  graveyard: 1 recorded entry; 0 pending records;"), std::string::npos) << dry.out;
    const Ran ran = h.Yeld({"uninstall", "--purge-data", "--yes"});
    if (c.err.empty()) {
      ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
      EXPECT_NE(ran.out.find("Removed owned data: " + h.data() + "\n"), std::string::npos) << ran.out;
      EXPECT_FALSE(h.Exists(h.data()));
      EXPECT_EQ(h.Read(h.settings()), kClaudeSettings);
      continue;
    }
    std::string want = c.err;
    want.replace(want.find("{data}"), 6, h.data());
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "yeld: " + want + "\n") << ran.out;
    // Stopped before anything changed: the hooks, the grave and the ledger are where they were.
    EXPECT_NE(h.Read(h.settings()).find(h.yeld), std::string::npos);
    EXPECT_TRUE(h.Exists(h.data() + "/store.json"));
    const Ran listed = h.Yeld({"graveyard"});
    EXPECT_NE(listed.out.find("draft.txt"), std::string::npos) << listed.out;
  }
}

// The desktop items of the user's account, as the built programs lie side by side: the file
// managers' actions, the application-menu and desktop shortcuts and the daemon's sign-in start
// are planned, written, reported, refreshed and removed with the rest, and a file the user owns
// or edited is left as it was.
struct desktopHome : initHome {
  std::string share() const { return user() + "/.local/share"; }
  std::string scripts() const { return share() + "/nautilus/scripts/Cairnbox"; }
  std::string nemo(const std::string& verb) const { return share() + "/nemo/actions/cairnbox-" + verb + ".nemo_action"; }
  std::string dolphin() const { return share() + "/kio/servicemenus/cairnbox.desktop"; }
  std::string startMenu() const { return share() + "/applications/石冢匣子 Cairnbox.desktop"; }
  std::string desktop() const { return user() + "/Desktop/石冢匣子 Cairnbox.desktop"; }
  // The one autostart entry in the user's autostart folder ("" when there is none).
  std::string autostart() const {
    std::string found;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(user() + "/.config/autostart", ec)) found = e.path().string();
    return found;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out{dolphin(), share() + "/kio/servicemenus/cairnbox-folder.desktop", startMenu(),
                                 desktop()};
    for (const std::string verb : {"1d", "7d", "30d", "bury", "spare", "resurrect", "policy"}) out.push_back(nemo(verb));
    return out;
  }
};

void expectValidEntries(const std::vector<std::string>& paths) {
  if (!stdfs::exists("/usr/bin/desktop-file-validate")) return;
  for (const std::string& path : paths) {
    procrun::Command cmd;
    cmd.path = "/usr/bin/desktop-file-validate";
    cmd.args = {path};
    cmd.timeout = std::chrono::seconds(30);
    procrun::Output o = procrun::RealRunner().Run(Context(), cmd);
    EXPECT_EQ(o.exit_code, 0) << path << ": " << o.out << o.err;
  }
}

TEST(InitE2ETest, DesktopItemsAreInstalledShownRefreshedAndRemoved) {
  desktopHome h;
  const std::string own = h.scripts() + "/my own script";
  h.write(own, "#!/bin/sh\necho mine\n");

  const Ran dry = h.Yeld({"init", "-g", "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  for (const std::string want : {"\ncontext-menu:\n", "\nstart-menu:\n", "\ndesktop:\n"}) {
    EXPECT_NE(dry.out.find(want), std::string::npos) << want << dry.out;
  }
  EXPECT_NE(dry.out.find("  create    " + h.nemo("bury") + "\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("  create    " + h.startMenu() + "\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("  set       autostart " + h.user() + "/.config/autostart/"), std::string::npos) << dry.out;
  EXPECT_FALSE(h.Exists(h.nemo("bury")));
  EXPECT_EQ(h.autostart(), "");

  const Ran installed = h.Yeld({"init", "-g", "--yes"});
  ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
  for (const std::string& f : h.files()) EXPECT_TRUE(h.Exists(f)) << f;
  const std::string autostart = h.autostart();
  ASSERT_NE(autostart, "");
  EXPECT_NE(h.Read(autostart).find("--tray"), std::string::npos) << h.Read(autostart);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(h.scripts()), stdfs::directory_iterator()), 8);
  EXPECT_EQ(h.Read(own), "#!/bin/sh\necho mine\n");
  expectValidEntries({h.startMenu(), h.desktop(), autostart});

  const Ran shown = h.Yeld({"init", "-g", "--show"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("context-menu: installed, current\n"
                           "start-menu: installed=true " + h.startMenu() + "\n"
                           "desktop: installed=true " + h.desktop() + "\n"
                           "tray-icon: true; taskbar: true\n"
                           "tray-startup: true\n"),
            std::string::npos)
      << shown.out;
  const Ran again = h.Yeld({"init", "-g", "--yes"});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("already installed\n"), std::string::npos) << again.out;

  // A shortcut the user edited stays theirs; a menu entry the user edited is reported and kept.
  const std::string edited = h.Read(h.nemo("spare")) + "Icon=starred\n";
  h.write(h.nemo("spare"), edited);
  const Ran outdated = h.Yeld({"init", "-g", "--show"});
  EXPECT_NE(outdated.out.find("context-menu: installed, outdated\n"), std::string::npos) << outdated.out;
  // Init lists the edited entry as preserved, leaves it as it is and still puts back an entry
  // that went missing; with nothing else to do it is then installed.
  stdfs::remove(h.nemo("bury"));
  const Ran kept = h.Yeld({"init", "-g", "--yes"});
  ASSERT_EQ(kept.code, 0) << kept.out << kept.err;
  EXPECT_NE(kept.out.find("  preserve  " + h.nemo("spare") + " "), std::string::npos) << kept.out;
  EXPECT_NE(kept.out.find("  create    " + h.nemo("bury") + "\n"), std::string::npos) << kept.out;
  EXPECT_EQ(h.Read(h.nemo("spare")), edited);
  EXPECT_TRUE(h.Exists(h.nemo("bury")));
  const Ran settled = h.Yeld({"init", "-g", "--yes"});
  ASSERT_EQ(settled.code, 0) << settled.out << settled.err;
  EXPECT_NE(settled.out.find("  preserve  " + h.nemo("spare") + " "), std::string::npos) << settled.out;
  EXPECT_NE(settled.out.find("already installed\n"), std::string::npos) << settled.out;

  const Ran removed = h.Yeld({"init", "-g", "--uninstall", "--yes"});
  EXPECT_NE(removed.out.find("  preserve  " + h.nemo("spare")), std::string::npos) << removed.out;
  for (const std::string& f : h.files()) {
    if (f == h.nemo("spare")) continue;
    EXPECT_FALSE(h.Exists(f)) << f;
  }
  EXPECT_EQ(h.Read(h.nemo("spare")), edited);
  EXPECT_EQ(h.autostart(), "");
  EXPECT_EQ(h.Read(own), "#!/bin/sh\necho mine\n");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(h.scripts()), stdfs::directory_iterator()), 1);
}

// The switches leave their items out; yeld uninstall takes the menu and the sign-in start and
// keeps the shortcuts, which are the user's to remove.
TEST(InitE2ETest, SwitchesSkipItemsAndUninstallKeepsTheShortcuts) {
  desktopHome h;
  const Ran bare = h.Yeld({"init", "-g", "--no-context-menu", "--no-shortcuts", "--dry-run"});
  ASSERT_EQ(bare.code, 0) << bare.err;
  EXPECT_EQ(bare.out.find("context-menu:"), std::string::npos) << bare.out;
  EXPECT_EQ(bare.out.find("start-menu:"), std::string::npos) << bare.out;
  const Ran conflict = h.Yeld({"init", "-g", "--context-menu", "--no-context-menu"});
  EXPECT_EQ(conflict.code, 1);
  EXPECT_EQ(conflict.err, "yeld: --context-menu conflicts with --no-context-menu\n");

  ASSERT_EQ(h.Yeld({"init", "-g", "--yes"}).code, 0);
  h.File("draft.txt", "draft");
  ASSERT_EQ(h.Yeld({"bury", "draft.txt"}).code, 0);
  const Ran dry = h.Yeld({"uninstall", "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_NE(dry.out.find("  remove context menu " + h.nemo("policy") + "\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("  remove autostart entry " + h.autostart() + "\n"), std::string::npos) << dry.out;
  const Ran removed = h.Yeld({"uninstall", "--yes"});
  ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_FALSE(h.Exists(h.nemo("policy")));
  EXPECT_FALSE(h.Exists(h.dolphin()));
  EXPECT_EQ(h.autostart(), "");
  EXPECT_TRUE(h.Exists(h.startMenu()));
  EXPECT_TRUE(h.Exists(h.desktop()));
  // With the data purged the shortcuts' receipts go with it and the shortcuts stay.
  const Ran purged = h.Yeld({"uninstall", "--purge-data", "--yes"});
  ASSERT_EQ(purged.code, 0) << purged.out << purged.err;
  EXPECT_FALSE(h.Exists(h.data()));
  EXPECT_TRUE(h.Exists(h.startMenu()));
}

// A menu file the user edited since init wrote it is listed by uninstall as kept, and kept.
TEST(InitE2ETest, UninstallListsAnEditedMenuFileAsPreserved) {
  desktopHome h;
  ASSERT_EQ(h.Yeld({"init", "-g", "--yes"}).code, 0);
  const std::string edited = h.Read(h.nemo("policy")) + "# mine\n";
  h.write(h.nemo("policy"), edited);
  const Ran dry = h.Yeld({"uninstall", "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out.find("remove context menu " + h.nemo("policy")), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("  preserve " + h.nemo("policy") + " (unowned or user-edited managed asset preserved)\n"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("  remove context menu " + h.nemo("spare") + "\n"), std::string::npos) << dry.out;
  const Ran ran = h.Yeld({"uninstall", "--yes"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_NE(ran.err.find(h.nemo("policy") + " preserved: "), std::string::npos) << ran.err;
  EXPECT_EQ(h.Read(h.nemo("policy")), edited);
  EXPECT_FALSE(h.Exists(h.nemo("spare")));
}

// An agent's session through the hooks init wrote leaves its files in the data directory: its
// snapshot, its record of written files, its cleanup mark and its finish stamp. They are the
// system's own, and the purge takes them, whether or not anything was tracked besides.
TEST(InitE2ETest, APurgeTakesTheFilesOfAnAgentsSession) {
  for (const bool tracked : {true, false}) {
    SCOPED_TRACE(tracked ? "with a ledger" : "sessions alone");
    initHome h;
    ASSERT_EQ(h.Yeld({"init", "-g", "--yes"}).code, 0);
    const std::string project = h.work() + "/project";
    stdfs::create_directories(project);
    ASSERT_EQ(h.sh("git init -q .", "", project).code, 0);
    if (tracked) {
      h.File("draft.txt", "draft");
      ASSERT_EQ(h.Yeld({"bury", "draft.txt"}).code, 0);
    }
    const std::string session = R"({"session_id":"s-1","cwd":)" + jsonText(project);
    const std::pair<std::string, std::string> events[] = {
        {"SessionStart", R"(,"hook_event_name":"SessionStart","source":"startup"})"},
        {"PostToolUse", R"(,"hook_event_name":"PostToolUse","tool_name":"Write","tool_input":{"file_path":)" +
                            jsonText(project + "/new.txt") + R"(},"tool_response":{}})"},
        {"Stop", R"(,"hook_event_name":"Stop"})"},
    };
    for (const auto& [event, rest] : events) {
      // Written during the session and left untracked, so that the session's end asks about it.
      if (event == "PostToolUse") h.write(project + "/new.txt", "x");
      for (const std::string& command : h.ours(h.settings(), event)) {
        const Ran ran = h.sh(command, session + rest, project);
        ASSERT_EQ(ran.code, 0) << event << ": " << ran.err;
      }
    }
    std::set<std::string> kinds;
    for (const auto& e : stdfs::directory_iterator(h.data() + "/sessions")) kinds.insert(e.path().extension());
    EXPECT_EQ(kinds, (std::set<std::string>{".cleanup", ".finish", ".json", ".writes"}));
    const Ran purged = h.Yeld({"uninstall", "--purge-data", "--yes"});
    ASSERT_EQ(purged.code, 0) << purged.out << purged.err;
    EXPECT_FALSE(h.Exists(h.data()));
  }
}

// Right after an init that backed nothing up there is no ledger yet, only the receipts of what
// init wrote: the purge takes them and the directory, and still keeps anything else.
TEST(InitE2ETest, APurgeRightAfterInitTakesTheReceiptsAlone) {
  for (const bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "foreign file" : "receipts alone");
    desktopHome h;
    ASSERT_EQ(h.Yeld({"init", "-g", "--yes"}).code, 0);
    ASSERT_FALSE(h.Exists(h.data() + "/store.json"));
    if (foreign) h.write(h.data() + "/notes.txt", "mine");
    const Ran purged = h.Yeld({"uninstall", "--purge-data", "--yes"});
    if (!foreign) {
      ASSERT_EQ(purged.code, 0) << purged.out << purged.err;
      EXPECT_FALSE(h.Exists(h.data()));
      EXPECT_TRUE(h.Exists(h.startMenu()));
      continue;
    }
    EXPECT_EQ(purged.code, 1);
    EXPECT_NE(purged.err.find("data retained: ownership marker unavailable"), std::string::npos) << purged.err;
    EXPECT_EQ(h.Read(h.data() + "/notes.txt"), "mine");
    EXPECT_TRUE(h.Exists(h.nemo("policy")));
  }
}

// A failed write in a plan that also holds a manual step is shown beside the manual-steps message,
// not hidden behind it.
TEST(InitE2ETest, AFailedApplyIsShownBesideOutstandingManualSteps) {
  initHome h;
  const Ran ran = h.Yeld({"init", "-g", "--yes", "--mcp", "--no-shortcuts", "--no-context-menu", "--agent", "claude,windsurf"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_NE(ran.out.find("incomplete; manual steps required"), std::string::npos) << ran.out;
  EXPECT_NE(ran.err.find("yeld: could not find a claude program on PATH"), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("already applied: "), std::string::npos) << ran.err;
}

// A heavy user's ~/.claude.json, which keeps every project's history, runs to megabytes: it is
// planned against like any other, and left as it was when the MCP entry is the user's to add.
TEST(InitE2ETest, AClaudeFileOfManyProjectsIsPlannedAgainst) {
  initHome h;
  std::string big = "{\"projects\": {";
  for (int i = 0; big.size() < (6u << 20); ++i) {
    big += (i ? ",\"/p/" : "\"/p/") + std::to_string(i) + "\": {\"history\": \"" + std::string(1000, 'x') + "\"}";
  }
  big += "}}\n";
  h.write(h.user() + "/.claude.json", big);
  const Ran ran = h.Yeld({"init", "-g", "--yes", "--mcp", "--no-shortcuts", "--no-context-menu", "--agent", "claude"});
  EXPECT_EQ(ran.err.find("larger than"), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("yeld: could not find a claude program on PATH"), std::string::npos) << ran.err;
  EXPECT_EQ(h.Read(h.user() + "/.claude.json"), big);
}

// The confirmation reads one answer: a console device that never ends a line is cut off, and the
// answer is no.
TEST(InitE2ETest, AnAnswerThatNeverEndsChangesNothing) {
  initHome h;
  const Ran ran = h.sh("\"" + h.yeld + "\" init -g --no-context-menu --no-shortcuts < /dev/zero", "");
  EXPECT_EQ(ran.code, 1) << ran.out << ran.err;
  EXPECT_NE(ran.err.find("yeld: nothing changed"), std::string::npos) << ran.err;
  EXPECT_FALSE(h.Exists(h.settings()));
}

// The delete guard of a host whose events do not name their shell plans its declaration in
// config.toml: here nothing to infer it from, so the plan names the manual step.
TEST(InitE2ETest, TheGuardOfAHostWithoutAShellPlansItsDeclaration) {
  initHome h;
  const Ran dry = h.Yeld({"init", "-g", "--agent", "codebuddy", "--guard-rm", "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("  unchanged " + h.root() + "/config/config.toml  (warning: CODEBUDDY_CODE_SHELL is not "
                         "configured; in " + h.root() + "/config/config.toml, add or update codebuddy = "),
            std::string::npos)
      << dry.out;
  const Ran plain = h.Yeld({"init", "-g", "--agent", "codebuddy", "--dry-run"});
  EXPECT_EQ(plain.out.find("config.toml  (warning"), std::string::npos) << plain.out;
}

TEST(InitE2ETest, CoverageTableForEveryHost) {
  initHome h;
  const Ran doc = h.Yeld({"init", "--show", "--format", "markdown"});
  ASSERT_EQ(doc.code, 0) << doc.err;
  EXPECT_TRUE(doc.out.starts_with("<!-- 由 yeld init --show --format markdown 生成，不要手改。 -->\n\n# Agent 覆盖表\n"));
  for (const std::string section : {"\n## 原生 hook\n", "\n## 插件\n", "\n## 只有规则和 MCP\n"}) {
    EXPECT_NE(doc.out.find(section), std::string::npos) << section;
  }
  EXPECT_NE(doc.out.find("\n| claude | "), std::string::npos);
  EXPECT_NE(doc.out.find("\n| codex | "), std::string::npos);
}

}  // namespace
}  // namespace yeld::e2e
