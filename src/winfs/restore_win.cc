/*
 * Opens or creates the folders that objects are restored into, moves an object into one, and finds
 * an object there again by identity. OpenRestoreParent starts a chain from a path, and
 * MkdirRestoreParent extends it one name at a time from the handle of the parent before it.
 * MovePinnedInto then renames into the folder held open, so the destination folder is not looked
 * up by path again. FindRestored builds on OpenRestoreParent and compares volume serials and file
 * IDs, not names. A caller that gives up calls Rollback before Close, because Rollback deletes
 * through the open handle.
 */
#include <windows.h>

#include <algorithm>

#include "winfs/internal.h"
#include "winfs/winfs.h"

namespace yeld::winfs {

using namespace detail;

namespace {

// Holds no DELETE right. That suffices because OpenRestoreParent passes created as false, so
// Rollback returns before it would need one.
constexpr std::uint32_t kParentAccess = kTraverse | kReadAttributes;  // 0xA0
constexpr std::uint32_t kFileDispositionInformation = 13;
constexpr std::uint32_t kFileDispositionInformationEx = 64;
constexpr std::uint32_t kFileCreated = 2;

class WindowsRestoreParent final : public fs::RestoreParent {
 public:
  WindowsRestoreParent(OwnedHandle h, std::string path, fs::Identity id, bool created)
      : h_(std::move(h)), path_(std::move(path)), id_(std::move(id)), created_(created) {}

  Error Close() override { return h_.close(); }
  fs::Identity Identity() const override { return id_; }
  std::string Path() const override { return path_; }

  // Does nothing for a folder that already existed. The handle stays open afterwards, so the
  // caller still has to close it.
  Error Rollback() override {
    if (!created_) return Error();
    std::uint32_t flags = 3;  // delete, POSIX semantics
    std::uint32_t st = NtSetInformation(h_.get(), &flags, 4, kFileDispositionInformationEx);
    if (NtSuccess(st)) return Error();
    // These statuses mean the extended class is not supported here, so the older one-byte request
    // is tried. Other failures, such as a nonempty folder, go straight to the checks below.
    if (st == kStatusInvalidInfoClass || st == kStatusInvalidParameter ||
        st == kStatusNotSupported || st == kStatusNotImplemented) {
      std::uint8_t deleteOnClose = 1;
      st = NtSetInformation(h_.get(), &deleteOnClose, 1, kFileDispositionInformation);
      if (NtSuccess(st)) {
        // Reported as an error although the delete was accepted: the name stays until the handle
        // closes, so the folder is not gone yet.
        return Errorf(
            "rollback of {} is pending handle closure; POSIX directory deletion is unavailable",
            path_);
      }
    }
    // Stands outside the fallback so that it covers the status of whichever attempt ran last.
    if (st == kStatusDirectoryNotEmpty) {
      return Wrapf(StatusError(st), "rollback kept nonempty created directory {}", path_);
    }
    return StatusError(st);
  }

  Handle handle() const { return h_.get(); }

