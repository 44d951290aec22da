/*
 * Pins the exact text that printOutcomes writes, using string outputs in place of the two streams.
 * Outcomes are built by hand, so no ledger or sweep is involved. The cases cover the plain line,
 * the dry-run prefix, the split between out and err, escaping and translated labels.
 */
#include "cli/sweep/sweep.h"

#include <gtest/gtest.h>

#include "i18n/localizer.h"

namespace yeld::cli::sweep {
namespace {

// Builds an outcome with the fields the printer reads; quota fields stay unset for the caller to
// fill. The path is copied into the item before it is moved into the outcome, so those two lines
// cannot be swapped.
lifecycle::Outcome Outcome(int64_t id, std::string action, std::string path, std::string detail,
                           int64_t size = 0) {
  lifecycle::Outcome o;
  o.Item.ID = id;
  o.Item.Path = path;
  o.Action = std::move(action);
  o.Path = std::move(path);
  o.Detail = std::move(detail);
  o.Size = size;
  return o;
}

TEST(PrintOutcomesTest, OneLinePerOutcome) {
  const std::vector<lifecycle::Outcome> outcomes = {
      Outcome(1, "buried", "/w/a", "grave 7"),
      Outcome(2, "retry", "/w/b", "locked"),
      Outcome(3, "purged", "/w/c", "graveyard_capacity_fifo", 2048),
      Outcome(4, "gone", "/w/d", ""),
  };
  // Size appears only on the line purged for capacity, 2048 bytes as 2.0 KiB. An empty detail
  // still leaves the space before it, hence the trailing blank after /w/d.
  const struct {
    bool dry_run;
    std::string want;
  } cases[] = {
      {false,
       "#1 buried /w/a grave 7\n"
       "#2 retry /w/b locked\n"
       "#3 purged /w/c (2.0 KiB) [graveyard_capacity_fifo]\n"
       "#4 gone /w/d \n"},
      {true,
       "#1 would be buried /w/a grave 7\n"
       "#2 would be retry /w/b locked\n"
       "#3 would be purged /w/c (2.0 KiB) [graveyard_capacity_fifo]\n"
       "#4 would be gone /w/d \n"},
  };
  // Err must stay empty in both modes, since none of these outcomes carries a quota field.
  for (const auto& c : cases) {
    StringOutput out, err;
    printOutcomes(outcomes, c.dry_run, i18n::NewLocalizer(i18n::English), out, err);
    EXPECT_EQ(out.str(), c.want) << c.dry_run;
    EXPECT_EQ(err.str(), "") << c.dry_run;
  }
}

TEST(PrintOutcomesTest, NothingDueAndSizeLimitTexts) {
  StringOutput out, err;
  printOutcomes({}, false, i18n::NewLocalizer(i18n::English), out, err);
  EXPECT_EQ(out.str(), "nothing is due\n");

  // The item needs 4096 bytes against a limit of 1024, shown as 4.0 KiB and 1.0 KiB.
  lifecycle::Outcome over = Outcome(5, "quota-overflow", "/w/big", "");
  over.QuotaOverflow = lifecycle::QuotaOverflow{9, "/w/big", 4096, 1024};
  lifecycle::Outcome evicting = Outcome(6, "buried", "/w/e", "");
  // The numbers agree with each other: 3072 - 2072 = 1000. The freed 2072 bytes round to 2.0 KiB,
  // while 1000 is below 1024 and so prints as plain bytes.
  evicting.QuotaEviction = lifecycle::QuotaEviction{.MaxBytes = 1024,
                                                    .BeforeBytes = 3072,
                                                    .AfterBytes = 1000,
                                                    .FreedBytes = 2072,
                                                    .PurgedCount = 2};
  // Without this the text of the first call would still be in out and the comparison below would
  // fail.
  out.clear();
  printOutcomes({over, evicting}, true, i18n::NewLocalizer(i18n::English), out, err);
  // The overflowing item gets no line of its own; its text and the eviction go to stderr.
  EXPECT_EQ(out.str(), "#6 would be buried /w/e \n");
  EXPECT_EQ(err.str(),
            "/w/big (4.0 KiB) exceeds graveyard capacity limit 1.0 KiB; would remain in place and "
            "move to pending decisions without evicting existing graves.\n"
            "Graveyard exceeds capacity limit 1.0 KiB: would purge 2 oldest item(s) (free 2.0 "
            "KiB), leaving 1000 B / 1.0 KiB.\n");
}

// Escape sequences and carriage returns in a file name must come out as visible text, or a path
// could alter the terminal. Both streams are checked, as the overflow text takes its own way to
// err.
TEST(PrintOutcomesTest, ControlCharactersInPathsAndDetailsAreEscaped) {
  lifecycle::Outcome over = Outcome(2, "quota-overflow", "/w/\x1b[8mbig", "");
  over.QuotaOverflow = lifecycle::QuotaOverflow{9, "/w/\x1b[8mbig", 4096, 1024};
  StringOutput out, err;
  printOutcomes({Outcome(1, "retry", "/w/\x1b[8ma\r", "lock /w/\x1b[8ma\r: busy"), over}, false,
                i18n::NewLocalizer(i18n::English), out, err);
  EXPECT_EQ(out.str(), "#1 retry /w/\\x1b[8ma\\r lock /w/\\x1b[8ma\\r: busy\n");
  EXPECT_TRUE(err.str().starts_with("/w/\\x1b[8mbig (4.0 KiB) exceeds")) << err.str();
}

// The prefix and the label are looked up separately and joined with no space of the printer's own.
TEST(PrintOutcomesTest, LocalisedLabels) {
  StringOutput out, err;
  printOutcomes({Outcome(1, "buried", "/w/a", "")}, true,
                i18n::NewLocalizer(i18n::SimplifiedChinese), out, err);
  const i18n::Localizer zh = i18n::NewLocalizer(i18n::SimplifiedChinese);
  EXPECT_EQ(out.str(), "#1 " + zh.Text("cli.preview.would_be") + zh.Label("buried") + " /w/a \n");
  // Guards against a missing translation: if the label fell back to the action's name, the line
  // above could still match.
  EXPECT_NE(zh.Label("buried"), "buried");
}

}  // namespace
}  // namespace yeld::cli::sweep
