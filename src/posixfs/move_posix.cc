// Pinned moves, grave folders, burial walks, change watches and watch snapshots.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "errors/quote.h"
#include "posixfs/internal.h"
#include "posixfs/posixfs.h"

namespace yeld::posixfs {

using namespace internal;

namespace {

// The moved name no longer holds the checked object: someone swapped it in the instant between
// the check and the rename. Put back what was moved, never replacing, and say what happened.
Error undoMismatchedMove(int fromDir, const std::string& fromName, const std::string& source,
                         int toDir, const std::string& toName, const std::string& destination,
                         Result<Stat> after) {
  Error cause = after ? Errorf("{} is not the object that was checked at {}", destination, source)
                      : Wrapf(after.error(), "verify the object moved to {}", destination);
  Error back = RenameNoReplace(toDir, toName, fromDir, fromName, source);
  if (!back) return Error::Typed(fs::MoveMismatchError{source, "", cause, Error()});
  return Error::Typed(fs::MoveMismatchError{source, destination, cause, back});
}

}  // namespace

namespace internal {

// Moves `name` in `from` (the checked object `checked`) to `toName` in `to`, then verifies that
// the moved object is the checked one.
Error MovePinnedName(const Options& opts, std::string_view point, int from,
                     const std::string& name, const std::string& source, const Stat& checked,
                     int to, const std::string& toName, const std::string& destination,
                     const std::string& shown) {
  Race(opts, point, source);
  if (Error err = RenameNoReplace(from, name, to, toName, shown)) return err;
  auto after = StatAt(to, toName, false);
  if (after && SameObject(*after, checked)) return Error();
  return undoMismatchedMove(from, name, source, to, toName, destination, std::move(after));
}

// Opens the folder holding `path` and checks that the object there has identity `id`.
Result<std::pair<Located, Stat>> CheckTracked(const std::string& abs, const std::string& shown,
                                              const fs::Identity& id) {
  auto loc = OpenParent(abs);
  if (!loc) return Fail(MapNotFound("open", Dir(abs), Errno(loc.error())));
  auto st = StatAt(loc->dir.get(), loc->name, false);
  if (!st) return Fail(MapNotFound("lstat", shown, Errno(st.error())));
  auto ins = internal::Inspect(*st, VolumeOf(abs, *st));
  if (!ins) return Fail(ins.error());
  if (ins->Identity != id.Normalized()) {
    return Fail(Errorf("{} is no longer the tracked object; locate it again", shown));
  }
  return std::pair<Located, Stat>{std::move(*loc), *st};
}

Result<std::pair<Located, Stat>> CheckTrackedBeneath(
    const std::string& abs, const std::string& shown, const fs::Identity& id,
    const std::vector<fs::InspectedParent>& parents) {
  if (abs == "/") return Fail(Errorf("move {}: a volume root is not moved", shown));
  auto dir = OpenFolderNoFollow(Dir(abs), parents);
  if (!dir) return Fail(dir.error());
  Located loc{std::move(*dir), Base(abs)};
  auto st = StatAt(loc.dir.get(), loc.name, false);
  if (!st) return Fail(MapNotFound("lstat", shown, Errno(st.error())));
  auto ins = internal::Inspect(*st, VolumeOf(abs, *st));
  if (!ins) return Fail(ins.error());
  if (ins->Identity != id.Normalized()) {
    return Fail(Errorf("{} is no longer the tracked object; locate it again", shown));
  }
  return std::pair<Located, Stat>{std::move(loc), *st};
}

}  // namespace internal

Error FS::MovePinned(const std::string& path, const fs::Identity& id,
                     const std::string& destination) {
  return MovePinnedFrom(path, id, {}, destination);
}

Error FS::MovePinnedFrom(const std::string& path, const fs::Identity& id,
                         const std::vector<fs::InspectedParent>& parents,
                         const std::string& destination) {
  auto src = Abs(path);
  if (!src) return src.error();
  auto dst = Abs(destination);
  if (!dst) return dst.error();
  if (*dst == "/") return Errorf("move {}: the destination is a volume root", destination);

  const std::string destDir = Dir(*dst);
  int dfd = ::open(destDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return PathErr("open", destDir, errno);
  Fd destFd(dfd);
  auto destSt = StatFd(destFd.get());
  if (!destSt) return PathErr("stat", destDir, Errno(destSt.error()));
  if (destSt->dev() != id.Serial) {
    return Errorf("{} is not on the same volume as {}", destination, path);
  }
  if (Error err = CheckOwnFolder(*destSt, destDir)) return err;

  auto tracked = CheckTrackedBeneath(*src, path, id, parents);
  if (!tracked) return tracked.error();
  auto& [loc, st] = *tracked;
  return MovePinnedName(opts_, "move", loc.dir.get(), loc.name, path, st, destFd.get(),
                        Base(*dst), destination, destination);
}

Error FS::MakeGrave(const std::string& path) {
  auto abs = Abs(path);
  if (!abs) return abs.error();
  const std::string& p = *abs;
  if (p == "/") return Wrap(fs::ErrAlreadyExists, "mkdir /");

  // Existing folders that would hold the grave must be this user's own: the grave's parent and,
  // for a graveyard under the volume's ".velmoria", every folder up to that one.
  const std::string parent = Dir(p);
  const std::string velmoria = Join(VolumeFor(p), ".velmoria");
  const bool underVelmoria = IsWithin(parent, velmoria);
  std::vector<std::string> missing;
  std::string cur = parent;
  for (;;) {
    auto st = StatAt(AT_FDCWD, cur, true);
    if (st) break;
    if (Errno(st.error()) != ENOENT || cur == "/") return PathErr("stat", cur, Errno(st.error()));
    missing.push_back(cur);
    cur = Dir(cur);
  }
  for (std::string c = cur;; c = Dir(c)) {
    if (c != parent && !(underVelmoria && IsWithin(c, velmoria))) break;
    auto st = StatAt(AT_FDCWD, c, true);
    if (!st) return PathErr("stat", c, Errno(st.error()));
    if (Error err = CheckOwnFolder(*st, c)) return err;
    if (c == velmoria || c == "/") break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return PathErr("mkdir", *it, errno);
  }
  if (::mkdir(p.c_str(), 0700) != 0) {
    int e = errno;
    Error pe = PathErr("mkdir", path, e);
    if (e == EEXIST) return Error(pe.Message(), {pe, fs::ErrAlreadyExists});
    return pe;
  }
  // The per-volume ".velmoria" is hidden by its leading dot; Linux has no hidden attribute.
  return Error();
}

Result<std::unique_ptr<fs::OpenDirectory>> internal::OpenBurialDirectory(const std::string& path,
                                                                         const fs::Identity& id) {
  // A readable folder is opened once, for listing and as the folder itself; anything else (not
  // a folder, a link, not readable, gone) goes the long way below, which tells what it is.
  if (auto abs = Abs(path)) {
    const int fd = ::open(abs->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      Fd listing(fd);
      auto st = StatFd(listing.get());
      if (st && IdentityOf(*st, id.Volume).Normalized() == id.Normalized()) {
        return std::unique_ptr<fs::OpenDirectory>(std::make_unique<OpenDir>(
            path, std::move(*abs), Fd(), *st, std::move(listing)));
      }
    }
  }
  auto opened = OpenPathObject(path);
  if (!opened) return Fail(opened.error());
  Fd* obj = &opened->fd;
  const Stat* st = &opened->st;
  if (!st->isDir()) return Fail(Wrapf(fs::ErrUnsafeToRecycle, "{} is not a real directory", path));
  fs::Identity found = IdentityOf(*st, id.Volume);
  if (found.Normalized() != id.Normalized()) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle, "{} is not the expected directory", path));
  }
  auto listing = OpenListing(obj->get());
  if (!listing) return Fail(PathErr("open", path, Errno(listing.error())));
  return std::unique_ptr<fs::OpenDirectory>(
      std::make_unique<OpenDir>(path, opened->abs, std::move(*obj), *st, std::move(*listing)));
}