 private:
  OwnedHandle h_;
  std::string path_;
  fs::Identity id_;
  bool created_;
};

// A separator would reach past the one folder, and a colon would name a stream: "a\b" and "a:b"
// are refused, "a.b" passes.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("\\/:") == std::string::npos;
}

Result<OwnedHandle> openRestoredChild(Handle parent, const std::wstring& name) {
  RelativeOpen how;
  how.access = kReadAttributes;
  how.share = 3;
  how.disposition = 1;        // FILE_OPEN
  how.options = 0x204000;     // FILE_OPEN_REPARSE_POINT, FILE_OPEN_FOR_BACKUP_INTENT
  how.objAttributes = 0x1040; // OBJ_CASE_INSENSITIVE, OBJ_DONT_REPARSE
  return OpenRelative(parent, name, how);
}

Result<std::vector<std::string>> listNames(const std::string& path) {
  auto pattern = Wide(LongPathForm(Join(path, "*")));
  if (!pattern) return Fail(pattern.error());
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW(pattern->c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return Fail(LastError());
  std::vector<std::string> names;
  Error err;
  for (;;) {
    std::wstring_view name(data.cFileName);
    if (name != L"." && name != L"..") names.push_back(Narrow(name));
    // False means either the end or a failure, and the error code tells them apart. It is saved
    // before FindClose, which may overwrite it and has to run on both paths.
    if (!FindNextFileW(find, &data)) {
      if (GetLastError() != ERROR_NO_MORE_FILES) err = LastError();
      break;
    }
  }
  FindClose(find);
  if (err) return Fail(err);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::unique_ptr<fs::RestoreParent>> FS::OpenRestoreParent(const std::string& path) {
  // The folders above stay pinned while the folder is opened, so none is passed through a link.
  std::vector<OwnedHandle> above;
  // A path that is its own parent, such as a volume root, has no folders above it to pin.
  if (Parent(Clean(path)) != Clean(path)) {
    std::string link;
    if (Error err = PinFoldersAbove(path, {}, above, &link)) {
      // A filled link names the folder above that is a link, and the caller gets it in a typed
      // error. Otherwise the plain cause is passed on.
      if (link.empty()) return Fail(err);
      return Fail(Error::Typed(fs::RestoreParentError{"link", link, err}));
    }
  }
  auto h = OpenWithFlags(path, kParentAccess, kShareAll, kFlagsOpen);
  if (!h) return Fail(h.error());
  auto info = GetInfo(h->get());
  if (!info) return Fail(info.error());
  // Checked before the reparse bit: a symbolic link to a file has no directory attribute and gives
  // "not_directory", while a junction passes here and gives "pinned" below.
  if (!(info->attributes & kAttrDirectory)) {
    return Fail(Error::Typed(fs::RestoreParentError{"not_directory", path, fs::ErrUnsafeToRecycle}));
  }
  if (info->attributes & kAttrReparsePoint) {
    return Fail(Error::Typed(fs::RestoreParentError{"pinned", path, fs::ErrUnsafeToRecycle}));
  }
  auto id = IdentifyOpen(h->get(), VolumeRoot(path));
  if (!id) return Fail(id.error());
  auto final = CheckedFinalPath(h->get(), OpenObject);
  if (!final) return Fail(final.error());
  return std::unique_ptr<fs::RestoreParent>(
      std::make_unique<WindowsRestoreParent>(std::move(*h), *final, *id, false));
}

Result<std::unique_ptr<fs::RestoreParent>> FS::MkdirRestoreParent(fs::RestoreParent& parent,
                                                                  const std::string& name) {
  auto* pinned = dynamic_cast<WindowsRestoreParent*>(&parent);
  if (pinned == nullptr || !plainName(name)) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle, "invalid restore child"));
  }
  auto wide = Wide(name);
  if (!wide) return Fail(wide.error());
  RelativeOpen how;
  // 0x120089 for FILE_GENERIC_READ plus 0x10000 for DELETE. Rollback needs the DELETE right on
  // this same handle.
  how.access = 0x130089;      // FILE_GENERIC_READ, DELETE
  how.share = kShareAll;
  how.disposition = 3;        // FILE_OPEN_IF
  how.options = 0x200001;     // FILE_DIRECTORY_FILE, FILE_OPEN_REPARSE_POINT
  how.objAttributes = 0x1040; // OBJ_CASE_INSENSITIVE, OBJ_DONT_REPARSE
  std::uint32_t information = 0;
  auto h = OpenRelative(pinned->handle(), *wide, how, &information);
  if (!h) return Fail(h.error());
  OwnedHandle handle = std::move(*h);
  // FILE_OPEN_IF succeeds for new and existing folders alike. The result is 2 for a new one and 1
  // for an existing one, which must survive a rollback.
  bool created = information == kFileCreated;
  // After the open, every failure removes again what this call created.
  auto undo = [&](const Error& err) -> Result<std::unique_ptr<fs::RestoreParent>> {
    // Takes the handle away from the function, so each use must return at once. The empty identity
    // does no harm, as Rollback does not read it.
    WindowsRestoreParent made(std::move(handle), Join(pinned->Path(), name), fs::Identity{},
                              created);
    Error rollback = made.Rollback();
    (void)made.Close();
    return Fail(yeld::Join({err, rollback}));
  };
  auto info = GetInfo(handle.get());
  if (!info) return undo(info.error());
  // A link found here existed before the call, so created is false and undo only closes it.
  if (info->attributes & kAttrReparsePoint) {
    return undo(Wrapf(fs::ErrUnsafeToRecycle, "restore child is a reparse point"));
  }
  auto id = IdentifyOpen(handle.get(), VolumeRoot(pinned->Path()));
  if (!id) return undo(id.error());
  auto final = CheckedFinalPath(handle.get(), OpenObject);
  if (!final) return undo(final.error());
  // A rename cannot cross volumes, so a child on another one could not take objects from the
  // parent's volume.
  if (id->Serial != pinned->Identity().Serial) {
    return undo(Wrapf(fs::ErrUnsafeToRecycle, "restore child {} is on another volume", *final));
  }
  return std::unique_ptr<fs::RestoreParent>(
      std::make_unique<WindowsRestoreParent>(std::move(handle), Clean(*final), *id, created));
}

