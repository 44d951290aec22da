/*
 * Creates, reads back and deletes one named file inside a folder that is itself held open, so that
 * these steps act on the folder that was opened even if its path comes to name another. Create or
 * Open fills both descriptors, Write and Digest go through the file's, and Close or the destructor
 * gives both up. Remove works before Close and after it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hashing/sha256.h"
#include "update/staged.h"

namespace yeld::update {

namespace {
// Reads errno, so it must be called before another system call can overwrite the failure.
Error sysError(std::string_view what, const std::string& path) {
  return Errorf("{} {}: {}", what, path, std::strerror(errno));
}
}  // namespace

Result<EntryInfo> entryInfo(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself; with stat the kLink case below could not be reached.
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing entry is an answer, not a failure: the caller gets a default EntryInfo.
    if (errno == ENOENT) return EntryInfo{};
    return Fail(sysError("stat", path));
  }
  EntryInfo info;
  if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::kDir;
  } else if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::kFile;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = EntryKind::kLink;
  } else {
    info.kind = EntryKind::kOther;
  }
  return info;
}

Result<StagedFile> StagedFile::Create(const std::string& folder, const std::string& name) {
  StagedFile f;
  f.folder_ = folder;
  f.name_ = name;
  f.dir_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (f.dir_ < 0) return Fail(sysError("open", folder));
  // O_EXCL refuses a name that is already taken, even by a dangling link. Reading is asked for as
  // well because Digest rereads through this descriptor. The mode gives access, including
  // execution, to the owner alone.
  f.file_ = ::openat(static_cast<int>(f.dir_), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (f.file_ < 0) return Fail(sysError("create", folder + "/" + name));
  return f;
}

Result<StagedFile> StagedFile::Open(const std::string& folder, const std::string& name) {
  StagedFile f;
  f.folder_ = folder;
  f.name_ = name;
  f.dir_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (f.dir_ < 0) return Fail(sysError("open", folder));
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so the type check below is
  // reached.
  f.file_ = ::openat(static_cast<int>(f.dir_), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f.file_ < 0) return Fail(sysError("open", folder + "/" + name));
  struct stat st {};
  // The check is made on the open descriptor, so it describes the very file that Digest will read.
  if (::fstat(static_cast<int>(f.file_), &st) != 0) return Fail(sysError("stat", folder + "/" + name));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("refusing non-regular installer file {}/{}", folder, name));
  return f;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_(other.dir_), file_(other.file_), folder_(std::move(other.folder_)), name_(std::move(other.name_)) {
  // Without this, both objects would close the same descriptors.
  other.dir_ = other.file_ = -1;
}

StagedFile::~StagedFile() {
  if (file_ >= 0) ::close(static_cast<int>(file_));
  if (dir_ >= 0) ::close(static_cast<int>(dir_));
}

Error StagedFile::Write(std::string_view data) {
  // A write may take only part of the data: if 4 of 10 bytes go out, the next round sends the
  // other 6.
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(file_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", folder_ + "/" + name_);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Result<std::string> StagedFile::Digest() {
  // After Write the offset is at the end of the file, where a read would find nothing to hash.
  if (::lseek(static_cast<int>(file_), 0, SEEK_SET) < 0) return Fail(sysError("seek", folder_ + "/" + name_));
  hashing::Sha256 sha;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(file_), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("read", folder_ + "/" + name_));
    }
    if (n == 0) break;
    sha.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  return hashing::HexDigest(sha.Finish());
}

// Only a failed close of the file is reported. Both fields become -1 in either case, so a second
// Close or the destructor does nothing.
Error StagedFile::Close() {
  Error err;
  if (file_ >= 0 && ::close(static_cast<int>(file_)) != 0) err = sysError("close", folder_ + "/" + name_);
  file_ = -1;
  if (dir_ >= 0) ::close(static_cast<int>(dir_));
  dir_ = -1;
  return err;
}

Error StagedFile::Remove() {
  // Once Close has given up the folder descriptor, only the path is left to delete by. A file
  // already gone counts as removed on both branches.
  if (dir_ < 0) {
    if (::unlink((folder_ + "/" + name_).c_str()) != 0 && errno != ENOENT) return sysError("remove", folder_ + "/" + name_);
    return Error();
  }
  if (::unlinkat(static_cast<int>(dir_), name_.c_str(), 0) != 0 && errno != ENOENT) {
    return sysError("remove", folder_ + "/" + name_);
  }
  return Error();
}

}  // namespace yeld::update
