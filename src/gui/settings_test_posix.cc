#include <gtest/gtest.h>

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/schedule/schedule.h"
#include "gui/reveal.h"
#include "gui/test_env_posix.h"
#include "gui/test_fixture.h"
#include "shellint/menumode.h"
#include "shellint/shellint.h"
#include "shellint/testing_registry.h"

#include <nlohmann/json.hpp>

namespace yeld::gui {
namespace {

namespace stdfs = std::filesystem;

// The user's folders and the language all come from a home the test makes.
class GuiSettings : public testing::GuiTest {
 protected:
  // The environment must point at the temporary home before the base SetUp builds its API, or that
  // API would start from the real user's folders. The API is then built a second time, with a
  // Reveal that records paths instead of opening a file manager.
  void SetUp() override {
    home = (tmp / "home").string();
    stdfs::create_directories(home);
    env.Home(home, (tmp / "data").string(), (tmp / "config").string());
    testing::GuiTest::SetUp();
    // Copied out first, because the API that holds the dependencies is destroyed two lines below.
    Dependencies deps = api->deps();
    // The bindings are built on a reference to the API, so they go before it.
    bindings = nullptr;
    api = nullptr;
    deps.Reveal = [this](const std::string& p) {
      revealed.push_back(p);
      // A default Error means success; it tests as false.
      return Error();
    };
    api = std::move(*API::New(std::move(deps)));
    bindings = std::make_unique<Bindings>(*api);
  }
  // With nullopt the variable is taken away, which is different from setting it to an empty
  // string.
  void Set(const std::string& name, std::optional<std::string> value) { env.Set(name, value); }

  testing::EnvGuard env;
  std::string home;
  // Paths in the order in which Reveal was called.
  std::vector<std::string> revealed;
};

TEST_F(GuiSettings, ANewUserSeesTheDefaults) {
  const std::string cfg = (tmp / "config" / "config.toml").string();
  // The reply is compared as one string, so key order, spelling and omissions are all fixed. The
  // two optional menu texts and the three folders are absent because they are empty here: the new
  // home has no Downloads or Desktop. The path goes through Marshal so that it is quoted and
  // escaped as the reply does it.
  EXPECT_EQ(Call("Settings", "[]"),
            R"({"capabilities":{"recycle":true,"trayVisibility":true,"contextMenu":true,)"
            R"("taskbar":true,"startMenu":true,"desktopShortcut":true},"trayIcon":true,)"
            R"("taskbar":true,"startMenu":false,"desktopShortcut":false,"mode":"graveyard",)"
            R"("retentionDays":7,"graveyardMaxSize":"","graveyardMaxBytes":0,"graveCount":0,)"
            R"("graveBytes":0,"configPath":)" + *jsonio::Marshal(cfg) +
                R"(,"contextMenuInstalled":false,"contextMenuCurrent":false,)"
                R"("contextMenuDetail":"unavailable","isWindows11":false,"developerMode":false,)"
                R"("shellExtPresent":false,"legacyMenuDetected":false,"autostart":false,)"
                R"("paused":false,"language":"auto","effectiveLanguage":"en",)"
                R"("sessionSummary":false,"sessionCleanup":true,"proposalMode":"off",)"
                R"("notifications":{"enabled":true,"upcomingDigest":true,"attentionAlerts":true,)"
                R"("spaceMilestones":true,"spaceMilestoneMb":500},)"
                R"("lifetime":{"buried":0,"buriedBytes":0,"purgedBytes":0,"resurrected":0}})");
}

TEST_F(GuiSettings, TheRecordFollowsTheFileTheMarkerAndTheFolders) {
  // Each value differs from what a new user sees (3 days instead of 7, 64 instead of 500), so a
  // default that slipped through would show.
  WriteConfig(
      "[graveyard]\nmode = \"recycle\"\nretention_days = 3\nmax_size = \"2GB\"\n"
      "[ui]\nlanguage = \"ja\"\ntray = false\n[proposals]\nmode = \"ask\"\n"
      "[notifications]\nspace_milestone_mb = 64\n");
  // Only Downloads and Desktop are made; Screenshots is left out so that its empty value can be
  // checked below.
  stdfs::create_directories(stdfs::path(home) / "Downloads");
  stdfs::create_directories(stdfs::path(home) / "Desktop");
  // The pause state comes from a marker in the data folder, not from the configuration file.
  ASSERT_FALSE(SetPaused(data, true));
  auto s = api->Settings();
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Mode, "recycle");
  EXPECT_EQ(s->RetentionDays, 3);
  EXPECT_EQ(s->GraveyardMaxSize, "2GB");
  // The size suffix counts in powers of 1024. The shift is done in 64 bits because 2 << 30 does
  // not fit a 32-bit int.
  EXPECT_EQ(s->GraveyardMaxBytes, int64_t{2} << 30);
  EXPECT_FALSE(s->TrayIcon);
  EXPECT_EQ(s->Language, "ja");
  EXPECT_EQ(s->EffectiveLanguage, "en");  // YELD_LANG wins
  EXPECT_EQ(s->ProposalMode, "ask");
  EXPECT_EQ(s->Notifications.SpaceMilestoneMB, 64);
  EXPECT_TRUE(s->Paused);
  EXPECT_EQ(s->Downloads, home + "/Downloads");
  EXPECT_EQ(s->Desktop, home + "/Desktop");
  EXPECT_EQ(s->Screenshots, "");
  // A key that the configuration does not accept makes the whole call fail with a message naming
  // it; no partial record comes back.
  WriteConfig("[graveyard]\nshred = true\n");
  auto broken = api->Settings();
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().Message().find("shred"), std::string::npos) << broken.error().Message();
}

