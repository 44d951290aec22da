// Descriptors, identities, paths and the identification operations of the Linux FS.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fs/parallel.h"
#include "errors/quote.h"
#include "pathutil/pathutil.h"
#include "posixfs/internal.h"
#include "posixfs/posixfs.h"

namespace yeld::posixfs {

using namespace internal;

int Errno(const Error& err) { return static_cast<int>(SystemCode(err)); }

namespace internal {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error Fd::Close() {
  if (fd_ < 0) return Error();
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? Error() : SysErr(errno);
}

Error SysErr(int err) { return SystemErrorOf(err); }

Error PathErr(std::string_view op, std::string_view path, int err) {
  return Error::Typed(PathError{std::string(op), std::string(path), SysErr(err)});
}

bool IsNotFoundErrno(int err) {
  return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG;
}

Error MapNotFound(std::string_view op, std::string_view path, int err) {
  Error pe = PathErr(op, path, err);
  if (!IsNotFoundErrno(err)) return pe;
  return Error(pe.Message(), {pe, fs::ErrNotFound});
}

// ---- lexical paths

Result<std::string> Abs(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    Error pe = PathErr("use", Quote(path), EINVAL);
    return Fail(Error(pe.Message(), {pe, fs::ErrNotFound}));
  }
  if (path.front() == '/') return Clean(path);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return Fail(PathErr("getcwd", path, errno));
  return Clean(std::string(buf) + "/" + std::string(path));
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return std::string(dir) + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

bool IsWithin(std::string_view path, std::string_view dir) {
  if (dir == "/") return !path.empty() && path.front() == '/';
  if (!path.starts_with(dir)) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

namespace {

std::string realDir(const std::string& dir) {
  char* r = ::realpath(dir.c_str(), nullptr);
  if (!r) return dir;
  std::string out(r);
  std::free(r);
  return out;
}

}  // namespace

std::string VolumeOfRealPath(const std::string& path) { return pathutil::VolumeRoot(path); }

namespace {

// The mount an object lies on, as statx reports it (without following a last link).
struct MountKey {
  std::uint64_t dev = 0;
  std::uint64_t mount = 0;
  bool operator==(const MountKey&) const = default;
};

std::optional<MountKey> mountOf(const std::string& path, int flags) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), flags, STATX_TYPE | STATX_MNT_ID, &sx) != 0) return {};
  if (!(sx.stx_mask & STATX_MNT_ID)) return {};
  return MountKey{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_mnt_id};
}

// Mount points already found, by mount. Finding one resolves and walks every ancestor; a burial
// asks for the same few mounts for each of its objects. An entry is used only while its mount
// point still holds that very mount, since mount IDs are reused after an unmount. A command that
// looks at thousands of paths asks for one mount thousands of times: a point found holding its
// mount is taken as holding it for a moment after, as an answer checked a moment before its use
// would be, and checked again after that.
//
// Those thousands of asks come from many threads at once, so the answer a thread was given last
// is kept by the thread and used again, while it still stands, without the table's lock: an
// entry, once made, lives as long as the process (one per mount and point ever met) and says
// whether the table still holds it and when its point was last seen holding its mount.
class MountPoints {
 public:
  std::optional<std::string> find(const MountKey& key) {
    using clock = std::chrono::steady_clock;
    const auto asked = clock::now();
    thread_local const entry* last = nullptr;
    const entry* mine = last;
    if (mine != nullptr && mine->key == key && mine->held.load(std::memory_order_acquire) &&
        asked - mine->checkedAt() < kHeld) {
      return mine->point;
    }
    entry* stale = nullptr;
    {
      std::lock_guard lock(mu_);
      for (entry* e : known_) {
        if (e->key != key) continue;
        if (asked - e->checkedAt() < kHeld) {
          last = e;
          return e->point;
        }
        stale = e;
      }
    }
    if (stale == nullptr || mountOf(stale->point, 0) != key) return {};
    stale->checked.store(clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    last = stale;
    return stale->point;
  }
  void remember(const MountKey& key, const std::string& point) {
    if (mountOf(point, 0) != key) return;
    const auto checked = std::chrono::steady_clock::now().time_since_epoch().count();
    std::lock_guard lock(mu_);
    std::erase_if(known_, [&](entry* e) {
      if (e->key != key) return false;
      e->held.store(false, std::memory_order_release);
      return true;
    });
    if (known_.size() >= 64) {
      known_.front()->held.store(false, std::memory_order_release);
      known_.erase(known_.begin());
    }
    entry* made = nullptr;
    for (entry* e : ever_) {
      if (e->key == key && e->point == point) made = e;
    }
    if (made == nullptr) {
      made = new entry{key, point};
      ever_.push_back(made);
    }
    made->checked.store(checked, std::memory_order_relaxed);
    made->held.store(true, std::memory_order_release);
    known_.push_back(made);
  }

 private:
  static constexpr std::chrono::milliseconds kHeld{250};
  struct entry {
    const MountKey key;
    const std::string point;
    std::atomic<std::chrono::steady_clock::rep> checked{0};
    std::atomic<bool> held{false};
    std::chrono::steady_clock::time_point checkedAt() const {
      return std::chrono::steady_clock::time_point(
          std::chrono::steady_clock::duration(checked.load(std::memory_order_relaxed)));
    }
  };
  std::mutex mu_;
  std::vector<entry*> known_;  // the table, oldest first
  std::vector<entry*> ever_;   // every entry made, never freed
};

MountPoints& mountPoints() {
  static auto* points = new MountPoints;
  return *points;
}

}  // namespace

