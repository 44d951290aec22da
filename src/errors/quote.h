// Go-style quoting as the system's messages print it (%q).
#pragma once

#include <string>
#include <string_view>

namespace yeld {

// A double-quoted text with backslash escapes: `"` and `\` escaped, control and other
// non-printable characters as \a \b \f \n \r \t \v, \xNN, \uNNNN or \UNNNNNNNN, and bytes that are
// not valid UTF-8 as \xNN. Printable characters stay as they are.
std::string Quote(std::string_view text);

// One character in single quotes with the same escapes (`'` escaped instead of `"`).
std::string QuoteRune(char32_t rune);

// Decodes one UTF-8 character at text[i]. On invalid input returns U+FFFD with length 1.
char32_t DecodeRune(std::string_view text, size_t i, size_t* length);

// Appends the UTF-8 encoding of rune to out (U+FFFD for surrogates and values beyond U+10FFFF).
void AppendRune(std::string& out, char32_t rune);

}  // namespace yeld
