/*
 * Answers questions about paths with POSIX calls and turns errno into errors that name the call
 * and the path. The kind queries share one stat helper, which differs only in whether a final link
 * is followed; the two readers share one opener, which takes regular files only. No state is kept
 * between calls. Where a descriptor is closed before a failure is reported, errno is saved first,
 * because the close may overwrite it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "errors/syserror.h"
#include "project/hostfs.h"
#include "userdirs/paths.h"

namespace yeld::project::hostfs {
namespace {

// ENOTDIR counts as missing beside ENOENT: when "a.txt" is a plain file, nothing can exist at
// "a.txt/b".
Error SysError(std::string_view op, const std::string& path, int err) {
  const bool missing = err == ENOENT || err == ENOTDIR;
  return Wrapf(SystemErrorOf(err, missing ? fs::ErrNotFound : Error()), "{} {}", op, path);
}

Kind KindOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  return Kind::Other;
}

Result<Kind> StatWith(const std::string& path, bool follow) {
  struct stat st {};
  int rc = follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
  if (rc != 0) {
    // A link whose target is gone is Missing when followed, but Link when not.
    if (errno == ENOENT || errno == ENOTDIR) return Kind::Missing;
    return Fail(SysError(follow ? "stat" : "lstat", path, errno));
  }
  return KindOf(st);
}

// A Git file that ReadFile takes whole (the exclude file) is a few lines; more than this is no
// file Git wrote.
constexpr size_t kMaxReadFile = size_t{16} << 20;

// Opens a file for reading only when it is a regular file. The open does not block, so that a
// FIFO in a repository (where Git keeps its index or its exclude file) is refused at once instead
// of waiting for a writer that never comes; a device is refused as well. A missing file sets
// *fd to -2 beside the not-found error.
Error OpenRegular(const std::string& path, int* fd) {
  *fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (*fd < 0) {
    int err = errno;
    *fd = err == ENOENT ? -2 : -1;
    return SysError("open", path, err);
  }
  struct stat st {};
  // fstat asks about the object already opened, so replacing the path after the open cannot change
  // what is checked.
  int err = fstat(*fd, &st) != 0 ? errno : 0;
  if (err == 0 && S_ISREG(st.st_mode)) return {};
  close(*fd);
  *fd = -1;
  if (err != 0) return SysError("stat", path, err);
  return Errorf("{}: not a regular file", path);
}

}  // namespace

Result<Kind> Lstat(const std::string& path) { return StatWith(path, false); }
Result<Kind> Stat(const std::string& path) { return StatWith(path, true); }

Result<std::optional<std::string>> ReadFile(const std::string& path) {
  int fd = -1;
  if (Error e = OpenRegular(path, &fd)) {
    if (fd == -2) return std::optional<std::string>();
    return Fail(e);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    // Tested before the append, so data never passes the limit: exactly 16 MiB is returned, one
    // byte more is an error.
    if (data.size() + static_cast<size_t>(n) > kMaxReadFile) {
      close(fd);
      return Fail(Errorf("{}: larger than {} bytes", path, kMaxReadFile));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return std::optional<std::string>(std::move(data));
}

Error AppendFile(const std::string& path, std::string_view bytes) {
  // Git reads its exclude file through a link, but a repository someone else wrote may link it
  // to any file of the user's: nothing is appended through a link, and only to a regular file.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                0644);
  // O_NONBLOCK makes a FIFO without a reader fail here instead of waiting; one with a reader opens
  // and is refused by the file type check below.
  if (fd < 0) {
    if (errno == ELOOP) return Errorf("{}: a link; nothing is appended through it", path);
    return SysError("open", path, errno);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return SysError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Errorf("{}: not a regular file", path);
  }
  size_t done = 0;
  Error err;
  // A write may take fewer bytes than asked, so the loop goes on from done. After a failure the
  // bytes already written stay in the file.
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = SysError("write", path, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close; an earlier error takes precedence.
  if (close(fd) != 0 && !err) err = SysError("close", path, errno);
  return err;
}

// Tries each prefix that ends before a slash, then the whole path: "/a/b" gives "/a" and "/a/b".
// EEXIST is passed over even when the name is a file, so the Stat at the end decides; it follows
// links, so a link to a folder will do. Folders that already exist keep their mode.
Error MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string cur = path.substr(0, i);
    if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", cur, errno);
  }
  auto kind = Stat(path);
  if (!kind) return kind.error();
  if (*kind != Kind::Directory) return Errorf("mkdir {}: not a directory", path);
  return {};
}

// mkdir tests and creates in one step, so of several callers racing for a name only one gets true.
Result<bool> MakeNewDir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return Fail(SysError("mkdir", path, errno));
}

Result<std::vector<std::string>> ListNames(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return Fail(SysError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // start at zero.
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int err = errno;
  closedir(d);
  if (err) return Fail(SysError("readdir", dir, err));
  return names;
}

Result<std::string> Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return Fail(SysError("realpath", path, errno));
  return std::string(buf);
}

// Resolves the parent only and puts the last name back, so a final link stays itself: if /a links
// to /b, "/a/link" gives "/b/link". The Lstat comes first so that a missing object is an error,
// not a path made up from its parent.
Result<std::string> RealPath(const std::string& path) {
  auto kind = Lstat(path);
  if (!kind) return Fail(kind.error());
  if (*kind == Kind::Missing) return Fail(SysError("lstat", path, ENOENT));
  std::string clean = userdirs::CleanPath(path);
  std::string parent = userdirs::ParentPath(clean);
  if (parent == clean) return clean;
  auto real_parent = Resolve(parent);
  if (!real_parent) return real_parent;
  return userdirs::JoinPath(*real_parent, userdirs::BaseName(clean));
}

Result<FileKey> IdentifyFollowing(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  // The inode is padded to 32 hex digits: 255 becomes thirty zeros and "ff".
  return FileKey{static_cast<std::uint64_t>(st.st_dev), fmt::format("{:032x}", st.st_ino)};
}

// Only the parents are looked up, so the entries themselves need not exist. Names are compared
// byte for byte.
Result<bool> SameDirectoryEntry(const std::string& a, const std::string& b) {
  struct stat pa {}, pb {};
  if (stat(userdirs::ParentPath(a).c_str(), &pa) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Fail(SysError("stat", userdirs::ParentPath(a), errno));
  }
  if (stat(userdirs::ParentPath(b).c_str(), &pb) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Fail(SysError("stat", userdirs::ParentPath(b), errno));
  }
  return pa.st_dev == pb.st_dev && pa.st_ino == pb.st_ino &&
         userdirs::BaseName(a) == userdirs::BaseName(b);
}

Result<MetadataStamp> ReadMetadata(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  MetadataStamp s;
  s.Serial = static_cast<std::uint64_t>(st.st_dev);
  auto ino = static_cast<std::uint64_t>(st.st_ino);
  // Lowest byte first: inode 0x0102 gives 2, 1 and then zeros; the upper eight bytes of FileID
  // stay zero.
  for (int i = 0; i < 8; ++i) s.FileID[i] = static_cast<std::uint8_t>(ino >> (8 * i));
  s.Directory = S_ISDIR(st.st_mode);
  s.Size = static_cast<std::uint64_t>(st.st_size);
  s.Modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

}  // namespace yeld::project::hostfs

namespace yeld::project::hostfs {
// The view given to the sink points into a buffer that the next read overwrites, so the sink must
// copy what it wants to keep. There is no size limit here, unlike in ReadFile.
Error ReadChunks(const std::string& path, const std::function<Error(std::string_view)>& sink) {
  int fd = -1;
  if (Error e = OpenRegular(path, &fd)) return e;
  std::string buf(65536, '\0');
  Error err;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = SysError("read", path, errno);
      break;
    }
    if (n == 0) break;
    if ((err = sink(std::string_view(buf.data(), static_cast<size_t>(n))))) break;
  }
  close(fd);
  return err;
}
}  // namespace yeld::project::hostfs
