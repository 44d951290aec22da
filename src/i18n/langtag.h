// BCP 47 language tags, as far as choosing among the system's languages needs them: the parts
// of a well-formed tag after the default canonicalisation, and the likely script and region of
// Chinese by the CLDR likely-subtags data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace yeld::i18n {

struct LanguageTag {
  std::string language;  // lower case; "und" when the tag names none (private use, legacy)
  std::string script;    // title case ("Hant"), or empty
  std::string region;    // upper case ("TW") or three digits, or empty
};

// Parses a tag written with "-" separators, in any letter case. Deprecated language and region
// subtags are replaced by their preferred values, legacy (grandfathered) tags by theirs, and a
// language with an extended language subtag by that subtag ("zh-yue" is "yue"); macrolanguages
// are not folded. A tag that is not well formed gives nothing.
std::optional<LanguageTag> ParseLanguageTag(std::string_view text);

// The script of a tag, as given or else the most likely one for its language and region
// ("zh" and "zh-CN" give Hans, "zh-TW" and "zh-HK" Hant); empty when no likely script is known.
std::string LikelyScript(const LanguageTag& tag);

// The region of a tag, as given or else the most likely one for its language and script
// ("zh" gives CN, "zh-Hant" TW); empty when no likely region is known.
std::string LikelyRegion(const LanguageTag& tag);

}  // namespace yeld::i18n
