/*
 * Plans and commits the label changes of one folder's desktop.ini. DesktopIniLabels returns a plan
 * function that runs prepare, which records the folder, its attributes and the file as found, and
 * hands back a closure over Plan::apply. That closure pins the folder again, compares everything
 * with the record and stops with an error on any difference. It then deletes the file or replaces
 * it by renaming a temporary one, tells the shell, and sets the folder's read-only flag last.
 * Folders and files are compared by volume serial and file ID rather than by path.
 */
#include "shellint/labels/desktopini.h"

#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "errors/quote.h"
#include "i18n/language.h"
#include "pathutil/pathutil.h"
#include "shellint/labels/deskini.h"
#include "timeutil/time.h"
#include "winfs/internal.h"
#include "winfs/winfs.h"

namespace yeld::shellint::labels {

namespace {

using namespace winfs::detail;
using winfs::CommitFile;
using winfs::CommitRoot;

constexpr std::uint32_t kOpenReparsePoint = 0x200000;  // FILE_OPEN_REPARSE_POINT
constexpr std::uint32_t kBackupIntent = 0x4000;        // FILE_OPEN_FOR_BACKUP_INTENT
constexpr std::uint32_t kSynchronousIo = 0x20;         // FILE_SYNCHRONOUS_IO_NONALERT
constexpr std::uint32_t kNonDirectory = 0x40;          // FILE_NON_DIRECTORY_FILE
// Attributes outside this mask, such as compressed (0x800), encrypted (0x4000) or directory
// (0x10), are dropped before setting, because this call cannot change them.
constexpr std::uint32_t kSettable = 0x3127;  // read-only, hidden, system, archive, temporary, offline, not indexed
// The label, attribute and scope bits bring those system list entries into the descriptor.
// checkVisibleSecurity can then refuse the kinds that copySecurity does not carry over.
constexpr DWORD kSecurityRead = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION | 0x20 /* attributes */ |
                                0x40 /* scope */;
const std::wstring kIni = L"desktop.ini";

// The volume root is left out of the comparison, because verifyChild builds its identity with an
// empty path.
bool sameFolder(const fs::Identity& a, const fs::Identity& b) { return a.Serial == b.Serial && a.FileID == b.FileID; }
bool sameRaw(const RawID& a, const RawID& b) { return a.serial == b.serial && a.id == b.id; }

Error setAttributes(HANDLE h, std::uint32_t attrs) {
  FILE_BASIC_INFO basic{};  // zero times leave them as they are
  // Windows reads a zero attribute field as "leave unchanged". Clearing every flag therefore needs
  // FILE_ATTRIBUTE_NORMAL: a folder with just 0x10 masks to 0 and takes this path.
  basic.FileAttributes = (attrs & kSettable) == 0 ? FILE_ATTRIBUTE_NORMAL : (attrs & kSettable);
  if (!SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof(basic))) return LastError();
  return Error();
}

// The same handle is read, backed up and written in turn, and each pass leaves the file pointer
// where it stopped, so each full pass has to start here.
Error rewind(HANDLE h) {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) return LastError();
  return Error();
}

// Stops at limit bytes without an error. Callers pass the allowed size plus one, so a result
// longer than the allowed size reveals a file that is too big without reading the rest of it.
Result<std::string> readAll(HANDLE h, size_t limit) {
  if (Error err = rewind(h)) return Fail(err);
  std::string out;
  char buf[64 << 10];
  while (out.size() < limit) {
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, limit - out.size()));
    DWORD got = 0;
    if (!ReadFile(h, buf, want, &got, nullptr)) return Fail(LastError());
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

// Leaving out FILE_SHARE_DELETE is what pins the folder: while this handle is open, nobody can
// rename or delete it. Write access to the attributes is asked for because apply sets the
// read-only flag through the same handle.
Result<OwnedHandle> pinDirectory(const std::string& path) {
  auto h = OpenWithFlags(LongPathForm(path),
                         FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, kFlagsOpen);
  if (!h) return Fail(Error::Typed(PathError{"open", path, h.error()}));
  auto tag = QueryAttributeTag(h->get());
  if (!tag) return Fail(tag.error());
  // The reparse check comes first because a junction also carries the directory attribute and
  // would pass the second test.
  if (tag->attributes & kAttrReparsePoint) return Fail(Error("explorer directory is a reparse point"));
  if (!(tag->attributes & kAttrDirectory)) return Fail(Error("label folder is not a folder"));
  return std::move(*h);
}

