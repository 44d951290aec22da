// The file-system contract: the one way the lifecycle, the ledger and the guard touch objects on
// disk. Every object is pinned by its identity (volume, volume serial number, 128-bit file ID);
// moves, purges, recycles and restores act only on an object whose identity is unchanged, on the
// same handle that was verified, and never follow links (a symbolic link, junction or mount point
// is itself the object).
//
// `winfs` implements the contract with Win32 handles, `posixfs` with POSIX descriptors. Callers
// hold an `FS&` and never learn which one they have; the optional operations are separate
// interfaces that an implementation may also derive from (test with dynamic_cast).
//
// Thread safety: an FS is stateless; any number of threads may call it at once. The objects it
// hands out (open directories, watches, restore parents, ancestries, release functions) belong to
// the one caller that received them and are not shared between threads.
//
// Errors: every operation returns an error value and retries nothing. Callers test, through any
// wrapping, for ErrNotFound (the object is gone), ErrUnsafeToRecycle (the object cannot be handled
// safely and nothing was changed), ErrUnsupported (the platform lacks the operation; take the
// fallback), ErrAlreadyExists (a name is taken; pick another), and the typed MoveMismatchError and
// RestoreParentError, whose texts are meant for users.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::fs {

// ---------------------------------------------------------------------------------------------
// Sentinel errors. Operations wrap them; compare with Is(err, ErrX).

extern const Error ErrNotFound;         // "not found"
extern const Error ErrUnsafeToRecycle;  // "unsafe to recycle"
extern const Error ErrUnsupported;      // "operation is not supported on this platform"
extern const Error ErrAlreadyExists;    // "file already exists"

// ---------------------------------------------------------------------------------------------
// Identity of one object.

struct Identity {
  // Root of the volume that holds the object, with a trailing separator: `C:\`,
  // `\\server\share\`; on Linux the mount point of its file system with a trailing `/`.
  std::string Volume;
  // The volume's serial number as the system reports it with the file ID (`st_dev` on Linux).
  std::uint64_t Serial = 0;
  // The 128-bit file ID as 32 lower-case hexadecimal digits, the bytes in the order the system
  // stores them, each byte high digit first.
  std::string FileID;

  // The identity with its volume in canonical form; Serial and FileID are unchanged.
  // `\\?\UNC\host\share\` becomes `\\host\share\`; `\\?\c:\` becomes `c:\`; then a drive volume
  // gets an upper-case letter (`C:\`) and any other Windows volume is lower-cased. A POSIX volume
  // (one that begins with `/`) is kept as it is, because Linux names are case-sensitive.
  Identity Normalized() const;

  // Equal when all three fields are equal byte for byte after Normalized.
  friend bool operator==(const Identity& a, const Identity& b);
};

// A volume in the canonical form Identity::Normalized gives it.
std::string NormalizedVolume(std::string_view volume);

// The state of one object under a folder policy, as the ledger stores it.
struct WatchSnapshot {
  fs::Identity Identity;
  std::int64_t Size = 0;
  // Last-write time in UTC.
  Time Modified{};
  // Digest of the object's tree; filled in by the lifecycle, always empty from the file system.
  std::string Tree;
  bool Directory = false;

  friend bool operator==(const WatchSnapshot&, const WatchSnapshot&) = default;
};

// Mode words of Inspect and InspectHardlinks. Zero means a regular file.
using Mode = std::uint32_t;
inline constexpr Mode ModeDir = Mode{1} << 31;
inline constexpr Mode ModeSymlink = Mode{1} << 27;
inline constexpr Mode ModeIrregular = Mode{1} << 19;

// File-ID texts (Identity::FileID, on the grave's volume) that a purge must not delete.
using ProtectedIDs = std::set<std::string>;

// ---------------------------------------------------------------------------------------------
// The purge plan of one grave, passed by value to PurgeGrave.

// One step run under the purge guard with the protected set current at that moment.
using GuardStep = std::function<Error(const ProtectedIDs&)>;
// Runs the step while the caller's lock is held and returns the step's error (or its own).
using PurgeGuard = std::function<Error(const GuardStep&)>;