namespace {

std::optional<MountKey> mountOfStat(const Stat& st) {
  if (!(st.sx.stx_mask & STATX_MNT_ID)) return {};
  return MountKey{st.dev(), st.sx.stx_mnt_id};
}

std::string volumeFor(const std::string& path, std::optional<MountKey> key, bool missing) {
  if (path == "/") return "/";
  if (key) {
    if (auto point = mountPoints().find(*key)) return *point;
  }
  std::optional<MountKey> parent;
  if (missing) {
    // A name not made yet (a new grave) lies on the volume of the folder it goes in, which the
    // folder's own mount tells without resolving the folders above it.
    parent = mountOf(Dir(path), 0);
    if (parent) {
      if (auto point = mountPoints().find(*parent)) return *point;
    }
  }
  std::string volume = VolumeOfRealPath(Join(realDir(Dir(path)), Base(path)));
  if (key) mountPoints().remember(*key, volume);
  if (parent) mountPoints().remember(*parent, volume);
  return volume;
}

}  // namespace

std::string VolumeFor(const std::string& path) {
  if (path == "/") return "/";
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &sx) != 0) {
    return volumeFor(path, std::nullopt, errno == ENOENT);
  }
  std::optional<MountKey> key;
  if (sx.stx_mask & STATX_MNT_ID) {
    key = MountKey{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_mnt_id};
  }
  return volumeFor(path, key, false);
}

std::string VolumeOf(const std::string& path, const Stat& st) {
  return volumeFor(path, mountOfStat(st), false);
}

std::string VolumeFollowing(const std::string& path) {
  const std::optional<MountKey> key = mountOf(path, 0);
  if (key) {
    if (auto point = mountPoints().find(*key)) return *point;
  }
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return VolumeFor(path);
  std::string volume = VolumeOfRealPath(r);
  std::free(r);
  if (key) mountPoints().remember(*key, volume);
  return volume;
}

bool ReadableName(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 0;
    char32_t r = DecodeRune(name, i, &len);
    if (r == 0xFFFD) return false;  // invalid UTF-8 decodes to it too
    i += len;
  }
  return true;
}

// ---- statx

std::uint64_t Stat::dev() const { return makedev(sx.stx_dev_major, sx.stx_dev_minor); }

bool Stat::mountRoot() const {
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
         (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

bool Stat::otherMount(const Stat& parent) const {
  if (dev() != parent.dev() || mountRoot()) return true;
  return (sx.stx_mask & STATX_MNT_ID) && (parent.sx.stx_mask & STATX_MNT_ID) &&
         sx.stx_mnt_id != parent.sx.stx_mnt_id;
}

std::string Stat::fileID() const {
  std::uint64_t birth = 0;
  if (sx.stx_mask & STATX_BTIME) {
    birth = static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000000ull +
            static_cast<std::uint64_t>(sx.stx_btime.tv_nsec);
  }
  // Written by hand: a burial walk asks this of every entry, and a format call per entry costs
  // more than the rest of the identity together.
  std::string out(32, '0');
  auto put = [&out](std::size_t at, std::uint64_t v) {
    for (std::size_t i = at + 16; i > at; v >>= 4) out[--i] = "0123456789abcdef"[v & 15];
  };
  put(0, static_cast<std::uint64_t>(sx.stx_ino));
  put(16, birth);
  return out;
}

Result<Stat> StatAt(int dirfd, const std::string& name, bool follow) {
  Stat st;
  int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
  if (name.empty()) flags |= AT_EMPTY_PATH;
  if (::statx(dirfd, name.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID,
              &st.sx) != 0) {
    return Fail(SysErr(errno));
  }
  return st;
}

Result<Stat> StatFd(int fd) { return StatAt(fd, "", false); }

fs::Identity IdentityOf(const Stat& st, std::string volume) {
  return fs::Identity{std::move(volume), st.dev(), st.fileID()}.Normalized();
}

fs::Mode ModeOf(const Stat& st) {
  if (st.isLink()) return fs::ModeSymlink;
  if (st.isDir()) return fs::ModeDir;
  if (st.isReg()) return 0;
  return fs::ModeIrregular;
}

Result<fs::Inspection> Inspect(const Stat& st, std::string volume) {
  if (!st.isDir() && st.nlink() > 1) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle, "it has {} hard links", st.nlink()));
  }
  // A pipe, socket or device node is neither a link nor a folder: it is buried, moved back and
  // purged by its name as a file is. Only the hard-link analysis counts it as irregular.
  const fs::Mode mode = st.isLink() ? fs::ModeSymlink : st.isDir() ? fs::ModeDir : 0;
  return fs::Inspection{IdentityOf(st, std::move(volume)), mode};
}

