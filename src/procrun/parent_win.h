// The process that started this one, on Windows. Included from _win.cc files only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "errors/error.h"
#include "errors/unique_handle_win.h"

namespace yeld::procrun {

struct ParentProcess {
  std::uint32_t pid = 0;
  UniqueHandle handle;  // PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE
};

// Opens the parent recorded for this process. The system keeps only the parent's ID, which a
// later process takes over once the parent has ended: the process found under it counts as the
// parent only when it was created before this one; otherwise the parent is gone.
Result<ParentProcess> OpenParent();

// Whether a process created at `candidate` can have started one created at `child` (FILETIME
// values): a process created after its child holds a reused ID.
bool CanBeParent(std::uint64_t candidate, std::uint64_t child);

// The full path of the process's program.
Result<std::string> ImagePath(HANDLE process);

}  // namespace yeld::procrun