// The path supplies only the volume root; serial and file ID come from the open handle.
Result<fs::Identity> identityOf(HANDLE h, const std::string& path) {
  auto id = QueryID(h);
  if (!id) return Fail(id.error());
  return fs::Identity{VolumeRoot(path), id->serial, HexID(id->id)};
}

// The name is resolved relative to the folder handle, so renaming a parent directory cannot lead
// to another place. A link is opened as itself and not followed, which lets callers see its
// reparse attribute.
Result<OwnedHandle> openChild(HANDLE folder, const std::wstring& name, std::uint32_t access, std::uint32_t share,
                              std::uint32_t options) {
  RelativeOpen how;
  how.access = access | SYNCHRONIZE;
  how.share = share;
  how.disposition = 1;  // FILE_OPEN
  how.options = options | kOpenReparsePoint | kBackupIntent;
  how.objAttributes = 0x40;  // OBJ_CASE_INSENSITIVE
  return OpenRelative(folder, name, how);
}

// Makes sure that the name still leads to the item found earlier. A name that cannot be converted,
// a missing child and a different file ID all report the same change, while other failures to
// open, such as denied access, are passed on as they are.
Error verifyChild(HANDLE pinned, const std::string& name, const fs::Identity& expected) {
  const auto changed = [&] { return Errorf("explorer child {} changed since locating the ledger item", Quote(name)); };
  auto wide = Wide(name);
  if (!wide) return changed();
  auto h = openChild(pinned, *wide, FILE_READ_ATTRIBUTES, kShareAll, 0);
  if (!h) {
    if (Is(MapNotFound(h.error()), fs::ErrNotFound)) return changed();
    return h.error();
  }
  auto id = identityOf(h->get(), "");
  if (!id) return id.error();
  if (!sameFolder(*id, expected)) return changed();
  return Error();
}

Error verifyItems(HANDLE pinned, const std::map<std::string, fs::Identity>& items) {
  for (const auto& [name, id] : items) {
    if (Error err = verifyChild(pinned, name, id)) return err;
  }
  return Error();
}

// A default Snapshot has state.exists false and stands for "no desktop.ini"; its id then means
// nothing.
struct Snapshot {
  ini::FileState state;
  RawID id;
};

// The opened desktop.ini checked against what was found by name.
Result<Snapshot> snapshotFile(HANDLE file, const RawID& named) {
  auto info = GetInfo(file);
  if (!info) return Fail(info.error());
  if (info->links != 1) return Fail(Error("desktop.ini has multiple hard links"));
  if (info->attributes & (kAttrDirectory | kAttrReparsePoint | kAttrDevice)) {
    return Fail(Error("desktop.ini is not an ordinary file"));
  }
  auto id = QueryID(file);
  if (!id) return Fail(id.error());
  if (!sameRaw(*id, named)) return Fail(Error("desktop.ini changed while opening"));
  // The extra byte separates a file of exactly kMaxBytes, which is accepted, from a longer one.
  auto data = readAll(file, ini::kMaxBytes + 1);
  if (!data) return Fail(data.error());
  if (data->size() > ini::kMaxBytes) return Fail(Error("desktop.ini exceeds 1 MiB"));
  Snapshot out;
  out.state.exists = true;
  out.state.data = std::move(*data);
  out.state.attrs = info->attributes;
  out.id = *id;
  return out;
}

// A missing file is a success with an empty Snapshot. An existing one is opened twice: first for
// its attributes alone, to rule out folders, links and devices, then for its data, with
// snapshotFile checking that both handles reached the same file.
Result<Snapshot> readSnapshot(const CommitRoot& root) {
  auto self = root.OpenSelf();
  if (!self) return Fail(self.error());
  // OpenSelf's handle is wrapped at once, so every return below closes it.
  OwnedHandle folder(*self);
  auto named = openChild(folder.get(), kIni, FILE_READ_ATTRIBUTES, kShareAll, 0);
  if (!named) {
    if (Is(MapNotFound(named.error()), fs::ErrNotFound)) return Snapshot{};
    return Fail(named.error());
  }
  auto tag = QueryAttributeTag(named->get());
  if (!tag) return Fail(tag.error());
  if (tag->attributes & (kAttrDirectory | kAttrReparsePoint | kAttrDevice)) {
    return Fail(Error("desktop.ini is not an ordinary file"));
  }
  auto namedId = QueryID(named->get());
  if (!namedId) return Fail(namedId.error());
  // Synchronous mode lets readAll call ReadFile without an OVERLAPPED, and the non-directory
  // option makes the open fail if a folder has taken the name since the check.
  auto file = openChild(folder.get(), kIni, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        kSynchronousIo | kNonDirectory);
  if (!file) return Fail(file.error());
  return snapshotFile(file->get(), *namedId);
}

