// The window's page: one HTML document with its script modules, style sheets, fonts and icon,
// compiled into the program and served under the window's own address.
#pragma once

#include <span>
#include <string_view>

namespace yeld::webui {

struct File {
  std::string_view path;  // relative, with "/" separators: "index.html", "looks/calendar.js"
  std::string_view data;
};

// Every file of the page, sorted by path.
std::span<const File> Files();

// The file served for an address path ("/" is the document), or null. Paths that leave the
// page's folder, hold a query, or name no file are not found.
const File* Find(std::string_view path);

// The content type sent with a file, by its extension.
std::string_view ContentType(std::string_view path);

}  // namespace yeld::webui
