/*
 * Answers the platform questions of the discovery check with the known-folder service, Unicode
 * case folding and the Win32 access-denied code.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "errors/utf16.h"
#include "hook/discovery.h"
#include "unicode/fold.h"

namespace yeld::hook::platform {

std::vector<std::string> SystemRoots() {
  std::vector<std::string> roots;
  for (const KNOWNFOLDERID* id : {&FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86, &FOLDERID_Windows}) {
    PWSTR path = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(*id, KF_FLAG_DONT_VERIFY, nullptr, &path)) && path != nullptr) {
      roots.push_back(utf16::Narrow(path));
    }
    // The buffer is the caller's to free whether or not the call succeeded, and freeing null does
    // nothing.
    CoTaskMemFree(path);
  }
  return roots;
}

std::string FoldCase(std::string_view path) { return unicode::Fold(path); }

bool IsPermissionCode(std::int64_t code) { return code == ERROR_ACCESS_DENIED; }

}  // namespace yeld::hook::platform