Result<std::string> readSecurity(HANDLE h) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, kSecurityRead, nullptr, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Fail(SysError(rc));
  // The descriptor is one self-relative block, so a byte copy is complete. Copying before
  // LocalFree leaves a single place to free it, ahead of the check that may fail.
  std::string out(static_cast<const char*>(sd), GetSecurityDescriptorLength(sd));
  LocalFree(sd);
  if (Error err = ini::checkVisibleSecurity(out)) return Fail(err);
  return out;
}

// Applies a descriptor from readSecurity to the target. The owner, group and list pointers point
// into descriptor's bytes, so the string has to outlive the SetSecurityInfo call.
Error copySecurity(const std::string& descriptor, HANDLE target) {
  auto parts = ini::securityParts(descriptor);
  if (!parts) return parts.error();
  auto* sd = const_cast<char*>(descriptor.data());
  PSID owner = nullptr, group = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  PACL dacl = nullptr, sacl = nullptr;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted)) return LastError();
  if (!GetSecurityDescriptorGroup(sd, &group, &defaulted)) return LastError();
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return LastError();
  // A null access list would give everyone full access, so a missing or null one is an error
  // rather than something to copy.
  if (!present || dacl == nullptr) return SysError(ERROR_OBJECT_NOT_FOUND);
  BOOL saclPresent = FALSE;
  if (!GetSecurityDescriptorSacl(sd, &saclPresent, &sacl, &defaulted)) return LastError();
  SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  // Whether the list is protected from inheritance is a control bit and not part of the list
  // itself, so it has to be requested separately. Without it the new file could pick up inherited
  // entries that the old one blocked.
  what |= parts->daclProtected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
  // The system list is passed on as a label only, so setting it needs no right to change audit
  // entries.
  if (saclPresent && sacl != nullptr) what |= LABEL_SECURITY_INFORMATION;
  DWORD rc = SetSecurityInfo(target, SE_FILE_OBJECT, what, owner, group, dacl, sacl);
  if (rc != ERROR_SUCCESS) return SysError(rc);
  return Error();
}

// Reads the source's streams from the start and, given a target, writes the same bytes to it. A
// null target leaves write empty, and the result is just the snapshot used for comparison.
Result<ini::StreamSnapshot> backupStreams(HANDLE source, HANDLE target) {
  if (Error err = rewind(source)) return Fail(err);
  LPVOID readContext = nullptr, writeContext = nullptr;
  const ini::StreamRead read = [&](char* buf, size_t n) -> Result<size_t> {
    DWORD got = 0;
    // Requests are capped at 1 MiB, which also keeps the conversion to DWORD in range. Security is
    // left out of the stream, as readSecurity and copySecurity handle it.
    if (!BackupRead(source, reinterpret_cast<LPBYTE>(buf), static_cast<DWORD>(std::min<size_t>(n, 1 << 20)), &got,
                    FALSE, FALSE, &readContext)) {
      return Fail(LastError());
    }
    return size_t{got};
  };
  ini::StreamWrite write;
  if (target != nullptr) {
    write = [&](std::string_view bytes) -> Error {
      // BackupWrite may take fewer bytes than offered, so the rest is offered again. A call that
      // succeeds with zero bytes would repeat forever and is turned into an error.
      while (!bytes.empty()) {
        DWORD done = 0;
        if (!BackupWrite(target, reinterpret_cast<LPBYTE>(const_cast<char*>(bytes.data())),
                         static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 20)), &done, FALSE, FALSE,
                         &writeContext)) {
          return LastError();
        }
        if (done == 0) return Error("backup write made no progress");
        bytes.remove_prefix(done);
      }
      return Error();
    };
  }
  // The result is held instead of returned, because the contexts below must be released after a
  // failure as well.
  auto out = ini::transferStreams(read, write);
  DWORD none = 0;
  // A call with the abort flag frees the context that the system allocated. It stays null if no
  // call got that far.
  if (readContext != nullptr) BackupRead(source, nullptr, 0, &none, TRUE, FALSE, &readContext);
  if (writeContext != nullptr) BackupWrite(target, nullptr, 0, &none, TRUE, FALSE, &writeContext);
  return out;
}

