/*
 * Wraps the Win32 and native NT calls this namespace builds on, turning handles into owned objects
 * and failures into errors that carry a system code. Identity questions start from an open handle:
 * QueryID reads the volume serial and file ID, InspectHandle adds the kind and a link check, and
 * CheckedFinalPath uses the ID to prove that a name still leads to the same object. Native status
 * values are translated to Win32 codes first, so callers compare one kind of code.
 */
#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <mutex>

#include "errors/quote.h"
#include "errors/utf16.h"
#include "winfs/internal.h"
#include "winfs/winfs.h"

namespace yeld::winfs {

std::uint32_t ErrorCode(const Error& err) { return detail::CodeOf(err); }

}  // namespace yeld::winfs

extern "C" ULONG NTAPI RtlNtStatusToDosErrorNoTeb(NTSTATUS status);

namespace yeld::winfs::detail {

namespace {
constexpr std::uint32_t kFileRenameInformation = 10;
}  // namespace

OwnedHandle& OwnedHandle::operator=(OwnedHandle&& other) noexcept {
  // A self-move would otherwise close the handle and leave the object empty. Clearing the source
  // keeps the handle from being closed twice.
  if (this != &other) {
    reset(other.h_);
    other.h_ = nullptr;
  }
  return *this;
}

// Closes the old handle before taking the new one and drops a close failure; close() is the way to
// learn of it.
void OwnedHandle::reset(Handle h) {
  if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  h_ = h;
}

// The error is read right after the failed call, and the handle is forgotten even then, so a
// second close does nothing and succeeds.
Error OwnedHandle::close() {
  Error err;
  if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE && !CloseHandle(h_)) err = LastError();
  h_ = nullptr;
  return err;
}

// A NUL is refused because the system calls stop at it: "a", NUL, "b" would open "a".
Result<std::wstring> Wide(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return Fail(Errorf("{} contains a NUL character", Quote(text)));
  }
  std::wstring out = utf16::Widen(text);
  // Lenient conversion fails only for a length the call cannot take.
  if (out.empty() && !text.empty()) return Fail(SysError(kErrInvalidParameter));
  return out;
}

Error SysError(std::uint32_t code) { return SystemErrorOf(code); }

Error LastError() { return SysError(GetLastError()); }

std::uint32_t CodeOf(const Error& err) { return static_cast<std::uint32_t>(SystemCode(err)); }

Error StatusError(std::uint32_t status) {
  return SysError(RtlNtStatusToDosErrorNoTeb(static_cast<NTSTATUS>(status)));
}

// Malformed names count as not found as well, since no object can have them; other errors pass
// through unchanged.
Error MapNotFound(const Error& err) {
  switch (CodeOf(err)) {
    case kErrFileNotFound:
    case kErrPathNotFound:
    case kErrInvalidParameter:
    case kErrInvalidName:
      return fs::ErrNotFound;
    default:
      return err;
  }
}

// "C:\x" becomes "\\?\C:\x" and "\\server\share" becomes "\\?\UNC\server\share". The prefixed form
// is tested first because it also begins with two backslashes.
std::string LongPathForm(std::string_view path) {
  if (path.starts_with(R"(\\?\)")) return std::string(path);
  if (path.starts_with(R"(\\)")) return R"(\\?\UNC\)" + std::string(path.substr(2));
  return R"(\\?\)" + std::string(path);
}

std::string TrimLongPrefix(std::string_view path) {
  // The UNC form must be tested first: the shorter prefix matches it too and would leave
  // "UNC\server\share".
  if (path.starts_with(R"(\\?\UNC\)")) return R"(\\)" + std::string(path.substr(8));
  if (path.starts_with(R"(\\?\)")) return std::string(path.substr(4));
  return std::string(path);
}

Result<OwnedHandle> OpenWithFlags(const std::string& path, std::uint32_t access,
                                  std::uint32_t share, std::uint32_t flags) {
  auto wide = Wide(path);
  if (!wide) return Fail(wide.error());
  // OPEN_EXISTING means that a missing file is an error and is not created.
  HANDLE h = CreateFileW(wide->c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastError());
  return OwnedHandle(h);
}

