#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

}  // namespace yeld::ledger
