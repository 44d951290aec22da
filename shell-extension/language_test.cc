// The menu's language: how one name is read, and which source wins.
#include "language.h"

#include <gtest/gtest.h>

namespace yeld::shellext {
namespace {

TEST(MenuLanguageTest, NamesAreReadAsTheMenuReadsThem) {
  using enum MenuLanguage;
  const struct {
    std::string_view text;
    MenuLanguage want;
  } cases[] = {
      {"zh-CN", SimplifiedChinese},    {"zh", SimplifiedChinese},
      {"zh_TW.UTF-8", TraditionalChinese}, {"ZH-HK", TraditionalChinese},
      {"zh-MO", TraditionalChinese},   {"zh-Hant-CN", TraditionalChinese},
      {"zh-Hans-HK", SimplifiedChinese}, {"zh-CHT", TraditionalChinese},
      {"zh-SG", SimplifiedChinese},    {"ja-JP", Japanese},
      {"ja", Japanese},                {"ja_JP@euro", Japanese},
      {"jpn", English},                {"zho", English},
      {"en-US", English},              {"fr", English},
      {"auto", English},               {"C", English},
      {"POSIX", English},              {"C.UTF-8", English},
      {"POSIX.ISO8859-1", English},    {"Cx", English},
      {".UTF-8", English},             {"@euro", English},
      {" 'zh-TW' ", TraditionalChinese}, {"\t\"zh-TW\"\r\n", TraditionalChinese},
      {"-zh--TW", TraditionalChinese}, {"", English},
      {"   ", English},                {"zh-\xc3\xa9", SimplifiedChinese},
      {"\xe4\xb8\xad\xe6\x96\x87", English},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseLanguageTag(c.text), c.want) << "\"" << c.text << "\"";
  }
}

TEST(MenuLanguageTest, TheVariableThenTheSettingThenTheDisplayLanguage) {
  using enum MenuLanguage;
  const struct {
    const char* what;
    LanguageSources sources;
    MenuLanguage want;
  } cases[] = {
      {"the variable wins", {"ja", "zh-CN", "zh-TW"}, Japanese},
      {"auto in the variable is final", {"auto", "zh-CN", "ja"}, English},
      {"an unknown variable is final", {"xx", "zh-CN", "ja"}, English},
      {"blanks in the variable are no value", {"  ", "zh-TW", "ja"}, TraditionalChinese},
      {"AUTO in the setting falls through", {std::nullopt, "AUTO", "zh-Hant-TW"}, TraditionalChinese},
      {"an empty setting falls through", {std::nullopt, "\"\"", "ja-JP"}, Japanese},
      {"nothing readable", {std::nullopt, std::nullopt, std::nullopt}, English},
      {"the setting alone", {std::nullopt, "zh-TW", std::nullopt}, TraditionalChinese},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveMenuLanguage(c.sources), c.want) << c.what;
  }
}

}  // namespace
}  // namespace yeld::shellext
