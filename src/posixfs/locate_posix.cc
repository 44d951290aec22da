// Finding an object by its identity. Linux cannot open a file by its inode number, so the object
// is searched for where it was last known: one listing per folder, comparing the inode number
// each entry carries, and a statx (for the birth time, so that a reused inode number is not taken
// for the object) only of an entry whose number matches.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "errors/quote.h"
#include "posixfs/internal.h"
#include "posixfs/posixfs.h"

namespace yeld::posixfs {

using namespace internal;

namespace {

// The inode number packed into the first 16 digits of a file ID; none for a malformed ID.
std::optional<std::uint64_t> inodeOf(const std::string& file_id) {
  if (file_id.size() != 32) return std::nullopt;
  for (char c : file_id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  std::uint64_t ino = 0;
  auto [end, ec] = std::from_chars(file_id.data(), file_id.data() + 16, ino, 16);
  if (ec != std::errc() || end != file_id.data() + 16) return std::nullopt;
  return ino;
}

// The folder to search: the project root when it is a folder on the object's file system, else
// the nearest existing folder above the recorded path. An error when the nearest existing
// folder is on another file system (the object's is not mounted there).
Result<std::string> searchRoot(const fs::Identity& id, const fs::LocateHint& hint) {
  if (!hint.Project.empty() && hint.Project.front() == '/') {
    const std::string project = Clean(hint.Project);
    auto st = StatAt(AT_FDCWD, project, false);
    if (st && st->isDir() && st->dev() == id.Serial) return project;
  }
  if (hint.Recorded.empty() || hint.Recorded.front() != '/') {
    return Fail(Wrap(fs::ErrUnsupported, "locate by file ID without a place to search"));
  }
  std::string folder = Dir(Clean(hint.Recorded));
  for (;;) {
    auto st = StatAt(AT_FDCWD, folder, false);
    if (st && st->isDir()) {
      if (st->dev() != id.Serial) {
        return Fail(Errorf("volume {} is not the one the item was on", id.Volume));
      }
      return folder;
    }
    if (!st && !IsNotFoundErrno(Errno(st.error()))) {
      return Fail(Wrapf(st.error(), "locate beneath {}", Quote(folder)));
    }
    if (folder == "/") return Fail(Errorf("volume {} is not available", id.Volume));
    folder = Dir(folder);
  }
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

Result<std::string> FS::Locate(const fs::Identity& id) {
  // Asked of every tracked item in turn where a folder is checked against the ledger: the answer
  // is the same value each time, made once, and the ID is checked where it stands.
  static const Error unsupported = Wrap(fs::ErrUnsupported, "locate by file ID");
  const std::string& file_id = id.FileID;
  const bool hex = file_id.size() == 32 && std::all_of(file_id.begin(), file_id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (!hex) return Fail(Errorf("bad file ID {}", Quote(id.FileID)));
  return Fail(unsupported);
}

Result<std::string> FS::LocateNear(const fs::Identity& wanted, const fs::LocateHint& hint) {
  fs::Identity id = wanted.Normalized();
  id.FileID = lower(id.FileID);
  const auto ino = inodeOf(id.FileID);
  if (!ino) return Fail(Errorf("bad file ID {}", Quote(id.FileID)));
  // Most objects are where they were recorded: one look there before any search.
  if (!hint.Recorded.empty() && hint.Recorded.front() == '/') {
    if (auto there = Identify(hint.Recorded);
        there && there->Serial == id.Serial && there->FileID == id.FileID) {
      if (auto real = RealPath(hint.Recorded)) return *real;
    }
  }
  auto root = searchRoot(id, hint);
  if (!root) return Fail(root.error());

  const std::size_t limit = opts_.LocateLimit > 0 ? opts_.LocateLimit : kLocateLimit;
  std::size_t seen = 0;
  // A folder that could not be read leaves the answer open: the object may be in it.
  std::string unread;
  std::vector<std::string> folders{*root};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT && unread.empty()) unread = folder;
      continue;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      if (unread.empty()) unread = folder;
      continue;
    }
    auto st = StatFd(::dirfd(dir));
    // A file system mounted inside the search holds nothing of the object's.
    if (!st || st->dev() != id.Serial) {
      ::closedir(dir);
      continue;
    }
    std::optional<std::string> found;
    errno = 0;
    while (const struct dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++seen > limit) {
        ::closedir(dir);
        return Fail(Errorf("locate by file ID: {} not found among the first {} entries beneath {}",
                           id.FileID, limit, Quote(*root)));
      }
      const bool sameInode = static_cast<std::uint64_t>(e->d_ino) == *ino;
      if (!sameInode && e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
      auto entry = StatAt(::dirfd(dir), std::string(name), false);
      if (!entry) continue;
      if (sameInode && entry->dev() == id.Serial && entry->fileID() == id.FileID) {
        found = Join(folder, name);
        break;
      }
      if (entry->isDir()) folders.push_back(Join(folder, name));
    }
    const int code = errno;
    ::closedir(dir);
    if (found) {
      auto again = Identify(*found);
      if (!again) {
        if (Is(again.error(), fs::ErrNotFound)) {
          // The object exists; only its name moved on.
          return Fail(Errorf("reopen current name {}: {}", Quote(*found), again.error().Message()));
        }
        return Fail(Wrapf(again.error(), "reopen current name {}", Quote(*found)));
      }
      if (again->Serial != id.Serial || again->FileID != id.FileID) {
        return Fail(Errorf("its current name {} changed while locating the object; try again",
                           Quote(*found)));
      }
      return *found;
    }
    if (code != 0 && unread.empty()) unread = folder;
  }
  if (!unread.empty()) {
    return Fail(Errorf("locate by file ID: {} could not be read; the object may be in it",
                       Quote(unread)));
  }
  return Fail(Wrapf(fs::ErrNotFound, "locate by file ID: no object beneath {}", Quote(*root)));
}

}  // namespace yeld::posixfs
