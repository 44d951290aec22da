// What the folder marks need of the platform.
#pragma once

#include <string>

#include "errors/error.h"
#include "shellint/labels/labels.h"

namespace yeld::shellint::labels::platform {

// Whether the error carries the system's error code (a Win32 code on Windows; never on Linux,
// whose codes differ) or the platform's permission failure.
bool HasSystemCode(const Error& err, long long code);
bool IsPermissionDenied(const Error& err);
// A folder the user may not write is left alone: "permission denied: <folder> denies writing".
Error CheckWritable(const std::string& folder);
// Labels kept in the folder itself: desktop.ini on Windows; none on Linux (emblems instead).
FolderLabels InFolderLabels();

}  // namespace yeld::shellint::labels::platform
