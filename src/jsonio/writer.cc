#include "jsonio/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "errors/quote.h"
#include "jsonio/timefmt.h"
#include "jsonio/value.h"

namespace yeld::jsonio {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// Escapes `<`, `>`, `&` and U+2028/U+2029 in the body of an already valid string literal; every
// other byte is copied.
void AppendLiteralBody(std::string& out, std::string_view body) {
  for (size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '<' || c == '>' || c == '&') {
      AppendUnicodeEscape(out, c);
    } else if (c == 0xE2 && i + 2 < body.size() &&
               static_cast<unsigned char>(body[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(body[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(body[i + 2]) == 0xA9)) {
      AppendUnicodeEscape(out, 0x2000 | static_cast<unsigned char>(body[i + 2]));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Bytes copied as they are inside a string literal, as a table: strings are scanned a byte at a
// time, and a lookup costs less than the comparisons it stands for.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return plain;
}();

// The end of the run of plain bytes of s that begins at i, looked for sixteen bytes at a time
// where the processor compares them side by side, else eight at a time.
size_t PlainRunEnd(std::string_view s, size_t i) {
#if defined(__SSE2__)
  // As signed bytes, every control byte and every byte from 0x80 up is below 0x20.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, less)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, greater), _mm_cmpeq_epi8(v, amp))));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  // The high bit of each byte that is zero, and of no byte below the first zero one.
  auto zeros = [](uint64_t x) { return (x - kOnes) & ~x; };
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      const uint64_t special = w | ((w - kOnes * 0x20) & ~w) | zeros(w ^ (kOnes * '"')) |
                               zeros(w ^ (kOnes * '\\')) | zeros(w ^ (kOnes * '<')) |
                               zeros(w ^ (kOnes * '>')) | zeros(w ^ (kOnes * '&'));
      if ((special & kHighs) != 0) {
        i += static_cast<size_t>(std::countr_zero(special & kHighs)) / 8;
        break;
      }
      i += 8;
    }
  }
  while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// The length of the run of bytes below 0x80 at the start of text, found eight bytes at a time.
size_t AsciiPrefix(std::string_view text) {
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool ValidUTF8(std::string_view text) {
  for (size_t i = AsciiPrefix(text); i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    if (DecodeRune(text, i, &len) == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Runs of plain bytes go in whole.
    const size_t run = PlainRunEnd(s, i);
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t r = DecodeRune(s, i, &len);
    if (r == 0xFFFD && len == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      AppendUnicodeEscape(out, static_cast<unsigned>(r));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

Error AppendCompact(std::string& out, std::string_view json) {
  if (!Valid(json)) {
    auto parsed = Parse(json);
    return Wrap(parsed ? Error("invalid JSON") : parsed.error(), "invalid raw JSON");
  }
  for (size_t i = 0; i < json.size();) {
    char c = json[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '"') {
      size_t j = i + 1;
      while (j < json.size() && json[j] != '"') j += (json[j] == '\\') ? 2 : 1;
      out += '"';
      AppendLiteralBody(out, json.substr(i + 1, j - i - 1));
      out += '"';
      i = j + 1;
    } else {
      out += c;
      ++i;
    }
  }
  return Error();
}

namespace {

// The bytes outside strings that the layout acts on; every other byte is copied as it is.
constexpr std::array<bool, 256> kLayoutBytes = [] {
  std::array<bool, 256> table{};
  for (char c : std::string_view("\"{}[],:")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// Where the string whose opening quote is at `open` ends: the index of its closing quote, a
// backslash taking the byte after it; json.size() when it is not closed.
size_t StringEnd(std::string_view json, size_t open) {
  const char* const data = json.data();
  const size_t n = json.size();
  size_t at = open + 1;
  while (at < n) {
    const void* quote = std::memchr(data + at, '"', n - at);
    const size_t q = quote ? static_cast<size_t>(static_cast<const char*>(quote) - data) : n;
    const void* escape = std::memchr(data + at, '\\', q - at);
    if (!escape) return q;
    at = static_cast<size_t>(static_cast<const char*>(escape) - data) + 2;
  }
  return n;
}

}  // namespace

void AppendIndented(std::string& out, std::string_view json, int depth) {
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  const size_t n = json.size();
  size_t i = 0;
  while (i < n) {
    // Numbers and literals go out as runs.
    size_t run = i;
    while (run < n && !kLayoutBytes[static_cast<unsigned char>(json[run])]) ++run;
    if (run > i) {
      out.append(json.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    const char c = json[i];
    switch (c) {
      case '"': {
        const size_t close = StringEnd(json, i);
        out.append(json.substr(i, close - i + 1));
        i = close;
        break;
      }
      case '{':
      case '[': {
        const char closing = c == '{' ? '}' : ']';
        if (i + 1 < n && json[i + 1] == closing) {
          out.push_back(c);
          out.push_back(closing);
          ++i;
          break;
        }
        out.push_back(c);
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      default:  // ':'
        out.append(": ");
    }
    ++i;
  }
}

void Writer::NewLine() {
  const size_t at = out_.size();
  const size_t spaces = (static_cast<size_t>(options_.indent) + started_.size()) * 2;
  // (The room handed to the writing may be more than was asked for.)
  const size_t size = at + 1 + spaces;
  out_.resize_and_overwrite(size, [&](char* p, size_t) {
    p[at] = '\n';
    std::memset(p + at + 1, ' ', spaces);
    return size;
  });
}

void Writer::NextInContainer() {
  if (started_.empty()) return;
  if (started_.back()) out_ += ',';
  started_.back() = 1;
  if (options_.indent >= 0) NewLine();
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  NextInContainer();
}

void Writer::Close(char bracket) {
  const bool had_members = started_.back() != 0;
  started_.pop_back();
  if (options_.indent >= 0 && had_members) NewLine();
  out_ += bracket;
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  started_.push_back(0);
}

void Writer::EndObject() { Close('}'); }

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  started_.push_back(0);
}

void Writer::EndArray() { Close(']'); }

void Writer::CheckText(std::string_view text) {
  if (options_.exact && !error_ && !ValidUTF8(text)) {
    Fail(Errorf("text {} is not valid UTF-8 and cannot be recorded exactly", Quote(text)));
  }
}

void Writer::Key(std::string_view key) {
  NextInContainer();
  after_key_ = true;
  const bool spaced = options_.indent >= 0;
  // The keys of records are plain: they go in as they are, without a check or escape, in one
  // step with their quotes and colon.
  if (PlainRunEnd(key, 0) == key.size()) {
    // (The room handed to the writing may be more than was asked for.)
    const size_t at = out_.size();
    const size_t size = at + key.size() + (spaced ? 4 : 3);
    out_.resize_and_overwrite(size, [&](char* p, size_t) {
      p[at] = '"';
      std::memcpy(p + at + 1, key.data(), key.size());
      p[at + key.size() + 1] = '"';
      p[at + key.size() + 2] = ':';
      if (spaced) p[size - 1] = ' ';
      return size;
    });
    return;
  }
  CheckText(key);
  AppendString(out_, key);
  out_ += spaced ? ": " : ":";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

namespace {

// "00" to "99", the digits of an integer two at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void putPair(char* at, uint32_t v) { std::memcpy(at, kDigitPairs + 2 * v, 2); }

// The eight digits of v < 10^8, leading zeros included, ending at `end`.
void eightDigits(char* end, uint32_t v) {
  const uint32_t high = v / 10000;
  const uint32_t low = v % 10000;
  putPair(end - 8, high / 100);
  putPair(end - 6, high % 100);
  putPair(end - 4, low / 100);
  putPair(end - 2, low % 100);
}

// The digits of v < 10^8, ending at `end`; where they begin.
char* shortDigits(char* end, uint32_t v) {
  char* p = end;
  while (v >= 100) {
    p -= 2;
    putPair(p, v % 100);
    v /= 100;
  }
  if (v >= 10) {
    p -= 2;
    putPair(p, v);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  return p;
}

// The digits of v, ending at `end`, in blocks of eight worked out in 32 bits: a 64-bit number
// (a safety index holds tens of thousands of them) then costs two 64-bit divisions rather than
// one for each pair of its digits. Where they begin.
char* decimalDigits(char* end, uint64_t v) {
  constexpr uint64_t kBlock = 100000000;
  if (v < kBlock) return shortDigits(end, static_cast<uint32_t>(v));
  const uint64_t high = v / kBlock;
  eightDigits(end, static_cast<uint32_t>(v - high * kBlock));
  if (high < kBlock) return shortDigits(end - 8, static_cast<uint32_t>(high));
  const uint64_t top = high / kBlock;
  eightDigits(end - 8, static_cast<uint32_t>(high - top * kBlock));
  return shortDigits(end - 16, static_cast<uint32_t>(top));
}

// Writes an integer's digits straight after the text, as std::to_chars writes them (20 bytes hold
// any 64-bit one and its sign).
template <class T>
void AppendInteger(std::string& out, T v) {
  char digits[20];
  char* const end = digits + sizeof digits;
  char* begin;
  if constexpr (std::is_signed_v<T>) {
    const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    begin = decimalDigits(end, magnitude);
    if (v < 0) *--begin = '-';
  } else {
    begin = decimalDigits(end, v);
  }
  out.append(begin, static_cast<size_t>(end - begin));
}

}  // namespace

void Writer::Int(int64_t v) {
  BeforeValue();
  AppendInteger(out_, v);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  AppendInteger(out_, v);
}

void Writer::String(std::string_view v) {
  CheckText(v);
  BeforeValue();
  AppendString(out_, v);
}

void Writer::Time(yeld::Time t) {
  BeforeValue();
  // A time's text needs no escape.
  out_ += '"';
  AppendTime(out_, t);
  out_ += '"';
}

void Writer::Raw(std::string_view json) {
  BeforeValue();
  if (options_.indent < 0) {
    if (Error err = AppendCompact(out_, json)) {
      out_ += "null";
      Fail(err);
    }
    return;
  }
  std::string compact;
  if (Error err = AppendCompact(compact, json)) {
    out_ += "null";
    Fail(err);
    return;
  }
  AppendIndented(out_, compact, options_.indent + static_cast<int>(started_.size()));
}

void Writer::Fail(Error err) {
  if (!error_) error_ = std::move(err);
}

}  // namespace yeld::jsonio
