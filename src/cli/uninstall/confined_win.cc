/*
 * Opens an entry by the folder's path plus its name, then reads its facts and, for a removal,
 * deletes it through that same handle. Because check and deletion share one handle, the folder
 * that was examined is the one removed, even if the name is given to something else in between.
 */
#include <fmt/format.h>

#include <string>

#include "cli/uninstall/confined.h"
#include "errors/longpath_win.h"

#include <windows.h>

namespace yeld::cli::uninstall {
namespace {

// Besides both separators the colon is refused, since it introduces a drive or a named stream in a
// Windows path.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string::npos;
}

// Closes the handle on every return path. A copy would close it a second time, so it is passed by
// reference.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// The entry opened as itself (a reparse point is not followed).
Error open(const fileio::Folder& folder, const std::string& name, DWORD access, Handle& out) {
  if (!plainName(name)) return Errorf("invalid entry name {}", name);
  const std::string path = fmt::format("{}\\{}", folder.Path(), name);
  // Backup semantics are needed to open a directory at all, and the reparse flag opens a link
  // itself instead of its target.
  out.h = CreateFileW(utf16::ExtendedPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (out.h == INVALID_HANDLE_VALUE) return Errorf("open {}: error {}", path, GetLastError());
  return Error();
}

Result<EntryFacts> facts(const Handle& h, const std::string& shown) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.h, &info)) return Fail(Errorf("stat {}: error {}", shown, GetLastError()));
  FILE_ID_INFO id{};
  if (!GetFileInformationByHandleEx(h.h, FileIdInfo, &id, sizeof id)) {
    return Fail(Errorf("stat {}: error {}", shown, GetLastError()));
  }
  EntryFacts f;
  f.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // A junction or directory link carries the directory attribute too, so link is decided first and
  // excludes directory; RemoveEmptyFolder therefore refuses it.
  f.directory = !f.link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  std::string hex;
  // Sixteen bytes, two digits each, give 32 hex digits in the order they are stored.
  for (BYTE b : id.FileId.Identifier) hex += fmt::format("{:02x}", b);
  f.id = fmt::format("{:x}:{}", id.VolumeSerialNumber, hex);
  return f;
}

}  // namespace

Result<EntryFacts> StatEntry(const fileio::Folder& folder, const std::string& name) {
  Handle h;
  if (Error err = open(folder, name, FILE_READ_ATTRIBUTES, h)) return Fail(err);
  return facts(h, fmt::format("{}\\{}", folder.Path(), name));
}

Error RemoveEmptyFolder(const fileio::Folder& folder, const std::string& name) {
  Handle h;
  // Setting the disposition below requires DELETE access, and reading the facts requires the
  // attributes right.
  if (Error err = open(folder, name, DELETE | FILE_READ_ATTRIBUTES, h)) return err;
  const std::string shown = fmt::format("{}\\{}", folder.Path(), name);
  auto f = facts(h, shown);
  if (!f) return f.error();
  if (!f->directory) return Errorf("remove {}: not a directory", shown);
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  // Windows refuses this for a folder that still has entries. On success the folder is only
  // marked, and goes once the last handle to it closes, here no earlier than the end of this
  // function.
  if (!SetFileInformationByHandle(h.h, FileDispositionInfo, &disposition, sizeof disposition)) {
    return Errorf("remove {}: error {}", shown, GetLastError());
  }
  return Error();
}

}  // namespace yeld::cli::uninstall
