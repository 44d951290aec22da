#include <utf8proc.h>

#include "unicode/width.h"

namespace yeld::unicode {

int DisplayWidth(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  int total = 0;
  int cluster = -1;  // the width of the cluster being read; -1 before the first one
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {
      // An invalid byte stands alone.
      if (cluster >= 0) total += cluster;
      total += 1;
      cluster = -1;
      previous = -1;
      state = 0;
      ++p;
      --left;
      continue;
    }
    const bool boundary = previous < 0 || utf8proc_grapheme_break_stateful(previous, c, &state);
    int w = utf8proc_charwidth(c);
    if (w < 0) w = 0;
    if (w > 2) w = 2;
    if (boundary) {
      if (cluster >= 0) total += cluster;
      cluster = w;
    } else if (cluster == 0) {
      // A cluster takes the width of its first character that shows.
      cluster = w;
    }
    previous = c;
    p += n;
    left -= n;
  }
  if (cluster > 0) total += cluster;
  return total;
}

}  // namespace yeld::unicode
