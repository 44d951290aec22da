// Tab-separated text aligned into columns. English is measured in characters, as a plain
// elastic-tab writer does; Chinese and Japanese by display width, because their characters take
// two columns on a console.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace yeld::texttable {

// Cells end with a tab, lines with a newline; the text after a line's last tab is its tail and
// takes no part in alignment. Each cell is followed by (column width - its width + 2) blanks.
// Nothing reaches the output before Flush.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view text) = 0;
  // Appends the aligned text to the output.
  virtual Error Flush() = 0;
};

// For "en" an elastic-tab writer measuring characters, whose columns span runs of consecutive
// lines that have them; for any other language one measuring display width over all lines, which
// ends every line with a newline.
std::unique_ptr<Writer> New(std::string* output, std::string_view language);

// A compact JSON text laid out with two-space indentation, as the commands print JSON: one
// member or element per line, "key": value, empty objects and arrays kept as {} and [].
std::string IndentJSON(std::string_view compact);
// The same appended to out, as if the text stood `depth` levels deep in a larger one: every line
// after the first is indented by depth more levels.
void AppendIndentedJSON(std::string& out, std::string_view compact, int depth);

// The width of a cell as the English table counts it: one per code point, and one per byte that
// does not begin a valid one.
size_t Runes(std::string_view text);

// text padded with blanks to width display columns: after it when left is set, else before it.
std::string PadWide(std::string_view text, int width, bool left);

}  // namespace yeld::texttable
