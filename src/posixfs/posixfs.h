// The Linux implementation of the file-system contract (core/fs/fs.h), with POSIX descriptors.
//
// Identity: `Serial` is `st_dev`, `Volume` the mount point of the file system with a trailing
// "/", and the 128-bit `FileID` packs `st_ino` (first 16 hex digits) with the file's birth time
// in nanoseconds (last 16), where the file system reports one. Linux hands a freed inode number
// to the next new file at once; the birth time keeps a file deleted and recreated under the
// pinned name from passing as the pinned object.
//
// Linux has no handle that stops others renaming or deleting a name, and no rename or delete by
// handle. The closest safe form is used instead: folders are pinned by descriptors, every rename
// and unlink acts on a name relative to a pinned folder and is preceded by a fresh identity check
// of that name, renames never replace (RENAME_NOREPLACE), and a move whose moved object turns
// out not to be the checked one is put back (MoveMismatchError). The folders above a moved
// object and a restore parent are opened from "/" down without following links (openat2, else
// O_NOFOLLOW name by name); only a link recorded when the object was inspected is followed, and
// only to its recorded folder. What stays weaker than on
// Windows: an object can still be swapped in the instant between the last check and the act, a
// watched object cannot be kept from writers, and nothing can be opened by its file ID: Locate
// and FindRestored fail with ErrUnsupported, as do CheckWatchClosed and the pinned file ancestry
// (not offered), and an object is found by a bounded search where it was last known instead
// (LocateNear).
//
// Recycle sends a file to the freedesktop.org Trash ($XDG_DATA_HOME/Trash on the home file
// system, $topdir/.Trash/$uid or $topdir/.Trash-$uid elsewhere) with its ".trashinfo", so file
// managers list and restore it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/fs.h"
#include "core/fs/held_root.h"
#include "core/fs/locator.h"
#include "errors/error.h"
#include "errors/syserror.h"
#include "procrun/env.h"
#include "timeutil/time.h"

namespace yeld::posixfs {

// An errno value as an error. Its text is the system's message for it.
using SystemError = ::yeld::SystemError;

// The errno of the SystemError that err is or wraps; 0 when there is none.
int Errno(const Error& err);

// An operation on a path that failed: "<op> <path>: <cause>". Wraps Err.
using PathError = ::yeld::PathError;

struct Options {
  // Where Recycle finds HOME and XDG_DATA_HOME; the process's environment when null.
  const procrun::Env* Env = nullptr;
  // The clock for the Trash's deletion dates; the system's when null.
  const ::yeld::Clock* Clock = nullptr;
  // The zone of the deletion dates, which the Trash records in local time.
  ::yeld::Location Zone = ::yeld::Location::Local();
  // Tests only: called between the last identity check of a name and the act on it, where a
  // swapped object can still slip in on Linux. Points: "move", "move-into", "purge", "trash",
  // "trash-confirm", "rollback"; and "real-paths", after RealPaths examined the children of
  // a folder through it and before it checks the folder kept its path.
  std::function<void(std::string_view point, const std::string& path)> RaceHook;
  // The most entries a search by identity (LocateNear) examines before it gives up without an
  // answer; kLocateLimit when 0.
  std::size_t LocateLimit = 0;
};

inline constexpr std::size_t kLocateLimit = 2'000'000;

class FS final : public fs::FS,
                 public fs::HardlinkInspector,
                 public fs::Locator,
                 public fs::GraveyardRootHolder {
 public:
  FS() = default;
  explicit FS(Options options) : opts_(std::move(options)) {}

  Result<fs::BurialEntryInfo> BurialEntry(fs::OpenDirectory& dir, const std::string& entry_path,
                                          const fs::Identity& root) override;
  Error CheckWatchClosed(const std::string& path, const fs::Identity& id,
                         bool directory) override;
  Result<std::string> FindRestored(const fs::Identity& parent,
                                   const fs::Identity& object) override;
  Result<fs::Identity> Identify(const std::string& path) override;
  Result<fs::Identity> IdentifyFollowing(const std::string& path) override;
  Result<fs::Inspection> Inspect(const std::string& path) override;
  // Nothing can be opened by its file ID: ErrUnsupported (LocateNear searches instead).
  Result<std::string> Locate(const fs::Identity& id) override;
  // The recorded path when it still holds the object; else a search by inode number and birth
  // time beneath the hint's project root, else beneath the nearest existing folder above the
  // recorded path, that never leaves the object's file system.
  Result<std::string> LocateNear(const fs::Identity& id, const fs::LocateHint& hint) override;
  Result<fs::LongPathResult> LongPath(const std::string& path) override;
  Error MakeGrave(const std::string& path) override;
  Result<std::unique_ptr<fs::RestoreParent>> MkdirRestoreParent(fs::RestoreParent& parent,
                                                                const std::string& name) override;
  Error MovePinned(const std::string& path, const fs::Identity& id,
                   const std::string& destination) override;
  Error MovePinnedFrom(const std::string& path, const fs::Identity& id,
                       const std::vector<fs::InspectedParent>& parents,
                       const std::string& destination) override;
  Result<std::string> MovePinnedInto(const std::string& path, const fs::Identity& id,
                                     fs::RestoreParent& parent, const std::string& name) override;
  Result<std::unique_ptr<fs::DirectoryChanges>> NewDirectoryChanges(
      const std::string& path) override;
  Result<fs::Observation> ObserveWatch(const std::string& path, bool hold) override;
  Result<std::unique_ptr<fs::OpenDirectory>> OpenBurialDirectory(const std::string& path,
                                                                 const fs::Identity& id) override;
  Result<std::unique_ptr<fs::RestoreParent>> OpenRestoreParent(const std::string& path) override;
  Error PurgeGrave(const std::string& path, const fs::Identity& id, fs::PurgePlan plan) override;
  Result<std::unique_ptr<fs::HeldGraveyardRoot>> HoldGraveyardRoot(const std::string& root) override;
  Result<std::string> RealPath(const std::string& path) override;
  // Each folder is opened once and its children examined through it by name; the folder's
  // final path is read from the descriptor before and after, and a folder whose path changed,
  // or that its spelling no longer leads to, is resolved again path by path.
  std::vector<Result<std::string>> RealPaths(const std::vector<std::string>& paths) override;
  // As RealPaths, each child examined in its folder also being identified from that look.
  std::optional<std::vector<IdentifiedPath>> IdentifyInFolders(
      const std::vector<std::string>& paths) override;
  Error Recycle(const std::string& path, const fs::Identity& id) override;
  Result<std::string> Resolve(const std::string& path) override;
  Result<bool> SameName(const std::string& a, const std::string& b) override;

  // Linux cannot list the names of an inode: a file with one link gives its own path, one with
  // more fails with ErrUnsupported ("enumerate hard-link names for %q").
  Result<std::vector<std::string>> HardlinkNames(const std::string& path) override;
  Result<fs::HardlinkInspection> InspectHardlinks(const std::string& path) override;

  const Options& options() const { return opts_; }

 private:
  Options opts_;
};

// The mount point of the file system that holds `path` (made absolute and cleaned, the folders
// above it resolved), with a trailing "/".
std::string VolumeRoot(const std::string& path);

// The text of a ".trashinfo" file for an object that was at `original` (absolute, or relative
// to the Trash's top folder) and deleted at the local time `deleted`.
std::string TrashInfo(const std::string& original, const Civil& deleted);

// `path` with every byte but the unreserved URI characters and "/" written as %XX, as the Path
// key of a ".trashinfo" holds it.
std::string EscapeTrashPath(std::string_view path);

}  // namespace yeld::posixfs
