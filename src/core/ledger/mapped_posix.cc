#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "core/ledger/datadir.h"
#include "core/ledger/internal.h"
#include "core/ledger/mapped.h"

namespace yeld::ledger {

mappedText& mappedText::operator=(mappedText&& other) noexcept {
  if (this == &other) return *this;
  release();
  map_ = std::exchange(other.map_, nullptr);
  size_ = std::exchange(other.size_, 0);
  fd_ = std::exchange(other.fd_, -1);
  copy_ = std::move(other.copy_);
  return *this;
}

void mappedText::release() {
  if (map_) ::munmap(map_, size_);
  if (fd_ >= 0) {
    (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
    ::close(fd_);
  }
  map_ = nullptr;
  size_ = 0;
  fd_ = -1;
}

namespace {

// A mapped file cut short under the reader would end it by a signal where a read sees a short
// text. A read lease rules that out: it is granted only while no one has the file open for
// writing, and while it is held any open for writing or truncation of the file waits until it is
// let go. The break is announced by a signal whose default is to be ignored.
bool holdUnchanged(int f) {
  if (::fcntl(f, F_SETSIG, SIGURG) != 0) return false;
  return ::fcntl(f, F_SETLEASE, F_RDLCK) == 0;
}

}  // namespace

std::optional<mappedText> mappedText::inPlace(const Store& s, std::string_view name,
                                              bool populate, Error* folder_err) {
  auto dir = dataDir::Open(s.Home);
  if (!dir) {
    *folder_err = dir.error();
    return std::nullopt;
  }
  // Every refusal and error is left to the read, which words them; the name is one of the
  // directory's own, without separators, so refusing a final link keeps the open inside it.
  const std::string file(name);
  int f;
  do {
    f = ::openat(static_cast<int>(dir->Folder().native()), file.c_str(),
                 O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return std::nullopt;
  mappedText out;
  out.fd_ = f;
  struct stat st {};
  if (!holdUnchanged(f) || ::fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      st.st_size > kMaxLedgerFile) {
    return std::nullopt;
  }
  const auto size = static_cast<size_t>(st.st_size);
  readingLedgerText(size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), f, 0);
  if (p == MAP_FAILED) return std::nullopt;
  out.map_ = p;
  out.size_ = size;
  return out;
}

Result<mappedText> mapData(const Store& s, std::string_view name) {
  Error folder_err;
  if (auto mapped = mappedText::inPlace(s, name, true, &folder_err)) return std::move(*mapped);
  if (folder_err) return Fail(folder_err);
  auto bytes = readData(s, name);
  if (!bytes) return Fail(bytes.error());
  return mappedText(std::move(*bytes));
}

bool mapsHeld() { return true; }

std::optional<mappedText> mapHeld(const Store& s, std::string_view name) {
  Error folder_err;
  return mappedText::inPlace(s, name, false, &folder_err);
}

bool stillHeld(const mappedText& text, const Store& s, std::string_view name) {
  if (text.map_ == nullptr || text.fd_ < 0) return false;
  // A lease being broken, by someone opening the file to write it, no longer holds it.
  if (::fcntl(text.fd_, F_GETLEASE) != F_RDLCK) return false;
  auto dir = dataDir::Open(s.Home);
  if (!dir) return false;
  const std::string file(name);
  struct stat held {};
  struct stat named {};
  return ::fstat(text.fd_, &held) == 0 &&
         ::fstatat(static_cast<int>(dir->Folder().native()), file.c_str(), &named,
                   AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
         static_cast<size_t>(held.st_size) == text.size_;
}

// ---- The places found in held files, remembered in the runtime folder.

struct heldFacts {
  static bool held(const mappedText& text, struct stat* st) {
    return text.map_ != nullptr && text.fd_ >= 0 && ::fstat(text.fd_, st) == 0 &&
           S_ISREG(st->st_mode) && static_cast<size_t>(st->st_size) == text.size_;
  }
  static bool stillLeased(const mappedText& text) {
    return ::fcntl(text.fd_, F_GETLEASE) == F_RDLCK;
  }
};

namespace {

class fd {
 public:
  explicit fd(int f = -1) : f_(f) {}
  ~fd() {
    if (f_ >= 0) ::close(f_);
  }
  fd(fd&& other) noexcept : f_(std::exchange(other.f_, -1)) {}
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  int get() const { return f_; }
  int release() { return std::exchange(f_, -1); }

 private:
  int f_;
};

// The user's runtime folder, when it is a folder of this user that nobody else may write.
fd runtimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return fd();
  fd dir(::open(runtime, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fd();
  }
  return dir;
}

// One memo per file of a data directory, named by a digest of both: a collision only makes two
// of them take turns.
std::string memoName(const Store& s, std::string_view name) {
  uint64_t h = 0xcbf29ce484222325u;
  auto mix = [&](std::string_view part) {
    for (const char c : part) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3u;
    }
  };
  mix(s.Home);
  mix(std::string_view("\0", 1));
  mix(name);
  return fmt::format("yeld-checked-{:016x}", h);
}

constexpr std::string_view kMemoTag = "yeld held span 1";
// The file's device, inode, size, modification and change times (seconds, nanoseconds), the
// moment the place was found (likewise), and the place.
constexpr size_t kMemoFields = 11;
constexpr size_t kMaxMemo = 512;

using memoFields = std::array<uint64_t, kMemoFields>;

memoFields factsOf(const struct stat& st, const timespec& made, heldSpan span) {
  return {static_cast<uint64_t>(st.st_dev),     static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size),    static_cast<uint64_t>(st.st_mtim.tv_sec),
          static_cast<uint64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_ctim.tv_sec),
          static_cast<uint64_t>(st.st_ctim.tv_nsec), static_cast<uint64_t>(made.tv_sec),
          static_cast<uint64_t>(made.tv_nsec),  static_cast<uint64_t>(span.begin),
          static_cast<uint64_t>(span.end)};
}

constexpr uint64_t kSecond = 1'000'000'000;

// How long after a change of the file its times may still be given to a later change: a tick of
// the file system's clock, told by the zeros its change time ends in (a whole second, where
// files keep two-second times), and never less than a tick of the kernel's coarse clock.
uint64_t tickAfter(uint64_t changed_ns) {
  if (changed_ns == 0) return 2 * kSecond;
  uint64_t tick = 1;
  for (uint64_t n = changed_ns; n % 10 == 0; n /= 10) tick *= 10;
  return std::max<uint64_t>(tick, 10'000'000);
}

// Whether any change made at `made` or later gives the file a change time other than the one it
// has: that one lies at least a tick before `made`.
bool changedWellBefore(uint64_t changed_s, uint64_t changed_ns, uint64_t made_s, uint64_t made_ns) {
  if (changed_ns >= kSecond || made_ns >= kSecond || made_s < changed_s) return false;
  if (made_s - changed_s > 3) return true;
  const uint64_t apart = (made_s - changed_s) * kSecond + made_ns;
  return apart >= changed_ns && apart - changed_ns >= tickAfter(changed_ns);
}

std::optional<memoFields> parseMemo(std::string_view text) {
  if (!text.starts_with(kMemoTag) || !text.ends_with('\n')) return std::nullopt;
  text.remove_prefix(kMemoTag.size());
  text.remove_suffix(1);
  memoFields f{};
  for (size_t k = 0; k < kMemoFields; ++k) {
    if (!text.starts_with(' ')) return std::nullopt;
    text.remove_prefix(1);
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, f[k]);
    if (ec != std::errc() || p == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<size_t>(p - text.data()));
  }
  if (!text.empty()) return std::nullopt;
  return f;
}

}  // namespace

