#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "core/fs/fs.h"
#include "core/fs/kept_helpers.h"
#include "core/fs/parallel.h"
#include "core/ledger/datadir.h"
#include "core/ledger/store.h"
#include "errors/link_error.h"
#include "errors/syserror.h"

namespace yeld::ledger {

namespace {

Error sysError(int code, std::string_view what, std::string_view name) {
  Error cause = SystemErrorOf(code, code == ENOENT ? fs::ErrNotFound : Error());
  return Wrapf(cause, "{} {}", what, name);
}

int fdOf(const fileio::Folder& f) { return static_cast<int>(f.native()); }

// openat2 refuses every link on the way and any name that leads outside the directory; kernels
// without it get the final-link refusal of O_NOFOLLOW (names never hold "..", fileio refuses
// them).
int openBeneath(int dir, const std::string& name, int flags) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  if (flags & O_CREAT) how.mode = 0600;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  int f;
  do {
    f = static_cast<int>(::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how));
  } while (f < 0 && errno == EINTR);
  if (f >= 0 || (errno != ENOSYS && errno != EPERM)) return f;
  do {
    f = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (f < 0 && errno == EINTR);
  return f;
}

std::string shown(const fileio::Folder& folder, const std::string& name) {
  return folder.Path().ends_with('/') ? folder.Path() + name : folder.Path() + "/" + name;
}

// As the graveyard folders are judged: a folder of another user, or one that users other than
// this one may write to, could have had anything put in it.
Error checkOwnDirectory(int d, const std::string& path) {
  struct stat st {};
  if (::fstat(d, &st) != 0) return sysError(errno, "stat", path);
  if (st.st_uid != ::geteuid()) {
    return Errorf("data directory {} belongs to another user (uid {}) and is not used", path,
                  st.st_uid);
  }
  if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != ::getegid())) {
    return Errorf("data directory {} is writable by other users and is not used", path);
  }
  return Error();
}

fileFacts factsOf(const struct stat& st) {
  fileFacts f;
  f.Regular = S_ISREG(st.st_mode);
  f.Directory = S_ISDIR(st.st_mode);
  f.Size = static_cast<int64_t>(st.st_size);
  f.Modified = FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  f.FileKey = fmt::format("{:x}:{:032x}", static_cast<uint64_t>(st.st_dev),
                          static_cast<uint64_t>(st.st_ino));
  return f;
}

}  // namespace

// The parents get the usual modes; only the data directory itself is made owner-only, at
// creation, so it is never visible to others in between.
Error createDataDir(const std::string& home) {
  std::filesystem::path dir(home);
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return Error();
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return Errorf("mkdir {}: {}", dir.parent_path().string(), ec.message());
  }
  if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("mkdir {}: {}", home, std::strerror(errno));
  }
  if (!std::filesystem::is_directory(dir, ec)) return Errorf("mkdir {}: not a directory", home);
  return Error();
}