// The buffer fits exactly one entry with the 7-character name "::$DATA": 24 bytes of fields plus
// 14 of name, rounded up to 40. More streams make the call fail or set NextEntryOffset, and both
// give false. A failed query also gives false, which makes write keep the file instead of deleting
// it.
bool onlyDefaultStream(HANDLE h) {
  alignas(8) unsigned char buf[40] = {};
  if (!GetFileInformationByHandleEx(h, FileStreamInfo, buf, sizeof buf)) return false;
  const auto* info = reinterpret_cast<const FILE_STREAM_INFO*>(buf);
  if (info->NextEntryOffset != 0 || info->StreamNameLength != 14) return false;
  return std::wstring_view(info->StreamName, 7) == L"::$DATA";
}

// The rename through the handle; where the extended rename is missing (Windows 10 before 1709,
// Wine) the classic one, whose first field is a flag of the same meaning.
Error rename(CommitFile& file, std::vector<std::uint8_t> request, bool fresh) {
  Error err = winfs::RenameCommitFile(file, request);
  const std::uint32_t code = CodeOf(err);
  // Only codes that say the request is not understood lead to the classic rename. Success and real
  // failures, such as a sharing violation, are returned at once.
  if (code != ERROR_INVALID_FUNCTION && code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED) return err;
  // The first four bytes hold the flags in the extended form and the replace flag in the classic
  // one, so they are cleared and refilled while the rest of the request is reused.
  std::fill(request.begin(), request.begin() + 4, std::uint8_t{0});
  // For a fresh file the flag stays 0, so the rename fails if a desktop.ini has appeared
  // meanwhile.
  request[0] = fresh ? 0 : 1;
  constexpr std::uint32_t kFileRenameInformation = 10;
  const std::uint32_t st = NtSetInformation(file.Handle(), request.data(),
                                            static_cast<std::uint32_t>(request.size()), kFileRenameInformation);
  if (!NtSuccess(st)) return StatusError(st);
  return Error();
}

Result<std::string> temporaryName() {
  unsigned char random[26];
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return Fail(Error("no random source for the temporary label file"));
  }
  static constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string name = ".yeld-labels-";
  // The alphabet has 32 characters and 256 is a multiple of 32, so each is equally likely. 26
  // characters of 5 bits give 130 random bits, which makes a clash with an existing name very
  // unlikely.
  for (unsigned char b : random) name.push_back(kBase32[b & 31]);
  name += ".tmp";
  return name;
}

using NotifyFn = void(WINAPI*)(LONG, UINT, LPCVOID, LPCVOID);

// Tells the shell about the renamed items first, then desktop.ini, then the folder. It is best
// effort: without the shell function nothing is sent, and a path that cannot be converted is
// skipped.
void notify(const std::string& dir, const std::vector<std::string>& names, LONG iniEvent) {
  static const auto fn = reinterpret_cast<NotifyFn>(SystemProc(L"shell32.dll", "SHChangeNotify"));
  if (fn == nullptr) return;
  constexpr UINT kFlags = 0x3005;  // a wide path, flushed without waiting
  const auto send = [&](LONG event, const std::string& path) {
    auto wide = Wide(path);
    if (wide) fn(event, kFlags, wide->c_str(), nullptr);
  };
  for (const std::string& name : names) send(0x2000, Join(dir, name));
  const std::string ini = Join(dir, "desktop.ini");
  // An update (0x2000) of desktop.ini is sent as a deletion (0x4) followed by a creation (0x2). A
  // plain creation or deletion goes out unchanged.
  if (iniEvent == 0x2000) {
    send(0x4, ini);
    send(0x2, ini);
  } else {
    send(iniEvent, ini);
  }
  send(0x2000, dir);
  // 0x1000 says that the folder's contents changed, in addition to the item update just sent for
  // the folder itself.
  send(0x1000, dir);
}

