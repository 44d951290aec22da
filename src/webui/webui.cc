/*
 * Looks up the page's embedded files by address path and picks the content type to send with them,
 * both by a linear search.
 */
#include "webui/webui.h"

namespace yeld::webui {

const File* Find(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const File& f : Files()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

std::string_view ContentType(std::string_view path) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& k : kKinds) {
    // The whole ending must match, so "a.woff2" does not pass for ".woff" and the order of the
    // table does not matter.
    if (path.ends_with(k.ext)) return k.type;
  }
  return "application/octet-stream";
}

}  // namespace yeld::webui
