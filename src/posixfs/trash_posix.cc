// Recycle mode: the freedesktop.org Trash, so that file managers list and restore what was sent.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "posixfs/internal.h"
#include "posixfs/posixfs.h"

namespace yeld::posixfs {

using namespace internal;

// Works byte by byte, so one UTF-8 character can become several escapes: "a b/é" turns into
// "a%20b/%C3%A9". The slash stays as it is, which keeps the path's structure, and "%" itself is
// escaped, so decoding is unambiguous.
std::string EscapeTrashPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a signed char above 0x7F would make c >> 4 a negative index into
  // kHex.
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Escaping also turns a newline in a file name into "%0A", so a name cannot add lines of its own
// to the info file.
std::string TrashInfo(const std::string& original, const Civil& deleted) {
  return fmt::format("[Trash Info]\nPath={}\nDeletionDate={:04}-{:02}-{:02}T{:02}:{:02}:{:02}\n",
                     EscapeTrashPath(original), deleted.year, deleted.month, deleted.day,
                     deleted.hour, deleted.minute, deleted.second);
}

namespace {

// The descriptors stay on the folders that were checked, even if their paths are renamed later.
// All work in the Trash goes through them.
struct Trash {
  std::string dir;  // the Trash folder, for messages
  Fd files;
  Fd info;
  std::string topdir;  // empty for the home Trash, whose Path keys are absolute
};

// Opens (creating it when missing, owner-only) the folder `name` below `parent`, never through a
// link, and refuses one that is not this user's own or that others may write to.
Result<Fd> ownFolder(int parent, const std::string& name, const std::string& shown) {
  // A folder that already exists is fine here, because the owner and mode checks below apply to
  // found and new folders alike.
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(PathErr("mkdir", shown, errno));
  }
  int fd = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(PathErr("open", shown, errno));
  Fd out(fd);
  auto st = StatFd(out.get());
  if (!st) return Fail(PathErr("stat", shown, Errno(st.error())));
  // The check reads the opened descriptor, not the name, so it covers the very folder that is
  // returned. Mode 0755 passes, 0775 does not.
  if (st->uid() != ::geteuid() || (st->mode() & (S_IWGRP | S_IWOTH))) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle,
                      "Trash folder {} is not this user's own or is writable by others", shown));
  }
  return out;
}

Result<Trash> trashIn(int parent, const std::string& parentPath, const std::string& name,
                      std::uint64_t dev, std::string topdir) {
  Trash t;
  t.dir = Join(parentPath, name);
  t.topdir = std::move(topdir);
  auto base = ownFolder(parent, name, t.dir);
  if (!base) return Fail(base.error());
  auto files = ownFolder(base->get(), "files", Join(t.dir, "files"));
  if (!files) return Fail(files.error());
  auto info = ownFolder(base->get(), "info", Join(t.dir, "info"));
  if (!info) return Fail(info.error());
  // Checked on "files" itself, since that is the target of the rename and a rename cannot cross
  // file systems.
  auto st = StatFd(files->get());
  if (!st || st->dev() != dev) {
    return Fail(Errorf("the Trash folder {} is on another file system", t.dir));
  }
  t.files = std::move(*files);
  t.info = std::move(*info);
  return t;
}

// A relative HOME is ignored in favour of the effective user's passwd entry. An empty result means
// that neither gave an absolute path.
std::string homeFolder(const procrun::Env& env) {
  std::string home = env.Get("HOME");
  if (!home.empty() && home.front() == '/') return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    // pw_dir points into buf, so it has to be copied into the returned string before buf goes
    // away.
    return found->pw_dir;
  }
  return std::string();
}

// Creates the missing folders of an absolute path, owner-only.
Error makeFolders(const std::string& path) {
  // Collected from the deepest folder upwards, then created in reverse. If only /home/u exists,
  // /home/u/.local/share is collected as share, .local and made as .local, share.
  std::vector<std::string> missing;
  for (std::string cur = path; cur != "/"; cur = Dir(cur)) {
    auto st = StatAt(AT_FDCWD, cur, true);
    if (st) break;
    if (Errno(st.error()) != ENOENT) return PathErr("stat", cur, Errno(st.error()));
    missing.push_back(cur);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may have made the folder since the stat, which is just as good.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return PathErr("mkdir", *it, errno);
  }
  return Error();
}