Result<std::unique_ptr<fs::OpenDirectory>> FS::OpenBurialDirectory(const std::string& path,
                                                                   const fs::Identity& id) {
  return internal::OpenBurialDirectory(path, id);
}

namespace {

// The name of `entry` in the folder whose cleaned absolute path is `dir`, when `entry` is that
// folder's path with one plain name after it; empty otherwise.
std::string_view childName(std::string_view dir, std::string_view entry) {
  if (!entry.starts_with(dir)) return {};
  std::string_view name = entry.substr(dir.size());
  if (dir != "/") {
    if (!name.starts_with('/')) return {};
    name.remove_prefix(1);
  }
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return {};
  }
  return name;
}

}  // namespace

Result<fs::BurialEntryInfo> FS::BurialEntry(fs::OpenDirectory& dir, const std::string& entry_path,
                                            const fs::Identity& root) {
  if (!ReadableName(entry_path)) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle, "name {} cannot be read back exactly",
                      Quote(entry_path)));
  }
  Result<Stat> st = Fail(Error());
  Stat parent;
  auto* open = dynamic_cast<OpenDir*>(&dir);
  const std::string_view name = open ? childName(open->abs(), entry_path) : std::string_view();
  if (!name.empty()) {
    // Relative to the pinned directory, so that the entry is the one listed there.
    st = StatAt(open->pathfd(), std::string(name), false);
    parent = open->stat();
  } else {
    auto abs = Abs(entry_path);
    if (!abs) return Fail(abs.error());
    auto dirAbs = open ? Abs(open->Path()) : Result<std::string>(Fail(Error()));
    if (open && dirAbs && *dirAbs == Dir(*abs) && *abs != "/") {
      st = StatAt(open->pathfd(), Base(*abs), false);
      parent = open->stat();
    } else {
      auto loc = OpenParent(*abs);
      if (!loc) return Fail(PathErr("open", Dir(*abs), Errno(loc.error())));
      auto pst = StatFd(loc->dir.get());
      if (!pst) return Fail(PathErr("stat", Dir(*abs), Errno(pst.error())));
      parent = *pst;
      st = StatAt(loc->dir.get(), loc->name, false);
    }
  }
  if (!st) return Fail(PathErr("lstat", entry_path, Errno(st.error())));
  auto ins = internal::Inspect(*st, root.Volume);
  if (!ins) return Fail(ins.error());
  // A mount point is another volume's root, as a mounted folder is on Windows: not entered.
  const bool mount = st->otherMount(parent);
  const bool descend = st->isDir() && !mount;
  std::int64_t bytes = st->isReg() ? static_cast<std::int64_t>(st->sx.stx_size) : 0;
  return fs::BurialEntryInfo{ins->Identity, descend, bytes, mount};
}

