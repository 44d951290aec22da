#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fileio/native.h"
#include "core/fs/fs.h"

namespace yeld::fileio::native {

namespace {

Error sysError(int code) {
  return SystemErrorOf(code, code == ENOENT ? fs::ErrNotFound : Error());
}

Error lastError() { return sysError(errno); }

int fd(Handle h) { return static_cast<int>(h); }

// Keeps a freshly opened descriptor only when it is a regular file. Opened without waiting
// (O_NONBLOCK), so that a FIFO in a file's place gives an error instead of a hang; the flag is
// then cleared, leaving a descriptor that behaves as an ordinary one.
Result<Handle> regularOnly(int f) {
  struct stat st {};
  if (::fstat(f, &st) != 0) {
    Error err = lastError();
    ::close(f);
    return Fail(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(f);
    return Fail(ErrNotRegularFile);
  }
  const int flags = ::fcntl(f, F_GETFL);
  if (flags < 0 || ::fcntl(f, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    Error err = lastError();
    ::close(f);
    return Fail(err);
  }
  return f;
}

// A final link refused by O_NOFOLLOW is reported as what it is, not as a loop of links.
Error openError(int code) { return code == ELOOP ? ErrNotRegularFile : sysError(code); }

}  // namespace

std::string_view Separators() { return "/"; }

Error Close(Handle h) {
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (::close(fd(h)) != 0 && errno != EINTR) return lastError();
  return Error();
}

Result<Handle> OpenFolder(const std::string& path) {
  int d = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return Fail(lastError());
  return d;
}

Result<Handle> OpenAt(Handle folder, const std::string& name, OpenMode mode) {
  int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  switch (mode) {
    case OpenMode::kExisting:
      break;
    case OpenMode::kCreateTruncate:
      flags |= O_CREAT | O_TRUNC;
      break;
    case OpenMode::kCreateNew:
      flags |= O_CREAT | O_EXCL;
      break;
    case OpenMode::kCreateAppend:
      flags |= O_CREAT | O_APPEND;
      break;
  }
  int f;
  do {
    f = ::openat(fd(folder), name.c_str(), flags, 0600);
  } while (f < 0 && errno == EINTR);
  // A FIFO without a reader refuses a writer that does not wait.
  if (f < 0) return Fail(errno == ENXIO ? ErrNotRegularFile : openError(errno));
  return regularOnly(f);
}

Error RemoveAt(Handle folder, const std::string& name) {
  if (::unlinkat(fd(folder), name.c_str(), 0) != 0) return lastError();
  return Error();
}

Error WriteAll(Handle file, std::string_view data) {
  // A single write of several megabytes into a new file was seen to take ten times as long as
  // the same bytes written a megabyte at a time (the page cache's large folios on ext4).
  constexpr std::size_t kMostPerWrite = std::size_t{1} << 20;
  while (!data.empty()) {
    ssize_t n = ::write(fd(file), data.data(), std::min(data.size(), kMostPerWrite));
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

Error Sync(Handle file) {
  if (::fsync(fd(file)) != 0) return lastError();
  return Error();
}

Error SyncFolder(Handle folder) { return Sync(folder); }

// The folder's flush keeps the new name; the content was flushed before the rename.
Error SyncRenamedFile(Handle) { return Error(); }

Error RenameAt(Handle folder, const std::string& from, const std::string& to, Handle) {
  if (::renameat(fd(folder), from.c_str(), fd(folder), to.c_str()) != 0) return lastError();
  return Error();
}

Result<std::string> ReadOnce(const std::string& path, std::int64_t limit, bool* retry) {
  *retry = false;
  int opened;
  do {
    opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    int code = errno;
    *retry = code == ENOENT || code == EACCES;
    return Fail(Wrapf(sysError(code), "open {}", path));
  }
  auto regular = regularOnly(opened);
  if (!regular) return Fail(Wrapf(regular.error(), "open {}", path));
  const int f = fd(*regular);
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(f, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Wrapf(lastError(), "read {}", path);
      ::close(f);
      return Fail(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (static_cast<std::int64_t>(data.size()) > limit) {
      ::close(f);
      return Fail(Errorf("read {}: larger than {} bytes", path, limit));
    }
  }
  ::close(f);
  return data;
}

Result<Handle> OpenLockFile(Handle folder, const std::string& name) {
  const int at = folder == fileio::File::kInvalid ? AT_FDCWD : fd(folder);
  int f;
  do {
    f = ::openat(at, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return Fail(openError(errno));
  return regularOnly(f);
}

Error LockByte(Handle h, bool exclusive, bool wait, bool* busy) {
  *busy = false;
  struct flock lk {};
  lk.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 1;
  for (;;) {
    if (::fcntl(fd(h), wait ? F_OFD_SETLKW : F_OFD_SETLK, &lk) == 0) return Error();
    if (errno == EINTR) continue;
    if (!wait && (errno == EAGAIN || errno == EACCES)) {
      *busy = true;
      return Error();
    }
    return lastError();
  }
}

void UnlockByte(Handle h) {
  struct flock lk {};
  lk.l_type = F_UNLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 1;
  (void)::fcntl(fd(h), F_OFD_SETLK, &lk);
}

}  // namespace yeld::fileio::native
