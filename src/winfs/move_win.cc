/*
 * Moves an object into a grave by handle, and supplies the folder reading and change watching used
 * around such a move. MovePinned and MovePinnedFrom share one path: the volumes are compared, the
 * folders above the source are opened and held, then the source is opened, its identity is
 * compared with the tracked one, and that same handle is renamed. The object renamed is therefore
 * the one that was compared, even if the path changes in between. Reading follows the same rule:
 * openBurialDirectory accepts a folder just when it still has the expected identity, and each
 * Check of a watch reopens its root through it.
 */
#include <windows.h>

#include <deque>

#include "errors/unique_handle_win.h"
#include "winfs/internal.h"
#include "winfs/winfs.h"

namespace yeld::winfs {

using namespace detail;

namespace {

constexpr std::uint32_t kMoveAccess = 0x110080;  // DELETE, SYNCHRONIZE, FILE_READ_ATTRIBUTES
// 0x107 is 0x1 + 0x2 + 0x4 + 0x100. The bits for size and last write are not set, so writing to an
// existing file does not by itself trip the watch.
constexpr std::uint32_t kNotifyFilter = 0x107;   // names, directory names, attributes, security

// Looks for the UTF-8 bytes of U+FFFD, the character that stands in for text that could not be
// converted. Different names can end up as the same replacement text, so such a path may not lead
// back to its entry. A file really named with that character is caught too.
bool holdsReplacementChar(std::string_view path) {
  return path.find("\xEF\xBF\xBD") != std::string_view::npos;
}

// A folder opened for listing; names are read through its handle, never by path.
class BurialDirectory final : public fs::OpenDirectory {
 public:
  BurialDirectory(OwnedHandle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}

  std::string Path() const override { return path_; }

  // Appends up to `max` names to `names` without clearing it. The system delivers batches of its
  // own size, so surplus names wait in `pending_` for the next call. With 70 entries and a `max`
  // of 64, successive calls add 64, 6 and 0.
  Error ReadNames(std::size_t max, std::vector<std::string>& names) override {
    while (pending_.size() < max && !done_) {
      std::vector<std::string> batch;
      auto more = ReadDirectoryNames(h_.get(), !started_, batch);
      if (!more) return more.error();
      // Set after a successful read, so a failed first read is repeated from the beginning of the
      // listing.
      started_ = true;
      // The last batch may still hold names; they are queued below before the loop ends.
      if (!*more) done_ = true;
      for (auto& n : batch) pending_.push_back(std::move(n));
    }
    for (std::size_t i = 0; i < max && !pending_.empty(); ++i) {
      names.push_back(std::move(pending_.front()));
      pending_.pop_front();
    }
    return Error();
  }

  Error Close() override { return h_.close(); }

  Handle handle() const { return h_.get(); }

 private:
  OwnedHandle h_;
  std::string path_;
  bool started_ = false;
  bool done_ = false;
  std::deque<std::string> pending_;
};

// Opens a folder for listing and returns it if it is a real directory with the expected identity.
// The checks query the open handle, so the folder that passes them is the one later listed,
// whatever happens to the path.
Result<std::unique_ptr<BurialDirectory>> openBurialDirectory(const std::string& path,
                                                             const fs::Identity& expected) {
  auto h = OpenWithFlags(LongPathForm(path), kReadAttributes | kListDirectory, kShareAll,
                         kFlagsOpen);
  if (!h) return Fail(h.error());
  auto dir = std::make_unique<BurialDirectory>(std::move(*h), path);
  auto info = GetInfo(dir->handle());
  if (!info) return Fail(info.error());
  // A junction also carries the directory attribute. Without the second half of this test, the
  // listing could come from somewhere else than the inspected folder.
  if (!(info->attributes & kAttrDirectory) || (info->attributes & kAttrReparsePoint)) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle, "{} is not a real directory", path));
  }
  auto id = IdentifyOpen(dir->handle(), expected.Volume);
  if (!id) return Fail(id.error());
  // Both sides normalised: a volume recorded as `c:\` still names this folder.
  if (!(*id == expected)) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle, "{} is no longer the directory that was inspected",
                      path));
  }
  return dir;
}

class WindowsDirectoryChanges final : public fs::DirectoryChanges {
 public:
  WindowsDirectoryChanges(HANDLE h, std::string root, fs::Identity id)
      : h_(h), root_(std::move(root)), id_(std::move(id)) {}

