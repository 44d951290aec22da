/*
 * Folds through utf8proc, upper case first, then lower: U+03C2 becomes U+03A3, then U+03C3.
 */
#include <utf8proc.h>

#include "unicode/fold.h"

namespace yeld::unicode {

char32_t FoldRune(char32_t rune) {
  if (rune < 0x80) return (rune >= 'A' && rune <= 'Z') ? rune + ('a' - 'A') : rune;
  const auto c = static_cast<utf8proc_int32_t>(rune);
  return static_cast<char32_t>(utf8proc_tolower(utf8proc_toupper(c)));
}

}  // namespace yeld::unicode
