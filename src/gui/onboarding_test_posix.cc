#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gui/test_env_posix.h"
#include "gui/test_fixture.h"

namespace yeld::gui {
namespace {

namespace stdfs = std::filesystem;

class GuiOnboarding : public testing::GuiTest {
 protected:
  void SetUp() override {
    home = (tmp / "home").string();
    stdfs::create_directories(stdfs::path(home) / "Downloads");
    stdfs::create_directories(stdfs::path(home) / "Desktop");
    env.Home(home, (tmp / "data").string(), (tmp / "config").string());
    testing::GuiTest::SetUp();
    api->deps().Engine->Svc.Owner = [](const std::string&) { return lifecycle::OwnerAnswer{}; };
  }
  std::string Wizard(const std::string& method, const std::string& args = "[]") {
    auto r = bindings->Call("Onboarding", method, args);
    return r ? *r : "error: " + r.error().Message();
  }
  std::string Record() { return yeld::testing::ReadFileBytes(stdfs::path(config) / "onboarding.json"); }
  bool HasRecord() { return stdfs::exists(stdfs::path(config) / "onboarding.json"); }

  testing::EnvGuard env;
  std::string home;
};

TEST_F(GuiOnboarding, ANewUserIsAskedWithTheFoldersThatExist) {
  EXPECT_EQ(Wizard("Status"),
            R"({"shouldShow":true,"forced":false,"completed":false,"downloadsPath":)" +
                *jsonio::Marshal(home + "/Downloads") + R"(,"desktopPath":)" +
                *jsonio::Marshal(home + "/Desktop") +
                R"(,"defaultAutostart":true,"defaultContextMenu":true,"defaultWatchDownloads":true,)"
                R"("defaultWatchDesktop":false,"autostartEnabled":false,"downloadsWatchExists":false,)"
                R"("desktopWatchExists":false,"contextMenuSupported":true,"contextMenuInstalled":false,)"
                R"("isWindows11":false,"developerMode":false,"shellExtPresent":false})");
  // A record that is not one reads as none.
  yeld::testing::WriteFileBytes(stdfs::path(config) / "onboarding.json", "[1,2");
  EXPECT_EQ(api->onboarding().Status()->ShouldShow, true);
}

TEST_F(GuiOnboarding, AnExistingUserIsNotAskedUnlessForced) {
  WriteConfig("[ui]\ntray = true\n");
  EXPECT_EQ(Wizard("Status").rfind(R"({"shouldShow":false,"forced":false,"completed":false,)", 0), 0u);
  EXPECT_FALSE(HasRecord());
  stdfs::remove(stdfs::path(config) / "config.toml");
  ASSERT_TRUE(api->Add({File("kept.txt")}, "7d", "").has_value());
  EXPECT_FALSE(api->onboarding().Status()->ShouldShow);
  api->onboarding().SetForced(true);
  auto forced = api->onboarding().Status();
  EXPECT_TRUE(forced->ShouldShow && forced->Forced);
  EXPECT_EQ(Wizard("Skip"), "null");
  EXPECT_FALSE(api->onboarding().Status()->ShouldShow);
  EXPECT_NE(Record().find("\"skipped\": true"), std::string::npos);
  EXPECT_EQ(Record().find("contextMenu"), std::string::npos) << Record();
  EXPECT_EQ(Record().find("watchDesktop"), std::string::npos) << Record();
  // The page's reopening: ResetOnboarding, then Reset, shows it to anyone.
  EXPECT_EQ(Call("ResetOnboarding", "[]"), "null");
  EXPECT_EQ(Wizard("Reset"), "null");
  EXPECT_FALSE(HasRecord());
  EXPECT_TRUE(api->onboarding().Status()->Forced);
}

TEST_F(GuiOnboarding, CompletingSetsTheWatchesAndRecordsWhatWasAsked) {
  const std::string downloads = home + "/Downloads";
  File("../home/Downloads/old.zip");
  const std::string got = Wizard(
      "Complete",
      R"([{"enableAutostart":true,"enableContextMenu":true,"watchDownloads":true,"watchDesktop":true}])");
  EXPECT_EQ(got.rfind(R"({"completed":true,"autostartApplied":false,"contextMenuApplied":false,)"
                      R"("downloadsWatchApplied":true,"downloadsNeedsApprove":false,)"
                      R"("desktopWatchApplied":true,"desktopNeedsApprove":false,)"
                      R"("warnings":["stat /opt/yeldd: No such file or directory","stat /opt/yeld: No such file or directory"]})",
                      0),
            0u)
      << got;
  auto watches = api->Watches();
  ASSERT_EQ(watches->Policies.size(), 2u);
  EXPECT_EQ(watches->Policies[0].Lifespan, "30d");
  EXPECT_EQ(watches->Policies[1].Lifespan, "14d");
  EXPECT_EQ(api->Summary()->TrackedCount, 1);
  EXPECT_EQ(Record(), "{\n  \"version\": 1,\n  \"completed\": true,\n  \"skipped\": false,\n"
                      "  \"completedAt\": \"2026-12-25T10:00:00Z\",\n  \"autostart\": true,\n"
                      "  \"contextMenu\": true,\n  \"watchDownloads\": true,\n"
                      "  \"watchDesktop\": true\n}\n");
  auto st = api->onboarding().Status();
  EXPECT_TRUE(st->Completed);
  EXPECT_FALSE(st->ShouldShow);
  // Asked again with the policies in place: nothing new, no warning about them.
  auto again = api->onboarding().Complete({false, false, true, true});
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->DownloadsWatchApplied);
  EXPECT_FALSE(again->DesktopWatchApplied);
  EXPECT_TRUE(again->Warnings.empty());
  EXPECT_EQ(api->Watches()->Policies.size(), 2u);
}

// With yeld and yeldd beside the window, the wizard's sign-in and menu steps go through the
// same plans as the settings page's switches and are shown installed afterwards.
TEST_F(GuiOnboarding, TheSignInAndMenuStepsApplyTheDesktopPlans) {
  const stdfs::path bin = tmp / "bin";
  stdfs::create_directories(bin);
  for (const char* name : {"yeld", "yeldd"}) yeld::testing::WriteFileBytes(bin / name, "#!/bin/sh\n");
  Dependencies deps = api->deps();
  bindings = nullptr;
  api = nullptr;
  deps.Executable = (bin / "yeld").string();
  deps.Daemon = (bin / "yeldd").string();
  api = std::move(*API::New(std::move(deps)));
  bindings = std::make_unique<Bindings>(*api);
  auto done = api->onboarding().Complete({true, true, false, false});
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_TRUE(done->AutostartApplied);
  EXPECT_TRUE(done->ContextMenuApplied);
  EXPECT_TRUE(done->Warnings.empty());
  auto settings = api->Settings();
  ASSERT_TRUE(settings.has_value()) << settings.error().Message();
  EXPECT_TRUE(settings->Autostart);
  EXPECT_TRUE(settings->ContextMenuInstalled && settings->ContextMenuCurrent);
  EXPECT_TRUE(stdfs::exists(stdfs::path(home) / ".local/share/nemo/actions/cairnbox-bury.nemo_action"));
  // A second run finds both in place and changes nothing.
  auto again = api->onboarding().Complete({true, true, false, false});
  EXPECT_FALSE(again->AutostartApplied);
  EXPECT_FALSE(again->ContextMenuApplied);
}

TEST_F(GuiOnboarding, BadInputAndARecordThatIsNotAFile) {
  EXPECT_EQ(Wizard("Complete", "[{}, 1]").rfind("error: Complete takes 1 argument(s), got 2", 0), 0u);
  EXPECT_EQ(Wizard("Complete", R"([{"watchDownloads":1}])").rfind("error: Complete: argument 1: ", 0), 0u);
  EXPECT_EQ(Wizard("Complete", R"([{"watchLaptop":true}])").rfind("error: Complete: argument 1: ", 0), 0u);
  EXPECT_EQ(Wizard("Status", "[null]").rfind("error: Status takes 0", 0), 0u);
  stdfs::create_directories(stdfs::path(config) / "onboarding.json");
  EXPECT_EQ(Wizard("Reset"), "error: onboarding state path is not a regular file");
  EXPECT_EQ(Wizard("Status").rfind("error: ", 0), 0u);
  EXPECT_TRUE(stdfs::is_directory(stdfs::path(config) / "onboarding.json"));
}

}  // namespace
}  // namespace yeld::gui
