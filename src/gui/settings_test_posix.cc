#include <gtest/gtest.h>

#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/schedule/schedule.h"
#include "gui/reveal.h"
#include "gui/test_env_posix.h"
#include "gui/test_fixture.h"

namespace yeld::gui {
namespace {

namespace stdfs = std::filesystem;

// The user's folders and the language all come from a home the test makes.
class GuiSettings : public testing::GuiTest {
 protected:
  void SetUp() override {
    home = (tmp / "home").string();
    stdfs::create_directories(home);
    env.Home(home, (tmp / "data").string(), (tmp / "config").string());
    testing::GuiTest::SetUp();
    Dependencies deps = api->deps();
    bindings = nullptr;
    api = nullptr;
    deps.Reveal = [this](const std::string& p) {
      revealed.push_back(p);
      return Error();
    };
    api = std::move(*API::New(std::move(deps)));
    bindings = std::make_unique<Bindings>(*api);
  }
  void Set(const std::string& name, std::optional<std::string> value) { env.Set(name, value); }

  testing::EnvGuard env;
  std::string home;
  std::vector<std::string> revealed;
};

TEST_F(GuiSettings, ANewUserSeesTheDefaults) {
  const std::string cfg = (tmp / "config" / "config.toml").string();
  EXPECT_EQ(Call("Settings", "[]"),
            R"({"capabilities":{"recycle":true,"trayVisibility":true,"contextMenu":false,)"
            R"("taskbar":true,"startMenu":false,"desktopShortcut":false},"trayIcon":true,)"
            R"("taskbar":true,"startMenu":false,"desktopShortcut":false,"mode":"graveyard",)"
            R"("retentionDays":7,"graveyardMaxSize":"","graveyardMaxBytes":0,"graveCount":0,)"
            R"("graveBytes":0,"configPath":)" + *jsonio::Marshal(cfg) +
                R"(,"contextMenuInstalled":false,"contextMenuCurrent":false,)"
                R"("contextMenuDetail":"","isWindows11":false,"developerMode":false,)"
                R"("shellExtPresent":false,"legacyMenuDetected":false,"autostart":false,)"
                R"("paused":false,"language":"auto","effectiveLanguage":"en",)"
                R"("sessionSummary":false,"sessionCleanup":true,"proposalMode":"off",)"
                R"("notifications":{"enabled":true,"upcomingDigest":true,"attentionAlerts":true,)"
                R"("spaceMilestones":true,"spaceMilestoneMb":500},)"
                R"("lifetime":{"buried":0,"buriedBytes":0,"purgedBytes":0,"resurrected":0}})");
}

TEST_F(GuiSettings, TheRecordFollowsTheFileTheMarkerAndTheFolders) {
  WriteConfig(
      "[graveyard]\nmode = \"recycle\"\nretention_days = 3\nmax_size = \"2GB\"\n"
      "[ui]\nlanguage = \"ja\"\ntray = false\n[proposals]\nmode = \"ask\"\n"
      "[notifications]\nspace_milestone_mb = 64\n");
  stdfs::create_directories(stdfs::path(home) / "Downloads");
  stdfs::create_directories(stdfs::path(home) / "Desktop");
  ASSERT_FALSE(SetPaused(data, true));
  auto s = api->Settings();
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Mode, "recycle");
  EXPECT_EQ(s->RetentionDays, 3);
  EXPECT_EQ(s->GraveyardMaxSize, "2GB");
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
  WriteConfig("[graveyard]\nshred = true\n");
  auto broken = api->Settings();
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().Message().find("shred"), std::string::npos) << broken.error().Message();
}

TEST_F(GuiSettings, AnAutostartEntryOfAnotherInstallationFailsTheCall) {
  auto plan = app::schedule::PlanAutostart(data, false);
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  EXPECT_EQ(stdfs::path(plan->name).parent_path(), stdfs::path(home) / ".config/autostart");
  const stdfs::path entry = plan->name;
  stdfs::create_directories(entry.parent_path());
  yeld::testing::WriteFileBytes(entry, "[Desktop Entry]\nExec=/elsewhere/yeldd\n");
  const std::string got = Call("Settings", "[]");
  EXPECT_EQ(got.rfind("error: preserving unowned Run value ", 0), 0u) << got;
}

TEST_F(GuiSettings, TheLanguagePlanShowsTheSettingAndWhatItResolvesTo) {
  const std::string cfg = (tmp / "config" / "config.toml").string();
  EXPECT_EQ(Call("PlanLanguage", R"(["fr"])"),
            R"(error: ui.language must be "auto", "zh-CN", "zh-TW", "ja" or "en")");
  EXPECT_EQ(Call("PlanLanguage", "[1]").rfind("error: PlanLanguage: argument 1: ", 0), 0u);
  Set("YELD_LANG", std::nullopt);
  Set("LC_ALL", std::nullopt);
  Set("LC_MESSAGES", std::nullopt);
  Set("LANGUAGE", std::nullopt);
  Set("LANG", "C");
  const std::string q = *jsonio::Marshal(cfg);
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
  EXPECT_EQ(same->Changes[0].Before, "language=ja");
  EXPECT_EQ(Call("ApplyPlan", fmt::format("[{}]", *jsonio::Marshal(same->ID))),
            R"({"action":"language","changed":false,"applied":[],"remaining":[]})");
  EXPECT_EQ(api->PlanLanguage("auto")->Changes[0].After, "language=auto effectiveLanguage=en");
}

TEST_F(GuiSettings, ShowInFolderNeedsSomethingAtThePath) {
  const std::string file = File("shown.txt");
  stdfs::create_symlink("missing-target", stdfs::path(work) / "dangling");
  const auto args = [](const std::string& path) { return fmt::format("[{}]", *jsonio::Marshal(path)); };
  EXPECT_EQ(Call("ShowInFolder", args(file)), "null");
  EXPECT_EQ(Call("ShowInFolder", args(work + "/dangling")), "null");
  const std::string missing = Call("ShowInFolder", args(work + "/nope"));
  EXPECT_EQ(missing, "error: lstat " + work + "/nope: No such file or directory");
  EXPECT_EQ(Call("ShowInFolder", "[\"\"]").rfind("error: ", 0), 0u);
  EXPECT_EQ(revealed, (std::vector<std::string>{file, work + "/dangling"}));
}

TEST_F(GuiSettings, SwitchesWithoutTheirIntegrationSayTheyAreUnavailable) {
  for (const char* m : {"PlanAutostart", "PlanContextMenu", "PlanStartMenu", "PlanDesktopShortcut"}) {
    const std::string got = Call(m, "[true]");
    EXPECT_NE(got.find("operation is not supported on this platform"), std::string::npos)
        << m << ": " << got;
    EXPECT_EQ(Call(m, "[]").rfind("error: ", 0), 0u);
  }
  EXPECT_EQ(Call("OpenDeveloperSettings", "[]"),
            "error: developer settings: operation is not supported on this platform");
  EXPECT_EQ(openAllowlistedSettingsURI("ms-settings:privacy").Message(),
            R"(settings URI "ms-settings:privacy" is not allowed)");
  EXPECT_EQ(FileURI("/a b/ü'[x].txt"), "file:///a%20b/%C3%BC%27%5Bx%5D.txt");
}

}  // namespace
}  // namespace yeld::gui