struct PurgePlan {
  // Base name of the buried object inside its grave directory.
  std::string Name;
  // Identity the buried object must have.
  Identity Object;
  // Staging name of this purge as the ledger's purge intent records it: ".yeld-purge-" and 26
  // characters of the alphabet A-Z, 2-7.
  std::string Stage;
  PurgeGuard Guard;
  // Folders inside which every name of a hard-linked entry must lie for it to be purged; empty
  // for an ordinary purge, which refuses every hard-linked file.
  std::vector<std::string> AllowHardlinksIn;

  // Runs one deletion step for the entry whose file ID is `id` inside the guard. Fails with
  // "protected or unverifiable grave entry <id>: unsafe to recycle" (wrapping ErrUnsafeToRecycle)
  // when the protected set holds `id`, or when `unverifiable` and the set is not empty; otherwise
  // the step's error (an empty step succeeds). The guard's own error is returned as it is; a plan
  // without a guard refuses every entry, since nothing could be checked.
  Error WithObject(const std::string& id, bool unverifiable,
                   const std::function<Error()>& step) const;

  // True when Stage is ".yeld-purge-" and exactly 26 characters of A-Z, 2-7, and differs from
  // Name.
  bool ValidStage() const;
};

inline constexpr std::string_view PurgeStagePrefix = ".yeld-purge-";

// ---------------------------------------------------------------------------------------------
// Typed errors (find them with As<T>(err)).

// A moved object turned out not to be the tracked one.
struct MoveMismatchError {
  std::string Source;    // path the object was moved from
  std::string Retained;  // where the mismatched content now lies; empty when back at Source
  Error Cause;           // the mismatch found
  Error Rollback;        // why returning it to Source failed

  std::string Message() const;
};

// The original parent of a resurrection cannot be used. Wraps Cause.
struct RestoreParentError {
  // "file", "file_windows", "link", "link_file", "loop", "missing", "not_directory",
  // "permission", "pinned"; any other kind (such as "unverified") prints the generic text.
  std::string Kind;
  std::string Path;  // the parent path concerned
  Error Cause;

  std::string Message() const;
  std::vector<Error> Causes() const { return {Cause}; }
};

// A folder above an object as it was when the object was inspected: its path, the identity of
// the folder (of the folder it led to, when it was a link) and whether it was a link.
struct InspectedParent {
  std::string Path;
  fs::Identity Identity;
  bool Link = false;
};

// ---------------------------------------------------------------------------------------------
// Interfaces handed out by operations. Destroying one that was not closed closes it and ignores
// the error; call Close to see the error.

// A directory opened by OpenBurialDirectory, listed through the same handle, never by path.
class OpenDirectory {
 public:
  virtual ~OpenDirectory() = default;
  // The path the directory was opened as.
  virtual std::string Path() const = 0;
  // Appends up to `max` further entry names (never "." or "..") to `names`, in no particular
  // order. At the end of the listing it appends nothing and succeeds. A read error may come after
  // some names were appended; those names are valid.
  virtual Error ReadNames(std::size_t max, std::vector<std::string>& names) = 0;
  virtual Error Close() = 0;
};

// A change watch over a directory tree, from NewDirectoryChanges.
class DirectoryChanges {
 public:
  virtual ~DirectoryChanges() = default;
  // Fails when the watched root no longer is the same real directory (as OpenBurialDirectory
  // fails) or with "burial directory changed during inspection" when a name, attribute or
  // security change was seen anywhere in the watched tree since the watch began. Once it has
  // failed for a change it keeps failing.
  virtual Error Check() = 0;
  // Ends the watch.
  virtual Error Close() = 0;
  // Adds a folder of the tree, open as `dir` (from OpenBurialDirectory), to the watch: the very
  // folder that was opened, whatever its path leads to by now. On Windows the watch covers the
  // whole tree and this does nothing; on Linux the watch begins on the root alone, and every
  // folder the caller walks must be added once it is open and before it is listed.
  virtual Error WatchDirectory(OpenDirectory& dir) = 0;
  // Told that the caller itself moved the watched root to `path` on the same volume. Succeeds
  // when the object there is the watched root and nothing else was seen to change in the tree
  // since the watch began, so that what the caller saw of the tree holds at its new place; the
  // watch then goes on at `path`. Fails as Check does otherwise. An implementation that cannot
  // tell that move from other changes fails with ErrUnsupported; the caller then looks at the
  // tree again.
  virtual Error Moved(const std::string& path);
};