// Carries one folder's change from prepare to apply. prepare fills in everything except streams
// and security, which are captured during write and serve verifyFinal as the reference. dirId,
// dirAttrs and before are the state that must still hold when apply runs.
struct Plan {
  std::string dir;
  fs::Identity identity;
  std::map<std::string, fs::Identity> items;
  RawID dirId;
  std::uint32_t dirAttrs = 0;
  Snapshot before;
  ini::FolderPlan change;
  ini::StreamSnapshot streams;
  std::string security;
  StreamOps ops;

  Error apply();

 private:
  Error check(const CommitRoot& root, HANDLE pinned);
  Error write(const CommitRoot& root);
  Error writeReplacement(const CommitRoot& root, std::unique_ptr<CommitFile>& original, const std::string& bytes);
  Error replace(const CommitRoot& root, std::unique_ptr<CommitFile>& original, CommitFile& temporary);
  Error verifyFinal(HANDLE original);
};

// The compare half of the compare-and-swap. The folder must be the planned one, and the file's
// existence, ID, bytes and attributes as well as the folder's attributes must match exactly. Where
// no file was planned for, the ID and contents are not compared.
Error Plan::check(const CommitRoot& root, HANDLE pinned) {
  auto rootId = QueryID(root.Handle());
  if (!rootId) return rootId.error();
  if (!sameRaw(*rootId, dirId)) return Error("explorer directory changed since planning");
  auto info = GetInfo(pinned);
  if (!info) return info.error();
  auto now = readSnapshot(root);
  if (!now) return now.error();
  const ini::FileState& was = before.state;
  const bool same = now->state.exists == was.exists &&
                    (!was.exists || (sameRaw(now->id, before.id) && now->state.data == was.data &&
                                     now->state.attrs == was.attrs)) &&
                    info->attributes == dirAttrs;
  if (!same) return Error("desktop.ini or folder attributes changed since planning");
  return Error();
}

// The last look at the original before it is deleted or replaced. It needs streams and security to
// have been captured from the same file, so the callers fill them first; any later edit to a
// stream, the descriptor or the attributes then ends the commit.
Error Plan::verifyFinal(HANDLE original) {
  auto again = ops.backup(original, nullptr);
  if (!again) return again.error();
  if (*again != streams) return Error("desktop.ini streams changed before commit; retry next sync");
  auto sd = readSecurity(original);
  if (!sd) return sd.error();
  if (*sd != security) return Error("desktop.ini security changed before commit; retry next sync");
  auto info = GetInfo(original);
  if (!info) return info.error();
  if (info->attributes != before.state.attrs) {
    return Error("desktop.ini attributes changed before commit; retry next sync");
  }
  return Error();
}

// Puts the temporary file in the place of desktop.ini. It takes over original and closes it before
// the rename, so the caller must not use that pointer afterwards.
Error Plan::replace(const CommitRoot& root, std::unique_ptr<CommitFile>& original, CommitFile& temporary) {
  auto self = root.OpenSelf();
  if (!self) return self.error();
  OwnedHandle folder(*self);
  auto request = winfs::CommitRenameBuffer(folder.get(), "desktop.ini", original != nullptr);
  if (!request) return request.error();
  OwnedHandle readOnly;  // the original, its read-only flag cleared for the rename
  if (original) {
    if (Error err = verifyFinal(original->Handle())) return err;
    if (before.state.attrs & kAttrReadOnly) {
      // Windows refuses to rename over a read-only file, so the flag is cleared first. This second
      // handle asks for attribute access alone and is matched by ID, because it was opened by path
      // and the name may have moved to another file.
      auto h = OpenWithFlags(LongPathForm(Join(dir, "desktop.ini")), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                             kShareAll, kFlagsOpen);
      if (!h) return Wrapf(h.error(), "open desktop.ini for its attributes");
      auto id = QueryID(h->get());
      if (!id) return id.error();
      if (!sameRaw(*id, before.id)) return Error("desktop.ini changed before commit");
      if (Error err = setAttributes(h->get(), before.state.attrs & ~kAttrReadOnly)) {
        return Wrapf(err, "clear the read-only flag of desktop.ini");
      }
      readOnly = std::move(*h);
    }
    // If closing fails the replacement is given up, so the cleared read-only flag is put back
    // first.
    if (Error err = original->Close()) {
      if (readOnly) (void)setAttributes(readOnly.get(), before.state.attrs);
      return err;
    }
    original.reset();
  } else {
    // Nobody's desktop.ini created since planning is overwritten.
    auto now = readSnapshot(root);
    if (!now) return now.error();
    if (now->state.exists) return Error("desktop.ini or folder attributes changed since planning");
  }
  // No handle of ours may stay open on the file being replaced: the classic rename refuses it.
  const bool clearedReadOnly = static_cast<bool>(readOnly);
  readOnly.reset();
  // With no file at planning time the rename is a fresh one, which closes the gap between the
  // check above and this call.
  Error err = rename(temporary, *request, !before.state.exists);
  if (!err) return Error();
  if (clearedReadOnly) {
    auto h = OpenWithFlags(LongPathForm(Join(dir, "desktop.ini")), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                           kShareAll, kFlagsOpen);
    // The file is opened again by path, so its ID decides: the old attributes go back only onto
    // the original and not onto a file that took its name.
    auto id = h ? QueryID(h->get()) : Result<RawID>(Fail(h.error()));
    if (id && sameRaw(*id, before.id)) (void)setAttributes(h->get(), before.state.attrs);
  }
  return Wrapf(err, "replace desktop.ini");
}