// The Trash for an object on device `dev` whose real path is `original`: the home Trash when the
// object is on the home file system, else the top folder's shared `.Trash/$uid` (only when it is
// a real sticky folder) or its `.Trash-$uid`.
Result<Trash> openTrash(const procrun::Env& env, std::uint64_t dev, const std::string& original) {
  std::string dataHome = env.Get("XDG_DATA_HOME");
  if (dataHome.empty() || dataHome.front() != '/') {
    std::string home = homeFolder(env);
    if (!home.empty()) dataHome = Join(home, ".local/share");
  }
  if (!dataHome.empty()) {
    dataHome = Clean(dataHome);
    // The nearest ancestor that can be examined tells which device the data folder would be on.
    // Nothing is created until that device matches, so an object from another file system leaves
    // the home folder untouched.
    std::string probe = dataHome;
    auto st = StatAt(AT_FDCWD, probe, true);
    while (!st && probe != "/") {
      probe = Dir(probe);
      st = StatAt(AT_FDCWD, probe, true);
    }
    if (st && st->dev() == dev) {
      if (Error err = makeFolders(dataHome)) return Fail(err);
      int fd = ::open(dataHome.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return Fail(PathErr("open", dataHome, errno));
      Fd parent(fd);
      // On the home file system a failure here is final; the top folder is not tried instead.
      return trashIn(parent.get(), dataHome, "Trash", dev, "");
    }
  }

  std::string top = VolumeOfRealPath(original);
  if (top.size() > 1) top.pop_back();
  int fd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathErr("open", top, errno));
  Fd topFd(fd);
  const std::string uid = std::to_string(::geteuid());
  // A link named .Trash is not followed and so does not count as a folder. With uid 1000 and top
  // /mnt/d the choice is /mnt/d/.Trash/1000, and any failure on that way falls through to
  // /mnt/d/.Trash-1000.
  auto shared = StatAt(topFd.get(), ".Trash", false);
  if (shared && shared->isDir() && (shared->mode() & S_ISVTX)) {
    int sfd = ::openat(topFd.get(), ".Trash", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sfd >= 0) {
      Fd sharedFd(sfd);
      auto t = trashIn(sharedFd.get(), Join(top, ".Trash"), uid, dev, top);
      if (t) return t;
    }
  }
  return trashIn(topFd.get(), top, ".Trash-" + uid, dev, top);
}

Error couldNotConfirm(const Error& cause) {
  return Error("could not confirm the result: " + cause.Message(), {cause});
}

// A recycle is done only when the move reported success and the name is gone.
Error confirmRecycled(const std::string& abs, const std::string& shown, const Error& moveErr) {
  // Name gone and no move error is the one success. Name gone despite an error, or present despite
  // a reported success, is unconfirmed; name present after an error returns that error. Links are
  // not followed, so a dangling one still counts as present.
  auto st = StatAt(AT_FDCWD, abs, false);
  if (!st) {
    int e = Errno(st.error());
    if (e == ENOENT || e == ENOTDIR) return moveErr ? couldNotConfirm(moveErr) : Error();
    return couldNotConfirm(PathErr("lstat", shown, e));
  }
  if (moveErr) return moveErr;
  return couldNotConfirm(Errorf("{} exists again after it was moved to the Trash", shown));
}

// A write may take only part of the text, so the loop resumes at done. The fsync makes the info
// file durable before the object is moved.
Error writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysErr(errno);
    done += static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0 ? Error() : SysErr(errno);
}

}  // namespace

