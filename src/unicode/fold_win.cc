#include <windows.h>

#include <cstdint>

#include "unicode/fold.h"

namespace yeld::unicode {

namespace {

// The system's ICU (Windows 10 1903 and later) has the full Unicode case tables; older systems
// fall back to LCMapStringEx, whose tables lack a few mappings (the Kelvin sign, final sigma).
using IcuCase = int32_t (*)(int32_t);

struct Icu {
  IcuCase upper = nullptr;
  IcuCase lower = nullptr;
};

const Icu& SystemIcu() {
  static const Icu icu = [] {
    Icu found;
    HMODULE module = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return found;
    auto upper = GetProcAddress(module, "u_toupper");
    auto lower = GetProcAddress(module, "u_tolower");
    if (upper == nullptr || lower == nullptr) return found;
    found.upper = reinterpret_cast<IcuCase>(reinterpret_cast<void (*)()>(upper));
    found.lower = reinterpret_cast<IcuCase>(reinterpret_cast<void (*)()>(lower));
    return found;
  }();
  return icu;
}

// Maps one code point through LCMapStringEx; the code point itself when the mapping does not
// yield exactly one code point.
char32_t Map(char32_t rune, DWORD flags) {
  wchar_t in[2];
  int n = 1;
  if (rune >= 0x10000) {
    const char32_t v = rune - 0x10000;
    in[0] = static_cast<wchar_t>(0xD800 + (v >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(rune);
  }
  wchar_t out[4];
  const int got = LCMapStringEx(LOCALE_NAME_INVARIANT, flags, in, n, out, 4, nullptr, nullptr, 0);
  if (got == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
  if (got == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF) {
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (out[1] - 0xDC00);
  }
  return rune;
}

}  // namespace

char32_t FoldRune(char32_t rune) {
  if (rune < 0x80) return (rune >= 'A' && rune <= 'Z') ? rune + ('a' - 'A') : rune;
  // Surrogate code points cannot be mapped on their own.
  if (rune >= 0xD800 && rune <= 0xDFFF) return rune;
  const Icu& icu = SystemIcu();
  if (icu.upper != nullptr) {
    const int32_t folded = icu.lower(icu.upper(static_cast<int32_t>(rune)));
    return folded >= 0 ? static_cast<char32_t>(folded) : rune;
  }
  return Map(Map(rune, LCMAP_UPPERCASE), LCMAP_LOWERCASE);
}

}  // namespace yeld::unicode