// Builds the new file beside the old one and swaps it in. With an original, its streams and
// security are copied first and the main data is then rewritten; without one, the bytes go into an
// empty temporary file.
Error Plan::writeReplacement(const CommitRoot& root, std::unique_ptr<CommitFile>& original,
                             const std::string& bytes) {
  auto name = temporaryName();
  if (!name) return name.error();
  // Extra access rights are requested at creation because copySecurity later sets the owner and
  // access list through this handle.
  const std::uint32_t extra[] = {winfs::kAccessWriteDacOwner};
  auto temporary = winfs::CreateCommitTemporaryAt(root, *name, extra);
  if (!temporary) return temporary.error();
  CommitFile& tmp = **temporary;
  bool renamed = false;
  // Every exit after creation goes through here. Until the rename has happened the temporary file
  // is deleted, through its handle and therefore before Close, and all errors are joined so that a
  // cleanup failure does not hide the first one.
  const auto finish = [&](Error err) {
    std::vector<Error> errs;
    if (err) errs.push_back(err);
    if (!renamed) {
      if (Error e = winfs::DeleteCommitFile(tmp)) errs.push_back(e);
    }
    if (Error e = tmp.Close()) errs.push_back(e);
    return Join(std::move(errs));
  };
  HANDLE h = tmp.Handle();
  if (original) {
    auto sd = readSecurity(original->Handle());
    if (!sd) return finish(sd.error());
    security = *sd;
    auto copied = ops.backup(original->Handle(), h);
    if (!copied) return finish(copied.error());
    // verifyFinal compares with this snapshot, which describes exactly the streams that were
    // copied.
    streams = *copied;
    if (Error err = copySecurity(security, h)) return finish(Wrapf(err, "copy the security of desktop.ini"));
    // The copy brought the old main data along, so it is cut to zero length before writing.
    // Otherwise replacing 100 bytes with 60 would leave the last 40 old bytes at the end.
    if (Error err = rewind(h)) return finish(err);
    if (!SetEndOfFile(h)) return finish(LastError());
  }
  // An empty bytes skips the loop and leaves an empty file, which is how a file is emptied instead
  // of deleted.
  for (size_t at = 0; at < bytes.size();) {
    DWORD done = 0;
    if (!WriteFile(h, bytes.data() + at, static_cast<DWORD>(std::min<size_t>(bytes.size() - at, 1 << 20)), &done,
                   nullptr)) {
      return finish(LastError());
    }
    at += done;
  }
  // The data is flushed before the rename gives it the real name, so a write error shows up while
  // the old file is still in place.
  if (!FlushFileBuffers(h)) return finish(LastError());
  if (Error err = replace(root, original, tmp)) return finish(err);
  // From here the handle refers to desktop.ini itself, and finish must close it without deleting.
  renamed = true;
  // Set after the rename, through the handle that is still open. A failure is reported, but the
  // new contents stay in place.
  Error set = setAttributes(h, change.fileAttrs);
  return finish(set ? Wrapf(set, "set the attributes of desktop.ini") : Error());
}

