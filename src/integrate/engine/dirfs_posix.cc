/*
 * Implements the folder and file operations for Linux on descriptors. A Folder holds an O_PATH
 * descriptor, the base from which names below it are examined, opened and created; the path
 * strings kept beside the descriptors are not resolved again. For a durable write the order is
 * CreateTemporary, Write, Sync, RenameTo, then Sync on the folder, so that the content reaches the
 * disk before its name does. A temporary may stay nameless until RenameTo, and the unnamed flag in
 * File::Impl tells RenameTo and Delete which case they have.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "errors/syserror.h"
#include "integrate/engine/dirfs.h"

namespace yeld::integrate {

// constinit gives the sentinel its value before any dynamic initialisation runs, so ErrNotExist is
// built from a finished object.
constinit const Error::Sentinel kErrNotExist("file does not exist");
const Error ErrNotExist(kErrNotExist);

namespace {

// ErrNotExist is passed along for ENOENT alone; with another code, such as EACCES, an empty Error
// goes in its place, so a refusal is not taken for a missing entry.
Error pathError(std::string_view op, const std::string& path, int code) {
  return Error::Typed(PathError{std::string(op), path,
                                SystemErrorOf(code, code == ENOENT ? ErrNotExist : Error())});
}

// The test for a trailing slash matters for the root: "/" and "etc" give "/etc", not "//etc".
std::string join(const std::string& dir, std::string_view name) {
  return dir.ends_with('/') ? dir + std::string(name) : dir + "/" + std::string(name);
}

EntryInfo infoOf(const struct stat& st) {
  EntryInfo info;
  info.exists = true;
  info.directory = S_ISDIR(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  // A symbolic link, FIFO, socket or device is neither a directory nor a regular file, so it ends
  // up not ordinary.
  info.ordinary = info.directory || info.regular;
  info.identity.volume = static_cast<std::uint64_t>(st.st_dev);
  // Identities are compared as strings, so the inode is padded to a fixed width: 255 becomes
  // thirty zeros followed by ff.
  info.identity.file = fmt::format("{:032x}", static_cast<std::uint64_t>(st.st_ino));
  info.size = st.st_size;
  info.mode = static_cast<int>(st.st_mode & 0777);
  // User and group ids are unsigned 32-bit numbers, so in 64 bits none of them can collide with
  // the -1 that stands for no owner.
  info.owner = st.st_uid;
  info.group = st.st_gid;
  return info;
}

}  // namespace

struct File::Impl {
  int fd = -1;
  std::string path;
  // RenameTo keeps this current because Delete unlinks by it; path stays as it was at opening and
  // serves messages.
  std::string name;  // in its folder
  // A temporary with no name yet (O_TMPFILE): the name above is the one it will pass through.
  bool unnamed = false;
  // A failing close goes unnoticed here; call Close where the error matters.
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

struct Folder::Impl {
  int fd = -1;
  std::string path;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

// Impl is complete only in the source file, so the constructor, moves and destructor are defined
// here. A moved-from File has a null impl_, and its methods must not be called.
File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

Result<EntryInfo> File::Info() const {
  struct stat st;
  if (::fstat(impl_->fd, &st) != 0) return Fail(pathError("stat", impl_->path, errno));
  return infoOf(st);
}

// Reading advances the descriptor's offset, so a second call on the same File returns an empty
// string.
Result<std::string> File::ReadAll(std::int64_t limit) const {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(impl_->fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(pathError("read", impl_->path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each block, so memory use exceeds the limit by at most one buffer. With a
    // limit of 100000, a first block of 65536 passes and a second full one, making 131072, fails;
    // a file of exactly 100000 bytes is returned.
    if (static_cast<std::int64_t>(out.size()) > limit) {
      return Fail(Errorf("{} is larger than {} bytes; left untouched", impl_->path, limit));
    }
  }
}

Error File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(impl_->fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", impl_->path, errno);
    }
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error File::Sync() {
  if (::fsync(impl_->fd) != 0) return pathError("sync", impl_->path, errno);
  return Error();
}

Error File::RenameTo(const Folder& folder, std::string_view name, bool replace) {
  std::string t(name);
  int dir = folder.impl_->fd;
  if (impl_->unnamed) {
    // An open file without a name can be reached through its /proc link. AT_SYMLINK_FOLLOW below
    // makes linkat link the file behind it instead of the /proc entry.
    const std::string self = fmt::format("/proc/self/fd/{}", impl_->fd);
    // A new entry is linked in place at once, failing when the name exists; a replacement needs
    // a name to rename from, taken only now that the content is written and flushed.
    const std::string& first = replace ? impl_->name : t;
    if (::linkat(AT_FDCWD, self.c_str(), dir, first.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return pathError("rename", join(folder.path(), replace ? impl_->name : name), errno);
    }
    // The file has a name from here on. If the rename below fails, Delete must unlink that name,
    // which it would skip were the flag still set.
    impl_->unnamed = false;
    if (!replace) {
      impl_->name = t;
      return Error();
    }
  }
  // Both names are taken relative to the same folder, so the file must already lie in it. The
  // no-replace branch is reached only by files that had a name on entry; RENAME_NOREPLACE makes
  // the existence check and the rename one step.
  int rc = replace ? ::renameat(dir, impl_->name.c_str(), dir, t.c_str())
                   : ::renameat2(dir, impl_->name.c_str(), dir, t.c_str(), RENAME_NOREPLACE);
  if (rc != 0) return pathError("rename", join(folder.path(), name), errno);
  impl_->name = t;
  return Error();
}

// Linux deletes by name: the caller has compared the name's identity with this file just before.
Error File::Delete(const Folder& folder) {
  // An unnamed temporary goes with its descriptor.
  if (impl_->unnamed) return Error();
  if (::unlinkat(folder.impl_->fd, impl_->name.c_str(), 0) != 0) {
    return pathError("remove", impl_->path, errno);
  }
  return Error();
}

void File::KeepOwner(const EntryInfo& original) {
  // Passing -1 to fchown would mean "leave unchanged", so an original without owner data stops
  // here.
  if (original.owner < 0 || original.group < 0) return;
  struct stat st;
  if (::fstat(impl_->fd, &st) != 0) return;
  if (st.st_uid == original.owner && st.st_gid == original.group) return;
  (void)::fchown(impl_->fd, static_cast<uid_t>(original.owner), static_cast<gid_t>(original.group));
}

Error File::Close() {
  // The descriptor is forgotten before closing, so neither a second Close nor the destructor
  // closes a number that may since belong to another file.
  int fd = impl_->fd;
  impl_->fd = -1;
  if (fd >= 0 && ::close(fd) != 0) return pathError("close", impl_->path, errno);
  return Error();
}

Folder::Folder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Folder::Folder(Folder&&) noexcept = default;
Folder& Folder::operator=(Folder&&) noexcept = default;
Folder::~Folder() = default;

// Linux has no drive roots: the walk starts at "/", so no link anywhere on the way is followed.
Result<Folder> Folder::OpenVolumeRoot(const std::string&, std::string* root_path) {
  root_path->assign(1, '/');
  return OpenPath("/");
}

Result<Folder> Folder::OpenPath(const std::string& path) {
  // O_PATH needs no read permission on the folder itself, and O_DIRECTORY makes anything but a
  // folder fail.
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(pathError("open", path, errno));
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->path = path;
  return Folder(std::move(impl));
}

const std::string& Folder::path() const { return impl_->path; }

Result<EntryInfo> Folder::Info() const {
  struct stat st;
  if (::fstat(impl_->fd, &st) != 0) return Fail(pathError("stat", impl_->path, errno));
  return infoOf(st);
}

Result<EntryInfo> Folder::Examine(std::string_view name) const {
  struct stat st;
  std::string n(name);
  // Examining the link itself lets the caller see a dangling link as an existing, non-ordinary
  // entry rather than a missing one.
  if (::fstatat(impl_->fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryInfo{};
    return Fail(pathError("lstat", join(impl_->path, name), errno));
  }
  return infoOf(st);
}

Result<Folder> Folder::OpenChild(std::string_view name) const {
  std::string n(name);
  // With O_PATH, O_NOFOLLOW alone would open a link as itself; O_DIRECTORY then turns that into a
  // failure. O_NOFOLLOW covers the last component only, so name must be a single one.
  int fd = ::openat(impl_->fd, n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(pathError("open", join(impl_->path, name), errno));
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->path = join(impl_->path, name);
  return Folder(std::move(impl));
}

Error Folder::MakeChild(std::string_view name) const {
  std::string n(name);
  // EEXIST is also returned when the name is a file or a link, so success does not prove that a
  // folder is there; OpenChild settles that.
  if (::mkdirat(impl_->fd, n.c_str(), 0755) != 0 && errno != EEXIST) {
    return pathError("mkdir", join(impl_->path, name), errno);
  }
  return Error();
}

// The delete flag has no use here, since Delete goes by name and needs no right on the descriptor.
// A link in place of the file makes the open fail.
Result<File> Folder::OpenRead(std::string_view name, bool) const {
  std::string n(name);
  // O_NONBLOCK: a FIFO put in the file's place after it was examined must not hang the read.
  int fd = ::openat(impl_->fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(pathError("open", join(impl_->path, name), errno));
  auto impl = std::make_unique<File::Impl>();
  impl->fd = fd;
  impl->path = join(impl_->path, name);
  impl->name = n;
  return File(std::move(impl));
}

Result<File> Folder::CreateNew(std::string_view name, int mode) const {
  std::string n(name);
  // O_EXCL refuses any existing entry, a dangling link included. The descriptor is write-only, so
  // ReadAll cannot be used on it.
  int fd = ::openat(impl_->fd, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
  if (fd < 0) return Fail(pathError("create commit temporary", join(impl_->path, name), errno));
  auto impl = std::make_unique<File::Impl>();
  impl->fd = fd;
  impl->path = join(impl_->path, name);
  impl->name = n;
  return File(std::move(impl));
}

Result<File> Folder::CreateTemporary(std::string_view name, int mode) const {
  // Linking the file in later goes through /proc; without it, or on a file system without
  // O_TMPFILE, the temporary is named from the start.
  if (::access("/proc/self/fd", F_OK) == 0) {
    int fd = ::openat(impl_->fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) {
      auto impl = std::make_unique<File::Impl>();
      impl->fd = fd;
      impl->path = join(impl_->path, name);
      impl->name = std::string(name);
      impl->unnamed = true;
      return File(std::move(impl));
    }
    // These codes mean that unnamed files are not supported here, and lead to CreateNew. Others,
    // such as ENOSPC or EACCES, are real failures and are reported.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return Fail(pathError("create commit temporary", join(impl_->path, name), errno));
    }
  }
  return CreateNew(name, mode);
}

Error Folder::Sync() const {
  // An O_PATH descriptor cannot be flushed: open the folder itself for that.
  int fd = ::openat(impl_->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pathError("open", impl_->path, errno);
  int rc = ::fsync(fd);
  // Saved at once, because close may overwrite errno.
  int code = errno;
  ::close(fd);
  // EINVAL means that the file system cannot flush a folder, which is not treated as a failure.
  if (rc != 0 && code != EINVAL) return pathError("sync", impl_->path, code);
  return Error();
}

Result<std::string> RandomName() {
  unsigned char bytes[17];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may be interrupted or return fewer bytes than asked, so the loop fills the buffer
    // piece by piece.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap(SystemErrorOf(errno), "random"));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // 26 characters of 5 bits each: 130 bits from the 136 read.
  unsigned bits = 0, acc = 0;
  for (unsigned char b : bytes) {
    // Old bits are shifted out at the top of acc without harm: at most 4 bits wait when a byte
    // arrives, so only the low 12 matter. Bytes FF 00 give 31, 28 and 0, that is "74A", with one
    // bit left over.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5 && out.size() < 26) {
      out.push_back(kAlphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  return out;
}

}  // namespace yeld::integrate
