// Restore parents: pinned folders, folders recreated below them and moves back into them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "posixfs/internal.h"
#include "posixfs/posixfs.h"

namespace yeld::posixfs {

using namespace internal;

namespace {

// A plain name of one entry. Unlike on Windows, `:` and `\` are ordinary characters of Linux
// names, so an object named with them can still be restored.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

void PinnedParent::markCreated(Fd parent, std::string name, const Options* opts) {
  created_ = true;
  createdIn_ = std::move(parent);
  createdName_ = std::move(name);
  opts_ = opts;
}

Error PinnedParent::Rollback() {
  if (!created_) return Error();
  if (opts_) Race(*opts_, "rollback", path_);
  // Removal goes by name: make sure the name still holds the folder this record created.
  auto now = StatAt(createdIn_.get(), createdName_, false);
  if (!now && Errno(now.error()) == ENOENT) {
    created_ = false;
    return Error();
  }
  if (!now || !SameObject(*now, st_)) {
    return Wrapf(fs::ErrUnsafeToRecycle,
                 "rollback of {}: its name no longer holds the created folder; nothing was removed",
                 path_);
  }
  if (::unlinkat(createdIn_.get(), createdName_.c_str(), AT_REMOVEDIR) != 0) {
    int e = errno;
    if (e == ENOTEMPTY || e == EEXIST) {
      Error se = SysErr(e);
      return Error(fmt::format("rollback kept nonempty created directory {}: {}", path_,
                               se.Message()),
                   {se});
    }
    return PathErr("remove", path_, e);
  }
  created_ = false;
  return Error();
}

namespace {

// The folder holding the object at the cleaned absolute `abs` and the object's name there, with
// no link followed on the way; a link met there is a RestoreParentError of kind "link".
Result<Located> openParentNoFollow(const std::string& abs) {
  if (abs == "/") return OpenParent(abs);
  std::string link;
  auto dir = OpenFolderNoFollow(Dir(abs), {}, &link);
  if (!dir) {
    if (link.empty()) return Fail(dir.error());
    return Fail(Error::Typed(fs::RestoreParentError{"link", link, dir.error()}));
  }
  return Located{std::move(*dir), Base(abs)};
}

}  // namespace

Result<std::unique_ptr<fs::RestoreParent>> FS::OpenRestoreParent(const std::string& path) {
  auto abs = Abs(path);
  if (!abs) return Fail(abs.error());
  auto loc = openParentNoFollow(*abs);
  if (!loc) return Fail(loc.error());
  auto fd = OpenObject(loc->dir.get(), loc->name);
  if (!fd) return Fail(PathErr("open", path, Errno(fd.error())));
  auto st = StatFd(fd->get());
  if (!st) return Fail(PathErr("stat", path, Errno(st.error())));
  if (st->isLink() || !st->isDir()) {
    std::string kind = "not_directory";
    if (st->isLink()) {
      auto target = StatAt(loc->dir.get(), loc->name, true);
      if (!target || target->isDir()) kind = "pinned";
    }
    return Fail(Error::Typed(fs::RestoreParentError{kind, path, fs::ErrUnsafeToRecycle}));
  }
  auto final = FdPath(fd->get());
  if (!final) return Fail(final.error());
  fs::Identity id = IdentityOf(*st, VolumeFor(*final));
  return std::unique_ptr<fs::RestoreParent>(
      std::make_unique<PinnedParent>(std::move(*fd), std::move(*final), std::move(id), *st));
}

Result<std::unique_ptr<fs::RestoreParent>> FS::MkdirRestoreParent(fs::RestoreParent& parent,
                                                                  const std::string& name) {
  auto* pinned = dynamic_cast<PinnedParent*>(&parent);
  if (!pinned || !plainName(name)) {
    return Fail(Wrap(fs::ErrUnsafeToRecycle, "invalid restore child"));
  }
  const std::string shown = Join(pinned->Path(), name);
  bool created = ::mkdirat(pinned->fd(), name.c_str(), 0777) == 0;
  if (!created && errno != EEXIST) return Fail(PathErr("mkdir", shown, errno));

  auto fd = OpenObject(pinned->fd(), name);
  if (!fd) return Fail(PathErr("open", shown, Errno(fd.error())));
  auto st = StatFd(fd->get());
  if (!st) return Fail(PathErr("stat", shown, Errno(st.error())));
  if (st->isLink()) {
    return Fail(Wrap(fs::ErrUnsafeToRecycle, "restore child is a reparse point"));
  }
  if (!st->isDir()) return Fail(PathErr("mkdir", shown, ENOTDIR));

  auto child = std::make_unique<PinnedParent>(std::move(*fd), shown,
                                              IdentityOf(*st, pinned->Identity().Volume), *st);
  if (created) {
    int dup = ::fcntl(pinned->fd(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
      Error err = PathErr("dup", pinned->Path(), errno);
      // Without a second descriptor on the parent the new folder can only go by its path.
      (void)::unlinkat(pinned->fd(), name.c_str(), AT_REMOVEDIR);
      return Fail(err);
    }
    child->markCreated(Fd(dup), name, &opts_);
  }

  Error failure;
  auto final = FdPath(child->fd());
  if (!final) {
    failure = final.error();
  } else if (child->stat().otherMount(pinned->stat())) {
    failure = Wrapf(fs::ErrUnsafeToRecycle, "restore child {} is on another volume", *final);
  }
  if (failure) {
    Error rollback = child->Rollback();
    (void)child->Close();
    return Fail(yeld::Join({failure, rollback}));
  }
  child->setPath(Clean(*final));
  return std::unique_ptr<fs::RestoreParent>(std::move(child));
}

Result<std::string> FS::MovePinnedInto(const std::string& path, const fs::Identity& id,
                                       fs::RestoreParent& parent, const std::string& name) {
  auto* pinned = dynamic_cast<PinnedParent*>(&parent);
  if (!pinned || !plainName(name)) {
    return Fail(Wrap(fs::ErrUnsafeToRecycle, "invalid restore parent or filename"));
  }
  auto src = Abs(path);
  if (!src) return Fail(src.error());
  auto tracked = CheckTracked(*src, path, id);
  if (!tracked) return Fail(tracked.error());
  auto& [loc, st] = *tracked;
  if (Error err = MovePinnedName(opts_, "move-into", loc.dir.get(), loc.name, path, st,
                                 pinned->fd(), name, Join(pinned->Path(), name), name)) {
    return Fail(err);
  }
  // The folder may have been renamed since it was pinned: name it as it is now.
  auto dir = FdPath(pinned->fd());
  if (!dir) return std::string();
  std::string final = Join(*dir, name);
  auto now = StatAt(AT_FDCWD, final, false);
  if (!now || !SameObject(*now, st)) return std::string();
  return final;
}

}  // namespace yeld::posixfs
