/*
 * Splits JSON into raw pieces and joins such pieces again, so that callers can replace one element
 * and pass the others on as they were written. Strings are decoded or encoded only where their
 * contents matter.
 */
#include "integrate/blocks/jsonraw.h"

namespace yeld::integrate::blocks {

// Looks at the first character after whitespace and validates nothing, so broken text starting
// with a brace still gives '{'. Blank input gives a null character.
char JSONKind(std::string_view raw) {
  for (char c : raw) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return '\0';
}

Result<std::vector<std::string>> ArrayElements(std::string_view raw) {
  Syntax plain;
  auto pos = SkipSpace(raw, 0, plain);
  if (!pos) return Fail(pos.error());
  if (*pos >= raw.size() || raw[*pos] != '[') return Fail(Error("not a JSON array"));
  // Scanning the whole array first proves that it is closed, which is why the loop below can index
  // raw without bounds checks.
  auto end = ScanValue(raw, *pos, plain);
  if (!end) return Fail(end.error());
  auto rest = SkipSpace(raw, *end, plain);
  if (!rest) return Fail(rest.error());
  if (*rest != raw.size()) return Fail(Error("unexpected data after the JSON array"));
  std::vector<std::string> out;
  size_t i = *pos + 1;
  for (;;) {
    auto at = SkipSpace(raw, i, plain);
    if (!at) return Fail(at.error());
    if (raw[*at] == ']') break;
    auto stop = ScanValue(raw, *at, plain);
    if (!stop) return Fail(stop.error());
    // The element is copied as written: [1, {"a":2}] gives "1" and {"a":2}.
    out.emplace_back(raw.substr(*at, *stop - *at));
    auto next = SkipSpace(raw, *stop, plain);
    if (!next) return Fail(next.error());
    if (raw[*next] == ',') {
      i = *next + 1;
      continue;
    }
    break;
  }
  return out;
}

std::optional<std::string> StringValue(std::string_view raw) {
  size_t a = raw.find_first_not_of(" \t\r\n");
  size_t b = raw.find_last_not_of(" \t\r\n");
  if (a == std::string_view::npos || raw[a] != '"') return std::nullopt;
  auto s = DecodeString(raw.substr(a, b - a + 1));
  if (!s) return std::nullopt;
  return *s;
}

// One item that is not a string fails the whole list, so ["hook",1] gives nothing, while [] gives
// an empty list.
std::optional<std::vector<std::string>> StringArray(std::string_view raw) {
  auto items = ArrayElements(raw);
  if (!items) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *items) {
    auto s = StringValue(item);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

// The pieces must already be valid JSON, as they are joined unchecked. Plain words go through
// StringsJSON, which encodes them first.
std::string ArrayOf(const std::vector<std::string>& raws) {
  std::string out = "[";
  for (size_t i = 0; i < raws.size(); ++i) {
    if (i) out += ',';
    out += raws[i];
  }
  out += ']';
  return out;
}

std::string StringsJSON(const std::vector<std::string>& words) {
  std::vector<std::string> raws;
  raws.reserve(words.size());
  for (const auto& w : words) raws.push_back(EncodeString(w));
  return ArrayOf(raws);
}

}  // namespace yeld::integrate::blocks