bool SameObject(const Stat& a, const Stat& b) {
  return a.dev() == b.dev() && a.ino() == b.ino() && a.fileID() == b.fileID();
}

// ---- descriptors

Result<Located> OpenParent(const std::string& path) {
  Located loc;
  std::string dir = path == "/" ? "/" : Dir(path);
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysErr(errno));
  loc.dir = Fd(fd);
  loc.name = path == "/" ? "." : Base(path);
  return loc;
}

Result<Fd> OpenObject(int dirfd, const std::string& name) {
  int fd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SysErr(errno));
  return Fd(fd);
}

namespace {

// Set once a kernel (or a system call filter) has refused openat2.
std::atomic<bool> noOpenat2{false};

// The folder at the relative `rel` (plain names) beneath `dirfd`, no link followed; -1 with
// errno ENOSYS where openat2 is unavailable.
int openat2Folder(int dirfd, const std::string& rel) {
  if (noOpenat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    noOpenat2.store(true, std::memory_order_relaxed);
    errno = ENOSYS;
  }
  return fd;
}

Error linkOnTheWay(const std::string& shown, std::string* link) {
  if (link) *link = shown;
  return Wrapf(fs::ErrUnsafeToRecycle, "{} is a symbolic link, which is not followed", shown);
}

// `what` says how the folder differs from the one recorded when the object was inspected.
Error changedFolder(const std::string& what) { return Wrap(fs::ErrUnsafeToRecycle, what); }

bool recordedAs(const Stat& st, const fs::Identity& id) {
  const fs::Identity n = id.Normalized();
  return st.dev() == n.Serial && st.fileID() == n.FileID;
}

// The prefix of `names` of length n as a path.
std::string prefixOf(const std::vector<std::string>& names, std::size_t n) {
  std::string out = "/";
  for (std::size_t i = 0; i < n; ++i) out = Join(out, names[i]);
  return out;
}

// names[from, to) beneath `dir`, none a link; name by name when openat2 is missing or failed,
// so that a failure names its folder.
Result<Fd> openStretch(const Fd& dir, const std::vector<std::string>& names, std::size_t from,
                       std::size_t to, std::string* link) {
  std::string rel;
  for (std::size_t i = from; i < to; ++i) rel = rel.empty() ? names[i] : rel + "/" + names[i];
  int fd = openat2Folder(dir.get(), rel);
  if (fd >= 0) return Fd(fd);
  int cur = dir.get();
  Fd step;
  for (std::size_t i = from; i < to; ++i) {
    const std::string shown = prefixOf(names, i + 1);
    int next = ::openat(cur, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int e = errno;
      auto st = StatAt(cur, names[i], false);
      if (st && st->isLink()) return Fail(linkOnTheWay(shown, link));
      return Fail(MapNotFound("open", shown, e));
    }
    step = Fd(next);
    cur = step.get();
  }
  return step;
}

}  // namespace

