// Explorer labels in desktop.ini (Windows): each folder planned against a snapshot taken while
// the folder is pinned, then committed as a compare-and-swap through a temporary file in the
// folder, carrying the old file's security descriptor and every other stream over to the new one.
#pragma once

#include <functional>
#include <string>

#include "errors/error.h"
#include "shellint/labels/deskplan.h"
#include "shellint/labels/labels.h"

namespace yeld::shellint::labels {

// How a file's backup streams are read (and copied onto a second file when one is given), and
// whether a file has nothing but its main data stream. Handles are Windows HANDLEs.
struct StreamOps {
  std::function<Result<ini::StreamSnapshot>(void* source, void* target)> backup;
  std::function<bool(void* file)> onlyDefault;
};
// The platform's backup-read and backup-write interface and its stream information.
StreamOps SystemStreams();

FolderLabels DesktopIniLabels(StreamOps streams = SystemStreams());

}  // namespace yeld::shellint::labels
