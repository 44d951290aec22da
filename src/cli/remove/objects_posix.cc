/*
 * Answers the questions about files with POSIX calls and turns each stat result into an Object
 * through FromStat. Lookups work on a path, while the emptiness test and the walk read directory
 * streams that OpenDir opens without following a final link. Failures become PathErrors that carry
 * the operation, the path and the errno value.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cli/remove/objects.h"
#include "errors/syserror.h"
#include "pathutil/pathutil.h"

namespace yeld::cli::remove {
namespace {

Error PathFailure(std::string op, const std::string& path, int code) {
  return Error::Typed(PathError{std::move(op), path, SystemErrorOf(code)});
}

// The name is passed in because a stat result does not hold it. A file with mode 0444 is read-only
// and ".git" is hidden, but the entries "." and ".." are not. A link is never read-only, as its
// own mode bits say nothing about write access.
Object FromStat(const struct stat& st, std::string_view name) {
  Object o;
  if (S_ISDIR(st.st_mode)) {
    o.kind = ObjectKind::kDirectory;
  } else if (S_ISREG(st.st_mode)) {
    o.kind = ObjectKind::kRegular;
  } else if (S_ISLNK(st.st_mode)) {
    o.kind = ObjectKind::kLink;
  } else {
    o.kind = ObjectKind::kOther;
  }
  o.readonly = o.kind != ObjectKind::kLink && (st.st_mode & S_IWUSR) == 0;
  o.hidden = name.starts_with('.') && name != "." && name != "..";
  return o;
}

bool Dots(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// A directory stream opened without following a final link.
struct Dir {
  DIR* d = nullptr;
  // Closing the stream also closes the descriptor that fdopendir took over.
  ~Dir() {
    if (d != nullptr) closedir(d);
  }
};

Error OpenDir(const std::string& path, Dir& dir) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathFailure("open", path, errno);
  dir.d = fdopendir(fd);
  if (dir.d == nullptr) {
    // Until fdopendir succeeds the descriptor still belongs to this function. The error code is
    // saved first, because close may change errno.
    const int code = errno;
    ::close(fd);
    return PathFailure("open", path, code);
  }
  return Error();
}

}  // namespace

Result<Object> LookupObject(const std::string& path, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    const int code = errno;
    // Followed, a path through a file or a loop of links leads to no object, as on Windows.
    if (code == ENOENT || (follow && (code == ENOTDIR || code == ELOOP))) return Object{};
    return Fail(PathFailure(follow ? "stat" : "lstat", path, code));
  }
  return FromStat(st, pathutil::Base(path));
}

bool ThroughAFile(const Error& lookup) { return SystemCode(lookup) == ENOTDIR; }

Error EmptyDirectory(const std::string& path) {
  Dir dir;
  if (Error err = OpenDir(pathutil::Clean(path), dir)) return err;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    const dirent* e = readdir(dir.d);
    if (e == nullptr) {
      return errno == 0 ? Error() : PathFailure("readdirent", path, errno);
    }
    if (!Dots(e->d_name)) return Error("Directory not empty");
  }
}

Error WalkObjects(const std::string& path,
                  const std::function<Error(const std::string&, const Object&)>& visit) {
  auto top = LookupObject(path, false);
  if (!top) return top.error();
  // A lookup treats a missing object as a plain answer, but a walk has nothing to start from and
  // reports it as an error.
  if (top->kind == ObjectKind::kMissing) return PathFailure("lstat", path, ENOENT);
  if (Error err = visit(path, *top)) return err;
  // Folders still to be read wait here instead of in recursive calls, and each stream is closed
  // before the next opens, so a deep tree uses one stream at a time. The folder added last is read
  // first.
  std::vector<std::string> folders;
  if (top->kind == ObjectKind::kDirectory) folders.push_back(path);
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    Dir dir;
    if (Error err = OpenDir(folder, dir)) return err;
    for (;;) {
      errno = 0;
      const dirent* e = readdir(dir.d);
      if (e == nullptr) {
        if (errno != 0) return PathFailure("readdirent", folder, errno);
        break;
      }
      if (Dots(e->d_name)) continue;
      struct stat st {};
      // Looked up relative to the open stream, so the entry is taken from the folder being read
      // even if its path has come to mean another one.
      if (fstatat(dirfd(dir.d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return PathFailure("lstat", pathutil::Join({folder, e->d_name}), errno);
      }
      const std::string child = pathutil::Join({folder, e->d_name});
      const Object o = FromStat(st, e->d_name);
      if (Error err = visit(child, o)) return err;
      // A link to a folder has kind kLink and is visited but not entered, which also keeps link
      // loops out of the walk.
      if (o.kind == ObjectKind::kDirectory) folders.push_back(child);
    }
  }
  return Error();
}

}  // namespace yeld::cli::remove
