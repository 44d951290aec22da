#include "core/ledger/wellformed.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "errors/quote.h"
#include "jsonio/reader.h"

namespace yeld::ledger {

namespace {

constexpr size_t npos = std::string_view::npos;

// Far below the reader's own limit, so that a value checked here is never refused for its depth
// wherever the reader meets it.
constexpr int kMaxDepth = 64;
// An integer of this many characters is read by the reader without a conversion; longer ones and
// fractions are left to it.
constexpr size_t kLongestInteger = 300;

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class checker {
 public:
  explicit checker(std::string_view text) : s_(text) {}

  // The value at pos_, then whatever closes the containers it opens; pos_ ends after it.
  bool value(int base);
  // The elements of an array from pos_ up to the first comma or bracket that ends one at depth 0.
  bool elements(size_t stop, bool last, size_t* close);

  size_t pos_ = 0;

 private:
  void space() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  char peek() {
    space();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  bool string();
  // The rest of a string from i, byte by byte.
  bool stringFrom(size_t i);
#if defined(__SSE2__)
  // The quotes and the bytes that end a plain run in the 64 bytes from `at`.
  void block(size_t at);
  size_t block_ = std::string_view::npos;
  uint64_t quotes_ = 0;
  uint64_t special_ = 0;
#endif
  bool escape();
  bool number();
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool scalar(char c) {
    switch (c) {
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }
  // A key and its colon, at pos_ after white space.
  bool key() {
    if (peek() != '"' || !string()) return false;
    if (peek() != ':') return false;
    ++pos_;
    return true;
  }

  std::string_view s_;
};

bool checker::escape() {
  // pos_ at the backslash.
  if (pos_ + 1 >= s_.size()) return false;
  switch (s_[pos_ + 1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      pos_ += 2;
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  auto hex4 = [&](size_t i) -> int32_t {
    if (i + 4 > s_.size()) return -1;
    int32_t v = 0;
    for (size_t k = i; k < i + 4; ++k) {
      const int d = hexDigit(s_[k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  const int32_t u = hex4(pos_ + 2);
  if (u < 0) return false;
  pos_ += 6;
  if (u >= 0xD800 && u <= 0xDBFF) {
    // A high surrogate is followed at once by a low one.
    if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
    const int32_t lo = hex4(pos_ + 2);
    if (lo < 0xDC00 || lo > 0xDFFF) return false;
    pos_ += 6;
    return true;
  }
  return u < 0xDC00 || u > 0xDFFF;
}

#if defined(__SSE2__)
void checker::block(size_t at) {
  const char* p = s_.data() + at;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x20);
  uint64_t quotes = 0;
  uint64_t special = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const auto q = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    // A backslash, a control byte or one above 0x7F (the last two: below 0x20 as signed).
    const auto x = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmplt_epi8(v, control))));
    quotes |= uint64_t{q} << (16 * k);
    special |= uint64_t{x} << (16 * k);
  }
  block_ = at;
  quotes_ = quotes;
  special_ = special;
}
#endif

bool checker::string() {
  // pos_ at the opening quote.
  size_t i = pos_ + 1;
#if defined(__SSE2__)
  // By the blocks of 64 bytes the text is cut in, each looked at once: a string of plain bytes
  // ends at the next quote, found without a loop over its bytes.
  for (;;) {
    const size_t at = i & ~size_t{63};
    if (at + 64 > s_.size()) break;
    if (at != block_) block(at);
    const unsigned shift = static_cast<unsigned>(i - at);
    const uint64_t quotes = quotes_ >> shift;
    const uint64_t special = special_ >> shift;
    if (quotes != 0) {
      const uint64_t before = (quotes & (~quotes + 1)) - 1;
      if ((special & before) != 0) break;
      pos_ = i + static_cast<size_t>(std::countr_zero(quotes)) + 1;
      return true;
    }
    if (special != 0) break;
    i = at + 64;
  }
#endif
  return stringFrom(i);
}

bool checker::stringFrom(size_t i) {
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
  }();
  const size_t n = s_.size();
  const char* const data = s_.data();
  for (;;) {
    while (i < n && kPlain[static_cast<unsigned char>(data[i])]) ++i;
    if (i >= n) return false;
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '"') {
      pos_ = i + 1;
      return true;
    }
    if (c == '\\') {
      pos_ = i;
      if (!escape()) return false;
      i = pos_;
      continue;
    }
    if (c < 0x20) return false;
    size_t len = 0;
    if (DecodeRune(s_, i, &len) == 0xFFFD && len == 1) return false;
    i += len;
  }
}

bool checker::number() {
  const size_t n = s_.size();
  size_t i = pos_;
  if (i < n && s_[i] == '-') ++i;
  if (i >= n) return false;
  if (s_[i] == '0') {
    ++i;
  } else if (s_[i] >= '1' && s_[i] <= '9') {
    while (i < n && s_[i] >= '0' && s_[i] <= '9') ++i;
  } else {
    return false;
  }
  // A fraction or an exponent is left to the reader, which converts it to check its range.
  if (i < n && (s_[i] == '.' || s_[i] == 'e' || s_[i] == 'E')) return false;
  if (i - pos_ > kLongestInteger) return false;
  pos_ = i;
  return true;
}

// The containers open are kept as bits, one per depth: set for an object.
bool checker::value(int base) {
  uint64_t objects = 0;
  int depth = 0;
  for (;;) {
    // A value.
    const char c = peek();
    if (c == '{' || c == '[') {
      if (++depth + base > kMaxDepth) return false;
      ++pos_;
      const bool object = c == '{';
      objects = (objects << 1) | (object ? 1 : 0);
      const char first = peek();
      if (first == (object ? '}' : ']')) {
        ++pos_;
        objects >>= 1;
        --depth;
      } else {
        if (object && !key()) return false;
        continue;
      }
    } else if (c == '\0' || !scalar(c)) {
      return false;
    }
    // What follows a value: a comma, or the bracket that closes its container.
    for (;;) {
      if (depth == 0) return true;
      const char next = peek();
      const bool object = (objects & 1) != 0;
      if (next == ',') {
        ++pos_;
        if (object && !key()) return false;
        break;
      }
      if (next != (object ? '}' : ']')) return false;
      ++pos_;
      objects >>= 1;
      --depth;
    }
  }
}

bool checker::elements(size_t stop, bool last, size_t* close) {
  if (peek() == ']') return false;
  for (;;) {
    if (!value(1)) return false;
    if (pos_ > stop) return false;
    const char next = peek();
    if (next == ',') {
      if (!last && pos_ == stop) return true;
      ++pos_;
      continue;
    }
    if (last && next == ']') {
      *close = pos_;
      return true;
    }
    return false;
  }
}

}  // namespace

size_t wellFormedValueEnd(std::string_view text, size_t at) {
  checker c(text);
  c.pos_ = at;
  if (!c.value(1)) return npos;
  return c.pos_;
}

bool wellFormedElements(std::string_view text, size_t at, size_t stop, bool last, size_t* close) {
  checker c(last ? text : text.substr(0, stop + 1));
  c.pos_ = at;
  return c.elements(last ? text.size() : stop, last, close);
}

std::vector<size_t> likelyElementCuts(std::string_view text, size_t open, size_t parts) {
  std::vector<size_t> cuts{open + 1};
  const size_t left = text.size() - open;
  for (size_t k = 1; k < parts; ++k) {
    size_t p = open + (left * k) / parts;
    if (p <= cuts.back()) continue;
    // A comma between a closing and an opening brace, white space aside, likely stands between
    // two records.
    for (; p < text.size(); ++p) {
      if (text[p] != ',') continue;
      size_t before = p;
      while (before > cuts.back() && isSpace(text[before - 1])) --before;
      size_t after = p + 1;
      while (after < text.size() && isSpace(text[after])) ++after;
      if (before > cuts.back() && (text[before - 1] == '}' || text[before - 1] == ']') &&
          after < text.size() && (text[after] == '{' || text[after] == '[')) {
        break;
      }
    }
    if (p >= text.size()) break;
    cuts.push_back(p + 1);
  }
  return cuts;
}

namespace {

// Whether the items array whose opening bracket stands at `open` is well formed as the stream
// reader would skip it, with its end in *end; false when the quick check does not vouch for it.
// A long array is checked in parts on a few threads.
bool itemsWellFormed(std::string_view text, size_t open, const jsonio::Parallel& threads,
                     size_t* end) {
  if (text.size() - open < 2 * threads.min_bytes) {
    *end = wellFormedValueEnd(text, open);
    return *end != std::string_view::npos;
  }
  const std::vector<size_t> cuts = likelyElementCuts(text, open, threads.parts);
  if (cuts.size() < 2) {
    *end = wellFormedValueEnd(text, open);
    return *end != std::string_view::npos;
  }
  std::vector<char> vouched(cuts.size(), 0);
  size_t close = 0;
  threads.run(cuts.size(), [&](size_t k) {
    const bool last = k + 1 == cuts.size();
    vouched[k] = wellFormedElements(text, cuts[k], last ? text.size() : cuts[k + 1] - 1, last,
                                    &close)
                     ? 1
                     : 0;
  });
  if (std::find(vouched.begin(), vouched.end(), 0) != vouched.end()) return false;
  *end = close + 1;
  return true;
}

}  // namespace

// store.json's text with the value of each top-level "items" member replaced by an empty array,
// when the quick check vouches for the whole text: what the stream reader then reads of it gives
// the verdict it would give on the whole text, since it would only skip the items. Empty when
// the check does not vouch for it, or there are no items to leave out.
std::string textWithoutItems(std::string_view text, const jsonio::Parallel& threads,
                             itemsSpan* span) {
  std::string out;
  itemsSpan left_out;
  int items_left_out = 0;
  auto space = [&](size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\t')) {
      ++i;
    }
    return i;
  };
  size_t i = space(0);
  if (i >= text.size() || text[i] != '{') return out;
  i = space(i + 1);
  if (i < text.size() && text[i] == '}') return out;
  size_t copied = 0;
  for (;;) {
    if (i >= text.size() || text[i] != '"') return std::string();
    const size_t key_end = wellFormedValueEnd(text, i);
    if (key_end == std::string_view::npos) return std::string();
    const bool items = text.substr(i, key_end - i) == "\"items\"";
    i = space(key_end);
    if (i >= text.size() || text[i] != ':') return std::string();
    i = space(i + 1);
    size_t end = std::string_view::npos;
    if (items && i < text.size() && text[i] == '[') {
      if (!itemsWellFormed(text, i, threads, &end)) return std::string();
      out.append(text.substr(copied, i - copied)).append("[]");
      copied = end;
      left_out = {i, end};
      ++items_left_out;
    } else {
      end = wellFormedValueEnd(text, i);
      if (end == std::string_view::npos) return std::string();
    }
    i = space(end);
    if (i >= text.size()) return std::string();
    if (text[i] == '}') break;
    if (text[i] != ',') return std::string();
    i = space(i + 1);
  }
  if (space(i + 1) != text.size() || copied == 0) return std::string();
  out.append(text.substr(copied));
  if (span && items_left_out == 1) *span = left_out;
  return out;
}

std::string textAroundItems(std::string_view text, itemsSpan span) {
  if (span.begin >= span.end || span.end > text.size() || span.end - span.begin < 2 ||
      text[span.begin] != '[' || text[span.end - 1] != ']') {
    return std::string();
  }
  std::string out;
  out.reserve(text.size() - (span.end - span.begin) + 2);
  out.append(text.substr(0, span.begin)).append("[]").append(text.substr(span.end));
  return out;
}


}  // namespace yeld::ledger