Result<OwnedHandle> OpenObject(const std::string& path) {
  return OpenWithFlags(path, kReadAttributes, kShareAll, kFlagsOpen);
}

Result<OwnedHandle> OpenFollowing(const std::string& path) {
  return OpenWithFlags(path, kReadAttributes, kShareAll, kFlagsFollowing);
}

Result<RawID> QueryID(Handle h) {
  FILE_ID_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof(info))) return Fail(LastError());
  RawID out;
  out.serial = info.VolumeSerialNumber;
  std::memcpy(out.id.data(), info.FileId.Identifier, out.id.size());
  return out;
}

// Writes the high half of each byte first, so 0x0A gives "0a" and the result always has 32 digits.
std::string HexID(const std::array<std::uint8_t, 16>& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : id) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

Result<FileInfo> GetInfo(Handle h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return Fail(LastError());
  FileInfo out;
  out.attributes = info.dwFileAttributes;
  out.serial = info.dwVolumeSerialNumber;
  out.links = info.nNumberOfLinks;
  // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296. The cast must come
  // before the shift, or the high half would be lost.
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.lastWriteTicks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime);
  return out;
}

// Ticks are 100 ns long, hence the factor. Unsigned arithmetic wraps without undefined behaviour,
// so a time ten ticks before the base still comes out as -1000.
std::int64_t UnixNanos(std::int64_t ticks) {
  std::uint64_t t = static_cast<std::uint64_t>(ticks) - 116444736000000000ULL;
  return static_cast<std::int64_t>(t * 100ULL);
}

Result<AttributeTag> QueryAttributeTag(Handle h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof(info))) {
    return Fail(LastError());
  }
  return AttributeTag{info.FileAttributes, info.ReparseTag};
}

Result<std::uint32_t> QueryCaseSensitive(Handle h) {
  FILE_CASE_SENSITIVE_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileCaseSensitiveInfo, &info, sizeof(info))) {
    return Fail(LastError());
  }
  return static_cast<std::uint32_t>(info.Flags);
}

Result<fs::Mode> HandleMode(Handle h, std::uint32_t attributes) {
  // Tested before the directory bit, because a junction or a link to a folder carries both and
  // would pass for a plain folder. Reparse points with other tags fall through and are classed by
  // the directory bit.
  if (attributes & kAttrReparsePoint) {
    auto tag = QueryAttributeTag(h);
    if (!tag) return Fail(tag.error());
    if (tag->tag == kTagSymlink || tag->tag == kTagMountPoint) return fs::ModeSymlink;
  }
  if (attributes & kAttrDirectory) return fs::ModeDir;
  return fs::Mode{0};
}

Result<fs::Inspection> InspectHandle(Handle h, const std::string& volume) {
  auto info = GetInfo(h);
  if (!info) return Fail(info.error());
  // A file with two or more names is refused, as one path does not stand for the whole of it; the
  // link count of a folder is not considered.
  if (!(info->attributes & kAttrDirectory) && info->links >= 2) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle, "it has {} hard links", info->links));
  }
  auto mode = HandleMode(h, info->attributes);
  if (!mode) return Fail(mode.error());
  auto id = QueryID(h);
  if (!id) return Fail(id.error());
  fs::Identity identity{volume, id->serial, HexID(id->id)};
  return fs::Inspection{identity.Normalized(), *mode};
}

Result<fs::Identity> IdentifyOpen(Handle h, const std::string& volume) {
  auto inspected = InspectHandle(h, volume);
  if (!inspected) return Fail(inspected.error());
  return inspected->Identity;
}

Result<fs::HardlinkInspection> InspectHandleAllowHardlinks(Handle h, const std::string& volume) {
  auto info = GetInfo(h);
  if (!info) return Fail(info.error());
  auto mode = HandleMode(h, info->attributes);
  if (!mode) return Fail(mode.error());
  fs::Mode m = *mode;
  // Reports a reparse point that is no link as irregular, where InspectHandle would show it as an
  // ordinary file or folder.
  if ((info->attributes & kAttrReparsePoint) && !(m & fs::ModeSymlink)) m |= fs::ModeIrregular;
  auto id = QueryID(h);
  if (!id) return Fail(id.error());
  fs::Identity identity{volume, id->serial, HexID(id->id)};
  return fs::HardlinkInspection{identity.Normalized(), m, info->links};
}

