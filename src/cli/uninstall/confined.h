// The two operations the data removal needs beside the data directory's own handle: the identity
// of an entry of an open folder without following a link, and the removal of an empty folder by
// its name inside an open folder. One implementation per target.
#pragma once

#include <string>

#include "core/fileio/fileio.h"
#include "errors/error.h"

namespace yeld::cli::uninstall {

struct EntryFacts {
  bool directory = false;
  bool link = false;
  bool socket = false;  // a local socket (Linux), which holds no data
  std::string id;  // the volume and file ID, as the data directory's DirectoryID writes them
};

// The entry `name` of the folder, a link itself rather than what it points at.
Result<EntryFacts> StatEntry(const fileio::Folder& folder, const std::string& name);

// Removes the empty folder `name` inside the folder; a link or a file in its place is refused.
Error RemoveEmptyFolder(const fileio::Folder& folder, const std::string& name);

}  // namespace yeld::cli::uninstall
