/*
 * Checks the monthly review on two levels: the helpers for the byte estimate and the path
 * categories run over tables of cases, and the whole review runs over audit files and a ledger
 * written into the fixture's data directory. The review tests pass UTC, so the month limits do not
 * move with the machine's zone. The expected current month depends on the fixture's clock, which
 * has to lie in December 2026 for the month lists and links to hold.
 */
#include "core/lifecycle/review/review.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/ledger/records.h"
#include "core/lifecycle/testing/engine_test_support.h"

namespace yeld::lifecycle::testing {
namespace {

// The cases reach each branch: a plain share, more purges in the month than in the lifetime count,
// a month without purges, a share that needs rounding, and a lifetime count of 0, which must be
// caught before the division.
TEST(MonthlyReviewParts, FreedBytesAreAShareOfTheLifetimeTotal) {
  struct Case {
    int64_t m, P, B;
    int64_t bytes;
    bool estimated;
  } cases[] = {
      {3, 10, 1000000, 300000, true},
      {12, 10, 1000000, 1000000, false},
      {0, 10, 1000000, 0, false},
      {1, 3, 2, 1, true},  // 0.67 rounds to 1
      {2, 0, 500, 500, false},
  };
  for (const auto& c : cases) {
    FreedEstimate e = estimateMonthlyFreedBytes(c.m, c.P, c.B);
    EXPECT_EQ(e.bytes, c.bytes) << c.m << "/" << c.P;
    EXPECT_EQ(e.estimated, c.estimated) << c.m << "/" << c.P;
  }
}

TEST(MonthlyReviewParts, PathsFallIntoCategories) {
  CategoryHints none;
  CategoryHints hints;
  // Written in normalized form, because classifyMonthlyCategory compares hints as given; in a full
  // review normalizeCategoryHints does that work.
  hints.DesktopDir = "c:/users/u/desktop";
  // Lies inside the desktop folder, so the case with 1.png fails if desktop is tested before
  // screenshots.
  hints.ScreenshotsDir = "c:/users/u/desktop/shots";
  struct Case {
    std::string path;
    const CategoryHints* hints;
    std::string want;
  } cases[] = {
      {"C:\\Users\\u\\Downloads\\setup.exe", &none, "downloads"},
      {"C:\\Users\\u\\AppData\\Local\\Temp\\x.tmp", &none, "temp"},
      {"/home/u/Desktop/Downloads/a.zip", &none, "desktop"},
      {"  Docker:web", &none, "containers"},
      {"/home/u/notes.txt", &none, "other"},
      {"", &none, "other"},
      {"C:\\Users\\u\\Desktop\\shots\\1.png", &hints, "screenshots"},
      {"C:\\Users\\u\\Desktop\\a.txt", &hints, "desktop"},
      {"/home/u/截图/a.png", &none, "screenshots"},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyMonthlyCategory(c.path, *c.hints), c.want) << c.path;
  // Trimming comes first, then the slashes are unified and folded, the trailing one is dropped and
  // the letters are lowered.
  EXPECT_EQ(normalizeMatchPath("  C:\\\\Users//U\\ "), "c:/users/u");
}

class MonthlyReviewTest : public EngineTest {
 protected:
  const Location zone_ = Location::UTC();
  std::string line(const std::string& time, const std::string& action, int64_t id,
                   const std::string& path) {
    // The doubled braces are fmt's escape for literal ones. Values are inserted without JSON
    // escaping, so paths given here must not contain quotes or backslashes.
    return fmt::format(R"({{"time":"{}","action":"{}","id":{},"path":"{}","detail":""}})",
                       time, action, id, path) +
           "\n";
  }
};

TEST_F(MonthlyReviewTest, RefusesMonthsOutOfRange) {
  // Each pair lies just outside one of the four limits.
  for (auto [y, m] : {std::pair{1969, 12}, {10000, 1}, {2026, 0}, {2026, 13}}) {
    auto r = reviewMonthIn(svc, y, m, {}, zone_);
    ASSERT_FALSE(r);
    EXPECT_EQ(Text(r.error()), fmt::format("invalid month {:04d}-{:02d}", y, m));
  }
  auto first = reviewMonthIn(svc, 1970, 1, {}, zone_);
  ASSERT_TRUE(first) << Text(first);
  // The earliest accepted month still names a previous one, and the step back crosses the year.
  EXPECT_EQ(first->PrevMonthKey, "1969-12");
  EXPECT_EQ(first->NextMonthKey, "1970-02");
}

TEST_F(MonthlyReviewTest, CountsEachChangeOnceFromBothAuditFilesAndTheLedger) {
  const std::string dl = "/home/u/Downloads/a.zip";
  // This same line goes into both files, as when a rotation happens between the two reads.
  const std::string buried = line("2026-11-03T10:00:00Z", "buried", 5, dl);
  yeld::testing::WriteFileBytes(Native(pathutil::Join({home, "audit.jsonl.1"})),
                                line("2026-11-02T10:00:00Z", "added", 5, dl) + buried);
  yeld::testing::WriteFileBytes(
      Native(pathutil::Join({home, "audit.jsonl"})),
      buried + line("2026-11-03T11:00:00Z", "recycled", 5, dl) +
          line("2026-11-04T10:00:00Z", "extended", 6, "/tmp/x") +
          line("2026-11-05T10:00:00Z", "extended", 6, "/tmp/x") +
          line("2026-11-06T10:00:00Z", "canceled", 7, "/home/u/Desktop/n.txt") +
          line("2026-10-06T10:00:00Z", "purged", 8, "/o") + "not json\n" +
          line("2026-11-07T10:00:00Z", "noted", 9, "/o"));
  // UpdateHot returns an Error, which is false on success.
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& state) {
    ledger::Item item;
    // No event mentions id 20, so this item can be counted only through the ledger pass.
    item.ID = 20;
    item.Rev = 1;
    item.Path = "/home/u/Downloads/b.zip";
    item.CreatedAt = FromUnix(1793700000);  // 2026-11-03
    item.ExpiresAt = clock + std::chrono::hours(1);
    state.Items.push_back(item);
    state.NextID = 21;
    return Error();
  }));

  auto r = reviewMonthIn(svc, 2026, 11, {}, zone_);

  ASSERT_TRUE(r) << Text(r);
  EXPECT_EQ(r->MonthKey, "2026-11");
  EXPECT_EQ(r->TrackedCount, 2);   // one event, one item only in the ledger
  EXPECT_EQ(r->BuriedCount, 1);    // buried twice in the log and recycled: once
  EXPECT_EQ(r->ExtendedCount, 2);  // every extension counts
  EXPECT_EQ(r->SparedCount, 1);
  EXPECT_EQ(r->PurgedCount, 0);
  EXPECT_FALSE(r->IsEmpty);
  ASSERT_EQ(r->Categories.size(), 2u);
  EXPECT_EQ(r->Categories[0].Key, "downloads");
  // The added and buried events of id 5 and the ledger item 20 make three, the canceled event
  // makes one under desktop: 3 of 4 is 75 percent. The two extensions are in no category.
  EXPECT_EQ(r->Categories[0].Count, 3);
  EXPECT_EQ(r->Categories[0].Percent, 75);
  EXPECT_EQ(r->Categories[1].Key, "desktop");
  EXPECT_EQ(r->Categories[1].Percent, 25);
  EXPECT_EQ(r->PrevMonthKey, "2026-10");
  EXPECT_EQ(r->NextMonthKey, "2026-12");
  // December is the clock's month, and October comes from the purge, which is listed here though
  // it is not counted in November.
  EXPECT_EQ(r->AvailableMonths, (std::vector<std::string>{"2026-12", "2026-11", "2026-10"}));

  auto current = reviewMonthIn(svc, 2026, 12, {}, zone_);
  ASSERT_TRUE(current) << Text(current);
  EXPECT_TRUE(current->IsEmpty);
  EXPECT_EQ(current->NextMonthKey, "");
  EXPECT_TRUE(current->Categories.empty());
  auto text = jsonio::Marshal(*current);
  ASSERT_TRUE(text);
  // An empty list must be written as [], not left out or written as null.
  EXPECT_NE(text->find(R"("categories":[])"), std::string::npos) << *text;

  auto latest = latestMonthlyReviewIn(svc, {}, zone_);
  ASSERT_TRUE(latest) << Text(latest);
  // December is current, so the previous month is tried first, and it is not empty.
  EXPECT_EQ(latest->MonthKey, "2026-11");
}

}  // namespace
}  // namespace yeld::lifecycle::testing
