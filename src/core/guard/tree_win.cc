/*
 * Reads link status and folder listings through the Win32 calls, with paths turned into their
 * extended-length form first. Lstat opens the object itself for its attributes and reparse tag,
 * while ReadDir takes both from the find data. Both pass them to modeOf, so an object is classed
 * alike either way.
 */
#include <windows.h>

#include <string>

#include "core/fs/fs.h"
#include "core/guard/tree.h"
#include "errors/syserror.h"
#include "errors/utf16.h"

namespace yeld::guard {
namespace {

// modeOf treats objects with this tag or the next as plain ones and does not mark them irregular.
constexpr DWORD kTagDedup = 0x80000013;
constexpr DWORD kTagUnixSocket = 0x80000023;

using utf16::Narrow;
using utf16::Widen;

// The extended-length form, so that long names and names Windows would otherwise rewrite reach
// the file system as written.
std::wstring longPath(std::string path) {
  // Behind this prefix Windows no longer converts slashes or resolves relative names, so the
  // slashes are turned here and the path has to be absolute. C:/a becomes \\?\C:\a, and
  // \\host\share becomes \\?\UNC\host\share.
  if (path.starts_with("\\\\?\\")) return Widen(path);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  if (path.starts_with("\\\\")) return Widen("\\\\?\\UNC\\" + path.substr(2));
  return Widen("\\\\?\\" + path);
}

Error winError(std::string_view op, const std::string& path, DWORD code) {
  const bool missing =
      code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME;
  SystemError record{code, SystemMessageLine(code), missing ? fs::ErrNotFound : Error()};
  return Wrapf(Error::Typed(std::move(record)), "{} {}", op, path);
}

fs::Mode modeOf(DWORD attributes, DWORD tag) {
  fs::Mode mode = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? fs::ModeDir : 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return mode;
  // A link is reported without ModeDir even when it leads to a folder, so a caller testing for
  // folders does not take it for one.
  if (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT) return fs::ModeSymlink;
  if (tag != kTagDedup && tag != kTagUnixSocket) mode |= fs::ModeIrregular;
  return mode;
}

class WinTreeReader final : public TreeReader {
 public:
  Result<fs::Mode> Lstat(const std::string& path) const override {
    // Asking for attributes only, and sharing everything, lets this open files that others are
    // using. Backup semantics are needed for folders.
    HANDLE h = CreateFileW(longPath(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(winError("open", path, GetLastError()));
    FILE_ATTRIBUTE_TAG_INFO info{};
    BOOL ok = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof(info));
    // Saved before CloseHandle, which may change the last error.
    DWORD code = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok) return Fail(winError("query attributes of", path, code));
    return modeOf(info.FileAttributes, info.ReparseTag);
  }

  Result<std::vector<DirEntry>> ReadDir(const std::string& path) const override {
    std::wstring pattern = longPath(path);
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                nullptr, FIND_FIRST_EX_LARGE_FETCH);
    std::vector<DirEntry> entries;
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      // The root of a volume has no . or .. entry, so an empty one matches nothing. A missing
      // folder gives ERROR_PATH_NOT_FOUND instead.
      if (code == ERROR_FILE_NOT_FOUND) return entries;  // no entries at all
      return Fail(winError("list", path, code));
    }
    DWORD code = 0;
    do {
      std::string name = Narrow(data.cFileName);
      // In a do-while loop `continue` goes to the condition, so FindNextFileW still moves on.
      if (name == "." || name == "..") continue;
      // dwReserved0 holds the tag only when the reparse attribute is set.
      DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
      entries.push_back(DirEntry{.name = std::move(name),
                                 .mode = modeOf(data.dwFileAttributes, tag)});
    } while (FindNextFileW(h, &data));
    // FindNextFileW returns false at the end and on failure alike; the code tells them apart and
    // is read before FindClose can change it.
    code = GetLastError();
    FindClose(h);
    if (code != ERROR_NO_MORE_FILES) return Fail(winError("list", path, code));
    return entries;
  }
};

}  // namespace

std::shared_ptr<const TreeReader> SystemTreeReader() {
  static const auto reader = std::make_shared<const WinTreeReader>();
  return reader;
}

}  // namespace yeld::guard