  Error Check() override {
    // The notification handle stays with the folder it was opened on, even after a rename.
    // Identifying the root path again is what reveals that another folder now has its name.
    auto dir = openBurialDirectory(root_, id_);
    if (!dir) return dir.error();
    if (Error err = (*dir)->Close()) return err;
    if (!h_) return Error("directory change watch is closed");
    // A timeout of zero asks for the current state without blocking: a timeout means nothing has
    // been reported yet. The handle is not re-armed anywhere in this class, so a reported change
    // keeps failing later checks.
    DWORD r = WaitForSingleObject(h_.get(), 0);
    if (r == WAIT_TIMEOUT) return Error();
    if (r == WAIT_FAILED) return LastError();
    return Error("burial directory changed during inspection");
  }

  Error Close() override {
    if (!h_.close()) return LastError();
    return Error();
  }

  // Nothing to add per folder, because NewDirectoryChanges asks for notifications from the whole
  // subtree.
  Error WatchDirectory(fs::OpenDirectory&) override { return Error(); }

 private:
  ChangeNotificationHandle h_;
  std::string root_;
  fs::Identity id_;
};

}  // namespace

namespace detail {

// Opens the object once with the right to delete it, which a rename requires, compares its
// identity through that handle and hands the same handle to `action`. The handle stays open while
// the action runs and is released on return, so the action must not keep it.
Error MovePinnedAction(const std::string& source, const fs::Identity& tracked,
                       const std::function<Error(Handle)>& action) {
  auto h = OpenWithFlags(source, kMoveAccess, kShareAll, kFlagsOpen);
  if (!h) return MapNotFound(h.error());
  auto id = IdentifyOpen(h->get(), VolumeRoot(source));
  if (!id) return id.error();
  if (!(*id == tracked)) {
    return Errorf("{} is no longer the tracked object; locate it again", source);
  }
  return action(h->get());
}

// Opens each folder from the volume root down to the parent of `path` and leaves the handles in
// `held`; the pins last as long as the caller keeps that vector. With empty `parents`, any link on
// the way is refused. Otherwise the records must match the chain one to one, nearest first, and a
// link is accepted if it was recorded as one and still leads to the same folder. `link`, when
// given, receives the path of a link refused for lack of a record. After an error, `held` may
// contain the handles opened so far.
Error PinFoldersAbove(const std::string& path, const std::vector<fs::InspectedParent>& parents,
                      std::vector<OwnedHandle>& held, std::string* link) {
  const std::string clean = Clean(path);
  if (Parent(clean) == clean) return Errorf("move {}: a volume root is not moved", path);
  std::vector<std::string> chain;  // nearest first, as the records
  // For `C:\t\w\obj` this collects `C:\t\w`, `C:\t` and `C:\`. The root is its own parent, which
  // ends the loop.
  for (std::string p = Parent(clean);; p = Parent(p)) {
    chain.push_back(p);
    if (Parent(p) == p) break;
  }
  const bool recorded = !parents.empty();
  if (recorded) {
    bool aligned = parents.size() == chain.size();
    for (std::size_t k = 0; aligned && k < chain.size(); ++k) {
      // A comparison that fails with an error counts as a mismatch, so the move is refused rather
      // than tried on doubtful records.
      auto same = FS().SameName(Clean(parents[k].Path), chain[k]);
      aligned = same && *same;
    }
    if (!aligned) {
      return Wrapf(fs::ErrUnsafeToRecycle,
                   "the folders above {} are not those recorded when the object was inspected",
                   path);
    }
  }
  // Leaves the volume text out: a link is identified here under the volume root of its own path,
  // while its target may lie on another volume. Serial and file ID are enough to tell the folders
  // apart.
  auto sameFolder = [](const fs::Identity& a, const fs::Identity& b) {
    const fs::Identity x = a.Normalized(), y = b.Normalized();
    return x.Serial == y.Serial && x.FileID == y.FileID;
  };
  // Listing access makes the missing delete sharing bind: nobody renames a pinned folder.
  constexpr std::uint32_t kAccess = kListDirectory | kReadAttributes;
  // 3 is read (1) plus write (2) sharing without delete (4), so work inside the folders can go on
  // while their names are pinned.
  constexpr std::uint32_t kShareNoDelete = 3;
  // Runs from the volume root towards the object. Once an upper folder is held, the path of the
  // next one can no longer be led elsewhere by renaming it.
  for (std::size_t k = chain.size(); k-- > 0;) {
    const std::string& p = chain[k];
    const fs::InspectedParent* record = recorded ? &parents[k] : nullptr;
    auto h = OpenWithFlags(LongPathForm(p), kAccess, kShareNoDelete, kFlagsOpen);
    if (!h) return MapNotFound(h.error());
    auto info = GetInfo(h->get());
    if (!info) return info.error();
    held.push_back(std::move(*h));
    if (info->attributes & kAttrReparsePoint) {
      if (!record || !record->Link) {
        if (link) *link = p;
        return Wrapf(fs::ErrUnsafeToRecycle, "{} is a link or junction, which is not followed",
                     p);
      }
      // The link itself is already held by the push above. Its target is opened and held as well,
      // because either of them could be exchanged during the move.
      auto target = OpenWithFlags(LongPathForm(p), kAccess, kShareNoDelete, kFlagsFollowing);
      if (!target) return MapNotFound(target.error());
      auto id = IdentifyOpen(target->get(), VolumeRoot(p));
      held.push_back(std::move(*target));
      if (!id) return id.error();
      if (!sameFolder(*id, record->Identity)) {
        return Wrapf(fs::ErrUnsafeToRecycle,
                     "{} no longer leads to the folder it led to when the object was inspected",
                     p);
      }
      continue;
    }
    if (!(info->attributes & kAttrDirectory)) {
      return Wrapf(fs::ErrNotFound, "{} is not a folder", p);
    }
    if (record && record->Link) {
      return Wrapf(fs::ErrUnsafeToRecycle,
                   "{} was a link when the object was inspected and no longer is", p);
    }
    // For real folders the identity is compared at k == 0, the direct parent of the object.
    // Folders further up are held and checked for links, but a changed identity there is not
    // refused.
    if (record && k == 0) {
      auto id = IdentifyOpen(held.back().get(), VolumeRoot(p));
      if (!id) return id.error();
      if (!sameFolder(*id, record->Identity)) {
        return Wrapf(fs::ErrUnsafeToRecycle,
                     "{} is no longer the folder it was when the object was inspected", p);
      }
    }
  }
  return Error();
}

}  // namespace detail