Result<Fd> OpenFolderNoFollow(const std::string& dir,
                              const std::vector<fs::InspectedParent>& parents,
                              std::string* link) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < dir.size();) {
    std::size_t end = dir.find('/', i);
    if (end == std::string::npos) end = dir.size();
    if (end > i) names.push_back(dir.substr(i, end - i));
    i = end + 1;
  }
  // parents[k] is the folder with names.size() - k names.
  const bool recorded = !parents.empty();
  if (recorded) {
    bool aligned = parents.size() == names.size() + 1;
    for (std::size_t k = 0; aligned && k < parents.size(); ++k) {
      aligned = Clean(parents[k].Path) == prefixOf(names, names.size() - k);
    }
    if (!aligned) {
      return Fail(changedFolder(fmt::format(
          "the folders above {} are not those recorded when the object was inspected", dir)));
    }
  }
  auto recordOf = [&](std::size_t n) -> const fs::InspectedParent& {
    return parents[names.size() - n];
  };
  int rootFd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return Fail(PathErr("open", "/", errno));
  Fd cur(rootFd);
  for (std::size_t i = 0; i < names.size();) {
    std::size_t j = i;
    while (j < names.size() && !(recorded && recordOf(j + 1).Link)) ++j;
    if (j > i) {
      auto opened = openStretch(cur, names, i, j, link);
      if (!opened) return Fail(opened.error());
      cur = std::move(*opened);
      i = j;
      continue;
    }
    // A folder that was a link when the object was inspected: it may be followed only while it
    // still leads to the folder it led to then.
    const std::string shown = prefixOf(names, i + 1);
    auto st = StatAt(cur.get(), names[i], false);
    if (!st) return Fail(MapNotFound("lstat", shown, Errno(st.error())));
    if (!st->isLink()) {
      return Fail(changedFolder(
          fmt::format("{} was a link when the object was inspected and no longer is", shown)));
    }
    int next = ::openat(cur.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return Fail(MapNotFound("open", shown, errno));
    Fd target(next);
    auto tst = StatFd(target.get());
    if (!tst) return Fail(PathErr("stat", shown, Errno(tst.error())));
    if (!recordedAs(*tst, recordOf(i + 1).Identity)) {
      return Fail(changedFolder(fmt::format(
          "{} no longer leads to the folder it led to when the object was inspected", shown)));
    }
    cur = std::move(target);
    ++i;
  }
  if (recorded && !parents.front().Link) {
    auto st = StatFd(cur.get());
    if (!st) return Fail(PathErr("stat", dir, Errno(st.error())));
    if (!recordedAs(*st, parents.front().Identity)) {
      return Fail(changedFolder(
          fmt::format("{} is no longer the folder it was when the object was inspected", dir)));
    }
  }
  return cur;
}

Result<OpenedObject> OpenPathObject(const std::string& path) {
  auto abs = Abs(path);
  if (!abs) return Fail(abs.error());
  auto loc = OpenParent(*abs);
  if (!loc) return Fail(PathErr("open", Dir(*abs), Errno(loc.error())));
  auto fd = OpenObject(loc->dir.get(), loc->name);
  if (!fd) return Fail(PathErr("open", path, Errno(fd.error())));
  auto st = StatFd(fd->get());
  if (!st) return Fail(PathErr("stat", path, Errno(st.error())));
  return OpenedObject{std::move(*abs), std::move(*loc), std::move(*fd), *st};
}

Result<Fd> OpenListing(int pathfd) {
  int fd = ::openat(pathfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysErr(errno));
  return Fd(fd);
}

namespace {

Error cannotAddress(const std::string& name) {
  return Wrapf(fs::ErrUnsafeToRecycle, "its current name {} cannot be addressed safely",
               Quote(name));
}

// The kernel's name for what the path leads to: one open and one read of the descriptor's link,
// where realpath reads a link per folder. None where /proc is missing or the name is not a plain
// absolute path; the caller then asks realpath.
std::optional<std::string> kernelName(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Fd owned(fd);
  char buf[PATH_MAX + 1];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0 || buf[0] != '/') return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

Result<std::string> FdPath(int fd) {
  auto st = StatFd(fd);
  if (!st) return Fail(st.error());
  char buf[PATH_MAX + 1];
  std::string link = fmt::format("/proc/self/fd/{}", fd);
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n < 0) return Fail(PathErr("readlink", link, errno));
  std::string path(buf, static_cast<std::size_t>(n));
  if (path.empty() || path.front() != '/') return Fail(cannotAddress(path));
  auto again = StatAt(AT_FDCWD, path, false);
  if (!again || !SameObject(*again, *st)) return Fail(cannotAddress(path));
  return path;
}

