/*
 * Implements the same operations for Windows on handles that are opened by full path, the name
 * being joined to the folder's stored path. openEntry is the common way in and opens a link as
 * itself, so the facts infoOf gathers describe the entry and not its target. Renaming and deleting
 * act through the file's own handle and need the DELETE right, which has to be asked for at
 * opening: CreateNew does so, OpenRead only with del. Permission bits and owners play no part
 * here.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "errors/longpath_win.h"
#include "errors/syserror.h"
#include "errors/utf16.h"
#include "integrate/engine/dirfs.h"

namespace yeld::integrate {

constinit const Error::Sentinel kErrNotExist("file does not exist");
const Error ErrNotExist(kErrNotExist);

namespace {

// ERROR_PATH_NOT_FOUND is what Windows reports when a parent folder is absent, so Examine answers
// "does not exist" for that case too.
bool missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

Error pathError(std::string_view op, const std::string& path, DWORD code) {
  return Error::Typed(PathError{std::string(op), path,
                                SystemErrorOf(code, missing(code) ? ErrNotExist : Error())});
}

// A volume root already ends in a backslash: "C:\" and "a" give "C:\a", while "C:\work" and "a"
// get a separator.
std::string join(const std::string& dir, std::string_view name) {
  if (dir.ends_with('\\') || dir.ends_with('/')) return dir + std::string(name);
  return dir + "\\" + std::string(name);
}

std::wstring wide(const std::string& path) { return utf16::Widen(path); }

// The three queries go to one handle, so they describe the same entry even if its name is given to
// another meanwhile. If one of them fails, no partial result is returned.
Result<EntryInfo> infoOf(HANDLE h, const std::string& path) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  FILE_ID_INFO id{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
      !GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    return Fail(pathError("stat", path, GetLastError()));
  }
  EntryInfo info;
  info.exists = true;
  info.directory = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.regular = !info.directory;
  info.ordinary = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                  (tag.FileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  // A link to a file lacks the directory attribute and would count as regular without this line. A
  // junction keeps directory true, so callers have to test ordinary as well.
  if (!info.ordinary) info.regular = false;
  info.identity.volume = id.VolumeSerialNumber;
  std::string hex;
  // The id is stored with its lowest byte first, so it is printed from byte 15 down: bytes FF 01
  // followed by zeros give a string ending in 01ff, always 32 digits long.
  for (int i = 15; i >= 0; --i) hex += fmt::format("{:02x}", id.FileId.Identifier[i]);
  info.identity.file = hex;
  info.size = standard.EndOfFile.QuadPart;
  return info;
}

// FILE_FLAG_BACKUP_SEMANTICS is required to get a handle to a folder. FILE_FLAG_OPEN_REPARSE_POINT
// applies to the last component only; links earlier in the path are still followed.
HANDLE openEntry(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                 DWORD flags) {
  return CreateFileW(utf16::ExtendedPath(path).c_str(), access, share, nullptr, disposition,
                     flags | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

struct File::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string path;
  // Closing the handle also completes a deletion requested by Delete, once no other handle to the
  // file is open.
  ~Impl() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

struct Folder::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string path;
  ~Impl() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

Result<EntryInfo> File::Info() const { return infoOf(impl_->h, impl_->path); }

Result<std::string> File::ReadAll(std::int64_t limit) const {
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(impl_->h, buf, sizeof buf, &n, nullptr)) {
      return Fail(pathError("read", impl_->path, GetLastError()));
    }
    // A successful read of zero bytes marks the end of the file. The file pointer stays there, so
    // a second ReadAll returns an empty string.
    if (n == 0) return out;
    out.append(buf, n);
    // A file of exactly limit bytes passes; the first block that goes beyond it ends the read.
    if (static_cast<std::int64_t>(out.size()) > limit) {
      return Fail(Errorf("{} is larger than {} bytes; left untouched", impl_->path, limit));
    }
  }
}

Error File::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length. Without the cap, 4 GiB would be cast to 0 and the loop
    // would make no progress; with it, the data goes out in four writes of 1 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 30));
    if (!WriteFile(impl_->h, data.data(), chunk, &n, nullptr)) {
      return pathError("write", impl_->path, GetLastError());
    }
    data.remove_prefix(n);
  }
  return Error();
}

Error File::Sync() {
  // FlushFileBuffers needs write access, so this works on a file from CreateNew but not on one
  // from OpenRead.
  if (!FlushFileBuffers(impl_->h)) return pathError("sync", impl_->path, GetLastError());
  return Error();
}

Error File::RenameTo(const Folder& folder, std::string_view name, bool replace) {
  std::wstring target = wide(join(folder.path(), name));
  // The structure ends in a one-character name array, so adding the target's length leaves room
  // for the name and a terminator, which the vector has already zeroed.
  std::vector<char> buf(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  // With no root handle, the target must be a full path, as built above.
  info->RootDirectory = nullptr;
  // Counted in bytes without the terminator: a path of 20 UTF-16 units gives 40.
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  if (!SetFileInformationByHandle(impl_->h, FileRenameInfo, info, static_cast<DWORD>(buf.size()))) {
    return pathError("rename", join(folder.path(), name), GetLastError());
  }
  return Error();
}

Error File::Delete(const Folder&) {
  FILE_BASIC_INFO basic{};
  // Windows refuses to delete a read-only file, so the attribute is cleared first. A failure here
  // is not reported by itself; the deletion request below then returns the error.
  if (GetFileInformationByHandleEx(impl_->h, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    // Zero in this structure means "leave the attributes as they are", so a file that was
    // read-only and nothing else would stay read-only. FILE_ATTRIBUTE_NORMAL says "none"
    // explicitly.
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(impl_->h, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO disposition{};
  // This only marks the file; the name goes away when the handle is closed, so the caller must
  // close the File before relying on its absence.
  disposition.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(impl_->h, FileDispositionInfo, &disposition, sizeof disposition)) {
    return pathError("remove", impl_->path, GetLastError());
  }
  return Error();
}

void File::KeepOwner(const EntryInfo&) {}

Error File::Close() {
  HANDLE h = impl_->h;
  // Reset before closing, so that the destructor and a repeated Close find nothing left to close.
  impl_->h = INVALID_HANDLE_VALUE;
  if (h != INVALID_HANDLE_VALUE && !CloseHandle(h)) {
    return pathError("close", impl_->path, GetLastError());
  }
  return Error();
}

Folder::Folder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Folder::Folder(Folder&&) noexcept = default;
Folder& Folder::operator=(Folder&&) noexcept = default;
Folder::~Folder() = default;

Result<Folder> Folder::OpenVolumeRoot(const std::string& path, std::string* root_path) {
  wchar_t volume[MAX_PATH + 1];
  // Yields the mount point with a trailing backslash, such as "C:\" for "C:\work\a"; for a volume
  // mounted in a folder it is that folder rather than a drive letter.
  if (!GetVolumePathNameW(wide(path).c_str(), volume, MAX_PATH + 1)) {
    return Fail(pathError("volume of", path, GetLastError()));
  }
  *root_path = utf16::Narrow(volume);
  return OpenPath(*root_path);
}

// The folder is held without delete sharing: while the handle is open nobody can rename or
// remove it.
Result<Folder> Folder::OpenPath(const std::string& path) {
  // FILE_LIST_DIRECTORY is needed besides the attribute right: a handle opened for attributes
  // alone takes no part in sharing checks, so leaving out FILE_SHARE_DELETE would hold nobody
  // back.
  HANDLE h = openEntry(path, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) return Fail(pathError("open", path, GetLastError()));
  auto impl = std::make_unique<Impl>();
  impl->h = h;
  impl->path = path;
  return Folder(std::move(impl));
}

const std::string& Folder::path() const { return impl_->path; }

Result<EntryInfo> Folder::Info() const { return infoOf(impl_->h, impl_->path); }

Result<EntryInfo> Folder::Examine(std::string_view name) const {
  std::string full = join(impl_->path, name);
  // Asking for attributes alone avoids sharing conflicts, so an entry can be examined while
  // OpenRead or CreateNew holds it open.
  HANDLE h = openEntry(full, FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) {
    // Read before any other call can change the thread's last error.
    DWORD code = GetLastError();
    if (missing(code)) return EntryInfo{};
    return Fail(pathError("lstat", full, code));
  }
  auto info = infoOf(h, full);
  CloseHandle(h);
  return info;
}

Result<Folder> Folder::OpenChild(std::string_view name) const {
  std::string full = join(impl_->path, name);
  HANDLE h = openEntry(full, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) return Fail(pathError("open", full, GetLastError()));
  auto impl = std::make_unique<Impl>();
  impl->h = h;
  impl->path = full;
  return Folder(std::move(impl));
}

Error Folder::MakeChild(std::string_view name) const {
  std::string full = join(impl_->path, name);
  // An existing entry counts as success, whether it was there before or another process made it
  // just now; it may also be a file, so success alone does not prove a folder.
  if (!CreateDirectoryW(utf16::ExtendedPath(full).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return pathError("mkdir", full, GetLastError());
  }
  return Error();
}

// Shared for reading only: nobody can write, rename or delete the file while it is open.
Result<File> Folder::OpenRead(std::string_view name, bool del) const {
  std::string full = join(impl_->path, name);
  // Delete uses DELETE to mark the file and FILE_WRITE_ATTRIBUTES to clear its read-only
  // attribute. The open fails while someone else holds the file open for writing.
  HANDLE h = openEntry(full, GENERIC_READ | (del ? DELETE | FILE_WRITE_ATTRIBUTES : 0),
                       FILE_SHARE_READ, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) return Fail(pathError("open verified commit", full, GetLastError()));
  auto impl = std::make_unique<File::Impl>();
  impl->h = h;
  impl->path = full;
  return File(std::move(impl));
}

Result<File> Folder::CreateNew(std::string_view name, int) const {
  std::string full = join(impl_->path, name);
  // CREATE_NEW fails on an existing name instead of opening it. While this handle with write
  // access is open, OpenRead on the same name fails, because it does not share writing; close the
  // file first.
  HANDLE h = openEntry(full, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(pathError("create commit temporary", full, GetLastError()));
  }
  auto impl = std::make_unique<File::Impl>();
  impl->h = h;
  impl->path = full;
  return File(std::move(impl));
}

// Windows has no file without a name: the temporary has its own from the start.
Result<File> Folder::CreateTemporary(std::string_view name, int mode) const {
  return CreateNew(name, mode);
}

// Folders cannot be flushed on Windows; the file system orders the rename itself.
Error Folder::Sync() const { return Error(); }

Result<std::string> RandomName() {
  unsigned char bytes[17];
  // The call returns its status directly and zero means success, so the message does not draw on
  // GetLastError.
  if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return Fail(Error("random: BCryptGenRandom failed"));
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  unsigned bits = 0, acc = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    // The size test is needed because 136 bits would yield 27 characters. After 16 bytes there are
    // 25 characters and 3 bits waiting; the last byte makes 11 bits, of which 5 become the 26th
    // character and 6 are dropped.
    while (bits >= 5 && out.size() < 26) {
      out.push_back(kAlphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  return out;
}

}  // namespace yeld::integrate