// The pinned chain of folders above a file, from OpenFileAncestry. While it is open nobody can
// rename or delete any member.
class FileAncestry {
 public:
  virtual ~FileAncestry() = default;
  // Releases the pinned members; always succeeds, and a second call does nothing.
  virtual Error Close() = 0;
  // Identities of the pinned chain, volume root first, the file itself last. Valid after Close.
  virtual std::vector<Identity> Identities() const = 0;
  // The path whose ancestors are pinned. Valid after Close.
  virtual std::string Path() const = 0;
};

// A folder pinned as the parent of a resurrection.
class RestoreParent {
 public:
  virtual ~RestoreParent() = default;
  // Releases the pinned folder.
  virtual Error Close() = 0;
  // The folder's identity when it was pinned.
  virtual fs::Identity Identity() const = 0;
  // The folder's verified final path when it was pinned.
  virtual std::string Path() const = 0;
  // Removes the folder again if MkdirRestoreParent created it; succeeds doing nothing otherwise.
  // A folder that now holds something is never removed (that is an error). Does not close.
  virtual Error Rollback() = 0;
};

// A function that releases what an operation holds (a lock, an observed object). Call it once.
using Release = std::function<void()>;

// ---------------------------------------------------------------------------------------------
// Results of the operations that give more than one value.

struct BurialEntryInfo {
  fs::Identity Identity;
  bool Descend = false;  // true only for a real directory
  // What the entry adds to its folder's size (a regular file's length, 0 for anything else),
  // where the same look read it; absent where the implementation does not.
  std::optional<std::int64_t> Bytes;
  // The entry is where another file system is mounted (a bind mount of the same one included): a
  // volume of its own, whatever its serial says, never entered and never buried with its folder.
  bool Mount = false;
};

struct Inspection {
  fs::Identity Identity;
  fs::Mode Mode = 0;
};

struct LongPathResult {
  std::string Path;
  bool Verified = false;  // every existing name was verified against the stored long name
  // The object at Path (cleaned), examined as Inspect does while the long path was found; unset
  // when it does not exist or the file system did not examine it. A caller that would inspect
  // the path next takes this look instead of a second one.
  std::optional<Inspection> Object;
};

struct Observation {
  WatchSnapshot Snapshot;
  fs::Release Release;  // always set on success; the caller calls it exactly once
};

// ---------------------------------------------------------------------------------------------
// The contract.

class FS {
 public:
  virtual ~FS() = default;

  // Identity of one entry met while walking a folder that is about to be buried, not following
  // links, with `root`'s volume as its Volume (root's serial and file ID are not looked at).
  // `dir` is the open directory holding the entry (an implementation may identify the entry
  // relative to it). Descend is true only for a real directory; a symbolic link or mount point
  // to a directory is the entry itself and not descended into; a directory reparse point of any
  // other kind fails with "unverified directory reparse tag 0x<tag>". A hard-linked file, or a
  // path holding U+FFFD (a name that could not be read back exactly), fails with
  // ErrUnsafeToRecycle.
  virtual Result<BurialEntryInfo> BurialEntry(OpenDirectory& dir, const std::string& entry_path,
                                              const Identity& root) = 0;

  // Confirms that the watched object at `path`, still having `id` (a folder when `directory`),
  // is no longer held open by a writer. An implementation without such a check fails with
  // ErrUnsupported (Windows always does) and the caller takes its fallback.
  virtual Error CheckWatchClosed(const std::string& path, const Identity& id, bool directory) = 0;

  // The current path of a restored object, found by identity among the entries of the folder
  // whose identity is `parent`. ErrNotFound when the folder no longer holds it.
  virtual Result<std::string> FindRestored(const Identity& parent, const Identity& object) = 0;

  // Identity of the object at `path`, not following links. A regular file with more than one
  // hard link fails with ErrUnsafeToRecycle; a missing object (or missing folder on the way)
  // gives ErrNotFound. The identity is normalised.
  virtual Result<Identity> Identify(const std::string& path) = 0;

