/*
 * Encodes a path byte by byte into a file URI; a single quote becomes %27, so it cannot end the
 * quoted text RevealPath builds.
 */
#include "gui/reveal.h"

#include <fmt/format.h>

namespace yeld::gui {

std::string FileURI(std::string_view path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace yeld::gui
