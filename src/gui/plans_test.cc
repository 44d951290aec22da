#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gui/test_fixture.h"

namespace yeld::gui {
namespace {

namespace stdfs = std::filesystem;

class GuiPlans : public testing::GuiTest {
 protected:
  std::string ConfigText() {
    return yeld::testing::ReadFileBytes(stdfs::path(config) / "config.toml");
  }
};

TEST_F(GuiPlans, OnlyThePendingPlanAppliesAndOnlyOnce) {
  auto first = api->PlanSessionSummary(true);
  auto second = api->PlanSessionCleanup(false);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->ID, "1");
  EXPECT_EQ(second->ID, "2");
  for (const std::string& id : {std::string("1"), std::string("x"), std::string("")}) {
    auto stale = api->ApplyPlan(id);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().Message(), "plan is no longer current; preview again");
  }
  auto applied = api->ApplyPlan("2");
  ASSERT_TRUE(applied.has_value()) << applied.error().Message();
  EXPECT_TRUE(applied->Changed);
  EXPECT_EQ(*jsonio::Marshal(*applied),
            R"({"action":"sessionCleanup","changed":true,"applied":[],"remaining":[]})");
  EXPECT_NE(ConfigText().find("session_cleanup = false"), std::string::npos) << ConfigText();
  EXPECT_FALSE(api->deps().Service->options.SessionCleanup);
  EXPECT_FALSE(api->ApplyPlan("2").has_value());
}

TEST_F(GuiPlans, SettingsPlanCreatesTheFileAndSetsTheOpenService) {
  auto plan = api->PlanSettings("recycle", 14);
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  ASSERT_EQ(plan->Changes.size(), 1u);
  EXPECT_EQ(plan->Changes[0].Before, "mode=graveyard retention_days=7");
  EXPECT_EQ(plan->Changes[0].After, "mode=recycle retention_days=14");
  EXPECT_FALSE(stdfs::exists(stdfs::path(config) / "config.toml"));
  ASSERT_TRUE(api->ApplyPlan(plan->ID).has_value());
  const std::string text = ConfigText();
  EXPECT_NE(text.find("mode = \"recycle\""), std::string::npos) << text;
  EXPECT_NE(text.find("retention_days = 14"), std::string::npos) << text;
  EXPECT_EQ(api->Summary()->Mode, "recycle");
  EXPECT_EQ(api->deps().Service->options.Retention, std::chrono::hours(14 * 24));
  // Unchanged values still give the one line, and applying it succeeds.
  auto same = api->PlanSettings("recycle", 14);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->Changes.size(), 1u);
  EXPECT_TRUE(api->ApplyPlan(same->ID)->Changed);
  // The configuration's own checks refuse, and the pending plan stays.
  auto kept = api->PlanSessionSummary(true);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(api->PlanSettings("shred", 7).has_value());
  EXPECT_FALSE(api->PlanSettings("graveyard", -1).has_value());
  EXPECT_TRUE(api->ApplyPlan(kept->ID).has_value());
}

TEST_F(GuiPlans, AFileChangedAfterPlanningIsLeftAlone) {
  WriteConfig("[hooks]\nsession_summary = false\n");
  auto plan = api->PlanSessionSummary(true);
  ASSERT_TRUE(plan.has_value());
  WriteConfig("[hooks]\nsession_summary = false\n# edited\n");
  auto applied = api->ApplyPlan(plan->ID);
  ASSERT_FALSE(applied.has_value());
  EXPECT_NE(applied.error().Message().find("changed after the changes were planned"),
            std::string::npos)
      << applied.error().Message();
  EXPECT_EQ(ConfigText(), "[hooks]\nsession_summary = false\n# edited\n");
  EXPECT_FALSE(api->ApplyPlan(plan->ID).has_value());
}

TEST_F(GuiPlans, UnchangedSwitchesGiveEmptyPlans) {
  auto same = api->PlanSessionCleanup(true);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*jsonio::Marshal(*same), R"({"id":"1","action":"sessionCleanup","changes":[]})");
  auto applied = api->ApplyPlan("1");
  ASSERT_TRUE(applied.has_value());
  EXPECT_FALSE(applied->Changed);
  EXPECT_FALSE(stdfs::exists(stdfs::path(config) / "config.toml"));
  auto mode = api->PlanProposalMode("off");
  ASSERT_TRUE(mode.has_value());
  EXPECT_TRUE(mode->Changes.empty());
}

TEST_F(GuiPlans, ProposalModePlansAreCheckedAndTakeEffectAtOnce) {
  auto bad = api->PlanProposalMode("always");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), R"(proposals.mode must be "off", "tiered", "auto" or "ask")");
  auto plan = api->PlanProposalMode("ask");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->Changes[0].Before, "[proposals] mode=off");
  ASSERT_TRUE(api->ApplyPlan(plan->ID).has_value());
  EXPECT_EQ(api->deps().Service->options.ProposalMode, "ask");
  EXPECT_EQ(api->Proposals()->Mode, "ask");
}

