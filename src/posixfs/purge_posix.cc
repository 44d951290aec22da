// Purge of graves: entry by entry, relative to pinned folders, each name checked again right
// before it is unlinked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "errors/quote.h"
#include "posixfs/internal.h"
#include "posixfs/posixfs.h"

namespace yeld::posixfs {

using namespace internal;

namespace {

struct AllowedRoot {
  std::string path;
  Stat st;
};

class Purge {
 public:
  Purge(const Options& opts, const fs::Identity& grave, const fs::PurgePlan& plan,
        std::vector<AllowedRoot> roots)
      : opts_(opts), grave_(grave), plan_(plan), roots_(std::move(roots)) {}

  // Purges the entry `name` of the folder `parent` (shown as `path`), whose own look is
  // `parentSt`. `expected` is the identity it must have, when one is recorded; the grave root is
  // the entry that has the grave's.
  Error entry(int parent, const Stat& parentSt, const std::string& name, const std::string& path,
              const fs::Identity* expected, bool graveRoot) {
    // The grave folder is opened for listing straight away and looked at through what was
    // opened; one that cannot be opened so (gone, a link, not a folder, not readable) is looked
    // at by its name first, as every other entry is, which tells what it is.
    Fd opened;
    if (graveRoot) {
      const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) opened = Fd(fd);
    }
    auto st = opened.valid() ? StatFd(opened.get()) : StatAt(parent, name, false);
    if (!st) return PathErr(opened.valid() ? "stat" : "lstat", path, Errno(st.error()));
    fs::Identity id = IdentityOf(*st, grave_.Volume);
    if (roots_.empty()) {
      auto ins = internal::Inspect(*st, grave_.Volume);
      if (!ins) return ins.error();
    } else if (!st->isDir() && st->nlink() > 1) {
      if (Error err = hardlinksWithin(*st)) return err;
    }
    // A mount inside a grave (a bind mount of the same file system included) is never entered:
    // what it shows belongs elsewhere.
    if (st->dev() != grave_.Serial || st->otherMount(parentSt) || (expected && id != *expected) ||
        (graveRoot && !st->isDir())) {
      return changed(path);
    }
    if (Error err = plan_.WithObject(id.FileID, false, nullptr)) return err;

    if (st->isDir()) {
      auto dir = opened.valid() ? Result<Fd>(std::move(opened))
                                : openFolder(parent, name, path, *st, parentSt, !graveRoot);
      if (!dir) return dir.error();
      Error err;
      if (graveRoot) {
        err = entry(dir->get(), *st, plan_.Name, Join(path, plan_.Name), &plan_.Object, false);
      } else {
        err = children(std::move(*dir), *st, path);
      }
      if (err) return err;
    }

    return plan_.WithObject(id.FileID, false, [&]() -> Error {
      Race(opts_, "purge", path);
      auto now = StatAt(parent, name, false);
      if (!now || !SameObject(*now, *st)) return changed(path);
      if (::unlinkat(parent, name.c_str(), st->isDir() ? AT_REMOVEDIR : 0) != 0) {
        return PathErr("remove", path, errno);
      }
      return Error();
    });
  }

 private:
  // Opens a folder of the grave for listing and for removing its entries. A folder inside the
  // buried object that its owner made read-only is made writable for the owner first, as the
  // read-only attribute never stops a purge on Windows; the grave folder itself never is.
  static Result<Fd> openFolder(int parent, const std::string& name, const std::string& path,
                               const Stat& st, const Stat& parentSt, bool relax) {
    // Opened for listing straight away where it can be, one descriptor for both; a folder that
    // cannot be (not readable, or changed since it was looked at) goes the long way below, which
    // also tells what went wrong.
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      Fd listing(fd);
      auto now = StatFd(listing.get());
      if (!now || !now->isDir() || !SameObject(*now, st) || now->otherMount(parentSt)) {
        return Fail(changed(path));
      }
      if (Error err = relaxFolder(listing.get(), path, *now, relax)) return Fail(err);
      return listing;
    }
    auto pinned = OpenObject(parent, name);
    if (!pinned) return Fail(PathErr("open", path, Errno(pinned.error())));
    auto now = StatFd(pinned->get());
    // What was opened may be a mount made on the name since it was looked at.
    if (!now || !now->isDir() || !SameObject(*now, st) || now->otherMount(parentSt)) {
      return Fail(changed(path));
    }
    if (Error err = relaxFolder(pinned->get(), path, *now, relax)) return Fail(err);
    auto listing = OpenListing(pinned->get());
    if (!listing) return Fail(PathErr("open", path, Errno(listing.error())));
    return std::move(*listing);
  }

