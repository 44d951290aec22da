// The width of text on a console, in columns, for aligning tables in languages whose characters
// take two columns.
#pragma once

#include <string_view>

namespace yeld::unicode {

// The columns text takes, counted per grapheme cluster (a character with the marks and joiners
// that belong to it): 2 for a cluster led by an East Asian wide or fullwidth character, 0 for a
// cluster of zero-width characters only (combining marks, format characters), 1 otherwise. A
// byte that is not part of valid UTF-8 counts 1.
int DisplayWidth(std::string_view text);

}  // namespace yeld::unicode