// Works on local copies of remove and after, because a planned deletion may turn into emptying the
// file below.
Error Plan::write(const CommitRoot& root) {
  std::unique_ptr<CommitFile> original;
  bool remove = change.remove;
  std::string bytes = change.after;
  if (before.state.exists) {
    // Delete access is asked for only when the file is to be removed; a replacement goes through
    // the temporary file.
    auto opened = winfs::OpenCommitFile(Join(dir, "desktop.ini"), remove ? winfs::kAccessDelete : 0);
    if (!opened) return opened.error();
    original = std::move(*opened);
    // Repeats the comparison on the commit handle itself, since check read the file through
    // another handle that is closed by now.
    auto again = snapshotFile(original->Handle(), before.id);
    if (!again) return again.error();
    if (again->state.data != before.state.data || again->state.attrs != before.state.attrs) {
      return Error("desktop.ini changed before commit");
    }
    if (remove) {
      // Captured before the decision to delete, so that verifyFinal can notice a stream or
      // descriptor changed between here and the deletion.
      auto captured = ops.backup(original->Handle(), nullptr);
      if (!captured) return captured.error();
      streams = *captured;
      auto sd = readSecurity(original->Handle());
      if (!sd) return sd.error();
      security = *sd;
      // A file that gained streams of its own keeps them: it is emptied instead.
      if (!ops.onlyDefault(original->Handle())) {
        remove = false;
        bytes.clear();
      }
    }
  }
  if (remove) {
    // Nothing to remove when there was no file at planning time.
    if (!original) return Error();
    if (Error err = verifyFinal(original->Handle())) return err;
    if (Error err = winfs::DeleteCommitFile(*original)) return err;
    return original->Close();
  }
  return writeReplacement(root, original, bytes);
}

// Runs the commit: pin the folder, verify it and its items, compare with the plan, write, then
// notify. The pin lasts until the function returns, so the paths built from dir keep leading to
// the same folder.
Error Plan::apply() {
  auto pinned = pinDirectory(dir);
  if (!pinned) return pinned.error();
  auto pid = QueryID(pinned->get());
  if (!pid) return pid.error();
  if (!sameRaw(*pid, dirId)) return Error("explorer directory changed since planning");
  if (Error err = verifyItems(pinned->get(), items)) return err;
  auto root = CommitRoot::Open(dir);
  if (!root) return root.error();
  if (Error err = check(**root, pinned->get())) return err;
  // Comes after check, so even a plan without changes reports a folder or file that differs from
  // the planned state.
  if (ini::planChangesNothing(change, before.state, dirAttrs)) return Error();
  // Follows from the plan: 0x4 for a removal, 0x2000 when a file existed and is replaced, 0x2 when
  // one is created.
  const LONG iniEvent = change.remove ? 0x4 : before.state.exists ? 0x2000 : 0x2;
  if (Error err = write(**root)) return err;
  // Explorer reads desktop.ini only in folders marked read-only or system, so the flag is set
  // while the notification goes out, even if the final state drops it.
  if (Error err = setAttributes(pinned->get(), dirAttrs | kAttrReadOnly)) {
    return Wrapf(err, "set the read-only flag of {}", dir);
  }
  notify(dir, change.names, iniEvent);
  // Only the read-only bit comes from the plan; the others stay as recorded. For example, 0x11
  // with a planned 0x10 ends as 0x10, and 0x10 with a planned 0x11 ends as 0x11.
  return setAttributes(pinned->get(), (dirAttrs & ~kAttrReadOnly) | (change.folderAttrs & kAttrReadOnly));
}

