/*
 * Checks the native texts from four sides: exact wording for sample keys, a sweep over the keys 0
 * to KeyCount-1 in the supported languages, agreement with the catalogue for three tray keys, and
 * the fatal error for an unknown language or key. The sweep relies on Verbs, which reduces a text
 * to its format verbs so that translations can be compared without their words.
 */
#include "i18n/native.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "i18n/localizer.h"

namespace yeld::i18n {
namespace {

// The verbs come out in text order, so comparing two lists also catches a swapped %s and %d, which
// would misread the caller's arguments.
std::vector<std::string> Verbs(const std::string& text) {
  static const std::regex verb("%[-+# 0]*[0-9]*(\\.[0-9]+)?[a-zA-Z%]");
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), verb), end; it != end; ++it) {
    out.push_back(it->str());
  }
  return out;
}

TEST(NativeTextTest, QuotedTexts) {
  struct Case {
    const char* language;
    Key key;
    const char* want;
  };
  const Case cases[] = {
      {"zh-CN", TrayAppName, "石冢匣子 Cairnbox"},
      {"ja", TrayAppName, "Cairnbox"},
      {"zh-TW", MenuAdd, "放進石冢匣子"},
      {"ja", MenuSpare, "保護（永久保持）"},
      {"en", TraySummary, "Next 24 hours: %d to bury · %d in the graveyard"},
      {"en", PreviewSubmenu, "Submenu of \"%s\""},
      {"zh-TW", TrayPausedTooltip, "石冢匣子 Cairnbox（已暫停）"},
      {"zh-CN", SummaryAdded, "已放进石冢匣子 %d 项，%s后下葬，%d 项失败。"},
      {"ja", ExplorerLabel, "%s（%s 埋葬）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Language(c.language).Text(c.key), c.want) << c.language << "/" << int(c.key);
  }
}

TEST(NativeTextTest, EveryKeyInEveryLanguageKeepsTheEnglishVerbs) {
  for (int k = 0; k < KeyCount; ++k) {
    const Key key = static_cast<Key>(k);
    const std::string english = English.Text(key);
    ASSERT_FALSE(english.empty()) << k;
    for (const auto& language : SupportedLanguages()) {
      const std::string text = language.Text(key);
      EXPECT_FALSE(text.empty()) << language.str() << "/" << k;
      EXPECT_EQ(Verbs(text), Verbs(english)) << language.str() << "/" << k;
      // English is in the loop too and would fail this check against itself; the app name may be
      // the same in several languages.
      if (language != English && k != TrayAppName) {
        EXPECT_NE(text, english) << language.str() << "/" << k << " is not translated";
      }
    }
  }
}

TEST(NativeTextTest, TrayKeysComeFromTheCatalogue) {
  for (const auto& language : SupportedLanguages()) {
    auto localizer = NewLocalizer(language);
    EXPECT_EQ(language.Text(TrayPause), localizer.Text("tray.pause"));
    EXPECT_EQ(language.Text(TraySummaryPaused), localizer.Text("tray.summary_paused"));
    EXPECT_EQ(language.Text(TrayYesterdayAt), localizer.Text("tray.yesterday_at"));
  }
}

using NativeTextDeathTest = ::testing::Test;

// "fr" fails with two messages because TrayPause goes through the localizer and MenuAdd (21)
// through the native tables. KeyCount is the first number past the last key.
TEST_F(NativeTextDeathTest, UnknownLanguageOrKeyEndsTheProcess) {
  EXPECT_DEATH(Language("fr").Text(TrayPause), "invalid localizer language: fr");
  EXPECT_DEATH(Language("fr").Text(MenuAdd), "missing native UI text: fr/21");
  EXPECT_DEATH(English.Text(static_cast<Key>(KeyCount)), "missing native UI text: en/" + std::to_string(KeyCount));
}

}  // namespace
}  // namespace yeld::i18n
