// The platform layer of fileio: one implementation per target (fileio_posix.cc, fileio_win.cc).
// Handles are the native values as integers (a descriptor, or a HANDLE); -1 is none. Every
// function here reports the system's error as a SystemError; context is added by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/fileio/fileio.h"

namespace yeld::fileio::native {

using Handle = std::intptr_t;

// The characters that separate path elements on this target.
std::string_view Separators();

Error Close(Handle h);

Result<Handle> OpenFolder(const std::string& path);
// `name` has been checked: relative, with no "." or ".." element. On Linux anything but a
// regular file under the name gives ErrNotRegularFile.
Result<Handle> OpenAt(Handle folder, const std::string& name, OpenMode mode);
Error RemoveAt(Handle folder, const std::string& name);
Error WriteAll(Handle file, std::string_view data);
Error Sync(Handle file);
// Makes the folder's entries durable where the system needs that separately (Linux).
Error SyncFolder(Handle folder);
// Makes a renamed file's new name durable where the file's own flush does that (Windows); its
// content was flushed before the rename.
Error SyncRenamedFile(Handle file);
// Renames `from` to `to` inside the folder, replacing `to`; `file` is the open handle of `from`.
Error RenameAt(Handle folder, const std::string& from, const std::string& to, Handle file);

// One attempt of ReadShared, of a regular file of at most limit bytes (ErrNotRegularFile, or an
// error naming the bound, otherwise). On failure *retry says whether the error is one worth
// trying again (busy, access denied, not found). Errors carry their context ("open <path>").
Result<std::string> ReadOnce(const std::string& path, std::int64_t limit, bool* retry);

// Opens (creating when missing) a lock file for reading and writing, without following a link
// in its place: a link or anything but a regular file gives ErrNotRegularFile. With a folder
// handle other than -1, `name` (checked as for OpenAt) is opened beneath it; else it is a path.
Result<Handle> OpenLockFile(Handle folder, const std::string& name);
// Locks byte 0. With wait false, a lock held elsewhere sets *busy and returns no error.
Error LockByte(Handle h, bool exclusive, bool wait, bool* busy);
void UnlockByte(Handle h);

}  // namespace yeld::fileio::native