// Takes the record that apply later compares with, changing nothing on disk. The pin is released
// on return, so the folder may change before the commit, which is why apply repeats these checks.
Result<std::shared_ptr<Plan>> prepare(const std::string& path, const fs::Identity& identity,
                                      const std::map<std::string, Time>& wanted,
                                      const std::map<std::string, fs::Identity>& items, const std::string& language,
                                      const StreamOps& ops) {
  auto abs = AbsPath(path);
  if (!abs) return Fail(abs.error());
  auto plan = std::make_shared<Plan>();
  plan->dir = *abs;
  plan->identity = identity;
  plan->items = items;
  plan->ops = ops;
  auto pinned = pinDirectory(plan->dir);
  if (!pinned) return Fail(pinned.error());
  auto pid = identityOf(pinned->get(), plan->dir);
  if (!pid) return Fail(pid.error());
  if (!sameFolder(*pid, identity)) return Fail(Error("explorer directory changed before planning"));
  if (Error err = verifyItems(pinned->get(), items)) return Fail(err);
  auto root = CommitRoot::Open(plan->dir);
  if (!root) return Fail(root.error());
  auto rootId = QueryID((*root)->Handle());
  if (!rootId) return Fail(rootId.error());
  auto raw = QueryID(pinned->get());
  if (!raw) return Fail(raw.error());
  // The commit root was opened by path, separately from the pinned handle, so both must prove to
  // be the same directory.
  if (!sameRaw(*rootId, *raw)) return Fail(Error("explorer directory changed before planning"));
  plan->dirId = *raw;
  auto info = GetInfo(pinned->get());
  if (!info) return Fail(info.error());
  plan->dirAttrs = info->attributes;
  auto snap = readSnapshot(**root);
  if (!snap) return Fail(snap.error());
  plan->before = std::move(*snap);

  const i18n::Language lang(language.empty() ? std::string("en") : language);
  const Location local = Location::Local();
  std::map<std::string, std::string> labels;
  for (const auto& [name, when] : wanted) {
    // Explorer's own metadata files are passed over without a label and without an error.
    if (pathutil::IsExplorerMetadata(name)) continue;
    // One unusable name fails the whole folder, so no partial set of labels is planned.
    if (Error err = ini::checkLabelName(name)) return Fail(err);
    auto wide = Wide(name);
    if (!wide) return Fail(wide.error());
    auto child = openChild(pinned->get(), *wide, FILE_READ_ATTRIBUTES, kShareAll, 0);
    if (!child) return Fail(Error::Typed(PathError{"open", Join(plan->dir, name), child.error()}));
    auto tag = QueryAttributeTag(child->get());
    if (!tag) return Fail(tag.error());
    // A junction or directory link has the directory attribute too, but is labelled as a file
    // because of its reparse attribute.
    const bool folder = (tag->attributes & kAttrDirectory) && !(tag->attributes & kAttrReparsePoint);
    labels[name] = ini::labelText(lang, name, folder, local.CivilOf(when));
  }
  // With no labels left, the map is empty and the plan takes the existing ones out again.
  auto change = ini::planFolder(*pid, plan->dirAttrs, plan->before.state, labels);
  if (!change) return Fail(change.error());
  plan->change = std::move(*change);
  return plan;
}

// Leans towards true when the file cannot be examined: a failed open other than "not found", or a
// failed read, counts as having labels. A missing file, text that does not decode and text without
// the marker give false.
bool hasOwnedLabels(const std::string& folder) {
  auto h = OpenWithFlags(LongPathForm(Join(folder, "desktop.ini")), GENERIC_READ, kShareAll, kFlagsOpen);
  if (!h) return !Is(MapNotFound(h.error()), fs::ErrNotFound);
  auto data = readAll(h->get(), ini::kMaxBytes + 1);
  if (!data) return true;
  auto text = ini::decode(*data);
  return text && text->find(ini::kMarker) != std::string::npos;
}

}  // namespace

// The void pointers are Windows HANDLEs passed straight through. Other functions can be given to
// DesktopIniLabels in their place.
StreamOps SystemStreams() {
  StreamOps ops;
  ops.backup = [](void* source, void* target) { return backupStreams(source, target); };
  ops.onlyDefault = [](void* file) { return onlyDefaultStream(file); };
  return ops;
}

FolderLabels DesktopIniLabels(StreamOps streams) {
  FolderLabels out;
  out.plan = [streams](const std::string& path, const fs::Identity& id, const std::map<std::string, Time>& wanted,
                       const std::map<std::string, fs::Identity>& items,
                       const std::string& language) -> Result<std::function<Error()>> {
    auto plan = prepare(path, id, wanted, items, language, streams);
    if (!plan) return Fail(plan.error());
    // The closure shares ownership of the Plan, so it stays alive after this call returns, and
    // copies of the std::function all refer to the same one.
    return std::function<Error()>([p = *plan] { return p->apply(); });
  };
  out.hasOwned = hasOwnedLabels;
  return out;
}

}  // namespace yeld::shellint::labels
