#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "config/platform_file.h"
#include "errors/syserror.h"

namespace yeld::config {

constinit const Error::Sentinel kErrExists("file already exists");
const Error ErrExists(kErrExists);

namespace {
Error PathError(std::string_view op, const std::string& path, int err) {
  return Wrapf(SystemErrorOf(err), "{} {}", op, path);
}
}  // namespace

Result<std::optional<std::string>> ReadRegularFile(const std::string& path, std::size_t limit) {
  // Non-blocking, so that opening a FIFO returns at once instead of waiting for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(PathError("open", path, errno));
  }
  auto fail = [&](Error err) {
    close(fd);
    return Fail(std::move(err));
  };
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Errorf("{}: not a regular file", path));
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    return fail(Errorf("{}: larger than {} bytes", path, limit));
  }
  // Read into room for the size fstat told and one byte more, grown if the file grew since: one
  // byte past the bound tells a file that grew from one that is exactly full. (A buffer on the
  // stack would take a fresh page of it for every call, a missing file's too.)
  std::string data(std::min(static_cast<size_t>(st.st_size), limit) + 1, '\0');
  size_t used = 0;
  while (used <= limit) {
    if (used == data.size()) data.resize(std::min(data.size() * 2, limit + 1));
    ssize_t n = read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  data.resize(used);
  if (data.size() > limit) return fail(Errorf("{}: larger than {} bytes", path, limit));
  close(fd);
  return std::optional<std::string>(std::move(data));
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

Error MakePrivateDirs(const std::string& path) {
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    i = j + 1;
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return PathError("mkdir", cur, errno);
  }
  return {};
}

Error CreateExclusive(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Wrap(ErrExists, fmt::format("open {}", path));
    return PathError("open", path, errno);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      unlink(path.c_str());
      return PathError("write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    int err = errno;
    unlink(path.c_str());
    return PathError("close", path, err);
  }
  return {};
}

}  // namespace yeld::config
