// Shared steps of the Linux implementation: descriptors, statx identities, lexical paths, errors.
// Nothing here is part of the component's interface.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs/fs.h"
#include "errors/error.h"
#include "pathutil/posix.h"
#include "posixfs/posixfs.h"

namespace yeld::posixfs::internal {

// An owned file descriptor, closed when it goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  // Closes and reports the system's error.
  Error Close();

 private:
  int fd_ = -1;
};

// ---- errors

Error SysErr(int err);
Error PathErr(std::string_view op, std::string_view path, int err);
// A path error that also matches fs::ErrNotFound when err says the object or a folder on the
// way does not exist (or the name cannot exist).
Error MapNotFound(std::string_view op, std::string_view path, int err);
bool IsNotFoundErrno(int err);

// ---- lexical paths (POSIX dialect)

// The Linux path rules: "." and ".." resolved, repeated and trailing separators dropped, ""
// giving "."; Dir and Base of a cleaned absolute path, both "/" for "/".
using pathutil::posix::Base;
using pathutil::posix::Clean;
using pathutil::posix::Dir;

// An absolute cleaned path, relative paths taken from the working directory. Refuses an empty
// path and one holding a NUL byte (which the system would cut short).
Result<std::string> Abs(std::string_view path);
// `dir` and `name` with one separator between them, not cleaned: the name stays as it was read.
std::string Join(std::string_view dir, std::string_view name);
// Whether a cleaned absolute path is `dir` or lies below it.
bool IsWithin(std::string_view path, std::string_view dir);
// The volume root (pathutil's, with a trailing "/") of the cleaned absolute path once the
// folders above it are resolved.
std::string VolumeFor(const std::string& path);
// The same for the object whose statx (without following a last link) is `st`, which already
// tells its mount.
struct Stat;
std::string VolumeOf(const std::string& path, const Stat& st);
// The volume root of what the path leads to, its last link followed.
std::string VolumeFollowing(const std::string& path);
// The same for a path whose folders are already real (no links), without resolving anything.
std::string VolumeOfRealPath(const std::string& path);
// True for a valid UTF-8 text without U+FFFD.
bool ReadableName(std::string_view name);

// ---- statx

struct Stat {
  struct statx sx {};
  std::uint64_t dev() const;
  std::uint64_t ino() const { return sx.stx_ino; }
  std::uint32_t nlink() const { return sx.stx_nlink; }
  std::uint32_t uid() const { return sx.stx_uid; }
  std::uint32_t gid() const { return sx.stx_gid; }
  unsigned mode() const { return sx.stx_mode; }
  bool isDir() const { return S_ISDIR(sx.stx_mode); }
  bool isLink() const { return S_ISLNK(sx.stx_mode); }
  bool isReg() const { return S_ISREG(sx.stx_mode); }
  bool mountRoot() const;
  // Whether this entry of the folder `parent` lies on another mount than the folder: another
  // device, another mount ID, or the root of a mount (a bind mount of the same file system has
  // the folder's device).
  bool otherMount(const Stat& parent) const;
  std::string fileID() const;
};

// statx relative to dirfd (AT_FDCWD for a path); an empty name describes dirfd itself. The
// system's errno on failure.
Result<Stat> StatAt(int dirfd, const std::string& name, bool follow);
Result<Stat> StatFd(int fd);

fs::Identity IdentityOf(const Stat& st, std::string volume);
// The mode word of a hard-link inspection: ModeIrregular for anything but a regular file, a
// folder or a link.
fs::Mode ModeOf(const Stat& st);
// Identity and mode (ModeSymlink, ModeDir, or 0 for any other object), refusing a non-directory
// with more than one link.
Result<fs::Inspection> Inspect(const Stat& st, std::string volume);
bool SameObject(const Stat& a, const Stat& b);

// ---- descriptors

// The folder holding `path` (a cleaned absolute path), opened as an O_PATH descriptor following
// links on the way, and the entry's name in it. For "/" the folder is "/" itself and the name ".".
struct Located {
  Fd dir;
  std::string name;
};
Result<Located> OpenParent(const std::string& path);
// An O_PATH descriptor on the object itself (a link is not followed).
Result<Fd> OpenObject(int dirfd, const std::string& name);

// The folder at the cleaned absolute `dir`, opened from "/" down, each name beneath the folder
// above it and no link followed: openat2 with RESOLVE_NO_SYMLINKS for each stretch of names
// where the kernel has it, else O_NOFOLLOW name by name. With `parents` (one per folder from
// `dir` up to "/", nearest first), a name recorded as a link must still be one and is followed
// only if it leads to its recorded folder, and `dir` must be its recorded folder. A link met
// otherwise, or a folder that changed, fails with ErrUnsafeToRecycle (`*link` then receives
// the path of the link met); a missing folder matches ErrNotFound.
Result<Fd> OpenFolderNoFollow(const std::string& dir,
                              const std::vector<fs::InspectedParent>& parents,
                              std::string* link = nullptr);