// ---- change watches

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_DONT_FOLLOW;

// File systems whose changes made elsewhere never reach inotify.
bool remoteFileSystem(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x564C:      // NCP
    case 0x5346414F:  // AFS
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x73757245:  // Coda
      return true;
    default:
      return false;
  }
}

// Watches the very folder open as `fd`: through the descriptor, whatever its path leads to by now.
Result<int> watchOpen(int inotify, int fd, const std::string& path) {
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  const int wd = ::inotify_add_watch(inotify, self.c_str(), kWatchMask & ~IN_DONT_FOLLOW);
  if (wd >= 0) return wd;
  const int e = errno;
  if (e == ENOSPC) {
    return Fail(Errorf("watch {}: too many folders to watch (fs.inotify.max_user_watches)", path));
  }
  return Fail(PathErr("watch", path, e));
}

class Watch final : public fs::DirectoryChanges {
 public:
  Watch(Fd fd, int rootWatch, std::string root, fs::Identity id)
      : fd_(std::move(fd)), rootWatch_(rootWatch), root_(std::move(root)), id_(std::move(id)) {}

  Error Check() override {
    auto dir = internal::OpenBurialDirectory(root_, id_);
    if (!dir) return dir.error();
    (void)(*dir)->Close();
    if (!changed_) drain(false);
    if (changed_) return Error(kChanged);
    return Error();
  }