Result<dataDir> dataDir::Open(const std::string& path) {
  int d;
  do {
    d = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (d < 0 && errno == EINTR);
  if (d < 0) return Fail(sysError(errno, "open", path));
  dataDir out;
  out.folder_ = fileio::Folder(d, path);
  if (Error err = checkOwnDirectory(d, path)) return Fail(err);
  return out;
}

namespace {

// Files from this size on are read in parts at once: the fresh pages a reading takes cost more
// than the copy, and a few threads fault them in side by side (2.9 MB: about 4.7 ms in order,
// 2.5 ms in four parts, on a machine that zeroes each new page).
constexpr int64_t kReadInPartsFrom = int64_t{1} << 20;

void offerHugePages(void* p, size_t n) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The heap's room, until it is offered (then empty).
std::atomic<uintptr_t> heapRoomBegin{0};
std::atomic<size_t> heapRoomSize{0};

void offerHeapRoom() {
  if (heapRoomSize.load(std::memory_order_relaxed) == 0) return;
  const size_t n = heapRoomSize.exchange(0);
  if (n > 0) offerHugePages(reinterpret_cast<void*>(heapRoomBegin.load()), n);
}

// Opens a regular file of the data directory for reading, without waiting: a FIFO in a file's
// place would hold the open until a writer came. `st` gets what it is.
Result<int> openRegularBeneath(int dir, const std::string& name, const std::string& path,
                               struct stat& st) {
  const int f = openBeneath(dir, name, O_RDONLY | O_NONBLOCK);
  if (f < 0) {
    if (errno == ELOOP) return Fail(Wrapf(fileio::ErrNotRegularFile, "open {}", path));
    return Fail(sysError(errno, "open", path));
  }
  if (::fstat(f, &st) != 0) {
    Error err = sysError(errno, "stat", path);
    ::close(f);
    return Fail(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(f);
    return Fail(Wrapf(fileio::ErrNotRegularFile, "open {}", path));
  }
  return f;
}

}  // namespace

Result<std::string> dataDir::Read(const std::string& name, int64_t limit) const {
  const std::string path = shown(folder_, name);
  struct stat st {};
  auto opened = openRegularBeneath(fdOf(folder_), name, path, st);
  if (!opened) return Fail(opened.error());
  const int f = *opened;
  const int64_t bound = limit >= 0 ? limit : kMaxLedgerFile;
  auto tooLarge = [&] {
    ::close(f);
    return Fail(Errorf("read {}: larger than {} bytes", path, kMaxLedgerFile));
  };
  if (limit < 0 && static_cast<int64_t>(st.st_size) > bound) return tooLarge();
  if (st.st_size <= bound) readingLedgerText(static_cast<uint64_t>(st.st_size));
  std::string data;
  // Read straight into the text, sized for the file as it stands (and a byte more, to see it grow).
  // A large one is given room to spare besides: once let go of, its memory can take the next
  // text written in its place, which is a little longer as often as not.
  const auto sized = static_cast<size_t>(std::min<int64_t>(st.st_size, bound));
  data.reserve(sized + 1 + (sized >= (size_t{1} << 20) ? sized / 64 : 0));
  // A large file is read in a few parts at once, which copy it and fault in its pages side by
  // side. Where a part comes up short or fails, the file is read again from the start in order,
  // as a small one is, and that reading tells what happened.
  if (st.st_size >= kReadInPartsFrom && st.st_size <= bound) {
    const auto size = static_cast<size_t>(st.st_size);
    constexpr size_t kParts = 4;
    bool whole = true;
    data.resize_and_overwrite(size, [&](char* p, size_t) {
      std::atomic<bool> short_read{false};
      fs::EachBounded(kParts, kParts, [&](size_t part) {
        size_t at = size * part / kParts;
        const size_t end = size * (part + 1) / kParts;
        // The part's pages faulted in at once rather than one by one as the copy reaches them.
        prefaultForWriting(p + at, end - at);
        while (at < end) {
          const ssize_t n = ::pread(f, p + at, end - at, static_cast<off_t>(at));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            short_read = true;
            return;
          }
          at += static_cast<size_t>(n);
        }
      });
      whole = !short_read;
      return whole ? size : 0;
    });
    if (!whole) data.clear();
  }
  for (;;) {
    // Unbounded by the caller, one byte past the bound shows a file that grew beyond it.
    const int64_t left = bound + (limit < 0 ? 1 : 0) - static_cast<int64_t>(data.size());
    if (left <= 0) break;
    if (data.size() == data.capacity()) data.reserve(data.capacity() * 2 + 64 * 1024);
    const size_t room = data.capacity() - data.size();
    const size_t want = std::min<size_t>(room, static_cast<size_t>(left));
    const size_t at = data.size();
    // Grown without zeroing first: the read fills what is kept, and only that.
    ssize_t n = 0;
    data.resize_and_overwrite(at + want, [&](char* p, size_t) {
      n = ::pread(f, p + at, want, static_cast<off_t>(at));
      return at + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = sysError(errno, "read", path);
      ::close(f);
      return Fail(err);
    }
    if (n == 0) break;
  }
  if (static_cast<int64_t>(data.size()) > bound) return tooLarge();
  ::close(f);
  return data;
}

Result<bool> dataDir::Holds(const std::string& name, std::string_view text) const {
  const std::string path = shown(folder_, name);
  struct stat st {};
  auto opened = openRegularBeneath(fdOf(folder_), name, path, st);
  if (!opened) return Fail(opened.error());
  const int f = *opened;
  if (static_cast<uint64_t>(st.st_size) != text.size()) {
    ::close(f);
    return false;
  }
  // A large file is compared in a few parts at once, each through a buffer of its own. The
  // buffer is small: its fresh pages cost more than the reads it saves, and it stays in the cache
  // between the read and the compare.
  const size_t size = text.size();
  const size_t parts = size >= static_cast<size_t>(kReadInPartsFrom) ? 4 : 1;
  constexpr size_t kBuffer = size_t{128} << 10;
  std::atomic<bool> differs{false};
  std::atomic<int> failed{0};
  fs::EachBounded(parts, parts, [&](size_t part) {
    size_t at = size * part / parts;
    const size_t end = size * (part + 1) / parts;
    const auto buffer = std::make_unique_for_overwrite<char[]>(std::min(kBuffer, end - at));
    while (at < end && !differs) {
      const size_t want = std::min(kBuffer, end - at);
      const ssize_t n = ::pread(f, buffer.get(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = errno;
        differs = true;
        return;
      }
      // Shorter than it stood a moment ago: not the text.
      if (n == 0 || std::memcmp(buffer.get(), text.data() + at, static_cast<size_t>(n)) != 0) {
        differs = true;
        return;
      }
      at += static_cast<size_t>(n);
    }
  });
  char past = 0;
  ssize_t more = 0;
  if (!differs) {
    // Longer than it stood: not the text either.
    do {
      more = ::pread(f, &past, 1, static_cast<off_t>(size));
    } while (more < 0 && errno == EINTR);
    if (more < 0) failed = errno;
  }
  ::close(f);
  if (failed) return Fail(sysError(failed, "read", path));
  return !differs && more == 0;
}

Result<fileio::File> dataDir::OpenAppend(const std::string& name,
                                         std::optional<char>* last) const {
  last->reset();
  const std::string path = shown(folder_, name);
  int f = openBeneath(fdOf(folder_), name, O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK);
  if (f < 0) {
    if (errno == ELOOP) return Fail(Wrapf(fileio::ErrNotRegularFile, "open {}", path));
    return Fail(sysError(errno, "open", path));
  }
  fileio::File file(f, name);
  struct stat st {};
  if (::fstat(f, &st) != 0) return Fail(sysError(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) return Fail(Wrapf(fileio::ErrNotRegularFile, "open {}", path));
  const int flags = ::fcntl(f, F_GETFL);
  if (flags < 0 || ::fcntl(f, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(sysError(errno, "open", path));
  }
  if (st.st_size > 0) {
    char c = 0;
    ssize_t n = ::pread(f, &c, 1, st.st_size - 1);
    if (n < 0) return Fail(sysError(errno, "read", name));
    if (n == 1) *last = c;
  }
  return file;
}

Result<fileFacts> dataDir::Stat(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fdOf(folder_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(sysError(errno, "stat", name));
  }
  return factsOf(st);
}

Result<fileFacts> statPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(sysError(errno, "stat", path));
  return factsOf(st);
}

Result<std::optional<fileFacts>> statIfPresent(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<fileFacts>();
    return Fail(sysError(errno, "stat", path));
  }
  return std::optional<fileFacts>(factsOf(st));
}

Result<std::vector<std::string>> dataDir::List(const std::string& folder) const {
  const std::string path = folder.empty() ? folder_.Path() : shown(folder_, folder);
  int d = folder.empty() ? ::openat(fdOf(folder_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : openBeneath(fdOf(folder_), folder, O_RDONLY | O_DIRECTORY);
  if (d < 0) return Fail(sysError(errno, "open", path));
  DIR* dir = ::fdopendir(d);
  if (!dir) {
    Error err = sysError(errno, "open", path);
    ::close(d);
    return Fail(err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) return Fail(sysError(code, "read", path));
  return names;
}

Error dataDir::Link(const std::string& existing, const std::string& name) const {
  if (::linkat(fdOf(folder_), existing.c_str(), fdOf(folder_), name.c_str(), 0) != 0) {
    const int code = errno;
    return Error::Typed(LinkError{"link", shown(folder_, existing), shown(folder_, name),
                                  SystemErrorOf(code, code == ENOENT ? fs::ErrNotFound : Error())});
  }
  return Error();
}

Error dataDir::Sync() const {
  if (::fsync(fdOf(folder_)) != 0) return sysError(errno, "flush", folder_.Path());
  return Error();
}

// fsync needs no write access, and an open for writing would break the read lease of a process
// that has the file mapped (and fail at once, as it does not wait).
Error dataDir::SyncFile(const std::string& name) const {
  const std::string path = shown(folder_, name);
  struct stat st {};
  auto opened = openRegularBeneath(fdOf(folder_), name, path, st);
  if (!opened) return opened.error();
  Error err;
  if (::fsync(*opened) != 0) err = sysError(errno, "flush", path);
  ::close(*opened);
  return err;
}

Result<std::string> dataDir::DirectoryID() const {
  struct stat st {};
  if (::fstat(fdOf(folder_), &st) != 0) return Fail(sysError(errno, "stat", folder_.Path()));
  return fmt::format("{:x}:{:032x}", static_cast<uint64_t>(st.st_dev),
                     static_cast<uint64_t>(st.st_ino));
}

Error randomBytes(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError(errno, "read", "random source");
    }
    got += static_cast<size_t>(n);
  }
  return Error();
}

void prefaultForWriting(void* p, size_t n) {
  // Linux 5.14 and later; an older kernel refuses the advice and the pages fault in as written.
  constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
  const auto end = (reinterpret_cast<uintptr_t>(p) + n) / page * page;
  if (end > begin) {
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, kPopulateWrite);
  }
}

void keepHeapRoomForHugePages(void* p, size_t n) {
  heapRoomBegin.store(reinterpret_cast<uintptr_t>(p));
  heapRoomSize.store(n);
}

void readingLedgerText(uint64_t bytes) {
  // A ledger this large fills the heap's room with its text and records.
  if (bytes >= kHeapHugePagesFrom) offerHeapRoom();
}

void adviseHugePages(void* p, size_t n) {
  if (n < kHugePagesFrom) return;
  offerHeapRoom();
  offerHugePages(p, n);
}

replacedFile replacedFile::Hold(const std::string& path) {
  replacedFile r;
  // A path handle opens nothing: a FIFO or a device in the file's place is neither waited on nor
  // set going, and a link is held as the link it is.
  r.held_ = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  return r;
}

replacedFile::replacedFile(replacedFile&& other) noexcept
    : held_(std::exchange(other.held_, -1)) {}

replacedFile::~replacedFile() {
  if (held_ >= 0) ::close(held_);
}

void replacedFile::LetGoLater() && {
  if (held_ < 0) return;
  fs::ReleaseWithKeptHelpers([held = std::exchange(held_, -1)] { ::close(held); });
}

void releaseFreedMemory() {
#if defined(__GLIBC__)
  // The program's heap settings keep freed memory for the next use rather than trimming it; a
  // ledger's texts, freed in the middle of the heap, would never be trimmed anyway.
  (void)::malloc_trim(0);
#endif
}

}  // namespace yeld::ledger