Result<std::string> FS::MovePinnedInto(const std::string& source, const fs::Identity& tracked,
                                       fs::RestoreParent& parent, const std::string& name) {
  auto* pinned = dynamic_cast<WindowsRestoreParent*>(&parent);
  if (pinned == nullptr || !plainName(name)) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle, "invalid restore parent or filename"));
  }
  std::string restored;
  // An empty result is still a success: the move was done but its final path could not be
  // verified.
  Error err = MovePinnedAction(source, tracked, [&](Handle h) -> Error {
    if (Error moved = RenameInto(h, pinned->handle(), name)) return moved;
    // The object is in place; a final path that cannot be verified leaves the caller's own.
    if (auto final = CheckedFinalPath(h, OpenObject)) restored = *final;
    return Error();
  });
  if (err) return Fail(err);
  return restored;
}

Result<std::string> FS::FindRestored(const fs::Identity& parentID, const fs::Identity& object) {
  auto located = Locate(parentID);
  if (!located) return Fail(located.error());
  auto opened = OpenRestoreParent(*located);
  if (!opened) return Fail(opened.error());
  auto& parent = static_cast<WindowsRestoreParent&>(**opened);
  fs::Identity pinned = parent.Identity();
  // The folder at the located path may have changed between Locate and the open, so the opened
  // handle is compared with the recorded identity.
  if (pinned.Serial != parentID.Serial || pinned.FileID != parentID.FileID) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle, "{} is no longer the recorded parent", *located));
  }
  // Names are listed by path but opened relative to the pinned handle, so a match always comes
  // from the verified folder.
  auto names = listNames(*located);
  if (!names) return Fail(names.error());
  std::vector<Error> errors;
  for (const std::string& name : *names) {
    auto wide = Wide(name);
    if (!wide) return Fail(wide.error());
    auto child = openRestoredChild(parent.handle(), *wide);
    // One unreadable child does not end the search, since a later name may still match.
    if (!child) {
      errors.push_back(child.error());
      continue;
    }
    auto id = IdentifyOpen(child->get(), parentID.Volume);
    if (!id) {
      errors.push_back(id.error());
      continue;
    }
    if (id->Serial == object.Serial && id->FileID == object.FileID) {
      return CheckedFinalPath(child->get(), OpenObject);
    }
  }
  // With some children unchecked, absence is not proven, so this must not be reported as
  // ErrNotFound.
  if (!errors.empty()) {
    return Fail(Wrapf(yeld::Join(std::move(errors)),
                      "restored identity could not be located in its recorded parent"));
  }
  return Fail(Wrapf(fs::ErrNotFound, "restored identity is absent from its recorded parent"));
}

}  // namespace yeld::winfs
