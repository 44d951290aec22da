#include <windows.h>

#include <utility>

#include "winfs/internal.h"
#include "winfs/winfs.h"

namespace yeld::winfs {

using namespace detail;

namespace {

constexpr std::uint32_t kFileDispositionInfoEx = 21;  // missing from mingw-w64's enumeration
constexpr std::uint32_t kDispositionFlags = 0x17;     // delete, POSIX, image check, read-only
constexpr std::uint32_t kFileRenameInformationEx = 65;
constexpr std::uint32_t kTemporaryAccess = 0x13019F;  // generic read, generic write, delete

}  // namespace

// The public header holds the handle as void*; closing goes through OwnedHandle all the same.
CommitFile::~CommitFile() { OwnedHandle owned(handle_); }

Error CommitFile::Close() { return OwnedHandle(std::exchange(handle_, nullptr)).close(); }

CommitRoot::~CommitRoot() { OwnedHandle owned(handle_); }

Result<std::unique_ptr<CommitRoot>> CommitRoot::Open(const std::string& path) {
  auto h = OpenWithFlags(LongPathForm(path),
                         kListDirectory | kTraverse | kReadAttributes | SYNCHRONIZE, kShareAll,
                         kFlagsFollowing);
  if (!h) return Fail(Error::Typed(PathError{"open root", path, h.error()}));
  return std::unique_ptr<CommitRoot>(new CommitRoot(h->release(), path));
}

Result<void*> CommitRoot::OpenSelf() const {
  if (handle_ == nullptr) return Fail(SysError(ERROR_INVALID_HANDLE));
  HANDLE self = GetCurrentProcess();
  HANDLE dup = nullptr;
  if (!DuplicateHandle(self, handle_, self, &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return Fail(LastError());
  }
  return static_cast<void*>(dup);
}

Error CommitRoot::Close() { return OwnedHandle(std::exchange(handle_, nullptr)).close(); }

Result<std::unique_ptr<CommitFile>> OpenCommitFile(const std::string& path,
                                                   std::uint32_t access) {
  auto h = OpenWithFlags(LongPathForm(path), GENERIC_READ | access, FILE_SHARE_READ, kFlagsOpen);
  if (!h) return Fail(Error::Typed(PathError{"open verified commit", path, h.error()}));
  return std::make_unique<CommitFile>(h->release(), path);
}

namespace {

// FAT and exFAT volumes, early Windows 10 builds and Wine have no POSIX delete; they refuse the
// extended class itself rather than the request.
bool posixDeleteUnsupported(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_INVALID_FUNCTION;
}

Error setAttributes(HANDLE h, DWORD attributes) {
  // A second handle on the same object, for the attribute write the commit handle cannot do.
  HANDLE attrs = ReOpenFile(h, FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (attrs == INVALID_HANDLE_VALUE) return LastError();
  OwnedHandle owned(attrs);
  FILE_BASIC_INFO basic{};  // zero times leave them as they are
  basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  if (!SetFileInformationByHandle(attrs, FileBasicInfo, &basic, sizeof(basic))) return LastError();
  return owned.close();
}

// The classic delete disposition: the name goes when the last handle closes, and a read-only
// object must lose that attribute first (it is put back when the delete is refused).
Error deleteOnClose(HANDLE h) {
  auto info = GetInfo(h);
  if (!info) return info.error();
  const DWORD attributes = info->attributes;
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly) {
    if (Error err = setAttributes(h, attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) return err;
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof(disposition))) {
    Error err = LastError();
    if (readOnly) (void)setAttributes(h, attributes);
    return err;
  }
  return Error();
}

}  // namespace

Error DeleteCommitFile(CommitFile& file) {
  std::uint32_t flags = kDispositionFlags;
  if (SetFileInformationByHandle(file.Handle(),
                                 static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileDispositionInfoEx),
                                 &flags, sizeof(flags))) {
    return Error();
  }
  const DWORD code = GetLastError();
  if (!posixDeleteUnsupported(code)) return SysError(code);
  return deleteOnClose(file.Handle());
}

Result<std::unique_ptr<CommitFile>> CreateCommitTemporaryAt(
    const CommitRoot& root, const std::string& name, std::span<const std::uint32_t> extra) {
  auto self = root.OpenSelf();
  if (!self) return Fail(self.error());
  OwnedHandle folder(*self);
  auto wide = Wide(name);
  if (!wide) return Fail(wide.error());
  RelativeOpen how;
  how.access = kTemporaryAccess;
  for (std::uint32_t mask : extra) how.access |= mask;
  how.fileAttributes = FILE_ATTRIBUTE_NORMAL;
  how.share = FILE_SHARE_READ;
  how.disposition = 2;       // FILE_CREATE: fails when the name exists
  how.options = 0x4060;      // non-directory, synchronous, backup intent
  how.objAttributes = 0x40;  // OBJ_CASE_INSENSITIVE
  std::string joined = Join(root.Name(), name);
  auto h = OpenRelative(folder.get(), *wide, how);
  if (!h) return Fail(Error::Typed(PathError{"create commit temporary", joined, h.error()}));
  return std::make_unique<CommitFile>(h->release(), joined);
}

Result<std::vector<std::uint8_t>> CommitRenameBuffer(void* dir, const std::string& name,
                                                     bool replace) {
  auto wide = Wide(name);
  if (!wide) return Fail(wide.error());
  // FILE_RENAME_REPLACE_IF_EXISTS and FILE_RENAME_POSIX_SEMANTICS.
  return RenameRequest(replace ? 3 : 0, dir, *wide);
}

Error RenameCommitFile(CommitFile& file, std::span<const std::uint8_t> request) {
  if (request.empty()) return Error("empty rename request");
  std::uint32_t st = NtSetInformation(file.Handle(), request.data(),
                                      static_cast<std::uint32_t>(request.size()),
                                      kFileRenameInformationEx);
  if (!NtSuccess(st)) return StatusError(st);
  return Error();
}

}  // namespace yeld::winfs
