/*
 * Checks the monthly review with its banner and preferences file, then the notification switches
 * in config.toml and the initial page. The fixture's clock stands at 2026-12-25T10:00:00Z and is
 * moved by the tests, because which month counts as previous depends on it. Calls on api check
 * typed results, while Call passes JSON arguments and so also covers decoding and the exact reply
 * text. Both groups compare the files on disk as well, to show what was written and that refused
 * values changed nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gui/test_fixture.h"

namespace yeld::gui {
namespace {

namespace stdfs = std::filesystem;

class GuiMonthly : public testing::GuiTest {
 protected:
  std::string Prefs() { return yeld::testing::ReadFileBytes(stdfs::path(config) / "monthly-review.json"); }
  // Something buried in November, so that the month before the clock's December has activity.
  void BuryInNovember() {
    const Time december = clock;
    // Forty days before 25 December is 15 November, well inside the previous month.
    clock = FromUnix(testing::kFixedUnix - int64_t{40} * 86400);
    auto done = api->BuryPaths({File("old.txt")}, "");
    ASSERT_TRUE(done.has_value());
    ASSERT_EQ(done->BuriedCount, 1) << *jsonio::Marshal(*done);
    // Back to December, so that November is the previous month for the queries that follow.
    clock = december;
  }
};

TEST_F(GuiMonthly, AQuietPreviousMonthShowsTheCurrentMonthWithoutABanner) {
  auto st = api->LatestMonthlyReview();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // With nothing in November the latest review falls back to the month in progress.
  EXPECT_EQ(st->Review.MonthKey, "2026-12");
  EXPECT_TRUE(st->BannerMonthKey.empty());
  EXPECT_FALSE(st->ShouldShowBanner);
  EXPECT_TRUE(st->ReminderEnabled);
  const std::string json = Call("LatestMonthlyReview", "[]");
  // Pins the end of the object: no key stands between the two switches, and none follows them.
  EXPECT_NE(json.find(R"(,"reminderEnabled":true,"shouldShowBanner":false})"), std::string::npos)
      << json;
}

TEST_F(GuiMonthly, TheBannerInvitesToTheBusyPreviousMonthUntilDismissed) {
  BuryInNovember();
  auto st = api->LatestMonthlyReview();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // A previous month with activity is preferred to the current one.
  EXPECT_EQ(st->Review.MonthKey, "2026-11");
  EXPECT_EQ(st->Review.BuriedCount, 1);
  EXPECT_EQ(st->BannerMonthKey, "2026-11");
  EXPECT_TRUE(st->ShouldShowBanner);

  // The reminder off keeps the month but hides the banner.
  auto off = api->SetMonthlyReminderEnabled(false);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->ShouldShowBanner);
  EXPECT_EQ(off->BannerMonthKey, "2026-11");
  // rfind with position 0 tests for a prefix. No month has been dismissed yet, so its key is
  // absent, while the time of the change is written.
  EXPECT_EQ(Prefs().rfind("{\n  \"version\": 1,\n  \"reminderEnabled\": false,\n  \"updatedAt\": \"2026-12-25T10:00:00Z\"\n}\n", 0), 0u) << Prefs();
  // On again, so that the dismissal below is the only thing that can hide the banner.
  ASSERT_TRUE(api->SetMonthlyReminderEnabled(true).has_value());

  struct Case {
    std::string key, want;
  } bad[] = {{"2026-13", R"(invalid month key "2026-13" (expected YYYY-MM))"},
             {"2026-1", R"(invalid month key "2026-1" (expected YYYY-MM))"},
             {"x", R"(invalid month key "x" (expected YYYY-MM))"}};
  const std::string before = Prefs();
  for (const auto& c : bad) {
    auto r = api->DismissMonthlyBanner(c.key);
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The update time is part of the text, so equality shows that the refused keys caused no
  // rewrite.
  EXPECT_EQ(Prefs(), before);
  // A blank key dismisses the previous month by the clock, here November.
  auto dismissed = api->DismissMonthlyBanner(" ");
  ASSERT_TRUE(dismissed.has_value()) << dismissed.error().Message();
  EXPECT_FALSE(dismissed->ShouldShowBanner);
  EXPECT_EQ(dismissed->DismissedMonth, "2026-11");
  // A new month brings a new previous month.
  clock = FromUnix(testing::kFixedUnix + int64_t{31} * 86400);
  // A given key is trimmed and stored even when it is not the month the banner would name; by now
  // that would be December.
  auto next = api->DismissMonthlyBanner(" 2025-02 ");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->DismissedMonth, "2025-02");
}

TEST_F(GuiMonthly, AMonthIsCheckedAndADamagedFileReadsAsTheDefaults) {
  EXPECT_EQ(Call("MonthlyReview", "[2026, 13]"), "error: invalid month 2026-13");
  EXPECT_EQ(Call("MonthlyReview", "[1969, 1]"), "error: invalid month 1969-01");
  // The wrong number of arguments and an argument of the wrong type are refused by the call layer,
  // before the month is checked.
  EXPECT_EQ(Call("MonthlyReview", "[2026]").rfind("error: MonthlyReview takes 2", 0), 0u);
  EXPECT_EQ(Call("MonthlyReview", "[2026, \"5\"]").rfind("error: MonthlyReview: argument 2: ", 0), 0u);
  // A month still to come is in range, so it gives an empty report and not an error.
  auto future = api->MonthlyReview(2030, 1);
  ASSERT_TRUE(future.has_value()) << future.error().Message();
  EXPECT_TRUE(future->Review.IsEmpty);
  // Three ways to the same defaults: keys that are absent, text that is not JSON, and a file that
  // decodes but holds version 0 and a month without its second digit.
  for (const std::string text : {"{}", "not json", R"({"dismissedMonth":"2026-1","version":0})"}) {
    yeld::testing::WriteFileBytes(stdfs::path(config) / "monthly-review.json", text);
    auto st = api->LatestMonthlyReview();
    ASSERT_TRUE(st.has_value()) << text;
    EXPECT_TRUE(st->ReminderEnabled) << text;
    EXPECT_EQ(st->DismissedMonth, "") << text;
  }
}

class GuiNotifications : public testing::GuiTest {
 protected:
  std::string Text() { return yeld::testing::ReadFileBytes(stdfs::path(config) / "config.toml"); }
  std::string Update(const std::string& settings) {
    return Call("UpdateNotifications", "[" + settings + "]");
  }
};

TEST_F(GuiNotifications, TheFiveKeysAreWrittenAtOnceKeepingTheRestOfTheFile) {
  const std::string on =
      R"({"enabled":false,"upcomingDigest":true,"attentionAlerts":false,"spaceMilestones":true,"spaceMilestoneMb":64})";
  // The reply is built from the file after the write, so equality with the input shows that the
  // five values made the round trip.
  EXPECT_EQ(Update(on), on);
  EXPECT_NE(Text().find("space_milestone_mb = 64"), std::string::npos) << Text();
  // A byte order mark, CRLF line ends and a trailing comment, all of which have to survive the
  // edit.
  const std::string crlf = "\xEF\xBB\xBF# mine\r\n[notifications]\r\nenabled = false  # keep me\r\n";
  WriteConfig(crlf);
  const std::string all =
      R"({"enabled":true,"upcomingDigest":true,"attentionAlerts":true,"spaceMilestones":true,"spaceMilestoneMb":1})";
  EXPECT_EQ(Update(all), all);
  const std::string text = Text();
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF# mine\r\n[notifications]\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("enabled = true  # keep me\r\n"), std::string::npos) << text;
  // The first line feed after the added key must directly follow a carriage return, so new lines
  // take on the file's CRLF ends.
  EXPECT_EQ(text.find("\n", text.find("space_milestone_mb")) - 1,
            text.find("\r\n", text.find("space_milestone_mb")))
      << text;
}

TEST_F(GuiNotifications, BadValuesAndABrokenFileChangeNothing) {
  const auto with = [](int64_t mb) {
    return R"({"enabled":true,"upcomingDigest":true,"attentionAlerts":true,"spaceMilestones":true,"spaceMilestoneMb":)" +
           std::to_string(mb) + "}";
  };
  // 0 and 1048577 lie just outside the range; 1048576, tried below, is the largest value allowed.
  EXPECT_EQ(Update(with(0)), "error: notifications.space_milestone_mb must be between 1 and 1048576");
  EXPECT_EQ(Update(with(1048577)), "error: notifications.space_milestone_mb must be between 1 and 1048576");
  // The range is checked before the file is touched, so no config.toml has been created.
  EXPECT_FALSE(stdfs::exists(stdfs::path(config) / "config.toml"));
  EXPECT_EQ(Update(with(1048576)), with(1048576));
  EXPECT_EQ(Update(R"({"enabled":"yes"})").rfind("error: UpdateNotifications: argument 1: ", 0), 0u);
  EXPECT_EQ(Update(R"({"other":1})").rfind("error: UpdateNotifications: argument 1: ", 0), 0u);
  WriteConfig("[notifications]\nloud = true\n");
  // The unknown key already in the file makes the edited text fail to parse; the error names it
  // and the file stays as it was.
  EXPECT_NE(Update(with(5)).find("loud"), std::string::npos);
  EXPECT_EQ(Text(), "[notifications]\nloud = true\n");
}

TEST_F(GuiNotifications, TheInitialPageIsWhatTheProgramLastSet) {
  EXPECT_EQ(Call("InitialPage", "[]"), R"("")");
  EXPECT_EQ(Call("SetInitialPage", R"(["radar"])"), "null");
  EXPECT_EQ(Call("InitialPage", "[]"), R"("radar")");
}

}  // namespace
}  // namespace yeld::gui