Result<std::string> FinalPath(Handle h) {
  std::wstring buf(260, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), 0);
  // When the buffer is too small the call returns the size it needs, otherwise the length without
  // the terminator. The name can grow between the two calls, so the second result is checked again
  // below.
  if (n >= buf.size()) {
    buf.assign(static_cast<std::size_t>(n) + 1, L'\0');
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), 0);
  }
  if (n == 0) return Fail(LastError());
  if (n >= buf.size()) return Fail(SysError(kErrFilenameTooLong));
  std::string path = Narrow(std::wstring_view(buf.data(), n));
  if (IsReservedLeaf(Base(path))) return AbsPath(path);
  return TrimLongPrefix(path);
}

namespace {
Error unaddressable(const std::string& path) {
  return Wrapf(fs::ErrUnsafeToRecycle, "its current name {} cannot be addressed safely",
               Quote(path));
}
}  // namespace

// Takes the handle's current name, opens it afresh and compares the IDs. A name that is gone, or
// that now leads to another object, is refused as unaddressable; other failures, such as denied
// access, are returned as they are.
Result<std::string> CheckedFinalPath(Handle h, Opener opener) {
  auto want = QueryID(h);
  if (!want) return Fail(want.error());
  auto path = FinalPath(h);
  if (!path) return Fail(path.error());
  auto again = opener(*path);
  if (!again) {
    std::uint32_t code = CodeOf(again.error());
    if (code == kErrFileNotFound || code == kErrPathNotFound) return Fail(unaddressable(*path));
    return Fail(again.error());
  }
  auto got = QueryID(again->get());
  if (!got) return Fail(got.error());
  if (got->serial != want->serial || got->id != want->id) return Fail(unaddressable(*path));
  return *path;
}

// The same opener serves both opens, so a link is either followed twice or not at all. Mixing them
// would compare the link with its target.
Result<std::string> CanonicalWith(const std::string& path, Opener opener) {
  auto h = opener(path);
  if (!h) return Fail(h.error());
  return CheckedFinalPath(h->get(), opener);
}

Result<OwnedHandle> OpenRelative(Handle root, const std::wstring& name, const RelativeOpen& how,
                                 std::uint32_t* information) {
  // UNICODE_STRING counts bytes in 16 bits. At the limit of 65532 bytes, or 32766 units, the
  // terminator brings MaximumLength to 65534, which still fits.
  if (name.size() * sizeof(wchar_t) > 0xFFFC) return Fail(SysError(kErrFilenameTooLong));
  UNICODE_STRING us;
  us.Buffer = const_cast<wchar_t*>(name.c_str());
  us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  us.MaximumLength = static_cast<USHORT>(us.Length + sizeof(wchar_t));
  OBJECT_ATTRIBUTES oa{};
  oa.Length = sizeof(oa);
  oa.RootDirectory = root;
  oa.ObjectName = &us;
  oa.Attributes = how.objAttributes;
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS st = NtCreateFile(&h, how.access, &oa, &io, nullptr, how.fileAttributes, how.share,
                             how.disposition, how.options, nullptr, 0);
  if (!NT_SUCCESS(st)) return Fail(StatusError(static_cast<std::uint32_t>(st)));
  // Written only on success; after a failure the caller's value is untouched.
  if (information != nullptr) *information = static_cast<std::uint32_t>(io.Information);
  return OwnedHandle(h);
}

std::uint32_t NtSetInformation(Handle h, const void* buf, std::uint32_t length,
                               std::uint32_t cls) {
  IO_STATUS_BLOCK io{};
  return static_cast<std::uint32_t>(NtSetInformationFile(
      h, &io, const_cast<void*>(buf), length, static_cast<FILE_INFORMATION_CLASS>(cls)));
}