Result<std::string> Canonical(const std::string& path, bool follow) {
  auto abs = Abs(path);
  if (!abs) return Fail(abs.error());
  const std::string& p = *abs;
  auto before = StatAt(AT_FDCWD, p, follow);
  if (!before) return Fail(PathErr(follow ? "stat" : "lstat", path, Errno(before.error())));
  const bool whole = follow || p == "/";
  const std::string resolved = whole ? p : Dir(p);
  std::string real;
  if (auto name = kernelName(resolved)) {
    real = std::move(*name);
  } else {
    char* r = ::realpath(resolved.c_str(), nullptr);
    if (!r) return Fail(PathErr("realpath", whole ? path : resolved, errno));
    real = r;
    std::free(r);
  }
  if (!whole) real = Join(real, Base(p));
  auto after = StatAt(AT_FDCWD, real, false);
  if (!after || !SameObject(*after, *before)) return Fail(cannotAddress(real));
  return real;
}

namespace {

constexpr std::size_t kDirBuffer = 32 * 1024;

}  // namespace

DirReader::DirReader(Fd fd) : fd_(fd.release()) {}

DirReader::~DirReader() { (void)Close(); }

Error DirReader::Read(std::size_t max, std::vector<std::string>& names) {
  if (fd_ < 0) return SysErr(EBADF);
  std::size_t got = 0;
  while (max == 0 || got < max) {
    if (pos_ >= len_) {
      if (end_) break;
      if (!buf_) buf_ = std::make_unique<char[]>(kDirBuffer);
      const ssize_t n = ::getdents64(fd_, buf_.get(), kDirBuffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysErr(errno);
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      if (n == 0) {
        end_ = true;
        break;
      }
    }
    const char* record = buf_.get() + pos_;
    unsigned short reclen = 0;
    std::memcpy(&reclen, record + offsetof(struct dirent64, d_reclen), sizeof reclen);
    if (reclen <= offsetof(struct dirent64, d_name) || reclen > len_ - pos_) return SysErr(EIO);
    pos_ += reclen;
    const char* start = record + offsetof(struct dirent64, d_name);
    const std::string_view n(start, ::strnlen(start, reclen - offsetof(struct dirent64, d_name)));
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
    ++got;
  }
  return Error();
}

void DirReader::Rewind() {
  if (fd_ < 0) return;
  (void)::lseek(fd_, 0, SEEK_SET);
  pos_ = len_ = 0;
  end_ = false;
}

int DirReader::fd() const { return fd_; }

Error DirReader::Close() {
  if (fd_ < 0) return Error();
  const int rc = ::close(std::exchange(fd_, -1));
  buf_.reset();
  return rc == 0 ? Error() : SysErr(errno);
}

Error OpenDir::Close() {
  Error a = reader_.Close();
  Error b = pathfd_.Close();
  return a ? a : b;
}

Error RenameNoReplace(int fromDir, const std::string& name, int toDir, const std::string& toName,
                      const std::string& shown) {
  if (::renameat2(fromDir, name.c_str(), toDir, toName.c_str(), RENAME_NOREPLACE) == 0) {
    return Error();
  }
  int e = errno;
  if (e == EEXIST) {
    return Wrapf(fs::ErrAlreadyExists, "{} already exists; nothing was replaced", shown);
  }
  Error se = SysErr(e);
  return Error(fmt::format("move {}: {}", shown, se.Message()), {se});
}

void Race(const Options& opts, std::string_view point, const std::string& path) {
  if (opts.RaceHook) opts.RaceHook(point, path);
}

Error CheckOwnFolder(const Stat& st, const std::string& path) {
  if (st.uid() != ::geteuid()) {
    return Wrapf(fs::ErrUnsafeToRecycle,
                 "graveyard folder {} belongs to another user (uid {}) and is not used", path,
                 st.uid());
  }
  const unsigned m = st.mode();
  if ((m & S_IWOTH) || ((m & S_IWGRP) && st.gid() != ::getegid())) {
    return Wrapf(fs::ErrUnsafeToRecycle,
                 "graveyard folder {} is writable by other users and is not used", path);
  }
  return Error();
}

}  // namespace internal

// ---- identification

std::string VolumeRoot(const std::string& path) {
  auto abs = Abs(path);
  return abs ? VolumeFor(*abs) : std::string("/");
}

namespace {

Result<Stat> lstatPath(const std::string& path, const std::string& shown) {
  auto st = StatAt(AT_FDCWD, path, false);
  if (!st) return Fail(MapNotFound("lstat", shown, Errno(st.error())));
  return st;
}

}  // namespace

Result<fs::Identity> FS::Identify(const std::string& path) {
  auto ins = Inspect(path);
  if (!ins) return Fail(ins.error());
  return ins->Identity;
}