  // Makes the folder open at `fd` (looked at as `st`) writable for its owner when `relax`.
  static Error relaxFolder(int fd, const std::string& path, const Stat& st, bool relax) {
    if (relax && (st.mode() & S_IRWXU) != S_IRWXU && st.uid() == ::geteuid()) {
      // Through the pinned descriptor, never the name, so that a swapped name is not changed.
      std::string self = fmt::format("/proc/self/fd/{}", fd);
      if (::chmod(self.c_str(), (st.mode() & 07777) | S_IRWXU) != 0) {
        return PathErr("chmod", path, errno);
      }
    }
    return Error();
  }

  static Error changed(const std::string& path) {
    return Wrapf(fs::ErrUnsafeToRecycle, "changed or protected grave entry {}", path);
  }

  Error children(Fd dir, const Stat& dirSt, const std::string& path) {
    DirReader reader(std::move(dir));
    // Each round starts the listing again, so that names removed meanwhile never confuse it.
    for (;;) {
      std::vector<std::string> names;
      reader.Rewind();
      if (Error err = reader.Read(64, names)) return PathErr("read", path, Errno(err));
      if (names.empty()) return reader.Close();
      for (const auto& n : names) {
        if (Error err = entry(reader.fd(), dirSt, n, Join(path, n), nullptr, false)) return err;
      }
    }
  }

  // Linux cannot list the names of an inode. Every name of the file must be found inside the
  // allowed folders: counting them there and comparing with the link count proves that none
  // lies outside.
  Error hardlinksWithin(const Stat& file) {
    std::set<std::pair<std::uint64_t, std::uint64_t>> visited;
    std::uint32_t found = 0;
    for (const auto& root : roots_) {
      int fd = ::open(root.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      Fd dir(fd);
      auto st = StatFd(dir.get());
      // The allowed folder must still be the one verified at the start.
      if (!st || !SameObject(*st, root.st)) continue;
      countNames(std::move(dir), *st, file, visited, found);
    }
    if (found < file.nlink()) {
      return Wrapf(fs::ErrUnsafeToRecycle,
                   "incomplete hard-link list ({} < {})",
                   found, file.nlink());
    }
    return Error();
  }

  static void countNames(Fd dir, const Stat& dirSt, const Stat& file,
                         std::set<std::pair<std::uint64_t, std::uint64_t>>& visited,
                         std::uint32_t& found) {
    if (!visited.insert({dirSt.dev(), dirSt.ino()}).second) return;
    DirReader reader(std::move(dir));
    std::vector<std::string> names;
    if (reader.Read(0, names)) return;
    for (const auto& n : names) {
      auto st = StatAt(reader.fd(), n, false);
      if (!st) continue;
      if (SameObject(*st, file)) {
        ++found;
      } else if (st->isDir() && !st->otherMount(dirSt)) {
        int fd = ::openat(reader.fd(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        Fd sub(fd);
        auto opened = StatFd(sub.get());
        if (opened && SameObject(*opened, *st)) countNames(std::move(sub), *opened, file, visited, found);
      }
    }
  }

  const Options& opts_;
  const fs::Identity& grave_;
  const fs::PurgePlan& plan_;
  std::vector<AllowedRoot> roots_;
};

Result<AllowedRoot> allowedRoot(const std::string& path) {
  auto real = Canonical(path, false);
  if (!real) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle, "verify allowed grave dir {}", Quote(path)));
  }
  auto st = StatAt(AT_FDCWD, *real, false);
  Error err;
  if (!st) {
    err = st.error();
  } else if (!st->isDir()) {
    err = fs::ErrUnsafeToRecycle;
  }
  if (err) {
    return Fail(Error(fmt::format("identify allowed grave dir {} ({}): {}", Quote(path),
                                  err.Message(), fs::ErrUnsafeToRecycle.Message()),
                      {err, fs::ErrUnsafeToRecycle}));
  }
  return AllowedRoot{Clean(*real), *st};
}

