/*
 * Does the file work of fileio on Windows, on handles that pass through the interface as plain
 * integers. Names arrive as UTF-8 and are widened first; whole paths then go to CreateFileW, while
 * names beneath a folder go to NtCreateFile with the folder's handle as root. Inside a function a
 * UniqueHandle owns what was opened, so an early return closes it, and release() passes ownership
 * to the caller, who must then call Close. A replacing write opens a file with OpenAt, fills and
 * flushes it, and gives the same handle to RenameAt and SyncRenamedFile.
 */
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/fileio/native.h"
#include "core/fs/fs.h"
#include "errors/unique_handle_win.h"
#include "errors/utf16.h"

#include <windows.h>
#include <winternl.h>

// <windows.h> turns this name into ReplaceFileW; nothing here may be renamed by it.
#undef ReplaceFile

namespace yeld::fileio::native {

namespace {

// Sharing everything, deletion included, lets others rename, replace or delete a file while a
// handle here is open; without FILE_SHARE_DELETE their attempts would fail with a sharing
// violation.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Rename classes and flags of the native call, which mingw-w64's headers lack.
constexpr auto kFileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr auto kFileRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);
constexpr ULONG kRenameReplaceIfExists = 0x1;
// With POSIX semantics the new file takes the name at once, even while readers hold the old one
// open; they keep reading the old content.
constexpr ULONG kRenamePosixSemantics = 0x2;
// These four statuses tell RenameAt that the extended rename is not offered here, as opposed to a
// rename that was tried and failed.
constexpr NTSTATUS kStatusNotImplemented = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS kStatusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kStatusNotSupported = static_cast<NTSTATUS>(0xC00000BB);

HANDLE hv(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle hi(HANDLE h) { return reinterpret_cast<Handle>(h); }

// The system's message without its closing full stop, which the callers' context follows.
Error sysError(DWORD code) {
  // A missing file and a missing folder on the way to it both carry fs::ErrNotFound; other codes
  // carry an empty Error.
  const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return Error::Typed(
      SystemError{code, SystemMessageLine(code), missing ? fs::ErrNotFound : Error()});
}

// Call this straight after the failed call, since another system call may overwrite the thread's
// last error.
Error lastError() { return sysError(GetLastError()); }

// Native calls return their status and leave the last error alone. Translating it to a Win32 code
// lets both kinds of call share sysError and its not-found case.
Error ntError(NTSTATUS status) { return sysError(RtlNtStatusToDosError(status)); }

Result<std::wstring> widen(const std::string& s) {
  auto w = utf16::WidenStrict(s);
  if (!w) return Fail(sysError(static_cast<DWORD>(SystemCode(w.error()))));
  return w;
}

// The full path in extended-length form, so that long paths open too.
Result<std::wstring> longPath(const std::string& path) {
  auto w = widen(path);
  if (!w) return Fail(w.error());
  // The system stops at the first NUL, so a name with one inside would open a different, shorter
  // path.
  if (w->find(L'\0') != std::wstring::npos) return Fail(sysError(ERROR_INVALID_NAME));
  // A path already in this form goes through unchanged; the system does not resolve "/" or ".." in
  // it either.
  if (w->starts_with(LR"(\\?\)")) return w;
  std::wstring full(MAX_PATH, L'\0');
  // The call returns the length without the NUL when the buffer suffices, else the size needed
  // with it. A full path of 300 characters first gives 301, the buffer grows to 301, and the
  // second call returns 300, which is less than 301 and ends the loop.
  for (;;) {
    DWORD n = GetFullPathNameW(w->c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return Fail(lastError());
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  // A share such as \\srv\data becomes \\?\UNC\srv\data, its two leading backslashes dropped; C:\a
  // becomes \\?\C:\a.
  if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
  return LR"(\\?\)" + full;
}

// A name relative to a folder handle, as the native calls take it.
Result<std::wstring> relativeName(const std::string& name) {
  auto w = widen(name);
  if (!w) return Fail(w.error());
  // The native calls know only the backslash as a separator; a slash would count as part of a
  // name.
  for (auto& c : *w) {
    if (c == L'/') c = L'\\';
  }
  return w;
}

// Opens name beneath the folder handle, so the result stays in the folder that was opened even if
// that folder's path has since come to name another one.
Result<UniqueHandle> openRelative(Handle folder, const std::string& name, ACCESS_MASK access,
                            ULONG disposition, ULONG options) {
  auto w = relativeName(name);
  if (!w) return Fail(w.error());
  UNICODE_STRING us;
  us.Buffer = w->data();
  // The length is in bytes and leaves out the NUL: "x.lock" gives 12. The buffer belongs to w,
  // which must live until the call returns.
  us.Length = static_cast<USHORT>(w->size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, hv(folder), nullptr);
  IO_STATUS_BLOCK iosb{};
  HANDLE h = nullptr;
  NTSTATUS st = NtCreateFile(&h, access, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll,
                             disposition, options, nullptr, 0);
  // Error statuses have the top bit set and are therefore negative as signed numbers.
  if (st < 0) return Fail(ntError(st));
  return UniqueHandle(h);
}

// Layout of the rename request (FILE_RENAME_INFORMATION): the flags or the replace byte at 0,
// the root folder at 8, the name's length in bytes at 16 and the name from 20.
NTSTATUS renameRelative(HANDLE file, HANDLE folder, const std::wstring& name, bool ex) {
  // For "store.json" this is 20 + 11 * 2 = 42 bytes, rounded up to six 8-byte words. Words rather
  // than bytes give the structure the alignment its handle field needs.
  const std::size_t size =
      offsetof(FILE_RENAME_INFO, FileName) + (name.size() + 1) * sizeof(wchar_t);
  std::vector<std::uint64_t> storage((size + 7) / 8, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  // The plain form reads only the first byte, as its replace flag; the value 1 sets that byte
  // because Windows is little-endian.
  const ULONG flags = ex ? (kRenameReplaceIfExists | kRenamePosixSemantics) : ULONG{1};
  std::memcpy(storage.data(), &flags, sizeof flags);
  info->RootDirectory = folder;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  IO_STATUS_BLOCK iosb{};
  return NtSetInformationFile(file, &iosb, info, static_cast<ULONG>(size),
                              ex ? kFileRenameInformationEx : kFileRenameInformation);
}

// Keeps a freshly opened handle only when it is a plain file on disk: not a reparse point (a link
// is never followed, and never taken for the file), a folder, a pipe or a device.
Result<Handle> regularOnly(UniqueHandle h) {
  // The checks ask the handle, not the path, so the file examined is the file that gets used. They
  // see a link only if the caller opened with the reparse-point flag; otherwise the handle is
  // already the target's.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    return Fail(ErrNotRegularFile);
  }
  return hi(h.release());
}

}  // namespace

std::string_view Separators() { return "\\/"; }

Error Close(Handle h) {
  if (!UniqueHandle(hv(h)).close()) return lastError();
  return Error();
}

Result<Handle> OpenFolder(const std::string& path) {
  auto lp = longPath(path);
  if (!lp) return Fail(lp.error());
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. The flag admits plain files
  // as well, hence the attribute check below.
  UniqueHandle h(CreateFileW(
      lp->c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return Fail(lastError());
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) return Fail(lastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Fail(sysError(ERROR_DIRECTORY));
  }
  return hi(h.release());
}

// kExisting fails on a missing name, kCreateNew on one that is taken; kCreateTruncate empties an
// existing file or makes a new one.
Result<Handle> OpenAt(Handle folder, const std::string& name, OpenMode mode) {
  ULONG disposition = FILE_OPEN;
  // DELETE access lets the open file be renamed through this handle.
  ACCESS_MASK access = FILE_GENERIC_WRITE | DELETE | SYNCHRONIZE;
  switch (mode) {
    case OpenMode::kExisting:
      break;
    case OpenMode::kCreateTruncate:
      disposition = FILE_OVERWRITE_IF;
      break;
    case OpenMode::kCreateNew:
      disposition = FILE_CREATE;
      break;
    case OpenMode::kCreateAppend:
      // Without FILE_WRITE_DATA every write goes to the end of the file.
      disposition = FILE_OPEN_IF;
      // DELETE is left out, so a handle opened for appending cannot be given to RenameAt.
      access = FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
      break;
  }
  // Synchronous mode, which needs SYNCHRONIZE, makes the system keep a file position, so WriteAll
  // can write without giving offsets.
  auto h = openRelative(folder, name, access, disposition,
                        FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
  if (!h) return Fail(h.error());
  return hi(h->release());
}

Error RemoveAt(Handle folder, const std::string& name) {
  // Closing the handle is what deletes the entry, so the close is explicit and its failure
  // reported. The reparse-point flag removes a link itself and leaves its target alone.
  auto h = openRelative(folder, name, DELETE | SYNCHRONIZE, FILE_OPEN,
                        FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE | FILE_OPEN_REPARSE_POINT);
  if (!h) return h.error();
  if (!h->close()) return lastError();
  return Error();
}

Error WriteAll(Handle file, std::string_view data) {
  while (!data.empty()) {
    // WriteFile counts in 32 bits, so the size is capped at 1 GiB before the cast; 3 GiB of data
    // takes at least three writes.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(hv(file), data.data(), chunk, &written, nullptr)) return lastError();
    // A write that succeeds with no progress would otherwise repeat forever.
    if (written == 0) return sysError(ERROR_WRITE_FAULT);
    data.remove_prefix(written);
  }
  return Error();
}

Error Sync(Handle file) {
  if (!FlushFileBuffers(hv(file))) return lastError();
  return Error();
}

// NTFS makes a rename durable with the file's own flush; a folder has nothing more to flush.
Error SyncFolder(Handle) { return Error(); }

// The handle stays with the file through the rename, so nothing has to be reopened by its new
// name.
Error SyncRenamedFile(Handle file) { return Sync(file); }

// The source name is unused because the handle identifies the file; it must have been opened with
// DELETE access.
Error RenameAt(Handle folder, const std::string&, const std::string& to, Handle file) {
  auto w = relativeName(to);
  if (!w) return w.error();
  NTSTATUS st = renameRelative(hv(file), hv(folder), *w, true);
  // Without POSIX renames (older systems, other file systems, Wine) a plain replacing rename is
  // the closest the system offers.
  if (st == kStatusNotImplemented || st == kStatusInvalidInfoClass ||
      st == kStatusInvalidParameter || st == kStatusNotSupported) {
    st = renameRelative(hv(file), hv(folder), *w, false);
  }
  if (st < 0) return ntError(st);
  return Error();
}

Result<std::string> ReadOnce(const std::string& path, std::int64_t limit, bool* retry) {
  *retry = false;
  auto lp = longPath(path);
  if (!lp) return Fail(Wrapf(lp.error(), "open {}", path));
  UniqueHandle file(CreateFileW(lp->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  // Only a failed open can set *retry; errors after this point are final.
  if (!file) {
    DWORD code = GetLastError();
    *retry = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
             code == ERROR_FILE_NOT_FOUND;
    return Fail(Wrapf(sysError(code), "open {}", path));
  }
  const HANDLE h = file.get();
  // Checked before the first read, since reading a pipe or a console could wait without end.
  if (GetFileType(h) != FILE_TYPE_DISK) return Fail(Wrapf(ErrNotRegularFile, "open {}", path));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      return Fail(Wrapf(lastError(), "read {}", path));
    }
    if (n == 0) break;
    data.append(buf, n);
    // Counting the bytes read, not a size asked for beforehand, also bounds a file that grows
    // meanwhile. With limit 9 a file of 10 bytes fails; with limit 10 it passes.
    if (static_cast<std::int64_t>(data.size()) > limit) {
      return Fail(Errorf("read {}: larger than {} bytes", path, limit));
    }
  }
  return data;
}

Result<Handle> OpenLockFile(Handle folder, const std::string& name) {
  if (folder != fileio::File::kInvalid) {
    // Opening the reparse point itself keeps FILE_OPEN_IF from creating a file at a link's target
    // and lets regularOnly see the link.
    auto h = openRelative(folder, name, FILE_GENERIC_READ | FILE_GENERIC_WRITE | SYNCHRONIZE,
                          FILE_OPEN_IF,
                          FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                              FILE_OPEN_REPARSE_POINT);
    if (!h) return Fail(h.error());
    return regularOnly(std::move(*h));
  }
  auto lp = longPath(name);
  if (!lp) return Fail(lp.error());
  UniqueHandle h(CreateFileW(lp->c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr));
  if (!h) return Fail(lastError());
  return regularOnly(std::move(h));
}

Error LockByte(Handle h, bool exclusive, bool wait, bool* busy) {
  *busy = false;
  DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  // The zeroed structure gives offset 0. A range may lie past the end of the file, so an empty
  // lock file works too.
  OVERLAPPED ov{};
  if (LockFileEx(hv(h), flags, 0, 1, 0, &ov)) return Error();
  DWORD code = GetLastError();
  // The caller must look at *busy as well: an empty Error alone does not mean the lock was taken.
  if (!wait && (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)) {
    *busy = true;
    return Error();
  }
  return sysError(code);
}

// The range must match the one LockByte took: one byte at offset 0.
void UnlockByte(Handle h) {
  OVERLAPPED ov{};
  (void)UnlockFileEx(hv(h), 0, 1, 0, &ov);
}

}  // namespace yeld::fileio::native
