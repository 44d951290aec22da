/*
 * Answers questions about paths with Win32 calls, passing them extended-length paths. Identity,
 * metadata and final paths come from a handle opened for attributes only, which works for folders
 * too and either follows a final link or opens the link itself. Failures become errors that name
 * the operation, the path and the Windows code, and codes that mean absence also wrap
 * fs::ErrNotFound, which the other functions test for. No state is kept between calls.
 */
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "errors/longpath_win.h"
#include "errors/syserror.h"
#include "errors/unique_handle_win.h"
#include "errors/utf16.h"
#include "project/hostfs.h"
#include "userdirs/paths.h"

namespace yeld::project::hostfs {
namespace {

using utf16::Narrow;
using utf16::Widen;

// A name Windows cannot accept and a server it cannot find count as absent too, since no object
// can be reached there.
bool NotFoundCode(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
         code == ERROR_INVALID_NAME || code == ERROR_BAD_NETPATH;
}

// These texts name the code only, as they always have.
Error WinError(std::string_view op, const std::string& path, DWORD code) {
  SystemError record{code, fmt::format("Windows error {}", code),
                     NotFoundCode(code) ? fs::ErrNotFound : Error()};
  return Wrapf(Error::Typed(std::move(record)), "{} {}", op, path);
}

// FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder at all. Asking for attributes only, and
// sharing everything, keeps the open from clashing with programs that have the file in use.
Result<UniqueHandle> OpenMeta(const std::string& path, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  UniqueHandle h(CreateFileW(utf16::ExtendedPath(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, flags, nullptr));
  if (!h) return Fail(WinError("open", path, GetLastError()));
  return h;
}

// Returns an empty string on failure, or when the path would not fit the buffer.
std::string FinalPath(HANDLE h) {
  std::wstring buf(32768, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  std::string out = Narrow(buf);
  // The prefix is eight characters long, so `\\?\UNC\server\share\x` becomes `\\server\share\x`.
  if (out.starts_with("\\\\?\\UNC\\")) return "\\\\" + out.substr(8);
  // `\\?\C:\x` is cut to `C:\x` only if CheckUnchanged has no objection to the short form;
  // otherwise the prefix stays.
  if (out.starts_with("\\\\?\\") && out.size() >= 6 && out[5] == ':' &&
      !userdirs::CheckUnchanged(out.substr(4)))
    return out.substr(4);
  return out;
}

Result<Kind> KindWith(const std::string& path, bool follow) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(utf16::ExtendedPath(path).c_str(), GetFileExInfoStandard, &data)) {
    DWORD code = GetLastError();
    if (NotFoundCode(code)) return Kind::Missing;
    return Fail(WinError("stat", path, code));
  }
  // Any reparse point counts as a link here, not symbolic links alone.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !follow) return Kind::Link;
  // The attributes read so far belong to the link itself, so its target is opened to learn its
  // kind. A target that is gone gives Missing.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    auto h = OpenMeta(path, true);
    if (!h) {
      if (Is(h.error(), fs::ErrNotFound)) return Kind::Missing;
      return Fail(h.error());
    }
    BY_HANDLE_FILE_INFORMATION info{};
    BOOL ok = GetFileInformationByHandle(h->get(), &info);
    if (!ok) return Fail(WinError("stat", path, GetLastError()));
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Directory : Kind::File;
  }
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Directory : Kind::File;
}

}  // namespace

Result<Kind> Lstat(const std::string& path) { return KindWith(path, false); }
Result<Kind> Stat(const std::string& path) { return KindWith(path, true); }

