#include "jsonio/reader.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "errors/quote.h"
#include "jsonio/value.h"

namespace yeld::jsonio {

namespace {

// As deep as Parse goes; a text right at its limit is left to Parse.
constexpr int kMaxDepth = 1000;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const int d = HexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The eight bytes from p as the number their digits spell, when all eight are decimal digits:
// a long integer (the ledger's keys have 15 to 20 digits) is read a word at a time rather than a
// byte at a time.
bool EightDigits(const char* p, uint64_t* value) {
  if constexpr (std::endian::native != std::endian::little) return false;
  uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  // Each byte is a digit exactly when its high half is 3 and adding 6 leaves it 3.
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull;
  constexpr uint64_t kThrees = 0x3030303030303030ull;
  if ((word & kHigh) != kThrees || ((word + 0x0606060606060606ull) & kHigh) != kThrees) {
    return false;
  }
  // The first digit is the lowest byte: pairs, then fours, then all eight, each step a multiply.
  word -= kThrees;
  word = word * 10 + (word >> 8);
  word = (((word & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
          (((word >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
         32;
  *value = word;
  return true;
}

// The first quote in [p, end), or null. Eight bytes at a time: the texts between quotes are short,
// where a call to memchr costs more than the search.
const char* NextQuote(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t x = w ^ (kOnes * '"');
      const uint64_t found = (x - kOnes) & ~x & kHighs;
      // The lowest flagged byte is a quote: a borrow only flags bytes above one that is.
      if (found != 0) return p + std::countr_zero(found) / 8;
      p += 8;
    }
  }
  for (; p < end; ++p) {
    if (*p == '"') return p;
  }
  return nullptr;
}

// The quote that closes the string opened at `open`: the first one after it not preceded by an
// odd run of backslashes; null when the text ends first.
const char* ClosingQuote(const char* open, const char* end) {
  const char* p = open;
  for (;;) {
    p = NextQuote(p + 1, end);
    if (!p) return nullptr;
    const char* q = p;
    while (*(q - 1) == '\\') --q;
    if ((p - q) % 2 == 0) return p;
  }
}

}  // namespace

bool Reader::Enter(char open) {
  if (Peek() != open) return false;
  ++pos_;
  return ++depth_ <= kMaxDepth;
}

bool Reader::ScanString(bool* escaped) {
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
  }();
  const size_t n = s_.size();
  size_t i = pos_ + 1;
  while (i < n) {
    // Eight plain bytes at a time: none below 0x20, at or above 0x80, a quote or a backslash.
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s_.data() + i, 8);
      const uint64_t quote = w ^ (kOnes * '"');
      const uint64_t backslash = w ^ (kOnes * '\\');
      const uint64_t special = w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                               ((backslash - kOnes) & ~backslash);
      if ((special & kHighs) != 0) {
        // The lowest flagged byte is the first that is not plain: a borrow only ever flags
        // bytes above one that is.
        if constexpr (std::endian::native == std::endian::little) {
          i += static_cast<size_t>(std::countr_zero(special & kHighs)) / 8;
        }
        break;
      }
      i += 8;
    }
    while (i < n && kPlain[static_cast<unsigned char>(s_[i])]) ++i;
    if (i >= n) break;
    const unsigned char c = static_cast<unsigned char>(s_[i]);
    if (c == '"') {
      pos_ = i + 1;
      return true;
    }
    if (c == '\\') {
      *escaped = true;
      if (i + 1 >= n) return false;
      switch (s_[i + 1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          i += 2;
          continue;
        case 'u': {
          const int32_t u = Hex4(s_, i + 2);
          if (u < 0) return false;
          i += 6;
          if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate must be followed at once by a low one.
            if (i + 1 >= n || s_[i] != '\\' || s_[i + 1] != 'u') return false;
            const int32_t lo = Hex4(s_, i + 2);
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            i += 6;
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
          }
          continue;
        }
        default:
          return false;
      }
    }
    if (c < 0x20) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    if (DecodeRune(s_, i, &len) == 0xFFFD && len == 1) return false;
    i += len;
  }
  return false;
}

bool Reader::String(std::string* out) {
  if (Peek() != '"') return false;
  const size_t start = pos_;
  bool escaped = false;
  if (!ScanString(&escaped)) return false;
  const std::string_view literal = s_.substr(start, pos_ - start);
  if (escaped) {
    *out = DecodeStringLiteral(literal);
  } else {
    out->assign(literal.substr(1, literal.size() - 2));
  }
  return true;
}

bool Reader::StringView(std::string_view* out, std::string* scratch) {
  if (Peek() != '"') return false;
  const size_t start = pos_;
  bool escaped = false;
  if (!ScanString(&escaped)) return false;
  const std::string_view literal = s_.substr(start, pos_ - start);
  if (escaped) {
    *scratch = DecodeStringLiteral(literal);
    *out = *scratch;
  } else {
    *out = literal.substr(1, literal.size() - 2);
  }
  return true;
}

bool Reader::Key(std::string_view* key) {
  if (Peek() != '"') return false;
  const size_t start = pos_;
  bool escaped = false;
  if (!ScanString(&escaped)) return false;
  const std::string_view literal = s_.substr(start, pos_ - start);
  if (escaped) {
    key_ = DecodeStringLiteral(literal);
    *key = key_;
  } else {
    *key = literal.substr(1, literal.size() - 2);
  }
  if (Peek() != ':') return false;
  ++pos_;
  return true;
}

bool Reader::TryNull() {
  if (Peek() != 'n' || s_.substr(pos_, 4) != "null") return false;
  pos_ += 4;
  return true;
}

bool Reader::Bool(bool* out) {
  const char c = Peek();
  if (c == 't' && s_.substr(pos_, 4) == "true") {
    pos_ += 4;
    *out = true;
    return true;
  }
  if (c == 'f' && s_.substr(pos_, 5) == "false") {
    pos_ += 5;
    *out = false;
    return true;
  }
  return false;
}

bool Reader::Number(std::string_view* raw) {
  uint64_t magnitude = 0;
  bool exact = false;
  return Number(raw, &magnitude, &exact);
}

bool Reader::Number(std::string_view* raw, uint64_t* magnitude, bool* exact) {
  *exact = false;
  uint64_t value = 0;
  bool overflow = false;
  const char first = Peek();
  if (first != '-' && !IsDigit(first)) return false;
  const size_t n = s_.size();
  size_t i = pos_;
  if (s_[i] == '-') ++i;
  if (i >= n) return false;
  const size_t digits = i;
  if (s_[i] == '0') {
    ++i;
  } else if (IsDigit(s_[i])) {
    // Nineteen digits never overflow 64 bits; the twentieth may, and a longer integer is left
    // to the caller's parse. Whole words of digits come first, while they keep within nineteen.
    uint64_t eight = 0;
    while (i + 8 <= n && i + 8 - digits <= 19 && EightDigits(s_.data() + i, &eight)) {
      value = value * 100000000 + eight;
      i += 8;
    }
    for (; i < n && IsDigit(s_[i]); ++i) {
      const auto digit = static_cast<uint64_t>(s_[i] - '0');
      const size_t count = i - digits;
      if (count < 19) {
        value = value * 10 + digit;
      } else if (count == 19) {
        overflow = __builtin_mul_overflow(value, uint64_t{10}, &value) ||
                   __builtin_add_overflow(value, digit, &value);
      }
    }
  } else {
    return false;
  }
  bool integer = true;
  if (i < n && s_[i] == '.') {
    integer = false;
    ++i;
    if (i >= n || !IsDigit(s_[i])) return false;
    while (i < n && IsDigit(s_[i])) ++i;
  }
  if (i < n && (s_[i] == 'e' || s_[i] == 'E')) {
    integer = false;
    ++i;
    if (i < n && (s_[i] == '+' || s_[i] == '-')) ++i;
    if (i >= n || !IsDigit(s_[i])) return false;
    while (i < n && IsDigit(s_[i])) ++i;
  }
  const std::string_view text = s_.substr(pos_, i - pos_);
  // The full parser refuses a number too large for a double. An integer of up to 308 digits
  // never is (the largest double exceeds 10^308), so only longer ones and fractions are parsed
  // here. (Out of range also covers numbers too small, which Parse takes as zero: those are left
  // to it.)
  if (!integer || text.size() > 308) {
    double real = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), real);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(real)) {
      return false;
    }
  }
  pos_ = i;
  *raw = text;
  if (integer && !overflow && i - digits <= 20) {
    *magnitude = value;
    *exact = true;
  }
  return true;
}

