/*
 * Measures the console columns of UTF-8 text on Windows. Pure ASCII is counted directly; other
 * text is decoded to code points, with a marker for each invalid byte, and measured cluster by
 * cluster. The system's ICU finds the clusters when it loads with all its functions; otherwise, or
 * when it cannot open an iterator, range tables and Windows' character types do the work. In both
 * ways a cluster takes the width of its first character that shows.
 */
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "errors/quote.h"
#include "unicode/width.h"
#include "unicode/width_win.h"

namespace yeld::unicode {

namespace {

// The system's ICU (Windows 10 1903 and later) gives grapheme clusters and the East Asian
// width property; without it a simpler rule set below stands in.
struct Icu {
  // Declared by hand, with int in place of ICU's enums; each signature has to match the function
  // that Load puts there.
  void* (*open)(int type, const char* locale, const wchar_t* text, int32_t length,
                int* status) = nullptr;
  int32_t (*next)(void* it) = nullptr;
  void (*close)(void* it) = nullptr;
  int32_t (*property)(int32_t c, int which) = nullptr;
  int8_t (*type)(int32_t c) = nullptr;
  // All or nothing: with one function missing, the fallback rules measure the text instead.
  bool ok() const { return open && next && close && property && type; }
};

// F comes from the member passed in, so the address gets that member's signature. A missing export
// leaves null, which ok() reports.
template <class F>
void Load(HMODULE module, const char* name, F& fn) {
  auto p = GetProcAddress(module, name);
  fn = p == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
}

const Icu& SystemIcu() {
  // Looked up once, on first use. The module is never freed, since the pointers kept here lead
  // into it.
  static const Icu icu = [] {
    Icu found;
    HMODULE module = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return found;
    Load(module, "ubrk_open", found.open);
    Load(module, "ubrk_next", found.next);
    Load(module, "ubrk_close", found.close);
    Load(module, "u_getIntPropertyValue", found.property);
    Load(module, "u_charType", found.type);
    return found;
  }();
  return icu;
}

// These are ICU's own enum values, written out because no ICU header is included; they must agree
// with the library's.
constexpr int kBreakCharacter = 0;
constexpr int kEastAsianWidth = 0x1004;
constexpr int kWidthFull = 3;
constexpr int kWidthWide = 5;
constexpr int kNonSpacingMark = 6;
constexpr int kEnclosingMark = 7;
constexpr int kControlChar = 15;
constexpr int kFormatChar = 16;

// Both ends belong to the range.
struct Range {
  char32_t lo, hi;
};

// East Asian wide and fullwidth characters, and the emoji shown two columns wide.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F320},
    {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E},
    {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4},
    {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2},
    {0x1F6D5, 0x1F6D7}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB},
    {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Binary search, so the ranges must be sorted and must not overlap. With kWide, U+303E is found in
// the range that ends there, while U+303F falls in the gap before U+3041 and returns false.
bool InRanges(char32_t c, const Range* ranges, size_t n) {
  size_t lo = 0, hi = n;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (c < ranges[mid].lo) {
      hi = mid;
    } else if (c > ranges[mid].hi) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

bool IsWide(char32_t c) { return InRanges(c, kWide, sizeof(kWide) / sizeof(kWide[0])); }

bool IsZeroWidth(char32_t c) {
  // Control characters: below the space, DEL, and the block from 0x80 to 0x9F.
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
  if (c == 0x200B || c == 0x200C || c == 0x200D || c == 0x200E || c == 0x200F) return true;
  if ((c >= 0x2060 && c <= 0x2064) || c == 0xFEFF || c == 0x00AD) return true;
  // Variation selectors change how the character before them looks and take no column.
  if ((c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF)) return true;
  if (c >= 0x1160 && c <= 0x11FF) return true;  // Hangul vowels and finals join the syllable
  // Decided before the system call, which looks at single UTF-16 units: a character above 0xFFFF
  // would be cut short by the cast to wchar_t.
  if (c >= 0x10000) return (c >= 0xE0000 && c <= 0xE007F);
  WORD type = 0;
  const wchar_t w = static_cast<wchar_t>(c);
  // When the type cannot be read, the character counts as one that shows.
  if (!GetStringTypeW(CT_CTYPE3, &w, 1, &type)) return false;
  return detail::NonSpacingByType(c, type);
}

void AppendUtf16(std::wstring& out, char32_t c) {
  if (c >= 0x10000) {
    // U+1F44D, for example, leaves 0xF44D: the upper bits 0x3D give 0xD83D and the lower ten bits
    // 0x4D give 0xDC4D.
    const char32_t v = c - 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (v >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (v & 0x3FF)));
  } else {
    out.push_back(static_cast<wchar_t>(c));
  }
}

// The code points of text; invalid bytes as 0xFFFFFFFF each.
std::u32string Runes(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    char32_t c = DecodeRune(text, i, &n);
    // A real U+FFFD is three bytes long, so a length of 1 means a byte that did not decode. The
    // marker lies above U+10FFFF, so no character can be mistaken for it.
    if (c == 0xFFFD && n == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      out.push_back(0xFFFFFFFF);
    } else {
      out.push_back(c);
    }
    i += n;
  }
  return out;
}

// Returns -1 when ICU gives no iterator, which tells DisplayWidth to use the other rules.
int WidthWithIcu(const Icu& icu, const std::u32string& runes) {
  std::wstring wide;
  // ICU reports boundaries in UTF-16 units, while widths are looked up per code point. For a,
  // U+1F44D, b this holds 0, 1, 1, 2.
  std::vector<size_t> rune_at;  // rune index of each UTF-16 unit
  for (size_t i = 0; i < runes.size(); ++i) {
    const size_t before = wide.size();
    // ICU sees an ordinary U+FFFD for an invalid byte; the marker stays in runes for the count
    // below.
    AppendUtf16(wide, runes[i] == 0xFFFFFFFF ? 0xFFFD : runes[i]);
    for (size_t k = before; k < wide.size(); ++k) rune_at.push_back(i);
  }
  int status = 0;
  void* it = icu.open(kBreakCharacter, "", wide.c_str(), static_cast<int32_t>(wide.size()), &status);
  // ICU's warnings are negative; only a positive status is a failure.
  if (it == nullptr || status > 0) return -1;
  int total = 0;
  int32_t start = 0;
  // Here -1 is the iterator's end. A boundary is the index just past the cluster, so its last unit
  // is end - 1.
  for (int32_t end = icu.next(it); end != -1; start = end, end = icu.next(it)) {
    int cluster = 0;
    for (size_t r = rune_at[start]; r <= rune_at[end - 1]; ++r) {
      const char32_t c = runes[r];
      if (c == 0xFFFFFFFF) {
        cluster += 1;
        continue;
      }
      const int type = icu.type(static_cast<int32_t>(c));
      if (type == kNonSpacingMark || type == kEnclosingMark || type == kFormatChar ||
          type == kControlChar) {
        continue;
      }
      const int ea = icu.property(static_cast<int32_t>(c), kEastAsianWidth);
      // The first character that shows decides and the rest are skipped: a thumbs-up with a skin
      // tone counts 2, not 4.
      cluster = (ea == kWidthWide || ea == kWidthFull) ? 2 : 1;
      break;
    }
    total += cluster;
  }
  icu.close(it);
  return total;
}

// Approximates grapheme clusters by looking at one character and the one before it. A cluster's
// width is added to the total only when the next one starts or the text ends; -1 means that none
// is open.
int WidthWithoutIcu(const std::u32string& runes) {
  int total = 0;
  int cluster = -1;
  char32_t previous = 0;
  for (char32_t c : runes) {
    if (c == 0xFFFFFFFF) {
      // An invalid byte closes the open cluster and takes a column alone. Clearing both variables
      // keeps a following mark from joining what came before.
      if (cluster >= 0) total += cluster;
      total += 1;
      cluster = -1;
      previous = 0;
      continue;
    }
    const bool modifier = c >= 0x1F3FB && c <= 0x1F3FF;
    const bool regional_pair = previous >= 0x1F1E6 && previous <= 0x1F1FF && c >= 0x1F1E6 &&
                               c <= 0x1F1FF;
    // What follows a zero-width joiner joins too, so two emoji with U+200D between them count 2
    // together.
    const bool extends = cluster >= 0 &&
                         (IsZeroWidth(c) || modifier || previous == 0x200D || regional_pair);
    const int w = IsZeroWidth(c) ? 0 : (IsWide(c) ? 2 : 1);
    if (!extends) {
      if (cluster >= 0) total += cluster;
      cluster = w;
    } else if (cluster == 0) {
      // So far the cluster held only zero-width characters, so this one gives it its width.
      cluster = w;
    }
    // A regional-indicator pair is complete after its second half.
    previous = regional_pair ? 0 : c;
  }
  if (cluster > 0) total += cluster;
  return total;
}

}  // namespace

