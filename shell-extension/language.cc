#include "language.h"

namespace yeld::shellext {

namespace {

constexpr std::string_view kTrim = "\t\n\r \"'";

std::string_view trim(std::string_view s) {
  const std::size_t from = s.find_first_not_of(kTrim);
  if (from == std::string_view::npos) return {};
  const std::size_t to = s.find_last_not_of(kTrim);
  return s.substr(from, to - from + 1);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool localeC(std::string_view s) {
  for (std::string_view name : {std::string_view("C"), std::string_view("POSIX")}) {
    if (s == name) return true;
    if (s.size() > name.size() && s.starts_with(name) && s[name.size()] == '.') return true;
  }
  return false;
}

}  // namespace

MenuLanguage ParseLanguageTag(std::string_view text) {
  std::string_view s = trim(text);
  if (s.empty() || localeC(s)) return MenuLanguage::English;
  s = s.substr(0, s.find_first_of(".@"));
  bool first = true;
  bool chinese = false;
  bool simplified = false;
  bool traditional = false;
  while (!s.empty()) {
    const std::size_t end = s.find_first_of("-_");
    const std::string_view tag = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end + 1);
    if (tag.empty()) continue;
    if (first) {
      first = false;
      if (equalFold(tag, "ja")) return MenuLanguage::Japanese;
      if (!equalFold(tag, "zh")) return MenuLanguage::English;
      chinese = true;
      continue;
    }
    if (equalFold(tag, "hans")) simplified = true;
    for (std::string_view t : {"hant", "tw", "hk", "mo", "cht"}) {
      if (equalFold(tag, t)) traditional = true;
    }
  }
  if (!chinese) return MenuLanguage::English;
  return traditional && !simplified ? MenuLanguage::TraditionalChinese
                                    : MenuLanguage::SimplifiedChinese;
}

MenuLanguage ResolveMenuLanguage(const LanguageSources& sources) {
  if (sources.env && !trim(*sources.env).empty()) return ParseLanguageTag(*sources.env);
  if (sources.setting) {
    const std::string_view v = trim(*sources.setting);
    if (!v.empty() && !equalFold(v, "auto")) return ParseLanguageTag(v);
  }
  if (sources.preferred) return ParseLanguageTag(*sources.preferred);
  return MenuLanguage::English;
}

}  // namespace yeld::shellext
