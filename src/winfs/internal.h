// Helpers shared by the Windows implementation's files. Handles travel as void* and Windows
// numbers as fixed-width integers so that this header stays free of <windows.h>.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/fs.h"
#include "errors/error.h"
#include "errors/utf16.h"

namespace yeld::winfs::detail {

using Handle = void*;

// Owns one kernel handle and closes it when it goes away.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(Handle h) : h_(h) {}
  OwnedHandle(OwnedHandle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  OwnedHandle& operator=(OwnedHandle&& other) noexcept;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  Handle get() const { return h_; }
  Handle release() {
    Handle h = h_;
    h_ = nullptr;
    return h;
  }
  // Closes the handle held (if any), ignoring errors, then holds `h`.
  void reset(Handle h = nullptr);
  // Closes the handle held (if any) and returns the close error.
  Error close();
  explicit operator bool() const { return h_ != nullptr; }

 private:
  Handle h_ = nullptr;
};

// Windows error codes used by the logic.
inline constexpr std::uint32_t kErrFileNotFound = 2;
inline constexpr std::uint32_t kErrPathNotFound = 3;
inline constexpr std::uint32_t kErrAccessDenied = 5;
inline constexpr std::uint32_t kErrInvalidData = 13;
inline constexpr std::uint32_t kErrNoMoreFiles = 18;
inline constexpr std::uint32_t kErrHandleEOF = 38;
inline constexpr std::uint32_t kErrNotSupported = 50;
inline constexpr std::uint32_t kErrBadNetPath = 53;
inline constexpr std::uint32_t kErrFileExists = 80;
inline constexpr std::uint32_t kErrInvalidParameter = 87;
inline constexpr std::uint32_t kErrInvalidName = 123;
inline constexpr std::uint32_t kErrAlreadyExists = 183;
inline constexpr std::uint32_t kErrFilenameTooLong = 206;
inline constexpr std::uint32_t kErrMoreData = 234;
inline constexpr std::uint32_t kErrObjectNotFound = 4312;

// NTSTATUS values the logic tells apart.
inline constexpr std::uint32_t kStatusNotImplemented = 0xC0000002;
inline constexpr std::uint32_t kStatusInvalidInfoClass = 0xC0000003;
inline constexpr std::uint32_t kStatusInvalidParameter = 0xC000000D;
inline constexpr std::uint32_t kStatusNotSupported = 0xC00000BB;
inline constexpr std::uint32_t kStatusDirectoryNotEmpty = 0xC0000101;

// File attributes and reparse tags.
inline constexpr std::uint32_t kAttrReadOnly = 0x1;
inline constexpr std::uint32_t kAttrHidden = 0x2;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrDevice = 0x40;
inline constexpr std::uint32_t kAttrReparsePoint = 0x400;
inline constexpr std::uint32_t kTagSymlink = 0xA000000C;
inline constexpr std::uint32_t kTagMountPoint = 0xA0000003;

// Access rights, sharing and CreateFileW flags.
inline constexpr std::uint32_t kReadAttributes = 0x80;
inline constexpr std::uint32_t kListDirectory = 0x1;
inline constexpr std::uint32_t kTraverse = 0x20;
inline constexpr std::uint32_t kDelete = 0x10000;
inline constexpr std::uint32_t kShareAll = 7;
inline constexpr std::uint32_t kFlagsOpen = 0x02200000;       // backup semantics, the link itself
inline constexpr std::uint32_t kFlagsFollowing = 0x02000000;  // backup semantics

// Text conversion. Wide fails for a text holding NUL, which no Windows name can carry; Narrow
// turns unpaired surrogates into U+FFFD.
Result<std::wstring> Wide(std::string_view text);
using utf16::Narrow;

// The Win32 error `code` as an error value (winfs::SystemError).
Error SysError(std::uint32_t code);
// SysError of GetLastError().
Error LastError();
// The Win32 code of the SystemError inside err, or 0.
std::uint32_t CodeOf(const Error& err);
// An NTSTATUS failure as its Win32 code (RtlNtStatusToDosErrorNoTeb).
Error StatusError(std::uint32_t status);

// The not-found codes (2, 3, 87, 123) become ErrNotFound; anything else is returned as it is.
Error MapNotFound(const Error& err);

// The extended-length form of a path, used by Windows calls on paths.
std::string LongPathForm(std::string_view path);
// The reverse, for display and comparison: `\\?\UNC\` becomes `\\`, a leading `\\?\` goes.
std::string TrimLongPrefix(std::string_view path);

// Path rules of the Windows dialect.
std::string VolumeRoot(std::string_view path);
std::string Clean(std::string_view path);
std::string Join(std::string_view a, std::string_view b);
std::string Dir(std::string_view path);
std::string Base(std::string_view path);
std::string Parent(std::string_view path);
bool IsReservedLeaf(std::string_view name);
bool RequiresDirectory(std::string_view path);
Result<std::string> AbsPath(std::string_view path);
Error Unchanged(std::string_view path);

// CreateFileW with OPEN_EXISTING and no security attributes; the path is passed as written.
Result<OwnedHandle> OpenWithFlags(const std::string& path, std::uint32_t access,
                                  std::uint32_t share, std::uint32_t flags);
// Attribute access, full sharing: the object itself (a link is not followed).
Result<OwnedHandle> OpenObject(const std::string& path);
// Attribute access, full sharing: what the path resolves to.
Result<OwnedHandle> OpenFollowing(const std::string& path);
using Opener = Result<OwnedHandle> (*)(const std::string& path);

struct RawID {
  std::uint64_t serial = 0;
  std::array<std::uint8_t, 16> id{};
};
// FileIdInfo of an open handle.
Result<RawID> QueryID(Handle h);
std::string HexID(const std::array<std::uint8_t, 16>& id);

// What GetFileInformationByHandle reports.
struct FileInfo {
  std::uint32_t attributes = 0;
  std::uint32_t serial = 0;
  std::uint32_t links = 0;
  std::uint64_t size = 0;
  std::int64_t lastWriteTicks = 0;  // 100 ns since 1601-01-01 UTC
};
Result<FileInfo> GetInfo(Handle h);
// A file time (100 ns since 1601) as nanoseconds since 1970, in wrapping arithmetic.
std::int64_t UnixNanos(std::int64_t ticks);

struct AttributeTag {
  std::uint32_t attributes = 0;
  std::uint32_t tag = 0;
};
Result<AttributeTag> QueryAttributeTag(Handle h);

// Case-sensitivity flags of a folder (FileCaseSensitiveInfo).
Result<std::uint32_t> QueryCaseSensitive(Handle h);

// The mode word of an open handle with the given attributes.
Result<fs::Mode> HandleMode(Handle h, std::uint32_t attributes);
// Identity (normalised, with `volume`) and mode of an open handle; a regular file with two or
// more links is refused.
Result<fs::Inspection> InspectHandle(Handle h, const std::string& volume);
Result<fs::Identity> IdentifyOpen(Handle h, const std::string& volume);
// As InspectHandle without the hard-link refusal; reparse points other than links add the
// irregular bit.
Result<fs::HardlinkInspection> InspectHandleAllowHardlinks(Handle h, const std::string& volume);

// The final path of a handle; CheckedFinalPath also proves it reopens (with `opener`) to the
// same object. Canonical opens `path` with `opener` and returns its checked final path.
Result<std::string> FinalPath(Handle h);
Result<std::string> CheckedFinalPath(Handle h, Opener opener);
Result<std::string> CanonicalWith(const std::string& path, Opener opener);

// NtCreateFile of `name` relative to the folder `root`, with object attributes `objAttributes`.
// `information` receives the status block's information (FILE_CREATED, ...).
struct RelativeOpen {
  std::uint32_t access = 0;
  std::uint32_t fileAttributes = 0x80;
  std::uint32_t share = kShareAll;
  std::uint32_t disposition = 1;
  std::uint32_t options = 0;
  std::uint32_t objAttributes = 0x40;
};
Result<OwnedHandle> OpenRelative(Handle root, const std::wstring& name, const RelativeOpen& how,
                                 std::uint32_t* information = nullptr);

// NtSetInformationFile and NtQueryInformationFile with an information class; the NTSTATUS.
std::uint32_t NtSetInformation(Handle h, const void* buf, std::uint32_t length, std::uint32_t cls);
std::uint32_t NtQueryInformation(Handle h, void* buf, std::uint32_t length, std::uint32_t cls);
inline bool NtSuccess(std::uint32_t status) { return static_cast<std::int32_t>(status) >= 0; }

// The rename record of FileRenameInfo and FileRenameInformation(Ex): flags, the folder handle
// the name is relative to (null for a full path), the name's length and the name with its NUL.
std::vector<std::uint8_t> RenameRequest(std::uint32_t flags, Handle dir, const std::wstring& name);

// Renames the open object to `name`: a full path with `dir` null, else a name relative to the
// folder `dir`. Never replaces: an existing target fails wrapping ErrAlreadyExists.
Error RenameInto(Handle h, Handle dir, const std::string& name);

// Opens `source` for moving without following links, checks that it still has the identity
// `tracked` (compared after normalising) and runs `action` on that very handle.
Error MovePinnedAction(const std::string& source, const fs::Identity& tracked,
                       const std::function<Error(Handle)>& action);

// Pins every folder above `path`, volume root first, against renaming and deletion (no delete
// sharing) and appends the handles to `held`, following no link or junction on the way. With
// `parents` (nearest first, as MovePinnedFrom takes them) a folder recorded as a link must still
// be one and is followed only to its recorded folder, and the nearest folder must be the
// recorded one. A link met otherwise or a changed folder fails with ErrUnsafeToRecycle (`*link`
// then receives the path of the link met).
Error PinFoldersAbove(const std::string& path, const std::vector<fs::InspectedParent>& parents,
                      std::vector<OwnedHandle>& held, std::string* link = nullptr);

// Reads entry names of an open folder through its handle. `restart` starts from the first
// entry. Returns false at the end of the listing.
Result<bool> ReadDirectoryNames(Handle dir, bool restart, std::vector<std::string>& names);

// The outcome of a recycle: success only when the operation reported success and the path is
// gone; a path gone after a reported failure cannot be confirmed.
Error ConfirmRecycled(const std::string& path, const Error& operation);

// Whether the shell may go on with a deletion it announces with these transfer flags: only when
// it goes to the Recycle Bin, never when it would be permanent.
bool MayDelete(std::uint32_t transfer_flags);

// A function looked up by name in a system library on first use; null when missing.
void* SystemProc(const wchar_t* library, const char* name);

}  // namespace yeld::winfs::detail
