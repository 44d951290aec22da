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

}  // namespace
}  // namespace yeld::cli::graveyard