  Error Moved(const std::string& path) override {
    // The root's own move is told to its watch alone (its new parent is not watched); every
    // other event is a change as ever.
    if (!changed_) drain(true);
    if (changed_) return Error(kChanged);
    auto dir = internal::OpenBurialDirectory(path, id_);
    if (!dir) return dir.error();
    (void)(*dir)->Close();
    root_ = path;
    return Error();
  }

  Error Close() override { return fd_.Close(); }

  Error WatchDirectory(fs::OpenDirectory& dir) override {
    auto* open = dynamic_cast<OpenDir*>(&dir);
    if (!open) return Errorf("watch {}: not a folder opened for a burial walk", dir.Path());
    auto wd = watchOpen(fd_.get(), open->pathfd(), dir.Path());
    if (!wd) return wd.error();
    return Error();
  }

 private:
  static constexpr const char* kChanged = "burial directory changed during inspection";

  void drain(bool rootMoved) {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n > 0) {
        // Any other event at all (an overflow or a removed watch included) is a change.
        for (ssize_t at = 0; at < n && !changed_;) {
          inotify_event ev;
          std::memcpy(&ev, buf + at, sizeof ev);
          if (!rootMoved || ev.wd != rootWatch_ || (ev.mask & ~IN_ISDIR) != IN_MOVE_SELF) {
            changed_ = true;
          }
          at += static_cast<ssize_t>(sizeof ev + ev.len);
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) changed_ = true;
      return;
    }
  }

  Fd fd_;
  int rootWatch_;
  std::string root_;
  fs::Identity id_;
  bool changed_ = false;
};

}  // namespace

Result<std::unique_ptr<fs::DirectoryChanges>> FS::NewDirectoryChanges(const std::string& path) {
  auto abs = Abs(path);
  if (!abs) return Fail(abs.error());
  struct statfs sfs {};
  if (::statfs(abs->c_str(), &sfs) != 0) return Fail(PathErr("statfs", path, errno));
  if (remoteFileSystem(sfs.f_type)) return Fail(Error("cannot verify remote directory changes"));
  auto id = Identify(*abs);
  if (!id) return Fail(id.error());
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(PathErr("inotify_init1", path, errno));
  Fd ifd(fd);
  auto loc = OpenParent(*abs);
  if (!loc) return Fail(PathErr("open", Dir(*abs), Errno(loc.error())));
  int rfd = ::openat(loc->dir.get(), loc->name.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rfd < 0) return Fail(PathErr("open", path, errno));
  Fd rootFd(rfd);
  auto st = StatFd(rootFd.get());
  if (!st || IdentityOf(*st, id->Volume) != *id) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle, "{} changed while its watch was set up", path));
  }
  // The folders below are added as the caller's walk opens them, before it lists them.
  auto rootWatch = watchOpen(ifd.get(), rootFd.get(), path);
  if (!rootWatch) return Fail(rootWatch.error());
  return std::unique_ptr<fs::DirectoryChanges>(
      std::make_unique<Watch>(std::move(ifd), *rootWatch, path, *id));
}

// ---- watch snapshots

Result<fs::Observation> FS::ObserveWatch(const std::string& path, bool hold) {
  auto opened = OpenPathObject(path);
  if (!opened) return Fail(opened.error());
  Fd* obj = &opened->fd;
  const Stat* st = &opened->st;
  auto ins = internal::Inspect(*st, VolumeFor(opened->abs));
  if (!ins) return Fail(ins.error());
  if (st->isLink()) return Fail(Wrapf(fs::ErrUnsafeToRecycle, "{} is a symbolic link", path));

  fs::Observation out;
  out.Snapshot.Identity = ins->Identity;
  out.Snapshot.Size = static_cast<std::int64_t>(st->sx.stx_size);
  out.Snapshot.Modified = FromUnix(st->sx.stx_mtime.tv_sec, st->sx.stx_mtime.tv_nsec);
  out.Snapshot.Directory = st->isDir();
  // Linux cannot keep writers out. Holding the descriptor keeps the inode, and with it the
  // identity, from being reused until the release.
  auto held = std::make_shared<Fd>(hold ? std::move(*obj) : Fd());
  out.Release = [held] { held->reset(); };
  return out;
}

}  // namespace yeld::posixfs
