/*
 * Answers the questions about files with the Win32 API, from attribute bits that FromAttributes
 * turns into an Object. A lookup reads the attributes by path and opens a handle only when a link
 * has to be followed. The emptiness test and the walk use a find handle, which delivers its first
 * entry on opening, so both look at the data before they ask for more.
 */
#include <windows.h>

#include <vector>

#include "cli/remove/objects.h"
#include "errors/longpath_win.h"
#include "errors/syserror.h"
#include "errors/utf16.h"
#include "pathutil/pathutil.h"

namespace yeld::cli::remove {
namespace {

Error PathFailure(std::string op, const std::string& path, DWORD code) {
  return Error::Typed(PathError{std::move(op), path, SystemErrorOf(code)});
}

// Windows has separate codes for a missing last component and for a missing folder on the way;
// both mean that no object is there.
bool Missing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

Object FromAttributes(DWORD attrs) {
  Object o;
  // The link test must come first: a junction or directory link has the directory bit as well, and
  // would otherwise be taken for a folder and entered by the walk.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    o.kind = ObjectKind::kLink;
  } else if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    o.kind = ObjectKind::kDirectory;
  } else if ((attrs & FILE_ATTRIBUTE_DEVICE) != 0) {
    o.kind = ObjectKind::kOther;
  } else {
    o.kind = ObjectKind::kRegular;
  }
  o.readonly = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  o.hidden = (attrs & FILE_ATTRIBUTE_HIDDEN) != 0;
  o.system = (attrs & FILE_ATTRIBUTE_SYSTEM) != 0;
  return o;
}

bool Dots(const wchar_t* name) {
  return (name[0] == L'.' && name[1] == 0) || (name[0] == L'.' && name[1] == L'.' && name[2] == 0);
}

// A find handle has to be closed with FindClose, not CloseHandle, and this does so on each way
// out.
struct Find {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Find() {
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
  }
};

}  // namespace

Result<Object> LookupObject(const std::string& path, bool follow) {
  const std::wstring wide = utf16::ExtendedPath(path);
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (Missing(code)) return Object{};
    return Fail(PathFailure(follow ? "stat" : "lstat", path, code));
  }
  // These attributes describe the link itself, so they are the final answer unless the object is a
  // link that must be followed.
  if (!follow || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return FromAttributes(attrs);
  // Opening without the flag for reparse points makes Windows follow the link, so the handle
  // stands for the target. Backup semantics are required to open a directory, and the wide sharing
  // mode avoids getting in the way of other users of the file.
  HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A link whose target is gone counts as missing when followed.
    if (Missing(code)) return Object{};
    return Fail(PathFailure("stat", path, code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(h, &info);
  // Read before CloseHandle, which may replace the last error.
  const DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok) return Fail(PathFailure("stat", path, code));
  return FromAttributes(info.dwFileAttributes);
}

bool ThroughAFile(const Error&) { return false; }

Error EmptyDirectory(const std::string& path) {
  const std::string clean = pathutil::Clean(path);
  WIN32_FIND_DATAW data{};
  Find find;
  find.h = FindFirstFileW(utf16::ExtendedPath(pathutil::Join({clean, "*"})).c_str(), &data);
  if (find.h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // No match at all, not even the dot entries, also means empty; the root of an empty drive is
    // listed this way.
    if (code == ERROR_FILE_NOT_FOUND) return Error();
    return PathFailure("open", clean, code);
  }
  for (;;) {
    if (!Dots(data.cFileName)) return Error("Directory not empty");
    // The end of the listing arrives as a failed call with its own code, so only other codes are
    // real errors.
    if (!FindNextFileW(find.h, &data)) {
      const DWORD code = GetLastError();
      return code == ERROR_NO_MORE_FILES ? Error() : PathFailure("readdirent", clean, code);
    }
  }
}

Error WalkObjects(const std::string& path,
                  const std::function<Error(const std::string&, const Object&)>& visit) {
  auto top = LookupObject(path, false);
  if (!top) return top.error();
  if (top->kind == ObjectKind::kMissing) return PathFailure("lstat", path, ERROR_FILE_NOT_FOUND);
  if (Error err = visit(path, *top)) return err;
  // Folders found but not yet read. Using a list instead of recursion keeps a single find handle
  // open, since each one closes before the next folder starts.
  std::vector<std::string> folders;
  if (top->kind == ObjectKind::kDirectory) folders.push_back(path);
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    WIN32_FIND_DATAW data{};
    Find find;
    find.h = FindFirstFileW(utf16::ExtendedPath(pathutil::Join({folder, "*"})).c_str(), &data);
    if (find.h == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND) continue;
      return PathFailure("open", folder, code);
    }
    for (;;) {
      if (!Dots(data.cFileName)) {
        const std::string child = pathutil::Join({folder, utf16::Narrow(data.cFileName)});
        // The listing already carries the attributes, so no second lookup is made for each child.
        // They describe a link itself, not its target.
        const Object o = FromAttributes(data.dwFileAttributes);
        if (Error err = visit(child, o)) return err;
        // Added only after visit has accepted the folder, so parents come before their content;
        // links have another kind and are not entered.
        if (o.kind == ObjectKind::kDirectory) folders.push_back(child);
      }
      if (!FindNextFileW(find.h, &data)) {
        const DWORD code = GetLastError();
        if (code != ERROR_NO_MORE_FILES) return PathFailure("readdirent", folder, code);
        break;
      }
    }
  }
  return Error();
}

}  // namespace yeld::cli::remove