Error FS::MovePinned(const std::string& source, const fs::Identity& tracked,
                     const std::string& destination) {
  return MovePinnedFrom(source, tracked, {}, destination);
}

Error FS::MovePinnedFrom(const std::string& source, const fs::Identity& tracked,
                         const std::vector<fs::InspectedParent>& parents,
                         const std::string& destination) {
  // The parent of the destination must already exist. It is identified with links followed, so a
  // folder reached through a junction counts for the volume it really lies on. A rename cannot
  // cross volumes, and comparing first spares opening the source for nothing.
  auto folder = winfs::IdentifyFollowing(Dir(destination));
  if (!folder) return folder.error();
  if (folder->Serial != tracked.Serial) {
    return Errorf("{} is not on the same volume as {}", destination, source);
  }
  // While the folders above it are pinned, the path leads to the object through them alone.
  std::vector<OwnedHandle> pinned;
  if (Error err = PinFoldersAbove(source, parents, pinned)) return err;
  return MovePinnedAction(source, tracked, [&](Handle h) {
    return RenameInto(h, nullptr, LongPathForm(destination));
  });
}

namespace {

// Adds ErrAlreadyExists as a second cause when the name is taken, so that MakeGrave can test for
// it with Is(). The text stays that of the mkdir error.
Error mkdirError(const std::string& path, const Error& cause) {
  Error err = Error::Typed(PathError{"mkdir", path, cause});
  std::uint32_t code = CodeOf(cause);
  if (code == kErrAlreadyExists || code == kErrFileExists) {
    return Error(err.Message(), {err, fs::ErrAlreadyExists});
  }
  return err;
}

Error mkdirOne(const std::string& path) {
  auto wide = Wide(LongPathForm(path));
  if (!wide) return mkdirError(path, wide.error());
  if (!CreateDirectoryW(wide->c_str(), nullptr)) return mkdirError(path, LastError());
  return Error();
}

bool isDirectory(const std::string& path) {
  auto wide = Wide(LongPathForm(path));
  if (!wide) return false;
  DWORD attrs = GetFileAttributesW(wide->c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// Creates a grave folder that must be new, along with any missing parents. For
// `C:\data\graveyard\g1` on an empty volume, `missing` holds `graveyard` and then `data`; the
// reverse pass creates `data` first.
Error FS::MakeGrave(const std::string& path) {
  std::string clean = Clean(path);
  std::vector<std::string> missing;
  for (std::string p = Parent(clean); !isDirectory(p); p = Parent(p)) {
    missing.push_back(p);
    if (Parent(p) == p) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    Error err = mkdirOne(*it);
    // Another process may create a parent between the lookup and this call. That is accepted as
    // long as the name now belongs to a directory.
    if (err && !(Is(err, fs::ErrAlreadyExists) && isDirectory(*it))) return err;
  }
  // Unlike for the parents, an existing folder is an error here, which keeps two burials from
  // sharing one grave.
  if (Error err = mkdirOne(clean)) return err;

  std::string root = Join(VolumeRoot(clean), ".velmoria");
  // The appended separator makes the match stop at a whole component: `C:\.velmoria2\g1` does not
  // count as lying inside `C:\.velmoria`.
  if (lowerASCII(clean).starts_with(lowerASCII(root) + "\\")) {
    if (auto wide = Wide(root)) {
      DWORD attrs = GetFileAttributesW(wide->c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_HIDDEN)) {
        // Hiding is a courtesy: the grave already exists at this point, and the outcome of this
        // call does not change the result.
        SetFileAttributesW(wide->c_str(), attrs | FILE_ATTRIBUTE_HIDDEN);
      }
    }
  }
  return Error();
}

Result<std::unique_ptr<fs::OpenDirectory>> FS::OpenBurialDirectory(const std::string& path,
                                                                   const fs::Identity& id) {
  auto dir = openBurialDirectory(path, id);
  if (!dir) return Fail(dir.error());
  return std::unique_ptr<fs::OpenDirectory>(std::move(*dir));
}

// Identifies one entry and decides whether the walk may enter it. Real folders are entered.
// Symbolic links and mount points to folders are reported as entries without descending, and a
// directory with any other reparse tag is refused because its meaning is not known here.
Result<fs::BurialEntryInfo> FS::BurialEntry(fs::OpenDirectory&, const std::string& entry,
                                            const fs::Identity& root) {
  if (holdsReplacementChar(entry)) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle, "{} holds a name that cannot be read back exactly",
                      entry));
  }
  auto h = OpenWithFlags(LongPathForm(entry), kReadAttributes, kShareAll, kFlagsOpen);
  if (!h) return Fail(h.error());
  auto tag = QueryAttributeTag(h->get());
  if (!tag) return Fail(tag.error());
  bool descend = false;
  if (tag->attributes & kAttrDirectory) {
    if (!(tag->attributes & kAttrReparsePoint)) {
      descend = true;
    } else if (tag->tag != kTagSymlink && tag->tag != kTagMountPoint) {
      return Fail(Errorf("unverified directory reparse tag {:#x}", tag->tag));
    }
  }
  auto id = IdentifyOpen(h->get(), root.Volume);
  if (!id) return Fail(id.error());
  return fs::BurialEntryInfo{*id, descend};
}

