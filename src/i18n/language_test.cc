#include "i18n/language.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "i18n/langtag.h"

namespace yeld::i18n {
namespace {

struct Env {
  std::map<std::string, std::string, std::less<>> vars;
  VariableSource source() const {
    return [this](std::string_view name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  }
};

struct ResolveCase {
  const char* name;
  std::map<std::string, std::string, std::less<>> vars;
  const char* configured;
  std::optional<std::string> system;  // nullopt: no system-language source
  const char* want;
};

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, PicksTheLanguage) {
  const auto& c = GetParam();
  Env env{c.vars};
  SystemLanguageSource system;
  if (c.system) system = [s = *c.system] { return s; };
  EXPECT_EQ(ResolveWith(c.configured, env.source(), system).str(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveTest,
    ::testing::Values(
        // YELD_LANG decides alone, whatever else is set.
        ResolveCase{"yeld_lang_locale_form", {{"YELD_LANG", "zh_TW.UTF-8"}}, "", {}, "zh-TW"},
        ResolveCase{"hong_kong", {{"YELD_LANG", "zh-HK"}}, "", {}, "zh-TW"},
        ResolveCase{"macau", {{"YELD_LANG", "zh-MO"}}, "", {}, "zh-TW"},
        ResolveCase{"singapore", {{"YELD_LANG", "zh-SG"}}, "", {}, "zh-CN"},
        ResolveCase{"bare_chinese", {{"YELD_LANG", "zh"}}, "", {}, "zh-CN"},
        ResolveCase{"mainland_locale", {{"YELD_LANG", "zh_CN"}}, "", {}, "zh-CN"},
        ResolveCase{"script_before_region", {{"YELD_LANG", "zh-Hans-HK"}}, "", {}, "zh-CN"},
        ResolveCase{"hans_in_taiwan", {{"YELD_LANG", "zh-Hans-TW"}}, "", {}, "zh-CN"},
        ResolveCase{"hant_in_mainland", {{"YELD_LANG", "zh-Hant-CN"}}, "", {}, "zh-TW"},
        ResolveCase{"hant_alone", {{"YELD_LANG", "zh-Hant"}}, "", {}, "zh-TW"},
        ResolveCase{"bopomofo_likely_taiwan", {{"YELD_LANG", "zh-Bopo"}}, "", {}, "zh-TW"},
        ResolveCase{"unsupported_beats_config", {{"YELD_LANG", "fr"}}, "ja", {}, "en"},
        ResolveCase{"posix_locale", {{"YELD_LANG", "C"}, {"LANG", "ja_JP.UTF-8"}}, "", {}, "en"},
        ResolveCase{"quoted", {{"YELD_LANG", "'ja_JP'"}}, "", {}, "ja"},
        ResolveCase{"mixed_quotes_and_blanks", {{"YELD_LANG", "\"' ja '\""}}, "", {}, "ja"},
        ResolveCase{"case_insensitive", {{"YELD_LANG", "EN-us"}}, "zh-TW", {}, "en"},
        ResolveCase{"modifier_dropped", {{"YELD_LANG", "ja_JP@modifier"}}, "", {}, "ja"},
        ResolveCase{"nonsense", {{"YELD_LANG", "!!"}}, "ja", {"ja-JP"}, "en"},
        ResolveCase{"empty_subtag", {{"YELD_LANG", "zh--TW"}}, "", {}, "en"},
        // Canonical forms: an extended language or a legacy tag names another language.
        ResolveCase{"extlang_is_its_own_language", {{"YELD_LANG", "zh-yue-HK"}}, "", {}, "en"},
        ResolveCase{"no_macrolanguage_folding", {{"YELD_LANG", "zh-cmn-Hans"}}, "", {}, "en"},
        ResolveCase{"legacy_min_nan", {{"YELD_LANG", "zh-min-nan"}}, "", {}, "en"},
        ResolveCase{"legacy_english", {{"YELD_LANG", "en-GB-oed"}}, "ja", {}, "en"},
        ResolveCase{"private_use_kept_apart", {{"YELD_LANG", "ja-Latn-JP-x-priv"}}, "", {}, "ja"},
        ResolveCase{"extension", {{"YELD_LANG", "zh-TW-u-nu-hanidec"}}, "", {}, "zh-TW"},
        // Automatic: the locale variables in order, skipping POSIX locales and misses.
        ResolveCase{
            "c_utf8_skipped", {{"LC_ALL", "C.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}, "", {}, "ja"},
        ResolveCase{"unmatched_lc_all_goes_on",
                    {{"LC_ALL", "fr_FR.UTF-8"}, {"LANG", "zh_CN.UTF-8"}},
                    "auto",
                    {},
                    "zh-CN"},
        ResolveCase{"lc_messages_before_lang",
                    {{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "zh_TW.UTF-8"}},
                    "auto",
                    {},
                    "ja"},
        ResolveCase{"system_language", {}, "auto", {"ja-JP"}, "ja"},
        ResolveCase{"system_after_variables", {{"LANG", "zh_TW.UTF-8"}}, "", {"ja-JP"}, "zh-TW"},
        ResolveCase{"no_system_source", {}, "auto", {}, "en"},
        ResolveCase{"failing_system_source", {}, "auto", {""}, "en"},
        ResolveCase{"unmatched_system", {{"LANG", "POSIX"}}, "", {"de-DE"}, "en"},
        // A configured language is used as it is; nothing but YELD_LANG is read then.
        ResolveCase{"configured", {{"LANG", "ja_JP.UTF-8"}}, "zh-TW", {"ja-JP"}, "zh-TW"},
        ResolveCase{"configured_unknown", {{"LANG", "ja_JP.UTF-8"}}, "fr", {"ja-JP"}, "en"},
        ResolveCase{"auto_is_lower_case_only", {{"LANG", "ja_JP.UTF-8"}}, "Auto", {}, "en"}),
    [](const ::testing::TestParamInfo<ResolveCase>& p) { return std::string(p.param.name); });

TEST(LanguageTest, ValidAndSupported) {
  for (const char* ok : {"auto", "en", "ja", "zh-CN", "zh-TW"}) EXPECT_TRUE(Valid(ok)) << ok;
  for (const char* bad : {"", "Auto", "zh-cn", "EN", "fr", " en"}) EXPECT_FALSE(Valid(bad)) << bad;
  EXPECT_FALSE(IsSupported(Language("auto")));
  EXPECT_FALSE(IsSupported(Language("zh-cn")));
  ASSERT_EQ(SupportedLanguages().size(), 4u);
  EXPECT_EQ(SupportedLanguages()[0], "en");
  EXPECT_EQ(SupportedLanguages()[1], "zh-CN");
  EXPECT_EQ(SupportedLanguages()[2], "zh-TW");
  EXPECT_EQ(SupportedLanguages()[3], "ja");
}

TEST(LanguageTest, POSIXLocales) {
  for (const char* yes : {"C", "c.utf8", "POSIX", "POSIX.UTF-8", "'C'", " posix "}) {
    EXPECT_TRUE(detail::IsPOSIXLocale(yes)) << yes;
  }
  for (const char* no : {"C@euro", "Cyrl", "en_US", "", "POSIXLY"}) {
    EXPECT_FALSE(detail::IsPOSIXLocale(no)) << no;
  }
}

TEST(LanguageTest, LinuxSystemLanguageReadsLanguageListThenLocale) {
  Env env{{{"LANGUAGE", ":fr:ja"}, {"LANG", "zh_TW.UTF-8"}}};
  EXPECT_EQ(detail::SystemLanguageFromEnvironment(env.source()), "fr");
  Env locale{{{"LC_ALL", "C"}, {"LANG", "zh_TW.UTF-8"}}};
  EXPECT_EQ(detail::SystemLanguageFromEnvironment(locale.source()), "zh_TW.UTF-8");
  Env none{{{"LANG", "POSIX"}}};
  EXPECT_EQ(detail::SystemLanguageFromEnvironment(none.source()), "");
}

TEST(LanguageTest, SystemLanguageIsALanguageNameOrEmpty) {
  std::string name = SystemLanguage();
  if (name.empty()) GTEST_SKIP() << "no system language is set here";
  name = name.substr(0, name.find_first_of(".@"));
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  EXPECT_TRUE(ParseLanguageTag(name).has_value()) << name;
}

TEST(LanguageTagTest, CanonicalParts) {
  auto tag = ParseLanguageTag("IW-latn-dd");
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->language, "he");
  EXPECT_EQ(tag->script, "Latn");
  EXPECT_EQ(tag->region, "DE");
  auto numeric = ParseLanguageTag("es-419");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->region, "419");
  for (const char* bad :
       {"", "-", "e", "en-", "toolongtag", "en-x", "en-a", "ja_JP", "zh-Hant-CN-a-b"}) {
    EXPECT_FALSE(ParseLanguageTag(bad)) << bad;
  }
}

}  // namespace
}  // namespace yeld::i18n