TEST_F(GuiSettings, AnAutostartEntryOfAnotherInstallationFailsTheCall) {
  // This plan is never applied. It only tells the test where the entry would lie, so that a
  // foreign one can be put there.
  auto plan = app::schedule::PlanAutostart(data, false);
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  EXPECT_EQ(stdfs::path(plan->name).parent_path(), stdfs::path(home) / ".config/autostart");
  const stdfs::path entry = plan->name;
  stdfs::create_directories(entry.parent_path());
  // The command starts a daemon at another path, which marks the entry as someone else's. Settings
  // then returns an error instead of answering that autostart is off.
  yeld::testing::WriteFileBytes(entry, "[Desktop Entry]\nExec=/elsewhere/yeldd\n");
  const std::string got = Call("Settings", "[]");
  EXPECT_EQ(got, "error: preserving unowned autostart entry " + entry.string() +
                     ": command differs from this installation");
}

TEST_F(GuiSettings, TheLanguagePlanShowsTheSettingAndWhatItResolvesTo) {
  const std::string cfg = (tmp / "config" / "config.toml").string();
  EXPECT_EQ(Call("PlanLanguage", R"(["fr"])"),
            R"(error: ui.language must be "auto", "zh-CN", "zh-TW", "ja" or "en")");
  // Searching with rfind from position 0 is a prefix test. The bindings refuse a number where a
  // string is due and name the argument, counting from 1; the decoder's own wording after that is
  // left open.
  EXPECT_EQ(Call("PlanLanguage", "[1]").rfind("error: PlanLanguage: argument 1: ", 0), 0u);
  // YELD_LANG would override the configured language, and the locale variables would decide what
  // "auto" means. With only LANG=C left, "auto" resolves to English.
  Set("YELD_LANG", std::nullopt);
  Set("LC_ALL", std::nullopt);
  Set("LC_MESSAGES", std::nullopt);
  Set("LANGUAGE", std::nullopt);
  Set("LANG", "C");
  const std::string q = *jsonio::Marshal(cfg);
  // The id is still "1", since the two refused calls above produced no plan. Doubled braces are
  // fmt's escape for literal ones, and the same quoted path fills both key and target.
  EXPECT_EQ(Call("PlanLanguage", R"(["ja"])"),
            fmt::format(R"({{"id":"1","action":"language","changes":[{{"key":{},"target":{},)"
                        R"("before":"language=auto","after":"language=ja effectiveLanguage=ja"}}]}})",
                        q, q));
  EXPECT_EQ(Call("ApplyPlan", R"(["1"])"),
            fmt::format(R"({{"action":"language","changed":true,"applied":[{}],"remaining":[]}})", q));
  EXPECT_NE(yeld::testing::ReadFileBytes(cfg).find("language = \"ja\""), std::string::npos);
  EXPECT_EQ(api->Settings()->EffectiveLanguage, "ja");
  // The language already configured: the same row, and nothing applied.
  auto same = api->PlanLanguage("ja");
  ASSERT_TRUE(same.has_value());
  // Unlike the menu switch, which returns no rows when there is nothing to do, the language plan
  // keeps its configuration row. ApplyPlan is what reports that nothing changed.
  EXPECT_EQ(same->Changes[0].Before, "language=ja");
  EXPECT_EQ(Call("ApplyPlan", fmt::format("[{}]", *jsonio::Marshal(same->ID))),
            R"({"action":"language","changed":false,"applied":[],"remaining":[]})");
  // The file holds "ja" by now, yet "auto" is resolved from the environment, where LANG=C gives
  // English.
  EXPECT_EQ(api->PlanLanguage("auto")->Changes[0].After, "language=auto effectiveLanguage=en");
}

