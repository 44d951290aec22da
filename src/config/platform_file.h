// The few file operations the configuration needs, per platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace yeld::config {

extern const Error ErrExists;  // "file already exists"

// The whole file; nullopt when it does not exist.
Result<std::optional<std::string>> ReadWholeFile(const std::string& path);
// Whether anything is at the path (a status query succeeds).
bool PathExists(const std::string& path);
// Creates the folder and its missing parents, owner-only where the platform has modes.
Error MakePrivateDirs(const std::string& path);
// Creates the file exclusively (owner-only) and writes the bytes; ErrExists when something is
// there. A failed write removes the file it created.
Error CreateExclusive(const std::string& path, std::string_view bytes);

}  // namespace yeld::config
