// The few file operations the configuration needs, per platform.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace yeld::config {

extern const Error ErrExists;  // "file already exists"

// The whole file when it is a regular file (a link to one is followed) of at most limit bytes;
// nullopt when it does not exist. Anything else at the path (a FIFO, a device, a folder) is
// refused before a byte is read, so that a reader neither waits for a writer nor reads without
// end. Every failure names the path.
Result<std::optional<std::string>> ReadRegularFile(const std::string& path, std::size_t limit);
// Whether anything is at the path (a status query succeeds).
bool PathExists(const std::string& path);
// Creates the folder and its missing parents, owner-only where the platform has modes.
Error MakePrivateDirs(const std::string& path);
// Creates the file exclusively (owner-only) and writes the bytes; ErrExists when something is
// there. A failed write removes the file it created.
Error CreateExclusive(const std::string& path, std::string_view bytes);

}  // namespace yeld::config