size_t Reader::CountElements() {
  if (Peek() != '[') return 0;
  const char* const begin = s_.data();
  const char* const end = begin + s_.size();
  size_t count = 0;
  int depth = 0;
  bool any = false;
  for (const char* p = begin + pos_; p < end; ++p) {
    switch (*p) {
      case '"':
        p = ClosingQuote(p, end);
        if (!p) return 0;
        any = true;
        break;
      case '[':
      case '{':
        if (depth++ == 1) any = true;
        break;
      case ']':
      case '}':
        if (--depth == 0) return count + (any ? 1 : 0);
        break;
      case ',':
        if (depth == 1) ++count;
        break;
      case ' ':
      case '\n':
      case '\r':
      case '\t':
        break;
      default:
        if (depth == 1) any = true;
        break;
    }
  }
  return 0;
}

namespace {

enum class Scanned { kClosed, kStopped, kFailed };

#if defined(__SSE2__)

// The bits of the 64 bytes at p that are c.
inline uint64_t BytesEqual(const __m128i (&v)[4], char c) {
  const __m128i want = _mm_set1_epi8(c);
  uint64_t bits = 0;
  for (int k = 0; k < 4; ++k) {
    const auto m = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v[k], want)));
    bits |= uint64_t{m} << (16 * k);
  }
  return bits;
}

