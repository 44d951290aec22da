// What the doctor asks of the platform: a few file operations for its report and its checks,
// the name of the system, and starting the browser on the report.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace yeld::doctor {

// Wrapped by CreateExclusive's error when the name is taken.
extern const Error ErrFileExists;

// Creates the file (owner-only), failing when it exists; writes the bytes and closes it. A file
// that cannot be written or closed is removed again.
Error CreateExclusive(const std::string& path, std::string_view bytes);
bool IsDirectory(const std::string& path);
// Creates the folder and any missing parents, owner-only.
Error MakePrivateFolder(const std::string& path);
// Removes the folder when it is empty; failures are ignored.
void RemoveEmptyFolder(const std::string& path);
Error RemoveFile(const std::string& path);

// "linux/amd64" or "windows/amd64".
std::string SystemName();
// "yeld-gui" or "yeld-gui.exe".
std::string GUIFileName();

// Nothing when the path, following links, is a regular file; else the error of reading it, or
// "<path> is not a regular file" (the message given as not_regular) for anything else.
Error RegularFile(const std::string& path, const std::string& not_regular);
// Whether two paths name one object, by the file system's identity.
Result<bool> SameFile(const std::string& a, const std::string& b);

// The command that sets up the daemon's start at sign-in: "yeld init" where set-up writes it,
// "yeld daemon enable" where only that command does.
std::string StartupFix();

// The message id of the folder labels' fix text: where the labels live on this system
// (desktop.ini on Windows, the folders' GIO emblems on Linux).
std::string_view LabelFixID();

// Starts the system's browser for the file, detached; the error of starting it.
Error OpenInBrowser(const std::string& path);

}  // namespace yeld::doctor
