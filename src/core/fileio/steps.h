// The four file-system steps of a durable write, as replaceable function values so that tests can
// make one step fail. Each default is the plain operation.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/fileio/fileio.h"

namespace yeld::fileio {

// Writes all bytes to the handle.
extern std::function<Error(const File& file, std::string_view data)> writeStoreBytes;
// Flushes the handle.
extern std::function<Error(const File& file)> syncFile;
// Renames `from` to `to` within the open folder, replacing `to`.
extern std::function<Error(const Folder& folder, const std::string& from, const std::string& to,
                           const File& file)>
    renameStore;
// Makes the rename last: flushes the renamed handle where the system keeps a name with the file
// (Windows), and the folder where the system keeps it with the folder (a second flush of the
// content, flushed before the rename, would only wait for the same journal again).
extern std::function<Error(const Folder& folder, const File& file)> syncReplacement;

}  // namespace yeld::fileio