// Bit i set where an odd number of the bits 0 ... i of x are.
inline uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// ScanRange's work over whole blocks of 64 bytes from p, which stands outside any string, while
// the blocks hold no backslash: the quotes of a block tell which of its bytes lie in strings, and
// only the brackets and commas outside them are looked at one by one. Returns where the scan is
// to go on byte by byte, outside any string (at the quote that opens one left open), with
// *result set when the array closed or the text failed; a block with a backslash is left to the
// byte-wise scan up to *slow_until.
const char* ScanBlocks(const char* begin, const char* p, const char* stop, int* depth,
                       std::vector<size_t>* starts, size_t* close, bool* done, Scanned* result,
                       const char** slow_until) {
  uint64_t open_string = 0;  // all ones while a string opened in an earlier block is open
  const char* open = nullptr;
  while (stop - p >= 64) {
    __m128i v[4], folded[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      // '[' and ']' differ from '{' and '}' by one bit, and no other byte folds onto those.
      folded[k] = _mm_or_si128(v[k], _mm_set1_epi8(0x20));
    }
    if (BytesEqual(v, '\\') != 0) {
      *slow_until = p + 64;
      break;
    }
    const uint64_t quotes = BytesEqual(v, '"');
    // Set from an opening quote up to the byte before its closing one.
    const uint64_t inside = PrefixXor(quotes) ^ open_string;
    uint64_t events =
        (BytesEqual(folded, '{') | BytesEqual(folded, '}') | BytesEqual(v, ',')) & ~inside;
    while (events != 0) {
      const int i = std::countr_zero(events);
      events &= events - 1;
      switch (p[i]) {
        case '[':
        case '{':
          if ((*depth)++ == 0) starts->push_back(static_cast<size_t>(p + i + 1 - begin));
          break;
        case ']':
        case '}':
          if (--*depth == 0) {
            *close = static_cast<size_t>(p + i - begin);
            *done = true;
            *result = Scanned::kClosed;
            return p + i;
          }
          if (*depth < 0) {
            *done = true;
            *result = Scanned::kFailed;
            return p + i;
          }
          break;
        default:
          if (*depth == 1) starts->push_back(static_cast<size_t>(p + i + 1 - begin));
          break;
      }
    }
    const uint64_t opening = quotes & inside;
    if (inside >> 63) {
      if (opening != 0) open = p + 63 - std::countl_zero(opening);
      open_string = ~uint64_t{0};
    } else {
      open_string = 0;
    }
    p += 64;
  }
  return open_string ? open : p;
}

#endif