  // Identity of what `path` resolves to, following links; hard links are allowed. Errors are
  // the system's, not mapped to ErrNotFound. The volume is the path's volume root as written.
  virtual Result<Identity> IdentifyFollowing(const std::string& path) = 0;

  // As Identify, plus the mode word: ModeSymlink for a link or junction (its own identity),
  // ModeDir for a directory, 0 for a regular file.
  virtual Result<Inspection> Inspect(const std::string& path) = 0;

  // The object's current path, found by its file ID on its volume and verified by identifying
  // that path again. ErrNotFound when no object has the ID; an error when the volume is not the
  // one the object was on or the name changed while it was located (try again).
  virtual Result<std::string> Locate(const Identity& id) = 0;

  // The absolute path with short (8.3) names and letter case replaced by the stored long names,
  // naming the same object. Components that do not exist are kept as written. Verified is false
  // when some existing component could not be checked.
  virtual Result<LongPathResult> LongPath(const std::string& path) = 0;

  // Creates the missing parents and then the grave folder itself (owner-only), which must not
  // exist yet: an existing folder fails with an error matching ErrAlreadyExists, so the caller
  // picks another name. Hides the per-volume graveyard folder where the platform has hiding.
  virtual Error MakeGrave(const std::string& path) = 0;

  // Opens or creates the child folder `name` (a plain name: not empty, ".", "..", nor holding a
  // separator or `:`) relative to the pinned `parent`, which must come from this implementation,
  // and pins it. A child that is a link fails with ErrUnsafeToRecycle; on failure after creating
  // it the child is removed again. The result's Rollback removes it only if this call created it.
  virtual Result<std::unique_ptr<RestoreParent>> MkdirRestoreParent(RestoreParent& parent,
                                                                    const std::string& name) = 0;

  // Renames the object at `path` to `destination` on the same volume, only if the object still
  // has identity `id` (compared after normalising), acting on the handle that was verified, and
  // never replacing an existing destination (ErrAlreadyExists). The folders above `path` are
  // opened from the volume root down, each beneath the one above it, and no link or junction on
  // the way is followed: one fails with ErrUnsafeToRecycle. A missing object gives
  // ErrNotFound; another object under the name fails ("no longer the tracked object") with
  // nothing changed; a destination on another volume fails before anything is opened.
  virtual Error MovePinned(const std::string& path, const Identity& id,
                           const std::string& destination) = 0;

  // As MovePinned, and only while the folders above `path` are those of `parents` (every folder
  // from the nearest up to the volume root, nearest first, as they were when the object was
  // inspected): a folder recorded as a link must still be one and lead to the folder it led to
  // then, no other link is followed, and the folder holding the object must still be the
  // recorded one. Otherwise it fails with ErrUnsafeToRecycle and nothing is moved. Empty
  // `parents` is MovePinned.
  virtual Error MovePinnedFrom(const std::string& path, const Identity& id,
                               const std::vector<InspectedParent>& parents,
                               const std::string& destination) = 0;

  // As MovePinned, into the pinned `parent` (from this implementation) under the plain `name`,
  // except that the folders above `path` (a grave in the system's own graveyard) are opened as
  // the path gives them. Returns the final path of the restored object, which may be empty when
  // it cannot be read back; the object is moved all the same.
  virtual Result<std::string> MovePinnedInto(const std::string& path, const Identity& id,
                                             RestoreParent& parent, const std::string& name) = 0;

  // Starts a change watch over the local directory tree at `path` (see DirectoryChanges). Remote
  // drives fail with "cannot verify remote directory changes". The caller creates the watch
  // before its inventory, calls Check right before MovePinned and closes the watch afterwards.
  virtual Result<std::unique_ptr<DirectoryChanges>> NewDirectoryChanges(const std::string& path) = 0;

  // Snapshot of the object at `path`, not following links (an object that is a link fails with
  // ErrUnsafeToRecycle and nothing is held; so does a hard-linked regular file). With `hold`,
  // the object stays open against writers until Release runs (one already open for writing
  // cannot be observed); without it Release only closes. Tree is always empty here.
  virtual Result<Observation> ObserveWatch(const std::string& path, bool hold) = 0;