Error FS::Recycle(const std::string& path, const fs::Identity& id) {
  auto abs = Abs(path);
  if (!abs) return abs.error();
  auto ins = Inspect(*abs);
  if (!ins) return ins.error();
  if (ins->Mode & fs::ModeDir) {
    return Wrap(fs::ErrUnsafeToRecycle, "directories require the Velmoria graveyard");
  }
  if (ins->Identity != id) {
    return Wrapf(fs::ErrUnsafeToRecycle, "{} is no longer the tracked object", path);
  }
  auto tracked = CheckTracked(*abs, path, id);
  if (!tracked) return tracked.error();
  auto& [loc, st] = *tracked;

  auto original = Canonical(*abs, false);
  const std::string real = original ? *original : *abs;
  const procrun::Env& env = opts_.Env ? *opts_.Env : procrun::ProcessEnv();
  auto trash = openTrash(env, st.dev(), real);
  if (!trash) return Wrapf(trash.error(), "no usable Trash for {}", path);
  // Below a top folder the key is relative: /mnt/d/a/b.txt with topdir /mnt/d loses 7 characters
  // and becomes a/b.txt. For "/" only one character goes, as its slash is already the separator.
  std::string key = real;
  if (!trash->topdir.empty()) {
    key = trash->topdir == "/" ? real.substr(1) : real.substr(trash->topdir.size() + 1);
  }
  const Clock& clock = opts_.Clock ? *opts_.Clock : SystemClock();
  const std::string info = TrashInfo(key, opts_.Zone.CivilOf(clock.Now()));
  const std::string base = Base(*abs);

  // Tries a.txt, a.txt.2, a.txt.3 and so on, until the name is free in both info and files.
  for (int n = 1; n <= 10000; ++n) {
    const std::string name = n == 1 ? base : fmt::format("{}.{}", base, n);
    const std::string infoName = name + ".trashinfo";
    const std::string infoShown = Join(Join(trash->dir, "info"), infoName);
    // Exclusive creation reserves the name in one step, before the object moves, so two recycles
    // cannot share an info file.
    int ifd = ::openat(trash->info.get(), infoName.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (ifd < 0) {
      if (errno == EEXIST) continue;
      return PathErr("create", infoShown, errno);
    }
    Fd infoFd(ifd);
    auto dropInfo = [&] { (void)::unlinkat(trash->info.get(), infoName.c_str(), 0); };
    Error werr = writeAll(infoFd.get(), info);
    // An error on close counts as a failed write too.
    if (!werr) werr = infoFd.Close();
    if (werr) {
      dropInfo();
      return Wrapf(werr, "write {}", infoShown);
    }

    // Opening the Trash and writing the info file took time, so the name is compared once more
    // just before the move.
    auto now = StatAt(loc.dir.get(), loc.name, false);
    if (!now || !SameObject(*now, st)) {
      dropInfo();
      if (!now) return MapNotFound("lstat", path, Errno(now.error()));
      return Wrapf(fs::ErrUnsafeToRecycle, "{} is no longer the tracked object", path);
    }
    Race(opts_, "trash", path);
    if (::renameat2(loc.dir.get(), loc.name.c_str(), trash->files.get(), name.c_str(),
                    RENAME_NOREPLACE) != 0) {
      // Saved first, because the unlinkat in dropInfo can change errno.
      int e = errno;
      dropInfo();
      // files can hold an entry that has no info file; it is not overwritten, and the next number
      // is tried.
      if (e == EEXIST) continue;
      return confirmRecycled(*abs, path, PathErr("move to the Trash", path, e));
    }
    const std::string trashed = Join(Join(trash->dir, "files"), name);
    // The rename goes by name and may have taken an object put there after the last check. Such an
    // object is moved back without replacing whatever now has the old name.
    auto after = StatAt(trash->files.get(), name, false);
    if (!after || !SameObject(*after, st)) {
      Error cause = Errorf("{} is not the object that was checked at {}", trashed, path);
      Error back = RenameNoReplace(trash->files.get(), name, loc.dir.get(), loc.name, path);
      if (!back) {
        dropInfo();
        return Error::Typed(fs::MoveMismatchError{path, "", cause, Error()});
      }
      // The object stayed in the Trash, so its info file is kept, and the error names where it is
      // now.
      return Error::Typed(fs::MoveMismatchError{path, trashed, cause, back});
    }
    Race(opts_, "trash-confirm", path);
    return confirmRecycled(*abs, path, Error());
  }
  return Errorf("no free name in the Trash for {}", path);
}

}  // namespace yeld::posixfs