std::uint32_t NtQueryInformation(Handle h, void* buf, std::uint32_t length, std::uint32_t cls) {
  IO_STATUS_BLOCK io{};
  return static_cast<std::uint32_t>(
      NtQueryInformationFile(h, &io, buf, length, static_cast<FILE_INFORMATION_CLASS>(cls)));
}

// Lays out the rename structure by hand: flags at 0, the directory handle at 8, the name's length
// in bytes at 16 and the name at 20. For "ab" there are 3 units with the terminator, so the buffer
// has 26 bytes and the length field says 4. An empty name would need 22, which is raised to 24.
std::vector<std::uint8_t> RenameRequest(std::uint32_t flags, Handle dir,
                                        const std::wstring& name) {
  std::size_t units = name.size() + 1;
  std::vector<std::uint8_t> buf(std::max<std::size_t>(24, 20 + 2 * units), 0);
  std::memcpy(buf.data(), &flags, 4);
  auto dirValue = reinterpret_cast<std::uintptr_t>(dir);
  std::memcpy(buf.data() + 8, &dirValue, 8);
  auto length = static_cast<std::uint32_t>(2 * units - 2);
  std::memcpy(buf.data() + 16, &length, 4);
  std::memcpy(buf.data() + 20, name.c_str(), 2 * units);
  return buf;
}

// The zero flags ask for no replacement, so a taken name fails and both files stay as they were.
// With a directory handle the native call is used, which resolves the name inside that open
// folder; without one the Win32 call takes the name as a path.
Error RenameInto(Handle h, Handle dir, const std::string& name) {
  auto wide = Wide(name);
  if (!wide) return wide.error();
  std::vector<std::uint8_t> buf = RenameRequest(0, dir, *wide);
  Error err;
  if (dir == nullptr) {
    if (!SetFileInformationByHandle(h, FileRenameInfo, buf.data(),
                                    static_cast<DWORD>(buf.size()))) {
      err = LastError();
    }
  } else {
    std::uint32_t st = NtSetInformation(h, buf.data(), static_cast<std::uint32_t>(buf.size()),
                                        kFileRenameInformation);
    if (!NtSuccess(st)) err = StatusError(st);
  }
  if (!err) return Error();
  std::uint32_t code = CodeOf(err);
  if (code == kErrAlreadyExists || code == kErrFileExists) {
    return Wrapf(fs::ErrAlreadyExists, "{} already exists; nothing was replaced", name);
  }
  return Wrapf(err, "move {}", name);
}

// Appends one buffer of names and returns true, or returns false once the folder is exhausted, so
// the caller repeats the call until then. The position is kept in the handle; restart begins again
// at the first entry.
Result<bool> ReadDirectoryNames(Handle dir, bool restart, std::vector<std::string>& names) {
  // Room for about 64 entries of ordinary length per read.
  alignas(8) static thread_local std::uint8_t buf[64 * 128];
  auto cls = restart ? FileFullDirectoryRestartInfo : FileFullDirectoryInfo;
  if (!GetFileInformationByHandleEx(dir, cls, buf, sizeof(buf))) {
    DWORD code = GetLastError();
    if (code == ERROR_NO_MORE_FILES) return false;
    return Fail(SysError(code));
  }
  std::size_t offset = 0;
  for (;;) {
    auto* entry = reinterpret_cast<FILE_FULL_DIR_INFO*>(buf + offset);
    // The length is in bytes and the name has no terminator, so the view must be cut to size.
    std::wstring_view wname(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
    if (wname != L"." && wname != L"..") names.push_back(Narrow(wname));
    if (entry->NextEntryOffset == 0) break;
    // The offset counts from the current entry, not from the start of the buffer; 0 marks the last
    // one.
    offset += entry->NextEntryOffset;
  }
  return true;
}

void* SystemProc(const wchar_t* library, const char* name) {
  HMODULE module = GetModuleHandleW(library);
  // Loads from the system folder only, so a library of the same name beside the program is not
  // picked up. The module is not freed here, which keeps the returned address valid; a missing
  // library or function gives null.
  if (module == nullptr) module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(module, name));
}

}  // namespace yeld::winfs::detail