std::optional<heldSpan> recallSpan(const mappedText& text, const Store& s, std::string_view name) {
  struct stat st {};
  if (!heldFacts::held(text, &st)) return std::nullopt;
  const fd dir = runtimeFolder();
  if (dir.get() < 0) return std::nullopt;
  const fd memo(::openat(dir.get(), memoName(s, name).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat ms {};
  if (memo.get() < 0 || ::fstat(memo.get(), &ms) != 0 || !S_ISREG(ms.st_mode) ||
      ms.st_uid != ::geteuid() || (ms.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      ms.st_size <= 0 || static_cast<size_t>(ms.st_size) >= kMaxMemo) {
    return std::nullopt;
  }
  std::array<char, kMaxMemo> buf{};
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(memo.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got >= buf.size()) return std::nullopt;
  const auto f = parseMemo(std::string_view(buf.data(), got));
  if (!f) return std::nullopt;
  const memoFields now = factsOf(st, timespec{}, {});
  for (size_t k = 0; k < 7; ++k) {
    if ((*f)[k] != now[k]) return std::nullopt;
  }
  if (!changedWellBefore((*f)[5], (*f)[6], (*f)[7], (*f)[8])) return std::nullopt;
  const heldSpan span{static_cast<size_t>((*f)[9]), static_cast<size_t>((*f)[10])};
  if (span.begin >= span.end || span.end > text.Text().size()) return std::nullopt;
  return span;
}

void rememberSpan(const mappedText& text, const Store& s, std::string_view name, heldSpan span) {
  struct stat st {};
  if (span.begin >= span.end || span.end > text.Text().size() || !heldFacts::held(text, &st) ||
      !heldFacts::stillLeased(text)) {
    return;
  }
  // Taken while the file is held unchanged: whoever changes it later does so at this moment or
  // after, on the same clock that gives the file its change times.
  timespec made{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &made) != 0) return;
  if (!changedWellBefore(st.st_ctim.tv_sec, st.st_ctim.tv_nsec, made.tv_sec, made.tv_nsec)) {
    return;
  }
  const fd dir = runtimeFolder();
  if (dir.get() < 0) return;
  const memoFields f = factsOf(st, made, span);
  std::string line(kMemoTag);
  for (const uint64_t field : f) line += fmt::format(" {}", field);
  line += '\n';
  const std::string memo = memoName(s, name);
  const std::string part = fmt::format("{}.{}.part", memo, ::getpid());
  (void)::unlinkat(dir.get(), part.c_str(), 0);
  {
    const fd out(::openat(dir.get(), part.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return;
    if (::write(out.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      (void)::unlinkat(dir.get(), part.c_str(), 0);
      return;
    }
  }
  if (::renameat(dir.get(), part.c_str(), dir.get(), memo.c_str()) != 0) {
    (void)::unlinkat(dir.get(), part.c_str(), 0);
  }
}

namespace {

constexpr std::string_view kIndexTag = "yeld index digest 1";
constexpr size_t kHexDigest = 64;

// The memo's one line: the tag, the snapshot's hash, the index's digest, and the hash of all that,
// so that a line read while another process writes it over is told from a whole one.
std::string indexMemoLine(std::string_view snapshot_hash, std::string_view digest) {
  std::string line(kIndexTag);
  line += ' ';
  line += snapshot_hash;
  line += ' ';
  line += digest;
  const std::string check = sha256Hex(line);
  line += ' ';
  line += check;
  line += '\n';
  return line;
}

bool hexDigestText(std::string_view text) {
  return text.size() == kHexDigest && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A memo of this user's that only the user may write, of the length every memo line has.
bool soundMemo(int f, struct stat* st, size_t size) {
  return ::fstat(f, st) == 0 && S_ISREG(st->st_mode) && st->st_uid == ::geteuid() &&
         (st->st_mode & (S_IWGRP | S_IWOTH)) == 0 && static_cast<size_t>(st->st_size) == size;
}

}  // namespace

std::optional<std::string> recallIndexDigest(const Store& s, std::string_view snapshot_hash) {
  if (!hexDigestText(snapshot_hash)) return std::nullopt;
  const fd dir = runtimeFolder();
  if (dir.get() < 0) return std::nullopt;
  const fd memo(::openat(dir.get(), memoName(s, "graveyard index").c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const std::string want_size(indexMemoLine(snapshot_hash, snapshot_hash));
  struct stat st {};
  if (memo.get() < 0 || !soundMemo(memo.get(), &st, want_size.size())) return std::nullopt;
  std::string line(want_size.size(), '\0');
  size_t got = 0;
  while (got < line.size()) {
    const ssize_t n = ::pread(memo.get(), line.data() + got, line.size() - got,
                              static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  const size_t at = kIndexTag.size() + 1;
  const std::string_view hash = std::string_view(line).substr(at, kHexDigest);
  const std::string digest = line.substr(at + kHexDigest + 1, kHexDigest);
  if (hash != snapshot_hash || !hexDigestText(digest) || line != indexMemoLine(hash, digest)) {
    return std::nullopt;
  }
  return digest;
}

void rememberIndexDigest(const Store& s, std::string_view snapshot_hash, std::string_view digest) {
  if (!hexDigestText(snapshot_hash) || !hexDigestText(digest)) return;
  const fd dir = runtimeFolder();
  if (dir.get() < 0) return;
  // Written over in place, at one length: a reader that meets it half written tells it so.
  const fd memo(::openat(dir.get(), memoName(s, "graveyard index").c_str(),
                         O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  const std::string line = indexMemoLine(snapshot_hash, digest);
  struct stat st {};
  if (memo.get() < 0 || ::fstat(memo.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return;
  }
  if (::pwrite(memo.get(), line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    return;
  }
  if (static_cast<size_t>(st.st_size) != line.size()) {
    (void)::ftruncate(memo.get(), static_cast<off_t>(line.size()));
  }
}

std::optional<fileio::File> takeUnshared(const dataDir& dir, const std::string& name,
                                         const std::string& to, std::string_view head,
                                         int64_t size) {
  const int folder = static_cast<int>(dir.Folder().native());
  // First asked without opening it for writing, which would break a reader's lease (and fail):
  // a write lease on a handle that only reads is granted while no one else has the file open.
  {
    int probe;
    do {
      probe = ::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY |
                                                 O_CLOEXEC);
    } while (probe < 0 && errno == EINTR);
    if (probe < 0) return std::nullopt;
    const fd probed(probe);
    struct stat st {};
    if (::fstat(probe, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::fcntl(probe, F_SETSIG, SIGURG) != 0 || ::fcntl(probe, F_SETLEASE, F_WRLCK) != 0) {
      return std::nullopt;
    }
    (void)::fcntl(probe, F_SETLEASE, F_UNLCK);
  }
  // Opening for writing fails at once, rather than waiting, where a reader holds a lease.
  int f;
  do {
    f = ::openat(folder, name.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return std::nullopt;
  fd held(f);
  struct stat st {};
  if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != ::geteuid() || (st.st_mode & 07777) != (S_IRUSR | S_IWUSR) ||
      st.st_size < static_cast<off_t>(head.size())) {
    return std::nullopt;
  }
  // A lease is broken by a signal, whose default would end this process: this one's default is
  // to be ignored.
  if (::fcntl(f, F_SETSIG, SIGURG) != 0 || ::fcntl(f, F_SETLEASE, F_WRLCK) != 0) {
    return std::nullopt;
  }
  std::string begins(head.size(), '\0');
  size_t got = 0;
  while (got < begins.size()) {
    const ssize_t n = ::pread(f, begins.data() + got, begins.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  if (begins != head) return std::nullopt;
  if (::renameat2(folder, name.c_str(), folder, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::nullopt;
  }
  // What now has the new name is the file held, with no other name, and no one has tried to
  // open it since the lease was granted (which would have broken it).
  struct stat named {};
  const bool kept = ::fstatat(folder, to.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                    ::fstat(f, &st) == 0 && named.st_dev == st.st_dev &&
                    named.st_ino == st.st_ino && st.st_nlink == 1 &&
                    ::fcntl(f, F_GETLEASE) == F_WRLCK && ::ftruncate(f, size) == 0;
  if (!kept) {
    if (::renameat2(folder, to.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) {
      (void)::unlinkat(folder, to.c_str(), 0);
    }
    return std::nullopt;
  }
  return fileio::File(held.release(), to);
}

}  // namespace yeld::ledger