Result<fs::Inspection> FS::Inspect(const std::string& path) {
  auto p = Abs(path);
  if (!p) return Fail(p.error());
  auto st = lstatPath(*p, path);
  if (!st) return Fail(st.error());
  return internal::Inspect(*st, VolumeOf(*p, *st));
}

Result<fs::Identity> FS::IdentifyFollowing(const std::string& path) {
  auto p = Abs(path);
  if (!p) return Fail(p.error());
  auto st = StatAt(AT_FDCWD, *p, true);
  if (!st) return Fail(PathErr("stat", path, Errno(st.error())));
  // The volume of what the path leads to, so that the identity equals Identify of the target.
  return IdentityOf(*st, VolumeFollowing(*p));
}

Result<fs::HardlinkInspection> FS::InspectHardlinks(const std::string& path) {
  auto p = Abs(path);
  if (!p) return Fail(p.error());
  auto st = lstatPath(*p, path);
  if (!st) return Fail(st.error());
  // A directory's link count counts its subfolders; as a name it has exactly one.
  std::uint32_t links = st->isDir() ? 1 : st->nlink();
  return fs::HardlinkInspection{IdentityOf(*st, VolumeOf(*p, *st)), ModeOf(*st), links};
}

Result<std::vector<std::string>> FS::HardlinkNames(const std::string& path) {
  auto p = Abs(path);
  if (!p) return Fail(p.error());
  auto st = lstatPath(*p, path);
  if (!st) return Fail(st.error());
  if (st->isDir() || st->nlink() == 1) return std::vector<std::string>{path};
  return Fail(Wrapf(fs::ErrUnsupported, "enumerate hard-link names for {}", Quote(path)));
}

Result<std::string> FS::FindRestored(const fs::Identity&, const fs::Identity&) {
  return Fail(Wrap(fs::ErrUnsupported, "locate restored parent by file ID"));
}

Error FS::CheckWatchClosed(const std::string&, const fs::Identity&, bool) {
  return fs::ErrUnsupported;
}

Result<std::string> FS::RealPath(const std::string& path) { return Canonical(path, false); }

namespace {

// The path the kernel gives the open folder `fd`; none where it is not a plain absolute path.
std::optional<std::string> descriptorPath(int fd) {
  char buf[PATH_MAX + 1];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0 || buf[0] != '/') return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// The final paths of the children `names` of the folder spelt `dir`, each Join(final folder,
// name), or none when the folder cannot be shown to have kept its path and spelling while they
// were examined. A child that cannot be examined is none too: Canonical then gives its error.
// With `stats`, what examining each child found goes there, for the children given a path.
// Where the folder cannot be opened, why goes to `unopened`.
std::vector<std::optional<std::string>> childrenOf(const Options& opts, const std::string& dir,
                                                   std::span<const std::string> names,
                                                   std::vector<std::optional<Stat>>* stats,
                                                   int& unopened) {
  std::vector<std::optional<std::string>> out(names.size());
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    unopened = errno;
    return out;
  }
  Fd folder(fd);
  auto pinned = StatFd(fd);
  std::optional<std::string> real = descriptorPath(fd);
  if (!pinned || !real) return out;
  std::vector<std::optional<std::string>> found(names.size());
  std::vector<std::optional<Stat>> examined(stats ? names.size() : 0);
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto st = StatAt(fd, names[i], false);
    if (!st) continue;
    found[i] = Join(*real, names[i]);
    if (stats) examined[i] = *st;
  }
  Race(opts, "real-paths", dir);
  // Afterwards the folder still has the path read before, and both that path and the spelling
  // given still lead to it: every child was examined in the folder that path names.
  const std::optional<std::string> after = descriptorPath(fd);
  auto byReal = StatAt(AT_FDCWD, *real, true);
  auto bySpelling = StatAt(AT_FDCWD, dir, true);
  if (after != real || !byReal || !SameObject(*byReal, *pinned) || !bySpelling ||
      !SameObject(*bySpelling, *pinned)) {
    return out;
  }
  if (stats) *stats = std::move(examined);
  return found;
}

// What a look at a path through its folder found, when the folder kept its path meanwhile.
struct folderLook {
  std::optional<std::string> real;
  // With identities asked for, the inspection of the object the real path names.
  std::optional<Result<fs::Inspection>> inspection;
  // Why the path's folder could not be opened, when it was opened for the path and its
  // neighbours and could not be.
  int unopened = 0;
};

