/*
 * Creates, reads back and deletes one named file through a single Windows handle, building the
 * full path from folder and name for each call that needs one. Create and Open store the handle as
 * an integer, with -1 for none, and Write and Digest use it until Close or the destructor closes
 * it. No folder handle is opened, so Remove goes by path.
 */
#include <windows.h>

#include "errors/longpath_win.h"
#include "errors/utf16.h"
#include "hashing/sha256.h"
#include "update/staged.h"

namespace yeld::update {

namespace {
Error winError(std::string_view what, const std::string& path) {
  return Errorf("{} {}: error {}", what, path, GetLastError());
}
std::string joined(const std::string& folder, const std::string& name) { return folder + "\\" + name; }
}  // namespace

Result<EntryInfo> entryInfo(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(utf16::ExtendedPath(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD e = GetLastError();
    // The first code means that the last name is missing, the second that a folder on the way is.
    // Both give a default EntryInfo, not an error.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return EntryInfo{};
    return Fail(winError("stat", path));
  }
  EntryInfo info;
  const DWORD a = data.dwFileAttributes;
  // Links are told by this flag and not by kLink: a junction comes out as kDir with reparse set, a
  // link to a file as kFile with reparse set.
  info.reparse = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (a & FILE_ATTRIBUTE_DIRECTORY) {
    info.kind = EntryKind::kDir;
  } else if (a & FILE_ATTRIBUTE_DEVICE) {
    info.kind = EntryKind::kOther;
  } else {
    info.kind = EntryKind::kFile;
  }
  return info;
}

Result<StagedFile> StagedFile::Create(const std::string& folder, const std::string& name) {
  StagedFile f;
  f.folder_ = folder;
  f.name_ = name;
  // CREATE_NEW fails if the name is taken. Sharing only reads means that others can neither write
  // to the file nor delete it while the handle is open, and that includes DeleteFileW in Remove,
  // so Close has to come first.
  HANDLE h = CreateFileW(utf16::ExtendedPath(joined(folder, name)).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(winError("create", joined(folder, name)));
  // INVALID_HANDLE_VALUE is -1 as an integer, which is why -1 can mark an empty object.
  f.file_ = reinterpret_cast<std::intptr_t>(h);
  return f;
}

Result<StagedFile> StagedFile::Open(const std::string& folder, const std::string& name) {
  StagedFile f;
  f.folder_ = folder;
  f.name_ = name;
  // The reparse flag opens a link itself and not its target, so the attribute check below sees the
  // link and refuses it.
  HANDLE h = CreateFileW(utf16::ExtendedPath(joined(folder, name)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(winError("open", joined(folder, name)));
  f.file_ = reinterpret_cast<std::intptr_t>(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return Fail(winError("stat", joined(folder, name)));
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
    return Fail(Errorf("refusing non-regular installer file {}", joined(folder, name)));
  }
  return f;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_(other.dir_), file_(other.file_), folder_(std::move(other.folder_)), name_(std::move(other.name_)) {
  // The source must forget the handle, or its destructor would close it under the new owner.
  other.dir_ = other.file_ = -1;
}

StagedFile::~StagedFile() {
  if (file_ != -1) CloseHandle(reinterpret_cast<HANDLE>(file_));
}

Error StagedFile::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD wrote = 0;
    // WriteFile counts in a DWORD, so a large buffer goes out in pieces of at most 1 GiB: 3 GiB
    // takes at least three calls.
    const DWORD n = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    if (!WriteFile(reinterpret_cast<HANDLE>(file_), data.data(), n, &wrote, nullptr)) {
      return winError("write", joined(folder_, name_));
    }
    data.remove_prefix(wrote);
  }
  return Error();
}

Result<std::string> StagedFile::Digest() {
  HANDLE h = reinterpret_cast<HANDLE>(file_);
  LARGE_INTEGER zero{};
  // Writing leaves the file pointer at the end; the digest must cover the file from its first
  // byte.
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) return Fail(winError("seek", joined(folder_, name_)));
  hashing::Sha256 sha;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) return Fail(winError("read", joined(folder_, name_)));
    // For a file, a successful read of zero bytes means the end was reached.
    if (got == 0) break;
    sha.Update(std::string_view(buf, got));
  }
  return hashing::HexDigest(sha.Finish());
}

Error StagedFile::Close() {
  Error err;
  if (file_ != -1 && !CloseHandle(reinterpret_cast<HANDLE>(file_))) err = winError("close", joined(folder_, name_));
  // Cleared even after a failed close, so the handle is not closed twice.
  file_ = -1;
  return err;
}

Error StagedFile::Remove() {
  // Only a missing file counts as already removed; a missing folder gives another code and is
  // reported.
  if (!DeleteFileW(utf16::ExtendedPath(joined(folder_, name_)).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    return winError("remove", joined(folder_, name_));
  }
  return Error();
}

}  // namespace yeld::update
