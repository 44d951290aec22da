// Unicode simple case folding, as paths are compared on Windows. Folding maps each code point to
// exactly one code point (fold(c) = lower(upper(c))), so folded texts line up character by
// character with their originals, though not byte by byte.
#pragma once

#include <string>
#include <string_view>

namespace yeld::unicode {

// The simple case folding of one code point.
char32_t FoldRune(char32_t rune);

// The code points of text, each folded. A byte that is not part of valid UTF-8 becomes
// kInvalidByte plus the byte, a value no real character has, so that two different invalid
// bytes never compare equal.
inline constexpr char32_t kInvalidByte = 0x110000;
std::u32string FoldedRunes(std::string_view text);

// The folded text as UTF-8; bytes that are not valid UTF-8 are kept as they are.
std::string Fold(std::string_view text);

// Whether two texts are equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace yeld::unicode
