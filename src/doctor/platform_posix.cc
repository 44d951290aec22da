/*
 * Carries out the doctor's file operations with POSIX calls and starts the browser through
 * xdg-open. Failures of the file calls go through pathError, which ties the operation, the path
 * and the errno value together. Saving a report uses MakePrivateFolder first and CreateExclusive
 * after it, with RemoveFile and RemoveEmptyFolder to undo both.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/instance.h"
#include "doctor/platform.h"
#include "errors/syserror.h"
#include "pathutil/pathutil.h"
#include "procrun/env.h"
#include "procrun/procrun.h"

namespace yeld::doctor {

// The sentinel is set up at compile time, so it is ready before the Error below is built from it
// at start-up.
constinit const Error::Sentinel kErrFileExists("file already exists");
const Error ErrFileExists(kErrFileExists);

namespace {

// The sentinel, when given, travels inside the system error, so callers can test for it with Is
// and still get the operation and the path.
Error pathError(std::string_view op, const std::string& path, int code, Error sentinel = Error()) {
  return Error::Typed(PathError{std::string(op), path, SystemErrorOf(code, std::move(sentinel))});
}

}  // namespace

Error CreateExclusive(const std::string& path, std::string_view bytes) {
  // With O_CREAT and O_EXCL the test for an existing name and the creation are one step, so two
  // processes cannot both get the file. A link at the path counts as existing.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int code = errno;
    return pathError("open", path, code, code == EEXIST ? ErrFileExists : Error());
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal arrived before any byte was written; the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is built before close and unlink, which may change errno. A write of zero bytes
      // sets no errno, so EIO is used.
      Error err = pathError("write", path, n < 0 ? errno : EIO);
      ::close(fd);
      ::unlink(path.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the file is removed here too.
  if (::close(fd) != 0) {
    Error err = pathError("close", path, errno);
    ::unlink(path.c_str());
    return err;
  }
  return Error();
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error MakePrivateFolder(const std::string& path) {
  const std::string parent = pathutil::Dir(path);
  // The recursion ends at the first parent that exists, or at the root, whose parent is itself.
  if (parent != path && !IsDirectory(parent)) {
    if (Error err = MakePrivateFolder(parent)) return err;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return pathError("mkdir", path, errno);
  // Nothing in the data directory follows a link: a link in the folder's place would have the
  // report written wherever it points.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return pathError("mkdir", path, errno);
  if (S_ISLNK(st.st_mode)) return pathError("mkdir", path, ELOOP);
  // mkdir also reports EEXIST when a plain file has the name.
  if (!S_ISDIR(st.st_mode)) return pathError("mkdir", path, ENOTDIR);
  return Error();
}

// rmdir refuses a folder that still has entries, so earlier reports are kept.
void RemoveEmptyFolder(const std::string& path) { (void)::rmdir(path.c_str()); }

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return pathError("remove", path, errno);
  return Error();
}

std::string StartupFix() { return "yeld daemon enable"; }

std::string_view LabelFixID() { return "cli.doctor.inspect_explorer_log_and_that_folder_s_emblems"; }

std::string SystemName() { return "linux/amd64"; }
std::string GUIFileName() { return "yeld-gui"; }

Error RegularFile(const std::string& path, const std::string& not_regular) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(not_regular);
  return Error();
}

Result<bool> SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0) return Fail(pathError("stat", a, errno));
  if (::stat(b.c_str(), &sb) != 0) return Fail(pathError("stat", b, errno));
  // An inode number is unique only within its device, so both must match. Hard links to one file
  // count as the same.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Error OpenInBrowser(const std::string& path) {
  auto opener = procrun::LookPath("xdg-open", procrun::ProcessEnv());
  if (!opener) return opener.error();
  auto started = app::platform::StartDetached(*opener, {path});
  if (!started) return started.error();
  // Success means that the opener was started, not that a page was shown.
  return Error();
}

}  // namespace yeld::doctor
