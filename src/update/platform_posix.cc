/*
 * Carries out the updater's file operations and platform queries with Linux system calls. The
 * functions keep no state between calls and report failures as errors that name the path and the
 * system's reason. Both renames rely on renameat2 flags, so the kernel tests and renames in one
 * step.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fs/fs.h"
#include "update/platform.h"

namespace yeld::update {

namespace {
Error sysError(const char* what, const std::string& a, const std::string& b, int err) {
  return Errorf("{} {} {}: {}", what, a, b, std::strerror(err));
}
}  // namespace

Result<std::string> PowerShellPath() { return Fail(Error("Windows PowerShell is not available on this system")); }

std::string OS() { return "linux"; }

// Fixed when the program is built, so it names the build's architecture and not that of the
// machine.
std::string Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

Error MoveNoReplace(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE makes an existing target an error. A separate existence test would leave a
  // gap in which another process could create the target and lose it to the rename.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return sysError("rename", from, to, errno);
  }
  return Error();
}

Error Exchange(const std::string& a, const std::string& b) {
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    // EINVAL can mean the filesystem lacks the flag, and ENOSYS that the kernel lacks the call; a
    // caller can tell this result from an ordinary failure.
    if (errno == EINVAL || errno == ENOSYS) return fs::ErrUnsupported;
    return sysError("exchange", a, b, errno);
  }
  return Error();
}

Result<std::string> FileKey(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(fs::ErrNotFound);
    return Fail(Errorf("stat {}: {}", path, std::strerror(errno)));
  }
  // The pair stays the same when the object is renamed within its filesystem, and differs for
  // another object put in its place while the first still exists.
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

Error PrivateFolder(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Errorf("stat {}: {}", path, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("{} is not a folder", path);
  if (st.st_uid != geteuid()) return Errorf("{} belongs to another user", path);
  // Mode 0755 passes, while 0775 and 0757 fail. Read access for others is allowed.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Errorf("{} may be written by other users", path);
  return Error();
}

Error MakePrivate(const std::string& path) {
  if (chmod(path.c_str(), 0700) != 0) return Errorf("chmod {}: {}", path, std::strerror(errno));
  return Error();
}

}  // namespace yeld::update