  // Opens the real directory (not a link) at `path` for listing, only if its identity equals
  // `id` exactly as given (not normalised); anything else fails with ErrUnsafeToRecycle. The
  // caller owns and closes the result.
  virtual Result<std::unique_ptr<OpenDirectory>> OpenBurialDirectory(const std::string& path,
                                                                     const Identity& id) = 0;

  // Pins the existing folder at `path` as the parent of a resurrection, reached from the volume
  // root without following any link. Something that is not a directory fails with a
  // RestoreParentError of kind "not_directory"; a directory that is a link, with kind "pinned";
  // a link on the way, with kind "link" at the link's path (all wrapping ErrUnsafeToRecycle).
  virtual Result<std::unique_ptr<RestoreParent>> OpenRestoreParent(const std::string& path) = 0;

  // Deletes the grave folder at `path` (identity `id`) and the one object inside it named by the
  // plan, by verified handles, children before their folder, links as links. Every entry passes
  // plan.WithObject before anything below it is touched and again for its deletion. A
  // hard-linked file is refused unless all its names lie in plan.AllowHardlinksIn. On any
  // refusal or failure the rest stays in place for a later retry.
  virtual Error PurgeGrave(const std::string& path, const Identity& id, PurgePlan plan) = 0;

  // The verified final path of the object at `path`, not following a final link.
  virtual Result<std::string> RealPath(const std::string& path) = 0;

  // RealPath of each path, in order, each result what RealPath gives for it. An implementation
  // may resolve each folder once for the paths in it, provided the answers stay those RealPath
  // gives (a folder that changed during the call is resolved again path by path). This one asks
  // RealPath of each path, so that a double's own RealPath answers.
  virtual std::vector<Result<std::string>> RealPaths(const std::vector<std::string>& paths);

  // Identify of each path, in order, and, where it succeeds, RealPath, the two answers taken
  // together and each what the call alone would give. An implementation may take both from one
  // look at each object through its folder, resolved once for the paths in it; none, from this
  // one, where there is no such look, and the caller then asks the two itself.
  struct IdentifiedPath {
    Result<Identity> identity;
    std::optional<Result<std::string>> real;  // with an identity
  };
  virtual std::optional<std::vector<IdentifiedPath>> IdentifyInFolders(
      const std::vector<std::string>& paths) {
    (void)paths;
    return std::nullopt;
  }

  // Sends the verified file at `path` (identity `id`, compared exactly) to the Recycle Bin and
  // confirms its name is gone. Directories, reserved device names and hard-linked files are
  // refused; a different object fails with "no longer the tracked object".
  virtual Error Recycle(const std::string& path, const Identity& id) = 0;

  // The verified final path of what `path` resolves to, following links.
  virtual Result<std::string> Resolve(const std::string& path) = 0;

  // Whether two names are equal under the file system's name comparison (case-insensitive
  // ordinal on Windows, exact on Linux).
  virtual Result<bool> SameName(const std::string& a, const std::string& b) = 0;
};

// ---------------------------------------------------------------------------------------------
// Optional interfaces. An implementation offers them by deriving from them as well as from FS;
// callers test with dynamic_cast<HardlinkInspector*>(&fs).

struct HardlinkInspection {
  fs::Identity Identity;
  fs::Mode Mode = 0;  // a reparse point that is not a symbolic link adds ModeIrregular
  std::uint32_t Links = 0;
};

// Without it every hard-link analysis is incomplete and every hard-link allowance is refused.
class HardlinkInspector {
 public:
  virtual ~HardlinkInspector() = default;
  // Every name of the file at `path` as full paths; the first is whatever the system gives
  // first, not necessarily `path`. A listing that cannot be completed fails.
  virtual Result<std::vector<std::string>> HardlinkNames(const std::string& path) = 0;
  // As Inspect, without refusing hard-linked files, plus the number of links.
  virtual Result<HardlinkInspection> InspectHardlinks(const std::string& path) = 0;
};

class FileAncestryOpener {
 public:
  virtual ~FileAncestryOpener() = default;
  // Pins every folder from the volume root down to the file at `path` and the file itself, and
  // confirms the file still has `id`. Anything but a regular file on a local fixed volume with
  // that identity, and any link or device on the way, fails with ErrUnsafeToRecycle.
  virtual Result<std::unique_ptr<FileAncestry>> OpenFileAncestry(const std::string& path,
                                                                 const Identity& id) = 0;
};