// The light scan of ScanElements over the bytes from p up to stop, at depth as it begins: records
// where elements begin, and where the array closes (kClosed). kStopped leaves *p where it stopped,
// at stop or past it when a string ran over it.
Scanned ScanRange(const char* begin, const char* end, const char** at, const char* stop,
                  int depth, bool* any, std::vector<size_t>* starts, size_t* close) {
  const char* p = *at;
#if defined(__SSE2__)
  const char* slow_until = p;
#endif
  for (; p < stop; ++p) {
#if defined(__SSE2__)
    // Once the array shows an element, what is left to find is only where elements begin and
    // where the array closes: long stretches go by blocks.
    if (*any && p >= slow_until && stop - p >= 64) {
      bool done = false;
      Scanned result = Scanned::kFailed;
      p = ScanBlocks(begin, p, stop, &depth, starts, close, &done, &result, &slow_until);
      if (done) return result;
      if (p >= stop) break;
    }
#endif
    switch (*p) {
      case '"':
        p = ClosingQuote(p, end);
        if (!p) return Scanned::kFailed;
        *any = true;
        break;
      case '[':
      case '{':
        if (depth++ == 0) {
          starts->push_back(static_cast<size_t>(p + 1 - begin));
        } else if (depth == 2) {
          *any = true;
        }
        break;
      case ']':
      case '}':
        if (--depth == 0) {
          *close = static_cast<size_t>(p - begin);
          return Scanned::kClosed;
        }
        if (depth < 0) return Scanned::kFailed;
        break;
      case ',':
        if (depth == 1) starts->push_back(static_cast<size_t>(p + 1 - begin));
        break;
      case ' ':
      case '\n':
      case '\r':
      case '\t':
        break;
      default:
        if (depth == 1) *any = true;
        break;
    }
  }
  *at = p;
  return depth == 1 ? Scanned::kStopped : Scanned::kFailed;
}

// A comma that likely stands between two elements of an array of records or arrays: after a
// closing and before an opening bracket, white space aside. From `from` on, else null.
const char* LikelySeparator(const char* from, const char* end) {
  for (const char* p = from; p < end; ++p) {
    if (*p != ',') continue;
    const char* before = p;
    while (before > from && (before[-1] == ' ' || before[-1] == '\n' || before[-1] == '\r' ||
                             before[-1] == '\t')) {
      --before;
    }
    const char* after = p + 1;
    while (after < end && (*after == ' ' || *after == '\n' || *after == '\r' || *after == '\t')) {
      ++after;
    }
    if (before > from && (before[-1] == '}' || before[-1] == ']') && after < end &&
        (*after == '{' || *after == '[')) {
      return p;
    }
  }
  return nullptr;
}

// Whether the array whose opening bracket is at `open` begins with a record or an array: only
// then can LikelySeparator find where a part of it begins. Guessing within an array of numbers or
// texts would search the rest of the whole text, byte by byte, for each part in vain.
bool HoldsContainers(const char* open, const char* end) {
  const char* p = open + 1;
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p < end && (*p == '{' || *p == '[');
}

}  // namespace

bool Reader::ScanElements(std::vector<size_t>* starts, size_t* close) {
  starts->clear();
  if (Peek() != '[') return false;
  const char* const begin = s_.data();
  const char* const end = begin + s_.size();
  bool any = false;
  // A long text is scanned in parts at once, each from a comma that likely stands between two
  // elements. A part's scan is taken only when the part before it, scanned from where that one
  // began, reaches that very comma as one between elements: then each part begins where a scan
  // of the whole would be, and the parts together are that scan. Else the whole is scanned here.
  const size_t parts = parallel_ && parallel_->run && Left() >= 2 * parallel_->min_bytes &&
                               HoldsContainers(begin + pos_, end)
                           ? parallel_->parts
                           : 1;
  if (parts > 1) {
    std::vector<const char*> from{begin + pos_};
    for (size_t k = 1; k < parts; ++k) {
      const char* guess = begin + pos_ + (Left() * k) / parts;
      if (guess <= from.back()) continue;
      const char* comma = LikelySeparator(guess, end);
      if (!comma) break;
      from.push_back(comma + 1);
    }
    const size_t n = from.size();
    struct Part {
      std::vector<size_t> starts;
      Scanned result = Scanned::kFailed;
      const char* at = nullptr;
      size_t close = 0;
      bool any = false;
    };
    std::vector<Part> scanned(n);
    parallel_->run(n, [&](size_t k) {
      Part& part = scanned[k];
      part.at = from[k];
      const char* stop = k + 1 < n ? from[k + 1] : end;
      part.result = ScanRange(begin, end, &part.at, stop, k == 0 ? 0 : 1, &part.any,
                              &part.starts, &part.close);
    });
    bool joined = scanned.back().result == Scanned::kClosed;
    for (size_t k = 0; joined && k + 1 < n; ++k) {
      const Part& part = scanned[k];
      joined = part.result == Scanned::kStopped && part.at == from[k + 1] &&
               !part.starts.empty() && begin + part.starts.back() == from[k + 1];
    }
    if (joined) {
      *close = scanned.back().close;
      // Room for all of them at once: a list that doubled as the parts' were added would copy
      // itself and touch fresh memory for each size it passed through.
      size_t total = 0;
      for (const Part& part : scanned) total += part.starts.size();
      starts->reserve(total);
      for (const Part& part : scanned) {
        starts->insert(starts->end(), part.starts.begin(), part.starts.end());
        any = any || part.any;
      }
      return any;
    }
    starts->clear();
  }
  const char* at = begin + pos_;
  return ScanRange(begin, end, &at, end, 0, &any, starts, close) == Scanned::kClosed && any;
}

