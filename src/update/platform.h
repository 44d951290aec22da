// What the updater needs of the platform.
#pragma once

#include <string>

#include "errors/error.h"

namespace yeld::update {

// The system's Windows PowerShell; an error where there is none.
Result<std::string> PowerShellPath();
// "windows" or "linux"; "amd64" or "arm64" (else the compiler's name for it).
std::string OS();
std::string Arch();
// Renames from to to, failing when to exists; never copies.
Error MoveNoReplace(const std::string& from, const std::string& to);
// Swaps the two names in one step; ErrUnsupported where the system cannot.
Error Exchange(const std::string& a, const std::string& b);
// Identity of the object at path, not following a final link: "dev:ino" or the file id.
Result<std::string> FileKey(const std::string& path);
// Nothing when path is a folder (not a link) of the current user that no one else may write;
// else why not. Where the system keeps access in lists rather than an owner and mode bits, any
// folder passes.
Error PrivateFolder(const std::string& path);
// Limits an existing folder to its owner.
Error MakePrivate(const std::string& path);

}  // namespace yeld::update