// ---------------------------------------------------------------------------------------------
// Forwards every operation to another FS. Tests derive from it and override only what they
// change (fault injection, recording). It offers only FS: a double that must also offer an
// optional interface derives from it too and forwards through dynamic_cast of target().
class FSWrapper : public FS {
 public:
  // `target` must outlive the wrapper.
  explicit FSWrapper(FS& target) : target_(&target) {}

  FS& target() const { return *target_; }

  Result<BurialEntryInfo> BurialEntry(OpenDirectory& dir, const std::string& entry_path,
                                      const Identity& root) override {
    return target_->BurialEntry(dir, entry_path, root);
  }
  Error CheckWatchClosed(const std::string& path, const Identity& id, bool directory) override {
    return target_->CheckWatchClosed(path, id, directory);
  }
  Result<std::string> FindRestored(const Identity& parent, const Identity& object) override {
    return target_->FindRestored(parent, object);
  }
  Result<Identity> Identify(const std::string& path) override { return target_->Identify(path); }
  Result<Identity> IdentifyFollowing(const std::string& path) override {
    return target_->IdentifyFollowing(path);
  }
  Result<Inspection> Inspect(const std::string& path) override { return target_->Inspect(path); }
  Result<std::string> Locate(const Identity& id) override { return target_->Locate(id); }
  // Without the target's look at the object, so that a double's own Inspect answers it.
  Result<LongPathResult> LongPath(const std::string& path) override {
    auto r = target_->LongPath(path);
    if (r) r->Object.reset();
    return r;
  }
  Error MakeGrave(const std::string& path) override { return target_->MakeGrave(path); }
  Result<std::unique_ptr<RestoreParent>> MkdirRestoreParent(RestoreParent& parent,
                                                            const std::string& name) override {
    return target_->MkdirRestoreParent(parent, name);
  }
  Error MovePinned(const std::string& path, const Identity& id,
                   const std::string& destination) override {
    return target_->MovePinned(path, id, destination);
  }
  Error MovePinnedFrom(const std::string& path, const Identity& id,
                       const std::vector<InspectedParent>& parents,
                       const std::string& destination) override {
    return target_->MovePinnedFrom(path, id, parents, destination);
  }
  Result<std::string> MovePinnedInto(const std::string& path, const Identity& id,
                                     RestoreParent& parent, const std::string& name) override {
    return target_->MovePinnedInto(path, id, parent, name);
  }
  Result<std::unique_ptr<DirectoryChanges>> NewDirectoryChanges(const std::string& path) override {
    return target_->NewDirectoryChanges(path);
  }
  Result<Observation> ObserveWatch(const std::string& path, bool hold) override {
    return target_->ObserveWatch(path, hold);
  }
  Result<std::unique_ptr<OpenDirectory>> OpenBurialDirectory(const std::string& path,
                                                             const Identity& id) override {
    return target_->OpenBurialDirectory(path, id);
  }
  Result<std::unique_ptr<RestoreParent>> OpenRestoreParent(const std::string& path) override {
    return target_->OpenRestoreParent(path);
  }
  Error PurgeGrave(const std::string& path, const Identity& id, PurgePlan plan) override {
    return target_->PurgeGrave(path, id, std::move(plan));
  }
  Result<std::string> RealPath(const std::string& path) override {
    return target_->RealPath(path);
  }
  Error Recycle(const std::string& path, const Identity& id) override {
    return target_->Recycle(path, id);
  }
  Result<std::string> Resolve(const std::string& path) override { return target_->Resolve(path); }
  Result<bool> SameName(const std::string& a, const std::string& b) override {
    return target_->SameName(a, b);
  }

 private:
  FS* target_;
};

// The names in the folder at `path`, opened as the object `id` (OpenBurialDirectory), sorted by
// their bytes. Reading stops once more than `most` names are in hand. A close error is returned.
Result<std::vector<std::string>> ListFolder(FS& fs, const std::string& path, const Identity& id,
                                            std::size_t most = std::numeric_limits<std::size_t>::max());

}  // namespace yeld::fs
