// The language of the Explorer menu's titles: one of the four the title table has, picked afresh
// at every title request from the environment, the menu's own setting and the user's display
// languages.
#pragma once

#include <optional>
#include <string_view>

namespace yeld::shellext {

enum class MenuLanguage { English = 0, SimplifiedChinese = 1, TraditionalChinese = 2, Japanese = 3 };

// One language name ("zh-Hant-TW", "ja_JP@euro", "C.UTF-8", ...) as the menu reads it. ASCII
// only: any other byte simply matches nothing.
MenuLanguage ParseLanguageTag(std::string_view text);

// What the three sources gave; an absent source is one that could not be read.
struct LanguageSources {
  std::optional<std::string_view> env;       // YELD_LANG
  std::optional<std::string_view> setting;   // the menu's Language value
  std::optional<std::string_view> preferred; // the first preferred display language
};

// The variable wins when it holds anything (an unknown value, "auto" too, gives English); then
// the setting unless it is "auto"; then the display language; else English.
MenuLanguage ResolveMenuLanguage(const LanguageSources& sources);

}  // namespace yeld::shellext