// The paths examined folder by folder (see RealPaths); a path whose folder could not be shown
// to have kept its path, or that could not be examined in it, is left without a real path.
std::vector<folderLook> lookInFolders(const Options& opts, const std::vector<std::string>& paths,
                                      bool inspect) {
  std::vector<folderLook> got(paths.size());
  // Past a few dozen paths a few threads share the work: the spelling of each path's folder and
  // name, then the folders, which are independent of each other, as are the parts of one
  // folder's children, each examined in the folder opened for it.
  const std::size_t threads = std::min<std::size_t>(8, paths.size() / 64 + 1);
  // The paths of each folder, folders in the order first met.
  struct folder {
    std::string dir;
    std::vector<std::size_t> at;
    std::vector<std::string> names;
  };
  constexpr std::size_t kSpelt = 1024;
  std::vector<std::optional<std::pair<std::string, std::string>>> spelt(paths.size());
  fs::EachPart(paths.size(), kSpelt, threads, [&](std::size_t, std::size_t begin,
                                                  std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // A clean absolute path other than the root: its folder is all before its last slash.
      auto abs = Abs(paths[i]);
      if (!abs || *abs == "/") continue;
      const std::size_t slash = abs->rfind('/');
      spelt[i].emplace(slash == 0 ? std::string("/") : abs->substr(0, slash),
                       abs->substr(slash + 1));
    }
  });
  std::vector<folder> folders;
  std::unordered_map<std::string, std::size_t> folderOf;
  // The paths of one folder mostly come in a run: only a path whose folder is not the one
  // before it has its folder looked up.
  std::size_t current = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!spelt[i]) continue;
    auto& [dir, name] = *spelt[i];
    if (folders.empty() || folders[current].dir != dir) {
      auto [it, fresh] = folderOf.try_emplace(dir, folders.size());
      if (fresh) folders.push_back(folder{std::move(dir), {}, {}});
      current = it->second;
    }
    folders[current].at.push_back(i);
    folders[current].names.push_back(std::move(name));
  }
  spelt.clear();
  // A large folder is split into twice as many parts as there are threads, so that no thread
  // is left with a long last part alone.
  const std::size_t part =
      std::max<std::size_t>(64, (paths.size() + 2 * threads - 1) / (2 * threads));
  struct piece {
    std::size_t folder, begin, end;
  };
  std::vector<piece> pieces;
  for (std::size_t n = 0; n < folders.size(); ++n) {
    const std::size_t count = folders[n].at.size();
    // One path gains nothing from its folder being opened for it.
    if (count < 2) continue;
    for (std::size_t b = 0; b < count; b += part) pieces.push_back({n, b, std::min(count, b + part)});
  }
  fs::EachBounded(pieces.size(), std::min(threads, pieces.size()), [&](std::size_t n) {
    const piece& pc = pieces[n];
    const folder& f = folders[pc.folder];
    std::vector<std::optional<Stat>> stats;
    int unopened = 0;
    std::vector<std::optional<std::string>> real = childrenOf(
        opts, f.dir, std::span<const std::string>(f.names).subspan(pc.begin, pc.end - pc.begin),
        inspect ? &stats : nullptr, unopened);
    if (unopened != 0) {
      for (std::size_t k = pc.begin; k < pc.end; ++k) got[f.at[k]].unopened = unopened;
    }
    // The children of one folder nearly all lie on its mount: its volume is found once.
    std::optional<std::pair<std::optional<MountKey>, std::string>> volume;
    for (std::size_t k = 0; k < real.size(); ++k) {
      if (!real[k]) continue;
      folderLook& look = got[f.at[pc.begin + k]];
      if (inspect) {
        const Stat& st = *stats[k];
        const std::optional<MountKey> key = mountOfStat(st);
        if (!volume || !key || volume->first != key) {
          volume.emplace(key, VolumeOf(Join(f.dir, f.names[pc.begin + k]), st));
        }
        look.inspection = internal::Inspect(st, volume->second);
      }
      look.real = std::move(*real[k]);
    }
  });
  return got;
}

}  // namespace