TEST_F(GuiPlans, ALowerLimitIsRefusedWhenTheGraveyardChangedSincePreview) {
  ASSERT_EQ(api->BuryPaths({File("a.txt", std::string(2000, 'a'))}, "")->BuriedCount, 1);
  auto preview = api->PreviewGraveyardQuotaEviction("");
  ASSERT_TRUE(preview.has_value()) << preview.error().Message();
  EXPECT_GT(preview->BeforeBytes, 0);
  EXPECT_EQ(preview->BeforeBytes, preview->AfterBytes);
  auto plan = api->PlanGraveyardMaxSize("1KB");
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  ASSERT_TRUE(plan->QuotaPreview.has_value());
  EXPECT_EQ(plan->QuotaPreview->PurgedCount, 1);
  ASSERT_EQ(api->BuryPaths({File("b.txt", "b")}, "")->BuriedCount, 1);
  auto applied = api->ApplyPlan(plan->ID);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().Message(), "graveyard changed since preview; preview again");
  EXPECT_FALSE(stdfs::exists(stdfs::path(config) / "config.toml"));

  auto again = api->PlanGraveyardMaxSize("1KB");
  ASSERT_TRUE(again.has_value());
  auto done = api->ApplyPlan(again->ID);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_TRUE(done->Changed);
  ASSERT_TRUE(done->QuotaEviction.has_value());
  EXPECT_EQ(done->QuotaEviction->PurgedCount, 1);
  EXPECT_EQ(api->Summary()->GraveCount, 1);
  auto unlimited = api->PlanGraveyardMaxSize("unlimited");
  ASSERT_TRUE(unlimited.has_value());
  EXPECT_FALSE(unlimited->QuotaPreview.has_value());
  EXPECT_FALSE(api->ApplyPlan(unlimited->ID)->QuotaEviction.has_value());
  EXPECT_FALSE(api->PlanGraveyardMaxSize("lots").has_value());
}

TEST_F(GuiPlans, DecisionsAreBoundToWhatWasShown) {
  EXPECT_EQ(Call("Proposals", "[]"), R"({"proposals":[],"handled":[],"mode":"off","graveMaxBytes":0})");
  auto mismatch = api->Approve({"1", "2"}, {"abc"});
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_EQ(mismatch->ErrorCode, "proposal_changed");
  EXPECT_TRUE(mismatch->Results.empty());
  auto rejected = api->Reject({"1"}, {""});
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(rejected->ErrorCode, "proposal_changed");
  for (auto r : {api->Approve({}, {}), api->Reject({}, {})}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "select at least one item");
  }
  auto quota = api->PurgeQuotaProposal("#99", "f");
  ASSERT_TRUE(quota.has_value());
  EXPECT_EQ(quota->Results.size(), 1u);
  EXPECT_FALSE(quota->Results[0].Error.empty() && quota->Error.empty());
  EXPECT_FALSE(api->ExtendQuotaProposal("#99", "f", "soon").has_value());
}

TEST_F(GuiPlans, IconSwitchesReportWhatWasAppliedAndCallTheTaskbarSetter) {
  auto same = api->PlanTrayIcon(true);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->Changes.empty());
  EXPECT_FALSE(api->ApplyPlan(same->ID)->Changed);

  auto later = api->PlanTaskbar(false);
  ASSERT_TRUE(later.has_value()) << later.error().Message();
  ASSERT_EQ(later->Changes.size(), 1u);
  EXPECT_EQ(later->Changes[0].Target, "Management window in the taskbar");
  EXPECT_EQ(later->Changes[0].After, "Disabled (takes effect when the window next opens)");

  std::vector<bool> shown;
  api->SetTaskbarSetter([&](bool show) {
    shown.push_back(show);
    return Error("no window");
  });
  auto plan = api->PlanTaskbar(false);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->Changes[0].After, "Disabled");
  auto applied = api->ApplyPlan(plan->ID);
  ASSERT_TRUE(applied.has_value());
  const std::string path = (stdfs::path(config) / "config.toml").string();
  EXPECT_EQ(applied->Applied, std::vector<std::string>{path});
  EXPECT_TRUE(applied->Remaining.empty());
  EXPECT_EQ(applied->Error, "no window");
  EXPECT_EQ(shown, std::vector<bool>{false});
  EXPECT_NE(ConfigText().find("taskbar = false"), std::string::npos);

  auto tray = api->PlanTrayIcon(false);
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->Changes[0].After,
            "Disabled (takes effect within one second; background work continues)");
  WriteConfig(ConfigText() + "# edited\n");
  auto refused = api->ApplyPlan(tray->ID);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->Changed);
  EXPECT_EQ(refused->Remaining, std::vector<std::string>{path});
  EXPECT_FALSE(refused->Error.empty());
}

TEST_F(GuiPlans, PauseWritesTheMarkerOnlyWhenNothingChangedSincePlanning) {
  const stdfs::path marker = stdfs::path(data) / "yeldd.paused";
  auto plan = api->PlanPause(true);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(*jsonio::Marshal(plan->Changes),
            R"([{"target":"trayPaused","before":"false","after":"true"}])");
  ASSERT_TRUE(api->ApplyPlan(plan->ID).has_value());
  EXPECT_TRUE(stdfs::is_regular_file(marker));
  EXPECT_TRUE(api->Summary()->Paused);

  auto resume = api->PlanPause(false);
  ASSERT_TRUE(resume.has_value());
  stdfs::remove(marker);
  auto changed = api->ApplyPlan(resume->ID);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().Message(), "pause state changed since planning");
  EXPECT_FALSE(stdfs::exists(marker));
}

}  // namespace
}  // namespace yeld::gui