Result<std::optional<std::string>> ReadFile(const std::string& path) {
  UniqueHandle h(CreateFileW(utf16::ExtendedPath(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    DWORD code = GetLastError();
    // Narrower than NotFoundCode: an invalid name or an unreachable server stays an error here.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return Fail(WinError("open", path, code));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    // The leading :: picks the Win32 function; without it the name would find the ReadFile being
    // defined. Success with zero bytes is the end of the file.
    if (!::ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) {
      return Fail(WinError("read", path, GetLastError()));
    }
    if (got == 0) break;
    data.append(buf, got);
  }
  return std::optional<std::string>(std::move(data));
}

Error AppendFile(const std::string& path, std::string_view bytes) {
  // With FILE_APPEND_DATA and no general write access, the system puts the bytes at the current
  // end of the file, even if another program has just extended it. Leaving out FILE_SHARE_DELETE
  // keeps the file from being deleted or renamed while it is open.
  UniqueHandle h(CreateFileW(utf16::ExtendedPath(path).c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return WinError("open", path, GetLastError());
  DWORD done = 0;
  BOOL ok = WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
  // Read before the handle is closed, because closing may replace the last error.
  DWORD code = GetLastError();
  h.reset();
  if (!ok || done != bytes.size()) return WinError("write", path, code);
  return {};
}

namespace {

// Where the folders below the volume begin in an extended-length path: after `\\?\C:\` or
// after `\\?\UNC\server\share\`.
size_t BelowRoot(const std::wstring& w) {
  if (w.starts_with(LR"(\\?\UNC\)")) {
    // In `\\?\UNC\srv\share\a` the server starts at 8; the loop steps past two backslashes, to 12
    // and then to 18, where "a" begins. A path that ends with the share gives its full length.
    size_t at = 8;
    for (int part = 0; part < 2 && at != std::wstring::npos; ++part) {
      at = w.find(L'\\', at);
      if (at != std::wstring::npos) ++at;
    }
    return at == std::wstring::npos ? w.size() : at;
  }
  if (w.starts_with(LR"(\\?\)")) return std::min<size_t>(w.size(), 7);
  return 0;
}

// A folder of an extended-length path as messages show it, without the prefix.
std::string Shown(const std::wstring& w) {
  if (w.starts_with(LR"(\\?\UNC\)")) return std::string(2, '\\').append(Narrow(w.substr(8)));
  if (w.starts_with(LR"(\\?\)")) return Narrow(w.substr(4));
  return Narrow(w);
}

}  // namespace

// Creates the folders from the top down. For `\\?\C:\a\b` the search starts at 7, so `\\?\C:\a` is
// made first and then the whole path; the root itself is skipped, as it cannot be created.
Error MakeDirs(const std::string& path) {
  const std::wstring w = utf16::ExtendedPath(path);
  for (size_t i = BelowRoot(w); i <= w.size(); ++i) {
    if (i < w.size() && w[i] != L'\\') continue;
    std::wstring cur = w.substr(0, i);
    if (cur.empty() || cur.size() <= BelowRoot(w)) continue;
    if (!CreateDirectoryW(cur.c_str(), nullptr)) {
      DWORD code = GetLastError();
      // Access may be denied for a parent that exists but lets nothing be created beside it, so
      // this is no failure yet. If the folder really is missing, a deeper level or the Stat below
      // reports it.
      if (code != ERROR_ALREADY_EXISTS && code != ERROR_ACCESS_DENIED)
        return WinError("mkdir", Shown(cur), code);
    }
  }
  auto kind = Stat(path);
  if (!kind) return kind.error();
  if (*kind != Kind::Directory) return Errorf("mkdir {}: not a directory", path);
  return {};
}

Result<bool> MakeNewDir(const std::string& path) {
  if (CreateDirectoryW(utf16::ExtendedPath(path).c_str(), nullptr)) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) return false;
  return Fail(WinError("mkdir", path, code));
}

Result<std::vector<std::string>> ListNames(const std::string& dir) {
  WIN32_FIND_DATAW fd{};
  // The search takes a pattern, not a folder, hence the "*".
  HANDLE h = FindFirstFileW(utf16::ExtendedPath(userdirs::JoinPath(dir, "*")).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return Fail(WinError("open", dir, GetLastError()));
  std::vector<std::string> names;
  do {
    std::string name = Narrow(fd.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (FindNextFileW(h, &fd));
  DWORD code = GetLastError();
  FindClose(h);
  // Running out of names is the normal end. With any other code the names found so far are
  // dropped, so callers never take a partial list for a whole one.
  if (code != ERROR_NO_MORE_FILES) return Fail(WinError("readdir", dir, code));
  return names;
}

namespace {
Result<std::string> FinalPathOf(const std::string& path, bool follow) {
  auto h = OpenMeta(path, follow);
  if (!h) return Fail(h.error());
  std::string out = FinalPath(h->get());
  DWORD code = GetLastError();
  if (out.empty()) return Fail(WinError("final path", path, code));
  return out;
}
}  // namespace

// Links among the parent folders are resolved here as well; RealPath and Resolve differ only when
// the last name is a link.
Result<std::string> RealPath(const std::string& path) { return FinalPathOf(path, false); }

Result<std::string> Resolve(const std::string& path) { return FinalPathOf(path, true); }

namespace {
Result<FILE_ID_INFO> IdInfo(const std::string& path, bool follow) {
  auto h = OpenMeta(path, follow);
  if (!h) return Fail(h.error());
  FILE_ID_INFO info{};
  BOOL ok = GetFileInformationByHandleEx(h->get(), FileIdInfo, &info, sizeof(info));
  DWORD code = GetLastError();
  if (!ok) return Fail(WinError("identify", path, code));
  return info;
}
}  // namespace

Result<FileKey> IdentifyFollowing(const std::string& path) {
  auto info = IdInfo(path, true);
  if (!info) return Fail(info.error());
  std::string id;
  // Two digits for each of the 16 bytes, in stored order, give 32 characters.
  for (auto b : info->FileId.Identifier) id += fmt::format("{:02x}", b);
  return FileKey{info->VolumeSerialNumber, id};
}

// Only the parents are opened, so the entries themselves need not exist.
Result<bool> SameDirectoryEntry(const std::string& a, const std::string& b) {
  auto pa = IdInfo(userdirs::ParentPath(a), true);
  if (!pa) {
    if (Is(pa.error(), fs::ErrNotFound)) return false;
    return Fail(pa.error());
  }
  auto pb = IdInfo(userdirs::ParentPath(b), true);
  if (!pb) {
    if (Is(pb.error(), fs::ErrNotFound)) return false;
    return Fail(pb.error());
  }
  // A file id is unique only within its volume, so both must match.
  if (pa->VolumeSerialNumber != pb->VolumeSerialNumber ||
      std::memcmp(pa->FileId.Identifier, pb->FileId.Identifier, 16) != 0)
    return false;
  std::wstring na = Widen(userdirs::BaseName(a)), nb = Widen(userdirs::BaseName(b));
  if (na == nb) return true;
  // Ignores case without regard to the user's language: "Foo" and "foo" are the same entry. The -1
  // lengths mean that the strings end at their null.
  return CompareStringOrdinal(na.c_str(), -1, nb.c_str(), -1, TRUE) == CSTR_EQUAL;
}

Result<MetadataStamp> ReadMetadata(const std::string& path) {
  auto h = OpenMeta(path, true);
  if (!h) return Fail(h.error());
  FILE_ID_INFO id{};
  BY_HANDLE_FILE_INFORMATION info{};
  // Both queries use one handle, so identity, size and time describe the same object even if the
  // name is given to another file meanwhile. The second is skipped if the first fails, which
  // leaves the first one's error code in place.
  BOOL ok = GetFileInformationByHandleEx(h->get(), FileIdInfo, &id, sizeof(id)) &&
            GetFileInformationByHandle(h->get(), &info);
  DWORD code = GetLastError();
  if (!ok) return Fail(WinError("stat", path, code));
  MetadataStamp s;
  s.Serial = id.VolumeSerialNumber;
  std::memcpy(s.FileID.data(), id.FileId.Identifier, 16);
  s.Directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  s.Size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  auto ticks = (static_cast<std::int64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
               info.ftLastWriteTime.dwLowDateTime;
  // Windows counts 100-nanosecond ticks from 1601; the constant is the tick count at the start of
  // 1970. 116444736010000000 leaves 10,000,000 ticks, times 100 is 1,000,000,000 ns, one second
  // into 1970.
  s.Modified = (ticks - 116444736000000000LL) * 100;
  return s;
}

}  // namespace yeld::project::hostfs

namespace yeld::project::hostfs {
// A missing file is an error here, not an empty result as in ReadFile. The sink's view is valid
// only during the call, as the next read reuses the buffer.
Error ReadChunks(const std::string& path, const std::function<Error(std::string_view)>& sink) {
  UniqueHandle h(CreateFileW(utf16::ExtendedPath(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return WinError("open", path, GetLastError());
  std::string buf(65536, '\0');
  Error err;
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      err = WinError("read", path, GetLastError());
      break;
    }
    if (got == 0) break;
    if ((err = sink(std::string_view(buf.data(), got)))) break;
  }
  return err;
}
}  // namespace yeld::project::hostfs