std::vector<Result<std::string>> FS::RealPaths(const std::vector<std::string>& paths) {
  std::vector<folderLook> looks = lookInFolders(opts_, paths, false);
  std::vector<std::size_t> alone;
  std::vector<std::optional<Result<std::string>>> got(paths.size());
  // Where the folder is missing or is no folder, the path's own examination, which walks to the
  // folder as opening it did, meets the same: its error is RealPath's without a look of its own
  // (the names of a folder that is gone cost a look or two at it). The folder is opened once
  // more when the others are done, so that one missing only while it moved is not taken for
  // gone. A path too long to examine is refused for its length first, and is examined alone.
  std::unordered_map<std::string, int> openedAgain;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (looks[i].real) continue;
    const int unopened = looks[i].unopened;
    if (unopened == ENOENT || unopened == ENOTDIR) {
      auto abs = Abs(paths[i]);
      if (abs && abs->size() < PATH_MAX) {
        const std::size_t slash = abs->rfind('/');
        auto [it, fresh] =
            openedAgain.try_emplace(slash == 0 ? std::string("/") : abs->substr(0, slash), 0);
        if (fresh) {
          const int fd = ::open(it->first.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
          if (fd >= 0) {
            ::close(fd);
          } else {
            it->second = errno;
          }
        }
        if (it->second == unopened) {
          got[i] = Fail(PathErr("lstat", paths[i], unopened));
          continue;
        }
      }
    }
    alone.push_back(i);
  }
  fs::EachBounded(alone.size(), std::min<std::size_t>(4, alone.size() / 64 + 1),
                  [&](std::size_t k) { got[alone[k]] = Canonical(paths[alone[k]], false); });
  std::vector<Result<std::string>> out;
  out.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (looks[i].real) {
      out.push_back(std::move(*looks[i].real));
    } else {
      out.push_back(std::move(*got[i]));
    }
  }
  return out;
}

std::optional<std::vector<fs::FS::IdentifiedPath>> FS::IdentifyInFolders(
    const std::vector<std::string>& paths) {
  // The look at each child in its folder stands for both Identify, which examines the object at
  // the path by the path's spelling, and RealPath, which names the folder that spelling leads
  // to: the folder was shown to be that one before and after its children were examined.
  std::vector<folderLook> looks = lookInFolders(opts_, paths, true);
  std::vector<IdentifiedPath> out(paths.size());
  std::vector<std::size_t> alone;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    folderLook& look = looks[i];
    if (!look.real) {
      alone.push_back(i);
      continue;
    }
    if (!*look.inspection) {
      out[i].identity = Fail(look.inspection->error());
      continue;
    }
    out[i].identity = std::move((*look.inspection)->Identity);
    out[i].real = std::move(*look.real);
  }
  fs::EachBounded(alone.size(), std::min<std::size_t>(4, alone.size() / 64 + 1),
                  [&](std::size_t k) {
                    IdentifiedPath& found = out[alone[k]];
                    found.identity = Identify(paths[alone[k]]);
                    if (found.identity) found.real = Canonical(paths[alone[k]], false);
                  });
  return out;
}

Result<std::string> FS::Resolve(const std::string& path) { return Canonical(path, true); }

Result<bool> FS::SameName(const std::string& a, const std::string& b) {
  for (const std::string* s : {&a, &b}) {
    if (s->find('\0') != std::string::npos) {
      return Fail(Errorf("name {} holds a NUL character", Quote(*s)));
    }
  }
  return a == b;
}

Result<fs::LongPathResult> FS::LongPath(const std::string& path) {
  auto abs = Abs(path);
  if (!abs) {
    return Fail(Error(fmt::format("{}: {}", abs.error().Message(),
                                  fs::ErrUnsafeToRecycle.Message()),
                      {fs::ErrUnsafeToRecycle}));
  }
  const std::string& p = *abs;
  auto before = Inspect(p);
  if (!before && !Is(before.error(), fs::ErrNotFound)) return Fail(before.error());

  // Linux stores names exactly as written and has no short names, so the long path is the
  // cleaned absolute path; the walk only tells whether every existing name could be checked.
  // An object that could be examined was reached through every folder above it, so only a
  // missing one needs the walk.
  bool verified = true;
  for (std::size_t i = 1; !before && i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    auto st = StatAt(AT_FDCWD, p.substr(0, i), false);
    if (st) continue;
    if (IsNotFoundErrno(Errno(st.error()))) break;
    verified = false;
    break;
  }

  std::string out = p;
  if (path.back() == '/') {
    if (before && !(before->Mode & fs::ModeDir)) {
      return Fail(Wrapf(fs::ErrUnsafeToRecycle, "{} is not a directory", path));
    }
    if (!before) {
      auto st = StatAt(AT_FDCWD, p, false);
      if (st && !st->isDir()) {
        return Fail(Wrapf(fs::ErrUnsafeToRecycle, "{} is not a directory", path));
      }
      if (!st && !IsNotFoundErrno(Errno(st.error()))) {
        return Fail(PathErr("lstat", path, Errno(st.error())));
      }
    }
    if (out != "/") out += '/';
  }
  fs::LongPathResult result{out, verified};
  if (before) result.Object = std::move(*before);
  return result;
}

}  // namespace yeld::posixfs