// The checks of a purge's plan made before anything is opened: the object's name is joined
// below the grave and must not lead anywhere else; the folders of hard-linked files are
// resolved.
Result<std::vector<AllowedRoot>> checkPlan(const fs::PurgePlan& plan) {
  if (plan.Name.empty() || plan.Name == "." || plan.Name == ".." ||
      plan.Name.find('/') != std::string::npos || plan.Name.find('\0') != std::string::npos) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle, "invalid grave entry name {}", Quote(plan.Name)));
  }
  std::vector<AllowedRoot> roots;
  for (const auto& dir : plan.AllowHardlinksIn) {
    auto root = allowedRoot(dir);
    if (!root) return Fail(root.error());
    roots.push_back(std::move(*root));
  }
  return roots;
}

Error changedEntry(const std::string& path) {
  return Wrapf(fs::ErrUnsafeToRecycle, "changed or protected grave entry {}", path);
}

// A graveyard folder opened once for the graves in it. Each grave checks first that the
// folder's path still leads to it (one look at the path, following links as the open did),
// where a grave alone opens the folder and looks at the descriptor.
class HeldRoot final : public fs::HeldGraveyardRoot {
 public:
  HeldRoot(FS& fs, std::string path, std::string abs, Fd dir, Stat st)
      : fs_(fs), path_(std::move(path)), abs_(std::move(abs)), dir_(std::move(dir)), st_(st) {}

  const std::string& Path() const override { return path_; }

  Error PurgeGrave(const std::string& path, const fs::Identity& id, fs::PurgePlan plan) override {
    auto abs = Abs(path);
    if (!abs || *abs == "/" || Dir(*abs) != abs_) return fs_.PurgeGrave(path, id, std::move(plan));
    auto roots = checkPlan(plan);
    if (!roots) return roots.error();
    auto now = StatAt(AT_FDCWD, abs_, true);
    if (!now) return PathErr("stat", abs_, Errno(now.error()));
    if (!SameObject(*now, st_) || !now->isDir() ||
        ((now->sx.stx_mask & STATX_MNT_ID) && (st_.sx.stx_mask & STATX_MNT_ID) &&
         now->sx.stx_mnt_id != st_.sx.stx_mnt_id)) {
      return changedEntry(path);
    }
    Purge purge(fs_.options(), id, plan, std::move(*roots));
    return purge.entry(dir_.get(), st_, Base(*abs), path, &id, true);
  }

 private:
  FS& fs_;
  std::string path_;
  std::string abs_;
  Fd dir_;
  Stat st_;
};

}  // namespace

Error FS::PurgeGrave(const std::string& path, const fs::Identity& id, fs::PurgePlan plan) {
  auto roots = checkPlan(plan);
  if (!roots) return roots.error();
  auto abs = Abs(path);
  if (!abs) return abs.error();
  if (*abs == "/") return changedEntry(path);
  auto loc = OpenParent(*abs);
  if (!loc) return PathErr("open", Dir(*abs), Errno(loc.error()));
  auto parent = StatFd(loc->dir.get());
  if (!parent) return PathErr("stat", Dir(*abs), Errno(parent.error()));
  Purge purge(opts_, id, plan, std::move(*roots));
  return purge.entry(loc->dir.get(), *parent, loc->name, path, &id, true);
}

Result<std::unique_ptr<fs::HeldGraveyardRoot>> FS::HoldGraveyardRoot(const std::string& root) {
  auto abs = Abs(root);
  if (!abs) return Fail(abs.error());
  // Opened as a grave's parent is opened alone: following links on the way and at the end.
  int fd = ::open(abs->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathErr("open", *abs, errno));
  Fd dir(fd);
  auto st = StatFd(dir.get());
  if (!st) return Fail(PathErr("stat", *abs, Errno(st.error())));
  return std::unique_ptr<fs::HeldGraveyardRoot>(
      std::make_unique<HeldRoot>(*this, root, std::move(*abs), std::move(dir), *st));
}

}  // namespace yeld::posixfs
