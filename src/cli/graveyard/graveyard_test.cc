#include "cli/graveyard/graveyard.h"

#include <gtest/gtest.h>

#include "cli/cmdutil/cmdutil.h"

namespace yeld::cli::graveyard {
namespace {

TEST(PurgeColumnTest, ARetriedPurgeClosesTheBracketItsLanguageOpened) {
  const Time retry = Time(std::chrono::seconds(1796140800));
  const std::string at = cmdutil::LocalMinute(retry);
  const struct {
    i18n::Language language;
    std::string want;
  } cases[] = {
      {i18n::English, "purging (retry at " + at + ")"},
      {i18n::SimplifiedChinese, "火化中（重试时间 " + at + "）"},
      {i18n::TraditionalChinese, "永久刪除中（重試時間 " + at + "）"},
      {i18n::Japanese, "永久削除中（再試行 " + at + "）"},
  };
  ledger::Burial burial;
  burial.PurgeIntent = ledger::PurgeIntent{};
  burial.NextPurgeAttempt = retry;
  for (const auto& c : cases) {
    EXPECT_EQ(PurgeColumn(burial, i18n::NewLocalizer(c.language), retry), c.want)
        << c.language.str();
  }
}

// A grave known only by its manifest names its burial where the manifest verified, so that it
// can be told apart and resurrected by ID or path.
TEST(PendingLineTest, NamesTheBurialOnlyWhenItsRecordVerified) {
  ledger::Burial burial;
  burial.ID = 7;
  burial.Path = "/w/victim";
  const std::string manifest = "/d/graveyard/7-20261221T100000Z-a1b2c3.json";
  struct Case {
    const char* name;
    std::string status;
    bool verified;
    std::string error;
    std::string want;
  };
  const Case cases[] = {
      {"verified", "pending", true, "", "pending  #7  /w/victim  " + manifest + "\n"},
      {"verified with a warning", "unverifiable", true, "grave is not a plain directory",
       "unverifiable  #7  /w/victim  " + manifest + "  WARN: grave is not a plain directory\n"},
      {"decoded but not verified", "unverifiable", false, "invalid manifest object identity",
       "unverifiable  " + manifest + "  WARN: invalid manifest object identity\n"},
  };
  const i18n::Localizer en = i18n::NewLocalizer(i18n::English);
  for (const auto& c : cases) {
    lifecycle::PendingGrave p;
    p.Manifest = manifest;
    p.Burial = burial;
    p.Status = c.status;
    p.Error = c.error;
    p.verified = c.verified;
    EXPECT_EQ(PendingLine(p, en), c.want) << c.name;
  }
  lifecycle::PendingGrave root;
  root.Manifest = "/d/graveyard";
  root.Status = "unverifiable";
  root.verified = true;
  EXPECT_EQ(PendingLine(root, en), "unverifiable  /d/graveyard\n") << "nothing to name";
}

}  // namespace
}  // namespace yeld::cli::graveyard
