/*
 * Turns paths into file identities (volume, serial number, 128-bit ID) and back, and compares
 * names. An object is opened either as itself through OpenObject or as what it leads to through
 * OpenFollowing, and its ID is read from that handle. Locate runs the other way: it opens an
 * object by ID on its volume, asks for its present path and identifies that path again before
 * returning it. ReadMetadata tries a query by name first and falls back to a handle. What outlives
 * a call is the system functions' addresses, each looked up once and then kept.
 */
#include <windows.h>

#include <cstring>

#include "errors/quote.h"
#include "winfs/internal.h"
#include "winfs/winfs.h"

namespace yeld::winfs {

using namespace detail;

namespace {

// The system's FILE_STAT_BASIC_INFORMATION (104 bytes), which mingw-w64 does not declare.
struct FileStatBasicInformation {
  std::int64_t FileId;
  std::int64_t CreationTime;
  std::int64_t LastAccessTime;
  std::int64_t LastWriteTime;
  std::int64_t ChangeTime;
  std::int64_t AllocationSize;
  std::int64_t EndOfFile;
  std::uint32_t FileAttributes;
  std::uint32_t ReparseTag;
  std::uint32_t NumberOfLinks;
  std::uint32_t DeviceType;
  std::uint32_t DeviceCharacteristics;
  std::uint32_t Reserved;
  std::uint64_t VolumeSerialNumber;
  // The ID that ReadMetadata copies into its stamp; it has the same width as the one QueryID
  // returns.
  std::uint8_t FileId128[16];
};
// Seven 8-byte fields, six 4-byte ones, the serial and the ID: 56 + 24 + 8 + 16 = 104, with no
// padding. The system writes this layout directly, so a field of another size would shift the ones
// after it.
static_assert(sizeof(FileStatBasicInformation) == 104);

constexpr int kFileStatBasicByNameInfo = 3;
constexpr std::uint32_t kFileDeviceDisk = 7;
constexpr std::uint32_t kFileRemoteDevice = 0x10;

using GetFileInformationByNameFn = BOOL(WINAPI*)(PCWSTR, int, PVOID, ULONG);
using OpenFileByIdFn = HANDLE(WINAPI*)(HANDLE, LPFILE_ID_DESCRIPTOR, DWORD, DWORD,
                                       LPSECURITY_ATTRIBUTES, DWORD);
using CompareStringOrdinalFn = int(WINAPI*)(LPCWCH, int, LPCWCH, int, BOOL);

// Null when the system lacks the library or the function. The static runs the lookup once, so a
// failure is remembered too, and the library is never freed because the pointer must stay valid.
GetFileInformationByNameFn getFileInformationByName() {
  static const auto fn = [] {
    HMODULE lib =
        LoadLibraryExW(L"api-ms-win-core-file-l2-1-4.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (lib == nullptr) return GetFileInformationByNameFn{};
    return reinterpret_cast<GetFileInformationByNameFn>(
        reinterpret_cast<void*>(GetProcAddress(lib, "GetFileInformationByName")));
  }();
  return fn;
}

// Follows links. The serial comes from QueryID, since GetInfo carries only 32 bits of it and the
// stamps made by name hold all 64.
Result<MetadataStamp> metadataByHandle(const std::string& path) {
  auto h = OpenFollowing(path);
  if (!h) return Fail(h.error());
  auto id = QueryID(h->get());
  if (!id) return Fail(id.error());
  auto info = GetInfo(h->get());
  if (!info) return Fail(info.error());
  MetadataStamp out;
  out.Serial = id->serial;
  out.FileID = id->id;
  out.Size = info->size;
  out.Modified = UnixNanos(info->lastWriteTicks);
  out.Directory = (info->attributes & kAttrDirectory) != 0;
  return out;
}

}  // namespace

// Only a failure to open is mapped to ErrNotFound; errors from InspectHandle pass unchanged.
Result<fs::Inspection> FS::Inspect(const std::string& path) {
  auto h = OpenObject(path);
  if (!h) return Fail(MapNotFound(h.error()));
  return InspectHandle(h->get(), VolumeRoot(path));
}

// Goes through Inspect, so whatever InspectHandle refuses, such as a file with several hard links,
// has no identity here either.
Result<fs::Identity> FS::Identify(const std::string& path) {
  auto inspected = Inspect(path);
  if (!inspected) return Fail(inspected.error());
  return inspected->Identity;
}

// Builds the identity directly from the ID, without InspectHandle's hard-link refusal and without
// mapping errors to ErrNotFound. The volume is taken from the path's text, the serial and ID from
// the object reached.
Result<fs::Identity> IdentifyFollowing(const std::string& path) {
  auto h = OpenFollowing(path);
  if (!h) return Fail(h.error());
  auto id = QueryID(h->get());
  if (!id) return Fail(id.error());
  return fs::Identity{VolumeRoot(path), id->serial, HexID(id->id)};
}

Result<fs::Identity> FS::IdentifyFollowing(const std::string& path) {
  // The qualifier is needed: a bare IdentifyFollowing would find this member and call itself
  // forever.
  return winfs::IdentifyFollowing(path);
}

Result<fs::Identity> IdentifyHandle(void* handle, const std::string& path) {
  return IdentifyOpen(handle, VolumeRoot(path));
}

// A link in the last place stays itself, while links in the folders above are resolved. With
// C:\a\link leading to D:\b, this gives C:\a\link and Resolve gives D:\b.
Result<std::string> Canonical(const std::string& path) { return CanonicalWith(path, OpenObject); }

Result<std::string> Resolve(const std::string& path) {
  return CanonicalWith(path, OpenFollowing);
}

Result<std::string> FS::Resolve(const std::string& path) { return winfs::Resolve(path); }

Result<std::string> FS::RealPath(const std::string& path) { return Canonical(path); }

namespace {

// Takes exactly 32 hex digits in either case, the high half of each byte first: "4F" becomes 4 <<
// 4 | 15 = 0x4F. Any other length or character is an error.
Result<std::array<std::uint8_t, 16>> decodeFileID(const std::string& text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 16> out{};
  bool ok = text.size() == 32;
  for (std::size_t i = 0; ok && i < 16; ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) ok = false;
    else out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (!ok) return Fail(Errorf("bad file ID {}", Quote(text)));
  return out;
}

}  // namespace

Result<std::string> FS::Locate(const fs::Identity& wanted) {
  fs::Identity id = wanted.Normalized();
  auto raw = decodeFileID(id.FileID);
  if (!raw) return Fail(raw.error());
  auto volume = OpenObject(id.Volume);
  if (!volume) return Fail(Wrapf(volume.error(), "volume {} is not available", id.Volume));
  auto volumeID = QueryID(volume->get());
  // File IDs are unique only within one volume, and another disk may now answer to the same root.
  // Without this check the ID could open an unrelated object.
  if (!volumeID || volumeID->serial != id.Serial) {
    return Fail(Errorf("volume {} is not the one the item was on", id.Volume));
  }
  static const auto openByID =
      reinterpret_cast<OpenFileByIdFn>(SystemProc(L"kernel32.dll", "OpenFileById"));
  if (openByID == nullptr) return Fail(fs::ErrUnsupported);
  FILE_ID_DESCRIPTOR desc{};
  // The size and type fields take four bytes each and the ID union 16.
  desc.dwSize = 24;
  desc.Type = ExtendedFileIdType;
  std::memcpy(&desc.ExtendedFileId, raw->data(), raw->size());
  HANDLE opened = openByID(volume->get(), &desc, kReadAttributes, kShareAll, nullptr, kFlagsOpen);
  // OpenFileById reports an ID that no longer exists as error 87, which MapNotFound counts as not
  // found. The test comes before OwnedHandle, which treats only null as empty and would try to
  // close INVALID_HANDLE_VALUE.
  if (opened == INVALID_HANDLE_VALUE) return Fail(MapNotFound(LastError()));
  OwnedHandle object(opened);
  // Only a refusal matters here; the identity is compared below, on the object reached by name.
  if (auto checked = IdentifyOpen(object.get(), id.Volume); !checked) {
    return Fail(checked.error());
  }
  auto current = FinalPath(object.get());
  if (!current) return Fail(current.error());
  auto found = Identify(*current);
  if (!found) {
    if (Is(found.error(), fs::ErrNotFound)) {
      // Printed, not wrapped: the object exists, only its name moved on.
      return Fail(Errorf("reopen current name {}: {}", Quote(*current), found.error().Message()));
    }
    return Fail(Wrapf(found.error(), "reopen current name {}", Quote(*current)));
  }
  // Between FinalPath and Identify the object may be renamed and another take its place, so the
  // path is returned only if it still leads to the wanted identity.
  if (!(*found == id)) {
    return Fail(Errorf("its current name {} changed while locating the object; try again",
                       Quote(*current)));
  }
  return *current;
}

// The query by name saves opening a handle. An absent function, an unsuitable answer or an error
// other than not found leads to metadataByHandle instead.
Result<MetadataStamp> ReadMetadata(const std::string& path) {
  if (auto byName = getFileInformationByName()) {
    auto wide = Wide(path);
    if (!wide) return Fail(wide.error());
    FileStatBasicInformation info{};
    if (byName(wide->c_str(), kFileStatBasicByNameInfo, &info, sizeof(info))) {
      static constexpr std::uint8_t kZero[16] = {};
      // The quick answer is used only for a local disk, a nonzero ID and an object that is no
      // reparse point; a link has to be followed, which the handle route does.
      if (info.DeviceType == kFileDeviceDisk &&
          (info.DeviceCharacteristics & kFileRemoteDevice) == 0 &&
          (info.FileAttributes & kAttrReparsePoint) == 0 &&
          std::memcmp(info.FileId128, kZero, 16) != 0) {
        MetadataStamp out;
        out.Serial = info.VolumeSerialNumber;
        std::memcpy(out.FileID.data(), info.FileId128, 16);
        out.Size = static_cast<std::uint64_t>(info.EndOfFile);
        out.Modified = UnixNanos(info.LastWriteTime);
        out.Directory = (info.FileAttributes & kAttrDirectory) != 0;
        return out;
      }
    } else {
      // Read at once, before another call can overwrite the thread's last error.
      DWORD code = GetLastError();
      if (code == kErrFileNotFound || code == kErrPathNotFound) return Fail(SysError(code));
    }
  }
  return metadataByHandle(path);
}

// Compares code units without regard to case or language rules: "README" equals "readme". Neither
// name has to exist.
Result<bool> FS::SameName(const std::string& a, const std::string& b) {
  auto wa = Wide(a);
  if (!wa) return Fail(wa.error());
  auto wb = Wide(b);
  if (!wb) return Fail(wb.error());
  static const auto compare = reinterpret_cast<CompareStringOrdinalFn>(
      SystemProc(L"kernel32.dll", "CompareStringOrdinal"));
  if (compare == nullptr) return Fail(fs::ErrUnsupported);
  int r = compare(wa->data(), static_cast<int>(wa->size()), wb->data(),
                  static_cast<int>(wb->size()), TRUE);
  // Zero means the call failed; "equal" is CSTR_EQUAL, which is 2, so the result cannot be used as
  // a truth value.
  if (r == 0) return Fail(LastError());
  return r == CSTR_EQUAL;
}

// True when both paths name the same entry of the same folder. Only the folders are opened, so the
// entries may be missing, and two spellings of one folder, say through a junction, still match.
Result<bool> SameDirectoryEntry(const std::string& a, const std::string& b) {
  auto openFolder = [](const std::string& path) -> Result<OwnedHandle> {
    return OpenFollowing(Dir(path));
  };
  auto missing = [](const Error& err) {
    std::uint32_t code = CodeOf(err);
    return code == kErrFileNotFound || code == kErrPathNotFound || code == kErrBadNetPath;
  };
  auto da = openFolder(a);
  if (!da) {
    // A folder that does not exist holds no entry, so the answer is false even for two identical
    // paths.
    if (missing(da.error())) return false;
    return Fail(da.error());
  }
  auto db = openFolder(b);
  if (!db) {
    if (missing(db.error())) return false;
    return Fail(db.error());
  }
  auto ia = QueryID(da->get());
  if (!ia) return Fail(ia.error());
  auto ib = QueryID(db->get());
  if (!ib) return Fail(ib.error());
  if (ia->serial != ib->serial || ia->id != ib->id) return false;
  std::string na = Base(a);
  std::string nb = Base(b);
  if (na == nb) return true;
  // One query serves both, as the two handles are known to be the same folder. Identical names
  // have already returned true, so the flag matters only when the spelling differs.
  auto sensitive = QueryCaseSensitive(da->get());
  if (!sensitive) return Fail(sensitive.error());
  // In a case-sensitive folder "a" and "A" are separate entries.
  if (*sensitive & 0x1) return false;
  return FS().SameName(na, nb);
}

}  // namespace yeld::winfs