// The object at `path` itself (a final link is not followed): its cleaned absolute path, the
// folder holding it, an O_PATH descriptor on it and its statx. Failures are PathErrors naming the
// step ("open" of the folder or of the object, "stat") with `path` as the caller gave it.
struct OpenedObject {
  std::string abs;
  Located loc;
  Fd fd;
  Stat st;
};
Result<OpenedObject> OpenPathObject(const std::string& path);
// A readable directory descriptor on the directory pinned by an O_PATH descriptor.
Result<Fd> OpenListing(int pathfd);

// The current path of the object behind a descriptor as the kernel names it, verified to lead
// back to the same object (dev and inode); errors wrap ErrUnsafeToRecycle.
Result<std::string> FdPath(int fd);
// The verified final path of a path: links in the folders above it resolved, a final link
// followed only with `follow`.
Result<std::string> Canonical(const std::string& path, bool follow);

// Names of a directory through its readable descriptor, without "." and "..": up to `max`
// further names per call (0 means all), none at the end. It reads the kernel's records itself:
// no descriptor checks of its own, and once the end was read no further read until Rewind.
class DirReader {
 public:
  explicit DirReader(Fd fd);
  ~DirReader();
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  Error Read(std::size_t max, std::vector<std::string>& names);
  void Rewind();
  int fd() const;
  Error Close();

 private:
  int fd_ = -1;
  std::unique_ptr<char[]> buf_;  // the records of the last read, from pos_ to len_
  std::size_t len_ = 0;
  std::size_t pos_ = 0;
  bool end_ = false;
};

// The open directory handed out by OpenBurialDirectory.
class OpenDir final : public fs::OpenDirectory {
 public:
  OpenDir(std::string path, std::string abs, Fd pathfd, Stat st, Fd listing)
      : path_(std::move(path)),
        abs_(std::move(abs)),
        pathfd_(std::move(pathfd)),
        st_(st),
        reader_(std::move(listing)) {}
  std::string Path() const override { return path_; }
  // The cleaned absolute form of Path.
  const std::string& abs() const { return abs_; }
  Error ReadNames(std::size_t max, std::vector<std::string>& names) override {
    return reader_.Read(max == 0 ? 1 : max, names);
  }
  Error Close() override;
  // The folder's own descriptor: the listing's, when the folder was opened once for both.
  int pathfd() const { return pathfd_.valid() ? pathfd_.get() : reader_.fd(); }
  const Stat& stat() const { return st_; }

 private:
  std::string path_;
  std::string abs_;
  Fd pathfd_;
  Stat st_;
  DirReader reader_;
};

// The pinned folder handed out by OpenRestoreParent and MkdirRestoreParent.
class PinnedParent final : public fs::RestoreParent {
 public:
  PinnedParent(Fd fd, std::string path, fs::Identity id, Stat st)
      : fd_(std::move(fd)), path_(std::move(path)), id_(std::move(id)), st_(st) {}
  Error Close() override { return fd_.Close(); }
  fs::Identity Identity() const override { return id_; }
  std::string Path() const override { return path_; }
  Error Rollback() override;

  int fd() const { return fd_.get(); }
  const Stat& stat() const { return st_; }
  // Set by MkdirRestoreParent when it created the folder: the parent it was created in and its
  // name there, so that Rollback can remove exactly this folder.
  void markCreated(Fd parent, std::string name, const Options* opts);
  void setPath(std::string path) { path_ = std::move(path); }

 private:
  Fd fd_;
  std::string path_;
  fs::Identity id_;
  Stat st_;
  bool created_ = false;
  Fd createdIn_;
  std::string createdName_;
  const Options* opts_ = nullptr;
};

// Renames `name` in `fromDir` to `toName` in `toDir` without ever replacing anything. An existing
// target gives "<shown> already exists; nothing was replaced" wrapping fs::ErrAlreadyExists;
// another failure "move <shown>: <system error>".
Error RenameNoReplace(int fromDir, const std::string& name, int toDir, const std::string& toName,
                      const std::string& shown);

// Calls the race hook of the options when one is set.
void Race(const Options& opts, std::string_view point, const std::string& path);

// Refuses a folder that is not this user's own or that others may write to, so that nobody else
// can swap what the system puts there.
Error CheckOwnFolder(const Stat& st, const std::string& path);

// Opens the folder holding the absolute path `abs` and checks that the object named there has
// identity `id` (a hard-linked file is refused). `shown` is the path as the caller gave it.
Result<std::pair<Located, Stat>> CheckTracked(const std::string& abs, const std::string& shown,
                                              const fs::Identity& id);
// The same with the folder opened by OpenFolderNoFollow against `parents`.
Result<std::pair<Located, Stat>> CheckTrackedBeneath(
    const std::string& abs, const std::string& shown, const fs::Identity& id,
    const std::vector<fs::InspectedParent>& parents);

// Renames `name` in `from` (whose object was checked as `checked`) to `toName` in `to` without
// replacing, then verifies that the moved object is the checked one; a swapped-in object is put
// back and reported as a MoveMismatchError.
Error MovePinnedName(const Options& opts, std::string_view point, int from,
                     const std::string& name, const std::string& source, const Stat& checked,
                     int to, const std::string& toName, const std::string& destination,
                     const std::string& shown);

Result<std::unique_ptr<fs::OpenDirectory>> OpenBurialDirectory(const std::string& path,
                                                               const fs::Identity& id);

}  // namespace yeld::posixfs::internal