Reader Reader::Part(size_t begin, size_t end, bool* ok) const {
  Reader part(s_.substr(0, end), strict_);
  part.pos_ = begin;
  part.depth_ = depth_ + 1;
  *ok = part.depth_ <= kMaxDepth;
  return part;
}

bool Reader::SkipArrayTo(size_t close) {
  if (Peek() != '[' || close >= s_.size() || s_[close] != ']') return false;
  pos_ = close + 1;
  return true;
}

namespace {

// Skips the long array that comes next at r, at `at` of its text, in parts on the threads of
// `parallel`, *ok telling whether it read as one; false, with nothing read, when the parts do not
// join. Each part begins after a comma that likely stands between two elements and is checked,
// as the whole skip checks it, up to the comma that begins the next part. The first part begins
// where the skip would; when each part reads exactly to the next one's comma, every part began
// where the skip of the whole would be, and the parts together are that skip. Otherwise the
// caller skips the whole, for its own verdict.
bool SkipArrayInParts(Reader& r, std::string_view text, size_t at, const Parallel& parallel,
                      bool* ok) {
  if (!HoldsContainers(text.data() + at, text.data() + text.size())) return false;
  const size_t parts = parallel.parts;
  const size_t left = text.size() - at;
  std::vector<size_t> from{at + 1};
  for (size_t k = 1; k < parts; ++k) {
    const size_t guess = at + (left * k) / parts;
    if (guess <= from.back()) continue;
    const char* comma = LikelySeparator(text.data() + guess, text.data() + text.size());
    if (!comma) break;
    from.push_back(static_cast<size_t>(comma - text.data()) + 1);
  }
  const size_t n = from.size();
  if (n < 2) return false;
  struct Checked {
    bool ok = false;
    size_t close = 0;
  };
  std::vector<Checked> checked(n);
  parallel.run(n, [&](size_t k) {
    const bool last = k + 1 == n;
    bool fits = false;
    Reader part = r.Part(from[k], last ? text.size() : from[k + 1] - 1, &fits);
    if (!fits || part.Peek() == ']') return;
    for (;;) {
      if (!part.Skip()) return;
      if (!last && part.AtEnd()) {
        checked[k].ok = true;
        return;
      }
      if (part.Separator()) continue;
      if (last && part.Peek() == ']') checked[k] = {true, text.size() - part.Left()};
      return;
    }
  });
  if (!std::all_of(checked.begin(), checked.end(), [](const Checked& c) { return c.ok; })) {
    return false;
  }
  *ok = r.SkipArrayTo(checked.back().close);
  return true;
}

}  // namespace

bool Reader::Skip(std::string_view* raw) {
  const char c = Peek();
  const size_t start = pos_;
  bool ok = false;
  switch (c) {
    case '{':
      ok = Object([&](std::string_view) { return Skip(); });
      break;
    case '[':
      // A long array goes by parts on the reader's threads, where it has them.
      if (!parallel_ || !parallel_->run || parallel_->parts < 2 ||
          Left() < 2 * parallel_->min_bytes ||
          !SkipArrayInParts(*this, s_, pos_, *parallel_, &ok)) {
        ok = Array([&] { return Skip(); });
      }
      break;
    case '"': {
      bool escaped = false;
      ok = ScanString(&escaped);
      break;
    }
    case 't':
    case 'f': {
      bool b = false;
      ok = Bool(&b);
      break;
    }
    case 'n':
      ok = TryNull();
      break;
    default: {
      std::string_view number;
      ok = Number(&number);
      break;
    }
  }
  if (ok && raw) *raw = s_.substr(start, pos_ - start);
  return ok;
}

}  // namespace yeld::jsonio
