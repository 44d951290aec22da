/*
 * Decides whether version texts are valid, stable, equal or newer than one another. The public
 * checks first bring their input to exactly one leading "v", then parse it strictly and compare
 * the parsed parts. The parser's refusal of leading zeros is what lets the comparison order
 * numeric identifiers as text, without converting them.
 */
#include "update/version.h"

#include <algorithm>
#include <cctype>

namespace yeld::update {

namespace {

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool number(std::string_view s, unsigned long long* out) {
  // "0" is accepted, "02" is not. At most 18 digits always fit in 64 bits, so stoull cannot throw.
  if (!numeric(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return false;
  *out = std::stoull(std::string(s));
  return true;
}

bool identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", and an empty text gives one empty piece. The
// callers' checks then refuse such input. The views point into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// "2.5.0" and "v2.5.0" both become "v2.5.0", while "vv2.5.0" keeps its two and fails to parse.
std::string withV(std::string_view version) {
  std::string out = "v";
  out += TrimV(version);
  return out;
}

}  // namespace

std::optional<SemVer> ParseSemVer(std::string_view text, bool partial) {
  if (text.empty() || text[0] != 'v') return std::nullopt;
  text.remove_prefix(1);
  // Build metadata is cut off first because it may contain a dash: in "v1.0.0+a-b" the "-b" is no
  // pre-release.
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(text.substr(plus + 1), '.')) {
      if (!identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemVer v;
  std::string_view core = text;
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    for (std::string_view id : split(text.substr(dash + 1), '.')) {
      if (!identifier(id) || (numeric(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  const auto parts = split(core, '.');
  // Even with partial set, a shortened core takes no pre-release: "v2.5" parses, "v2.5-rc" does
  // not.
  if (parts.size() > 3 || (parts.size() < 3 && (!partial || !v.pre.empty()))) return std::nullopt;
  unsigned long long* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!number(parts[i], fields[i])) return std::nullopt;
  }
  return v;
}

int Compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // With equal numbers, the version without a pre-release is the greater one.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    const bool nx = numeric(x), ny = numeric(y);
    if (nx && ny) {
      // Without leading zeros the longer number is the larger, so 2 sorts before 11; equal lengths
      // compare as text. Numbers too long for an integer work as well.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (nx != ny) {
      // A numeric identifier ranks below one with letters or dashes.
      return nx ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so the longer list wins: alpha comes before alpha.1.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

std::string_view TrimV(std::string_view version) {
  if (!version.empty() && version[0] == 'v') version.remove_prefix(1);
  return version;
}

bool Stable(std::string_view version) {
  const std::string v = withV(version);
  const auto parsed = ParseSemVer(v);
  if (!parsed || !parsed->pre.empty()) return false;
  const std::string_view core = std::string_view(v).substr(0, v.find('+'));
  return std::count(core.begin(), core.end(), '.') == 2;
}

bool Newer(std::string_view current, std::string_view candidate) {
  std::string cur = withV(current);
  auto c = ParseSemVer(cur, /*partial=*/true);
  if (!c || !Stable(candidate)) return false;
  // 2.5.0-dev.4 counts as 2.5.0, so the release 2.5.0 is not offered to it but 2.5.1 is.
  if (!c->pre.empty() && c->pre[0].starts_with("dev")) c->pre.clear();
  const auto n = ParseSemVer(withV(candidate));
  return n && Compare(*n, *c) > 0;
}

bool SameVersion(std::string_view a, std::string_view b) {
  // Both sides may be shortened, so "2.4" equals "2.4.0"; a dev pre-release is not dropped here.
  const auto x = ParseSemVer(withV(a), true), y = ParseSemVer(withV(b), true);
  return x && y && Compare(*x, *y) == 0;
}

}  // namespace yeld::update
