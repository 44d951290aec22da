#include "i18n/langtag.h"

#include <algorithm>
#include <cctype>
#include <span>
#include <vector>

namespace yeld::i18n {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool AllOf(std::string_view s, int (*pred)(int)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return pred(static_cast<unsigned char>(c)) != 0;
  });
}
bool Alpha(std::string_view s) { return AllOf(s, std::isalpha); }
bool Digit(std::string_view s) { return AllOf(s, std::isdigit); }
bool Alnum(std::string_view s) { return AllOf(s, std::isalnum); }

struct Replacement {
  std::string_view from;
  std::string_view to;  // empty: the tag has no preferred value and names no language
};

// Legacy tags of the IANA registry, matched as a whole ignoring case.
constexpr Replacement kLegacyTags[] = {
    {"art-lojban", "jbo"}, {"cel-gaulish", ""},  {"en-gb-oed", "en-GB-oxendict"},
    {"i-ami", "ami"},      {"i-bnn", "bnn"},     {"i-default", ""},
    {"i-enochian", ""},    {"i-hak", "hak"},     {"i-klingon", "tlh"},
    {"i-lux", "lb"},       {"i-mingo", ""},      {"i-navajo", "nv"},
    {"i-pwn", "pwn"},      {"i-tao", "tao"},     {"i-tay", "tay"},
    {"i-tsu", "tsu"},      {"no-bok", "nb"},     {"no-nyn", "nn"},
    {"sgn-be-fr", "sfb"},  {"sgn-be-nl", "vgt"}, {"sgn-ch-de", "sgg"},
    {"zh-guoyu", "cmn"},   {"zh-hakka", "hak"},  {"zh-min", ""},
    {"zh-min-nan", "nan"}, {"zh-xiang", "hsn"},
};

constexpr Replacement kDeprecatedLanguages[] = {
    {"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"},
};

constexpr Replacement kDeprecatedRegions[] = {
    {"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"},
};

std::string_view Replace(std::span<const Replacement> table, std::string_view key) {
  for (const auto& r : table) {
    if (r.from == key) return r.to;
  }
  return key;
}

// Regions whose Chinese is most likely written in Traditional characters (CLDR likely subtags).
constexpr std::string_view kHantRegions[] = {"TW", "HK", "MO", "AU", "BN", "GB", "GF", "ID",
                                             "PA", "PF", "PH", "SR", "TH", "US", "VN"};

std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return parts;
}

}  // namespace

std::optional<LanguageTag> ParseLanguageTag(std::string_view text) {
  const std::string lowered = Lower(text);
  for (const auto& legacy : kLegacyTags) {
    if (legacy.from == lowered) {
      if (legacy.to.empty()) return LanguageTag{"und", "", ""};
      return ParseLanguageTag(legacy.to);
    }
  }

  std::vector<std::string_view> parts = Split(text);
  for (auto p : parts) {
    if (p.size() > 8 || !Alnum(p)) return std::nullopt;
  }

  LanguageTag tag;
  size_t i = 0;
  const std::string first = Lower(parts[0]);
  if (first == "x") {
    // A private-use tag names no language of its own.
    if (parts.size() < 2) return std::nullopt;
    tag.language = "und";
    return tag;
  }
  if (!Alpha(first) || first.size() == 1) return std::nullopt;
  tag.language = first;
  ++i;
  if (first.size() <= 3) {
    // Extended language subtags: the canonical form keeps only the first one.
    int extlangs = 0;
    while (i < parts.size() && parts[i].size() == 3 && Alpha(parts[i])) {
      if (++extlangs > 3) return std::nullopt;
      if (extlangs == 1) tag.language = Lower(parts[i]);
      ++i;
    }
  }
  tag.language = std::string(Replace(kDeprecatedLanguages, tag.language));

  if (i < parts.size() && parts[i].size() == 4 && Alpha(parts[i])) {
    tag.script = Lower(parts[i]);
    tag.script[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(tag.script[0])));
    ++i;
  }
  if (i < parts.size() &&
      ((parts[i].size() == 2 && Alpha(parts[i])) || (parts[i].size() == 3 && Digit(parts[i])))) {
    tag.region = std::string(Replace(kDeprecatedRegions, Upper(parts[i])));
    ++i;
  }
  // Variants: five to eight characters, or four beginning with a digit.
  while (i < parts.size() &&
         (parts[i].size() >= 5 ||
          (parts[i].size() == 4 && std::isdigit(static_cast<unsigned char>(parts[i][0]))))) {
    ++i;
  }
  // Extensions: a singleton followed by subtags of two to eight characters.
  while (i < parts.size() && parts[i].size() == 1) {
    const char singleton = static_cast<char>(std::tolower(static_cast<unsigned char>(parts[i][0])));
    ++i;
    if (singleton == 'x') {
      if (i == parts.size()) return std::nullopt;
      return tag;  // private use runs to the end and may hold any subtags of one to eight
    }
    size_t subtags = 0;
    while (i < parts.size() && parts[i].size() >= 2) {
      ++subtags;
      ++i;
    }
    if (subtags == 0) return std::nullopt;
  }
  if (i != parts.size()) return std::nullopt;
  return tag;
}

std::string LikelyScript(const LanguageTag& tag) {
  if (!tag.script.empty()) return tag.script;
  if (tag.language != "zh") return "";
  for (auto r : kHantRegions) {
    if (tag.region == r) return "Hant";
  }
  return "Hans";
}

std::string LikelyRegion(const LanguageTag& tag) {
  if (!tag.region.empty()) return tag.region;
  if (tag.language != "zh") return "";
  if (tag.script == "Hant" || tag.script == "Bopo" || tag.script == "Hanb") return "TW";
  return "CN";
}

}  // namespace yeld::i18n