Result<std::unique_ptr<fs::DirectoryChanges>> FS::NewDirectoryChanges(const std::string& root) {
  auto volume = Wide(VolumeRoot(root));
  if (!volume) return Fail(volume.error());
  if (GetDriveTypeW(volume->c_str()) == DRIVE_REMOTE) {
    return Fail(Error("cannot verify remote directory changes"));
  }
  // Identified before the watch begins. If the root is exchanged between the two steps, the path
  // no longer matches this identity and the next Check refuses.
  auto id = Identify(root);
  if (!id) return Fail(id.error());
  auto wide = Wide(LongPathForm(root));
  if (!wide) return Fail(wide.error());
  HANDLE h = FindFirstChangeNotificationW(wide->c_str(), TRUE, kNotifyFilter);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastError());
  return std::unique_ptr<fs::DirectoryChanges>(
      std::make_unique<WindowsDirectoryChanges>(h, root, *id));
}

Result<fs::Observation> FS::ObserveWatch(const std::string& path, bool hold) {
  // With hold, writers are shut out for as long as the snapshot is held.
  auto opened = hold ? OpenWithFlags(path, kReadAttributes | kListDirectory, 5, kFlagsOpen)
                     : OpenWithFlags(path, kReadAttributes, kShareAll, kFlagsOpen);
  if (!opened) return Fail(opened.error());
  auto h = std::make_shared<OwnedHandle>(std::move(*opened));
  auto id = IdentifyOpen(h->get(), VolumeRoot(path));
  if (!id) return Fail(id.error());
  auto info = GetInfo(h->get());
  if (!info) return Fail(info.error());
  if (info->attributes & kAttrReparsePoint) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle, "{} is a link or reparse point", path));
  }
  fs::Observation out;
  out.Snapshot.Identity = *id;
  out.Snapshot.Size = static_cast<std::int64_t>(info->size);
  out.Snapshot.Modified = yeld::Time(std::chrono::nanoseconds(UnixNanos(info->lastWriteTicks)));
  out.Snapshot.Directory = (info->attributes & kAttrDirectory) != 0;
  // Copies of the lambda share one handle, so releasing through one of them releases it for the
  // others. Until then it stays open, with or without `hold`.
  out.Release = [h] { h->reset(); };
  return out;
}

Error FS::CheckWatchClosed(const std::string&, const fs::Identity&, bool) {
  return fs::ErrUnsupported;
}

}  // namespace yeld::winfs
