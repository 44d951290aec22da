#include "i18n/language.h"

#include <cctype>
#include <cstdlib>

#include "i18n/langtag.h"

namespace yeld::i18n {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Strips surrounding quotes of either kind, in any mix, then surrounding white space.
std::string_view Unquote(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

const std::array<Language, 4>& SupportedLanguages() {
  static const std::array<Language, 4> languages = {English, SimplifiedChinese, TraditionalChinese,
                                                    Japanese};
  return languages;
}

bool IsSupported(const Language& language) {
  for (const auto& l : SupportedLanguages()) {
    if (l == language) return true;
  }
  return false;
}

bool Valid(std::string_view configured) {
  return configured == "auto" || IsSupported(Language(configured));
}

namespace detail {

bool IsPOSIXLocale(std::string_view text) {
  std::string s(Unquote(text));
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s == "C" || s == "POSIX" || s.starts_with("C.") || s.starts_with("POSIX.");
}

bool Match(std::string_view text, Language* out) {
  std::string_view s = Unquote(text);
  if (s.empty() || IsPOSIXLocale(s)) return false;
  // Drop an encoding (ja_JP.UTF-8) or a modifier (de_DE@euro).
  s = s.substr(0, s.find_first_of(".@"));
  std::string tagText(s);
  for (char& c : tagText) {
    if (c == '_') c = '-';
  }
  auto tag = ParseLanguageTag(tagText);
  if (!tag) return false;
  if (tag->language == "en") {
    *out = English;
    return true;
  }
  if (tag->language == "ja") {
    *out = Japanese;
    return true;
  }
  if (tag->language != "zh") return false;
  // The script decides before the region: zh-Hans-TW is Simplified.
  const std::string script = LikelyScript(*tag);
  if (script == "Hans") {
    *out = SimplifiedChinese;
  } else if (script == "Hant") {
    *out = TraditionalChinese;
  } else {
    const std::string region = LikelyRegion(*tag);
    *out = (region == "TW" || region == "HK" || region == "MO") ? TraditionalChinese
                                                                : SimplifiedChinese;
  }
  return true;
}

std::string SystemLanguageFromEnvironment(const VariableSource& variables) {
  // LANGUAGE is a colon-separated priority list; its first entry is the preferred language.
  const std::string list = variables("LANGUAGE");
  size_t start = 0;
  while (start <= list.size()) {
    size_t colon = list.find(':', start);
    std::string entry = list.substr(start, colon == std::string::npos ? colon : colon - start);
    if (!entry.empty()) return entry;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string value = variables(name);
    if (!value.empty() && !IsPOSIXLocale(value)) return value;
  }
  return "";
}

}  // namespace detail

Language ResolveWith(std::string_view configured, const VariableSource& variables,
                     const SystemLanguageSource& system) {
  Language matched;
  const std::string forced = variables("YELD_LANG");
  if (!forced.empty()) return detail::Match(forced, &matched) ? matched : English;

  if (configured.empty() || configured == "auto") {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const std::string value = variables(name);
      if (value.empty() || detail::IsPOSIXLocale(value)) continue;
      if (detail::Match(value, &matched)) return matched;
    }
    if (system && detail::Match(system(), &matched)) return matched;
    return English;
  }
  return detail::Match(configured, &matched) ? matched : English;
}

Language Resolve(std::string_view configured) {
  return ResolveWith(
      configured,
      [](std::string_view name) {
        const char* value = std::getenv(std::string(name).c_str());
        return std::string(value ? value : "");
      },
      SystemLanguage);
}

}  // namespace yeld::i18n