TEST_F(GuiSettings, ShowInFolderNeedsSomethingAtThePath) {
  const std::string file = File("shown.txt");
  // The link's target does not exist, but the link itself does. The check uses lstat, which does
  // not follow links, so this path is accepted.
  stdfs::create_symlink("missing-target", stdfs::path(work) / "dangling");
  const auto args = [](const std::string& path) { return fmt::format("[{}]", *jsonio::Marshal(path)); };
  EXPECT_EQ(Call("ShowInFolder", args(file)), "null");
  EXPECT_EQ(Call("ShowInFolder", args(work + "/dangling")), "null");
  const std::string missing = Call("ShowInFolder", args(work + "/nope"));
  EXPECT_EQ(missing, "error: lstat " + work + "/nope: No such file or directory");
  EXPECT_EQ(Call("ShowInFolder", "[\"\"]").rfind("error: ", 0), 0u);
  // Only the two accepted paths got as far as Reveal; the missing and the empty one were stopped
  // before it.
  EXPECT_EQ(revealed, (std::vector<std::string>{file, work + "/dangling"}));
}

// Without the programs beside the window the desktop switches say which one is missing.
TEST_F(GuiSettings, DesktopSwitchesNeedTheProgramsBesideTheWindow) {
  // The menu and autostart switches report the path they could not stat, while the two shortcut
  // switches name the missing window program.
  const struct {
    std::string method, reply;
  } cases[] = {
      {"PlanContextMenu", "error: stat /opt/yeld: No such file or directory"},
      {"PlanAutostart", "error: stat /opt/yeldd: No such file or directory"},
      {"PlanStartMenu", "error: unavailable: yeld-gui is missing"},
      {"PlanDesktopShortcut", "error: unavailable: yeld-gui is missing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.method, "[true]"), c.reply) << c.method;
    // A call without its argument must come back as an error too, whatever the wording.
    EXPECT_EQ(Call(c.method, "[]").rfind("error: ", 0), 0u);
  }
  EXPECT_EQ(Call("OpenDeveloperSettings", "[]"),
            "error: developer settings: operation is not supported on this platform");
  // Called directly, since the binding takes no URI and on this platform stops earlier with "not
  // supported".
  EXPECT_EQ(openAllowlistedSettingsURI("ms-settings:privacy").Message(),
            R"(settings URI "ms-settings:privacy" is not allowed)");
  // Each UTF-8 byte outside the plain set is percent-encoded, so the two bytes of ü become %C3%BC.
  // Quote and brackets are encoded as well, while slashes and the dot stay.
  EXPECT_EQ(FileURI("/a b/ü'[x].txt"), "file:///a%20b/%C3%BC%27%5Bx%5D.txt");
}

// The window beside yeld and yeldd, as an installation lays them out.
class GuiDesktop : public GuiSettings {
 protected:
  // Starts from the dependencies of the fixture below, so the recording Reveal is kept and just
  // the two program paths change.
  void SetUp() override {
    GuiSettings::SetUp();
    const stdfs::path bin = tmp / "bin";
    stdfs::create_directories(bin);
    for (const char* name : {"yeld", "yeldd", "yeld-gui"}) yeld::testing::WriteFileBytes(bin / name, "#!/bin/sh\n");
    Dependencies deps = api->deps();
    bindings = nullptr;
    api = nullptr;
    deps.Executable = (bin / "yeld").string();
    deps.Daemon = (bin / "yeldd").string();
    // The window's path is not handed to the API; the tests keep it to work out the shortcut text
    // they expect.
    window = (bin / "yeld-gui").string();
    api = std::move(*API::New(std::move(deps)));
    bindings = std::make_unique<Bindings>(*api);
  }
  std::string share(const std::string& rel) const { return home + "/.local/share/" + rel; }
  // Checks with EXPECT because the ASSERT macros return without a value and so work only in void
  // functions. On an error the failure is recorded, the caller gets a null JSON value and the test
  // goes on.
  nlohmann::json Reply(const std::string& method, const std::string& args) {
    const std::string got = Call(method, args);
    EXPECT_EQ(got.rfind("error: ", 0), std::string::npos) << method << ": " << got;
    return got.starts_with("error: ") ? nlohmann::json() : nlohmann::json::parse(got);
  }
  // The id is put into a JSON array and dumped, which quotes it the way the bindings expect their
  // arguments.
  nlohmann::json Apply(const nlohmann::json& plan) { return Reply("ApplyPlan", nlohmann::json::array({plan["id"]}).dump()); }
  std::string window;
};

TEST_F(GuiDesktop, TheMenuSwitchWritesAndRemovesTheFileManagersActions) {
  const nlohmann::json on = Reply("PlanContextMenu", "[true]");
  EXPECT_EQ(on["action"], "contextMenu");
  // Seven Nautilus scripts, two Dolphin service menus, seven Nemo actions.
  ASSERT_EQ(on["changes"].size(), 16u) << on.dump();
  const std::string nemo = share("nemo/actions/cairnbox-bury.nemo_action");
  bool listed = false;
  for (const auto& row : on["changes"]) {
    EXPECT_EQ(row["before"], "");
    EXPECT_EQ(row["after"], "Enabled");
    listed = listed || row["key"] == nemo;
  }
  EXPECT_TRUE(listed) << on.dump();
  const nlohmann::json applied = Apply(on);
  EXPECT_EQ(applied["remaining"], nlohmann::json::array());
  // A lower bound, because the applied list may name files that have no row in the plan.
  EXPECT_GE(applied["applied"].size(), 16u);
  EXPECT_TRUE(stdfs::exists(nemo));
  auto s = api->Settings();
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_TRUE(s->ContextMenuInstalled);
  EXPECT_TRUE(s->ContextMenuCurrent);

  // Nothing to change: a plan with an id and no rows, and nothing applied.
  const nlohmann::json again = Reply("PlanContextMenu", "[true]");
  EXPECT_EQ(again["changes"], nlohmann::json::array());
  EXPECT_EQ(Apply(again)["applied"], nlohmann::json::array());

  // The language switch names the Nautilus scripts anew, its rows in the language shown now.
  Set("YELD_LANG", std::nullopt);
  Set("LANG", "C");
  const nlohmann::json ja = Reply("PlanLanguage", R"(["ja"])");
  ASSERT_GT(ja["changes"].size(), 1u) << ja.dump();
  // Row 0 is the configuration file and the menu's rows follow it. They still read "Enabled" in
  // English, as Japanese applies only once the plan is carried out.
  EXPECT_EQ(ja["changes"][1]["after"], "Enabled") << ja.dump();
  // A script's file name is its label, so relabelling means writing new files and removing old
  // ones. The last row is such a removal: an English name with an empty "after".
  EXPECT_EQ(ja["changes"].back()["key"], share("nautilus/scripts/Cairnbox/Set folder policy"));
  EXPECT_EQ(ja["changes"].back()["after"], "");
  Apply(ja);
  EXPECT_TRUE(stdfs::exists(share("nautilus/scripts/Cairnbox/今すぐ埋葬（復元可能）"))) << ja.dump();
  EXPECT_TRUE(api->Settings()->ContextMenuCurrent);

  const nlohmann::json off = Reply("PlanContextMenu", "[false]");
  ASSERT_EQ(off["changes"].size(), 16u) << off.dump();
  // The same state that read "Enabled" above, now in Japanese, because the language plan has been
  // applied in between.
  EXPECT_EQ(off["changes"][0]["before"], "有効");
  EXPECT_EQ(off["changes"][0]["after"], "");
  Apply(off);
  EXPECT_FALSE(stdfs::exists(nemo));
  EXPECT_FALSE(api->Settings()->ContextMenuInstalled);
}

TEST_F(GuiDesktop, ShortcutSwitchesOwnTheirFilesAndLeaveTheUsersAlone) {
  const std::string start = share("applications/石冢匣子 Cairnbox.desktop");
  const nlohmann::json on = Reply("PlanStartMenu", "[true]");
  EXPECT_EQ(on["action"], "startMenu");
  EXPECT_EQ(on["changes"], nlohmann::json::parse(fmt::format(
                               R"([{{"key":{},"target":"Start menu: Cairnbox","before":"Disabled","after":"Enabled"}}])",
                               nlohmann::json(start).dump())));
  const nlohmann::json applied = Apply(on);
  // The receipt is applied beside the shortcut though it has no row.
  EXPECT_EQ(applied["applied"][0], start);
  EXPECT_GT(applied["applied"].size(), 1u);
  EXPECT_EQ(yeld::testing::ReadFileBytes(start), shellint::shortcutEntry(window));
  EXPECT_TRUE(api->Settings()->StartMenu);
  // The two shortcut switches are independent: turning on the Start menu leaves the desktop alone.
  EXPECT_FALSE(api->Settings()->DesktopShortcut);

  const std::string desktop = home + "/Desktop/石冢匣子 Cairnbox.desktop";
  Apply(Reply("PlanDesktopShortcut", "[true]"));
  ASSERT_TRUE(stdfs::exists(desktop));
  // One added line is enough for the file to differ from what the receipt recorded, and the switch
  // then refuses to remove it.
  const std::string edited = yeld::testing::ReadFileBytes(desktop) + "Icon=edited\n";
  yeld::testing::WriteFileBytes(desktop, edited);
  EXPECT_EQ(Call("PlanDesktopShortcut", "[false]"),
            "error: Shortcut belongs to another installer or was edited; preserved: " + desktop);
  // A shortcut to this window that no receipt vouches for is the user's too.
  Apply(Reply("PlanStartMenu", "[false]"));
  EXPECT_FALSE(stdfs::exists(start));
  // The content is byte for byte what the switch would write, but the receipt went away with the
  // removal just before. Ownership therefore rests on the receipt and not on matching content.
  yeld::testing::WriteFileBytes(start, shellint::shortcutEntry(window));
  EXPECT_EQ(Call("PlanStartMenu", "[false]"),
            "error: Shortcut belongs to another installer or was edited; preserved: " + start);
  // The user's edit is intact after the refusal and after the other shortcut's removal.
  EXPECT_EQ(yeld::testing::ReadFileBytes(desktop), edited);
}

TEST_F(GuiDesktop, TheAutostartSwitchWritesTheDaemonsSignInEntry) {
  const nlohmann::json on = Reply("PlanAutostart", "[true]");
  ASSERT_EQ(on["changes"].size(), 1u) << on.dump();
  const nlohmann::json row = on["changes"][0];
  // The autostart row carries the entry's path as its target and has no key at all, so code that
  // reads rows must not count on "key".
  EXPECT_FALSE(row.contains("key"));
  const std::string entry = row["target"];
  EXPECT_EQ(stdfs::path(entry).parent_path(), stdfs::path(home) / ".config/autostart");
  EXPECT_EQ(row["before"], "");
  // The "after" text is the full sign-in command, with the program, data and configuration paths
  // each quoted so that spaces in them do no harm.
  EXPECT_EQ(row["after"], fmt::format(R"("{}/yeldd" --tray --home "{}" --config-dir "{}")", (tmp / "bin").string(), data, config));
  Apply(on);
  EXPECT_TRUE(stdfs::exists(entry));
  EXPECT_TRUE(api->Settings()->Autostart);
  const nlohmann::json off = Reply("PlanAutostart", "[false]");
  // Removal shows the very command that enabling announced, now as "before".
  EXPECT_EQ(off["changes"][0]["before"], row["after"]);
  EXPECT_EQ(off["changes"][0]["after"], "");
  Apply(off);
  EXPECT_FALSE(stdfs::exists(entry));
  EXPECT_FALSE(api->Settings()->Autostart);
}

// The package manager as a list of installed packages.
class FakePackages : public winrt::SparseBackend {
 public:
  // Both arguments are ignored: whatever is installed is a match.
  Result<std::vector<winrt::SparsePackageInfo>> Find(const std::string&, const std::string&) override {
    return installed;
  }
  // Replaces the list instead of adding to it, so at most one package is installed at a time. Only
  // the location comes from the caller; the other fields are fixed.
  Result<winrt::SparsePackageInfo> Register(const std::string&, const std::string& location) override {
    installed = {{"Cairnbox.ShellExtension", "CN=Cairnbox", "Cairnbox.ShellExtension_1.0.0.0_x64__k",
                  "Cairnbox.ShellExtension_k", "C:\\WindowsApps\\x", location}};
    return installed.front();
  }
  // Empties the list whatever name is given.
  Error Remove(const std::string&) override {
    installed.clear();
    return Error();
  }
  std::vector<winrt::SparsePackageInfo> installed;
};

// The window on a Windows machine that the test stands in for: Explorer's menu in an in-memory
// registry, the machine's facts in switches.
class GuiExplorerMenu : public GuiDesktop {
 protected:
  void SetUp() override {
    GuiDesktop::SetUp();
    Dependencies deps = api->deps();
    bindings = nullptr;
    api = nullptr;
    // The API and the fixture share one registry object, and the platform's callbacks lead back to
    // this fixture, so tests can change the machine after the API has been built.
    deps.ExplorerMenu = Dependencies::ExplorerMenuSource{registry, platform()};
    api = std::move(*API::New(std::move(deps)));
    bindings = std::make_unique<Bindings>(*api);
  }
  shellint::menumode::windowsPlatform platform() {
    shellint::menumode::windowsPlatform p;
    // The callbacks capture the fixture and read its members when called. Flipping win11, dev or
    // dll in the middle of a test therefore takes effect at the next call, without a new API.
    p.isWin11 = [this] { return win11; };
    p.devMode = [this] { return dev; };
    p.shellExt = [this](const std::string& exe) { return std::make_pair(exe + ".dll", dll); };
    p.sparseDir = [this]() -> Result<std::string> { return (tmp / "data" / "win11-shell").string(); };
    p.backend = packages;
    // An empty string stands for "no value stored", which is also what deleteShellLang leaves
    // behind.
    p.readShellLang = [this]() -> Result<std::string> { return shellLang; };
    p.writeShellLang = [this](std::string_view l) {
      shellLang = std::string(l);
      return Error();
    };
    p.deleteShellLang = [this] {
      shellLang.clear();
      return Error();
    };
    p.uiLangSetting = [] { return std::string("en"); };
    p.version = "1.0.0";
    p.arch = "amd64";
    return p;
  }
  // The menu installed as init installs it on this machine.
  void Install() {
    // Goes past the API and its pending plans but uses the same registry, package list and
    // switches. The current values of those switches decide which menu gets installed, so a test
    // sets them first.
    auto plan = shellint::menumode::planWindowsMenuWith(platform(), registry, api->deps().Executable, false,
                                                         i18n::Language("en"));
    ASSERT_TRUE(plan.has_value()) << plan.error().Message();
    auto [receipt, err] = plan->Apply();
    ASSERT_FALSE(err) << err.Message();
  }
  // All three true give Windows 11's top-level menu. With the defaults the machine is a Windows 10
  // one without the shell extension.
  bool win11 = false, dev = false, dll = false;
  std::string shellLang;
  std::shared_ptr<FakePackages> packages = std::make_shared<FakePackages>();
  std::shared_ptr<shellint::classic::testing::MemoryRegistry> registry =
      std::make_shared<shellint::classic::testing::MemoryRegistry>();
};

TEST_F(GuiExplorerMenu, TheSettingsCarryTheMenusInspection) {
  // The first row of flags is the machine to set up and the second what the reply should say. For
  // instance, win11 and dll true with dev false gives the classic menu with the reason
  // "developer_mode_off".
  const struct {
    const char* name;
    bool win11, dev, dll, install, legacy;
    bool installed, current;
    const char *mode, *fallback, *detail;
  } cases[] = {
      {"nothing on Windows 10", false, false, false, false, false, false, false, "none", "win10", "not installed"},
      {"classic on Windows 10", false, false, true, true, false, true, true, "classic", "win10",
       "classic context menu installed"},
      {"classic on Windows 11 without developer mode", true, false, true, true, false, true, true, "classic",
       "developer_mode_off", "classic context menu active (Show more options)"},
      {"Windows 11's menu", true, true, true, true, false, true, true, "win11_top_level", "",
       "Win11 top-level menu active"},
      {"a legacy key beside the classic menu", false, false, true, true, true, true, false, "classic", "win10",
       "incomplete, modified or commands do not use current executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run on one fixture, so the keys, package and language value of the previous case
    // are cleared first; otherwise the menu would still count as installed.
    registry->keys.clear();
    packages->installed.clear();
    shellLang.clear();
    win11 = c.win11;
    dev = c.dev;
    dll = c.dll;
    if (c.install) Install();
    // Added after the installation, so it lies beside a complete classic menu: still installed,
    // but no longer current.
    if (c.legacy) registry->keys["Velmoria.ContextMenu"] = {{"", {{"MUIVerb", "Velmoria"}}}};
    const nlohmann::json s = Reply("Settings", "[]");
    EXPECT_EQ(s["contextMenuInstalled"], c.installed);
    EXPECT_EQ(s["contextMenuCurrent"], c.current);
    EXPECT_EQ(s["contextMenuMode"], c.mode);
    // Read with a default because the key is left out when there is no reason, as for the
    // top-level menu.
    EXPECT_EQ(s.value("contextMenuFallbackReason", ""), c.fallback);
    EXPECT_EQ(s["isWindows11"], c.win11);
    EXPECT_EQ(s["developerMode"], c.dev);
    EXPECT_EQ(s["shellExtPresent"], c.dll);
    EXPECT_EQ(s["legacyMenuDetected"], c.legacy);
    // Only the beginning is compared, since the detail may go on after this text.
    EXPECT_EQ(s["contextMenuDetail"].get<std::string>().rfind(c.detail, 0), 0u) << s["contextMenuDetail"];
    // The first-run wizard offers the menu from the same inspection.
    auto wizard = api->onboarding().Status();
    ASSERT_TRUE(wizard.has_value()) << wizard.error().Message();
    EXPECT_EQ(wizard->ContextMenuInstalled, c.installed);
    EXPECT_EQ(wizard->ContextMenuMode, c.mode);
    EXPECT_EQ(wizard->IsWindows11, c.win11);
    EXPECT_EQ(wizard->DeveloperMode, c.dev);
    EXPECT_EQ(wizard->ShellExtPresent, c.dll);
  }
}

TEST_F(GuiExplorerMenu, TheMenuIsReportedInTheWindowsLanguageAndAFailedReadFailsTheCall) {
  Set("YELD_LANG", std::nullopt);
  WriteConfig("[ui]\nlanguage = \"ja\"\n");
  // The expected text is taken from the same message table, so rewording the translation does not
  // break the test.
  const i18n::Localizer ja = i18n::NewLocalizer(i18n::Language("ja"));
  const nlohmann::json s = Reply("Settings", "[]");
  EXPECT_EQ(s["effectiveLanguage"], "ja");
  EXPECT_EQ(s["contextMenuDetail"].get<std::string>().rfind(ja.Text("cli.host.registry.not") + "\n", 0), 0u)
      << s["contextMenuDetail"];

  // A registry key that cannot be read makes the call fail. Reporting the menu as not installed
  // would mislead the page.
  registry->readFail["Velmoria.ContextMenu"] = Error("access denied");
  EXPECT_EQ(Call("Settings", "[]"), "error: access denied");
}

// A language switch brings Explorer's menu along: the Windows 11 menu's language value takes the
// setting itself and no package step is planned; the classic menu is relabelled; with no menu
// the plan holds the configuration alone.
TEST_F(GuiExplorerMenu, TheLanguageSwitchPlansTheMenusLanguage) {
  Set("YELD_LANG", std::nullopt);
  const std::string cfg = (tmp / "config" / "config.toml").string();
  // Lists the rows' keys in plan order, so that a whole plan can be compared at once.
  const auto keys = [](const nlohmann::json& plan) {
    std::vector<std::string> out;
    for (const auto& row : plan["changes"]) out.push_back(row["key"].get<std::string>());
    return out;
  };
  // No menu: the configuration's row alone.
  EXPECT_EQ(keys(Reply("PlanLanguage", R"(["ja"])")), std::vector<std::string>{cfg});

  // Windows 11's menu installed in English.
  win11 = dev = dll = true;
  Install();
  ASSERT_EQ(shellLang, "en");
  ASSERT_EQ(packages->installed.size(), 1u);
  const std::string full = packages->installed.front().FullName;
  const nlohmann::json ja = Reply("PlanLanguage", R"(["ja"])");
  ASSERT_EQ(ja["changes"].size(), 2u) << ja.dump();
  // The second row is the single registry value that the top-level menu takes its language from.
  // There is no row for the package.
  EXPECT_EQ(ja["changes"][1]["key"], "HKCU\\Software\\Cairnbox\\Shell\\Language");
  EXPECT_EQ(ja["changes"][1]["before"], "en");
  EXPECT_EQ(ja["changes"][1]["after"], "ja");
  // Labelled in the language shown until the switch is applied.
  EXPECT_EQ(ja["changes"][1]["target"], "Context menu language");
  const nlohmann::json applied = Apply(ja);
  EXPECT_EQ(shellLang, "ja");
  EXPECT_EQ(packages->installed.front().FullName, full);
  // The dumped JSON escapes each backslash, so the text searched for has them doubled, and the C++
  // literal doubles them once more.
  EXPECT_NE(applied.dump().find("HKCU\\\\Software\\\\Cairnbox\\\\Shell\\\\Language"), std::string::npos) << applied.dump();
  // "auto" is stored as "auto"; the same setting again plans nothing for the menu.
  Apply(Reply("PlanLanguage", R"(["auto"])"));
  EXPECT_EQ(shellLang, "auto");
  EXPECT_EQ(keys(Reply("PlanLanguage", R"(["auto"])")), std::vector<std::string>{cfg});

  // The classic menu is relabelled key by key, and then reads current in the new language.
  registry->keys.clear();
  packages->installed.clear();
  win11 = false;
  Install();
  const nlohmann::json zh = Reply("PlanLanguage", R"(["zh-CN"])");
  EXPECT_GT(zh["changes"].size(), 1u);
  // Starts at 1 because row 0 is the configuration file. Each remaining row must name a key that
  // already exists and change its label: relabelling adds no keys.
  for (size_t i = 1; i < zh["changes"].size(); ++i) {
    EXPECT_TRUE(registry->keys.count(zh["changes"][i]["key"])) << zh.dump();
    EXPECT_NE(zh["changes"][i]["before"], zh["changes"][i]["after"]) << zh.dump();
  }
  Apply(zh);
  // With the labels already in Chinese, the same plan shrinks to the configuration row.
  EXPECT_EQ(keys(Reply("PlanLanguage", R"(["zh-CN"])")), std::vector<std::string>{cfg});
  const nlohmann::json s = Reply("Settings", "[]");
  EXPECT_EQ(s["effectiveLanguage"], "zh-CN");
  EXPECT_EQ(s["contextMenuCurrent"], true) << s.dump();
}

// The menu switch shows each of Explorer's steps as the page's rows, in the language of the
// settings, and its receipt names the steps applied in the order they were shown.
TEST_F(GuiExplorerMenu, TheMenuSwitchShowsAndAppliesExplorersSteps) {
  Set("YELD_LANG", std::nullopt);
  const auto keys = [](const nlohmann::json& plan) {
    std::vector<std::string> out;
    for (const auto& row : plan["changes"]) out.push_back(row["key"].get<std::string>());
    return out;
  };
  // Joins key, target, before and after, so an empty "before" shows as two spaces between bars.
  const auto row = [](const nlohmann::json& r) {
    return fmt::format("{} | {} | {} | {}", r["key"].get<std::string>(), r["target"].get<std::string>(),
                       r["before"].get<std::string>(), r["after"].get<std::string>());
  };
  // Windows 11's menu: the package, its language value, then the keys.
  win11 = dev = dll = true;
  const nlohmann::json on = Reply("PlanContextMenu", "[true]");
  ASSERT_EQ(on["changes"].size(), 3u) << on.dump();
  EXPECT_EQ(row(on["changes"][0]),
            "Appx:Cairnbox.ShellExtension | Win11 top-level right-click menu |  | Cairnbox (top-level menu)");
  EXPECT_EQ(row(on["changes"][1]), "HKCU\\Software\\Cairnbox\\Shell\\Language | Context menu language |  | en");
  EXPECT_EQ(row(on["changes"][2]), "AppUserModelId\\Cairnbox.ContextMenu | Name on notifications |  | Cairnbox");
  const nlohmann::json applied = Apply(on);
  // Compares order as well as content, since a JSON array equals another only with the same
  // elements in the same places.
  EXPECT_EQ(applied["applied"], nlohmann::json(keys(on)));
  EXPECT_EQ(applied["remaining"], nlohmann::json::array());
  EXPECT_EQ(packages->installed.size(), 1u);
  EXPECT_EQ(shellLang, "en");

  // Nothing to change: an id, no rows, nothing applied and nothing left.
  const nlohmann::json again = Reply("PlanContextMenu", "[true]");
  // Even a plan without rows has an id, so the page can send it to ApplyPlan like any other.
  EXPECT_FALSE(again["id"].get<std::string>().empty());
  EXPECT_EQ(again["changes"], nlohmann::json::array());
  const nlohmann::json none = Apply(again);
  EXPECT_EQ(none["applied"], nlohmann::json::array());
  EXPECT_EQ(none["remaining"], nlohmann::json::array());

  // Taking it away names what goes; the language value's key goes with its value shown.
  const nlohmann::json off = Reply("PlanContextMenu", "[false]");
  ASSERT_EQ(off["changes"].size(), 3u) << off.dump();
  EXPECT_EQ(row(off["changes"][0]),
            "Appx:Cairnbox.ShellExtension | Win11 top-level right-click menu | Cairnbox (top-level menu) | ");
  // Installing named the Language value, while removal names the Shell key above it, because the
  // whole key goes.
  EXPECT_EQ(row(off["changes"][1]), "HKCU\\Software\\Cairnbox\\Shell | Context menu language | en | ");
  EXPECT_EQ(Apply(off)["applied"], nlohmann::json(keys(off)));
  EXPECT_TRUE(packages->installed.empty());

  // The classic menu, its rows in the configured language: every key named by where it lies,
  // with its labels.
  win11 = false;
  WriteConfig("[ui]\nlanguage = \"ja\"\n");
  const nlohmann::json classic = Reply("PlanContextMenu", "[true]");
  ASSERT_GT(classic["changes"].size(), 1u) << classic.dump();
  for (const auto& r : classic["changes"]) {
    EXPECT_NE(r["target"], r["key"]) << r.dump();
    EXPECT_EQ(r["before"], "") << r.dump();
    EXPECT_NE(r["after"], "") << r.dump();
  }
  // Looked up by key, so the test does not depend on where this row stands among the others.
  const auto mark = std::find_if(classic["changes"].begin(), classic["changes"].end(),
                                 [](const nlohmann::json& r) { return r["key"] == "*\\shell\\Cairnbox.Mark"; });
  ASSERT_NE(mark, classic["changes"].end()) << classic.dump();
  EXPECT_EQ(row(*mark), "*\\shell\\Cairnbox.Mark | ファイルの右クリックメニュー |  | Cairnbox に追加");
  EXPECT_EQ(Apply(classic)["applied"], nlohmann::json(keys(classic)));
  EXPECT_EQ(Reply("PlanContextMenu", "[true]")["changes"], nlohmann::json::array());

  // Enabling needs both programs; a failed preview leaves the pending plan as it was.
  const nlohmann::json pending = Reply("PlanContextMenu", "[false]");
  stdfs::remove(api->deps().Daemon);
  EXPECT_EQ(Call("PlanContextMenu", "[true]"), fmt::format("error: stat {}: No such file or directory", api->deps().Daemon));
  const nlohmann::json removed = Apply(pending);
  EXPECT_EQ(removed["applied"], nlohmann::json(keys(pending)));
  // Nothing is left in the registry, so the removal covered every key that enabling had written.
  EXPECT_TRUE(registry->keys.empty());
}

}  // namespace
}  // namespace yeld::gui
