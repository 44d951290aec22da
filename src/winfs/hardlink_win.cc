/*
 * Lists every name of a file by walking the system's hard-link enumeration and joining each
 * volume-relative name to the volume's mount path. Where enumeration is unavailable, it falls back
 * to the link count and answers only for a file with a single name. The FS methods forward to this
 * listing or inspect an opened object without refusing extra links.
 */
#include <windows.h>

#include "errors/quote.h"
#include "errors/unique_handle_win.h"
#include "winfs/internal.h"
#include "winfs/winfs.h"

namespace yeld::winfs {

using namespace detail;

namespace {

using FindFirstFileNameFn = HANDLE(WINAPI*)(LPCWSTR, DWORD, LPDWORD, PWSTR);
using FindNextFileNameFn = BOOL(WINAPI*)(HANDLE, LPDWORD, PWSTR);

// The system gives names from the volume's root with a leading backslash: "\dir\a" on mount "C:\"
// becomes "C:\dir\a".
std::string joinName(const std::string& mount, std::wstring_view name) {
  while (!name.empty() && name.front() == L'\\') name.remove_prefix(1);
  return Join(mount, Narrow(name));
}

// For a file system that cannot list names: the path itself, when it is the file's only name.
Result<std::vector<std::string>> singleName(const std::string& path, const Error& cause) {
  auto h = OpenFollowing(path);
  if (h) {
    auto info = GetInfo(h->get());
    // A link count of 1 proves the path is the complete list. Otherwise, even when the open or the
    // query fails, the caller gets the original cause.
    if (info && info->links == 1) return std::vector<std::string>{path};
  }
  return Fail(Wrapf(cause, "enumerate hard-link names for {}", Quote(path)));
}

}  // namespace

Result<std::vector<std::string>> HardlinkNames(const std::string& path) {
  auto wide = Wide(LongPathForm(path));
  if (!wide) return Fail(wide.error());
  // Sized for the longest path Windows accepts, so this call needs no retry loop.
  std::wstring volume(32768, L'\0');
  if (!GetVolumePathNameW(wide->c_str(), volume.data(), static_cast<DWORD>(volume.size()))) {
    return Fail(LastError());
  }
  std::string mount = TrimLongPrefix(Narrow(volume.c_str()));

  // Resolved at run time, once per process, so the program still loads on a system without these
  // exports.
  static const auto findFirst = reinterpret_cast<FindFirstFileNameFn>(
      SystemProc(L"kernel32.dll", "FindFirstFileNameW"));
  static const auto findNext = reinterpret_cast<FindNextFileNameFn>(
      SystemProc(L"kernel32.dll", "FindNextFileNameW"));
  // A system without the calls cannot list names, like a file system without name enumeration.
  if (findFirst == nullptr || findNext == nullptr) {
    return singleName(path, SysError(kErrNotSupported));
  }

  std::wstring buf(260, L'\0');
  FindHandle search;
  for (;;) {
    // The length goes in as the buffer's capacity in characters and comes back changed, so it is
    // set again on each attempt.
    DWORD length = static_cast<DWORD>(buf.size());
    search.reset(findFirst(wide->c_str(), 0, &length, buf.data()));
    if (search) break;
    DWORD code = GetLastError();
    // Retrying only when the reported length exceeds the buffer guarantees growth each time;
    // otherwise the loop could spin forever, so the code falls through to the error.
    if (code == kErrMoreData && length > buf.size()) {
      buf.assign(length, L'\0');
      continue;
    }
    if (code == kErrNotSupported) return singleName(path, SysError(code));
    return Fail(Wrapf(SysError(code), "enumerate hard-link names for {}", Quote(path)));
  }

  std::vector<std::string> names;
  names.push_back(joinName(mount, buf.c_str()));
  for (;;) {
    DWORD length = static_cast<DWORD>(buf.size());
    if (findNext(search.get(), &length, buf.data())) {
      names.push_back(joinName(mount, buf.c_str()));
      continue;
    }
    DWORD code = GetLastError();
    if (code == kErrHandleEOF) break;
    if (code == kErrMoreData && length > buf.size()) {
      buf.assign(length, L'\0');
      continue;
    }
    // The names gathered so far are dropped, so a caller never mistakes a partial list for the
    // whole.
    return Fail(
        Wrapf(SysError(code), "enumerate remaining hard-link names for {}", Quote(path)));
  }
  return names;
}

Result<std::vector<std::string>> FS::HardlinkNames(const std::string& path) {
  return winfs::HardlinkNames(path);
}

Result<fs::HardlinkInspection> FS::InspectHardlinks(const std::string& path) {
  auto h = OpenObject(LongPathForm(path));
  // Not-found codes become fs::ErrNotFound here, whereas HardlinkNames hands on the system's
  // error.
  if (!h) return Fail(MapNotFound(h.error()));
  return InspectHandleAllowHardlinks(h->get(), VolumeRoot(path));
}

}  // namespace yeld::winfs