namespace detail {

// Windows marks a precomposed letter (U+00E9) as alphabetic and non-spacing at once, since it
// holds a diacritic: only a non-spacing character that is no letter, or one of the combining
// blocks, takes no column of its own.
bool NonSpacingByType(char32_t c, unsigned type3) {
  // Tested before the flags, which do not settle it for these blocks: U+20DD may come with no
  // flags, and U+0301 with the alphabetic one.
  const bool combining_block = (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
                               (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
                               (c >= 0xFE20 && c <= 0xFE2F);
  if (combining_block) return true;
  return (type3 & C3_NONSPACING) != 0 && (type3 & C3_ALPHA) == 0;
}

}  // namespace detail

int DisplayWidth(std::string_view text) {
  int printable = 0;
  bool ascii = true;
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80) {
      ascii = false;
      break;
    }
    // Control characters take no column, so "a\tb" counts 2.
    if (b >= 0x20 && b != 0x7F) ++printable;
  }
  if (ascii) return printable;
  const std::u32string runes = Runes(text);
  const Icu& icu = SystemIcu();
  if (icu.ok()) {
    const int w = WidthWithIcu(icu, runes);
    if (w >= 0) return w;
  }
  return WidthWithoutIcu(runes);
}

}  // namespace yeld::unicode
