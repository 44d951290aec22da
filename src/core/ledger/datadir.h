// The data directory as an open handle: every name is resolved inside it and no link is
// followed, so that files copied, linked or swapped in from elsewhere are never read or written
// as the ledger's own. One implementation per target (datadir_posix.cc, datadir_win.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fileio/fileio.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::ledger {

// What a status query without following links tells of one name.
struct fileFacts {
  bool Regular = false;
  bool Directory = false;
  int64_t Size = 0;
  Time Modified{};
  // The identity of the file itself (volume and file ID). A durable write makes a new file, so
  // a rewrite changes it even when size and modification time stay the same.
  std::string FileKey;

  friend bool operator==(const fileFacts&, const fileFacts&) = default;
};

// The most the ledger reads of one of its files when no smaller bound is given.
inline constexpr int64_t kMaxLedgerFile = int64_t{1} << 30;

class dataDir {
 public:
  // Opens the directory at path; a link in its place is refused, and on Linux so is a directory
  // that belongs to another user or that other users may write to.
  static Result<dataDir> Open(const std::string& path);

  const std::string& Path() const { return folder_.Path(); }
  const fileio::Folder& Folder() const { return folder_; }

  // The whole content of the regular file `name`, read in shared mode: at most limit bytes
  // when limit >= 0; else the whole file, which must not exceed kMaxLedgerFile ("read <path>:
  // larger than ... bytes"). A link, FIFO or other non-regular file ("open <path>: not a regular
  // file", fileio::ErrNotRegularFile), or a name leading outside the directory, is refused
  // without waiting. A missing name wraps fs::ErrNotFound. Errors name the file's full path.
  Result<std::string> Read(const std::string& name, int64_t limit = -1) const;
  // Whether the regular file `name` holds exactly `text`, read and compared a part at a time
  // rather than copied whole; refused as Read refuses.
  Result<bool> Holds(const std::string& name, std::string_view text) const;
  // The facts of `name`, not following a link; a missing name wraps fs::ErrNotFound.
  Result<fileFacts> Stat(const std::string& name) const;
  // Every entry's name ("." and ".." left out), of the directory itself or of its sub-folder
  // `folder` (which must be a real folder, not a link).
  Result<std::vector<std::string>> List(const std::string& folder = "") const;
  Result<fileio::File> Create(const std::string& name, fileio::OpenMode mode) const {
    return folder_.Open(name, mode);
  }
  // Opens the regular file `name` for appending (creating it, owner-only, when missing) and
  // reads its last byte: *last is set when the file is not empty.
  Result<fileio::File> OpenAppend(const std::string& name, std::optional<char>* last) const;
  // Makes `name` a second name of the file `existing`; fails when `name` exists.
  Error Link(const std::string& existing, const std::string& name) const;
  // Removes the file `name`; a missing one wraps fs::ErrNotFound.
  Error Remove(const std::string& name) const { return folder_.Remove(name); }
  // Makes the directory's entries durable where the system needs that separately.
  Error Sync() const;
  // Makes the content of the existing regular file `name` durable. Where the system allows it
  // the file is opened only for reading, so that a reader's lease on it neither refuses nor
  // delays the flush.
  Error SyncFile(const std::string& name) const;
  // The directory's own identity: the volume serial number in hexadecimal, a colon, and the
  // 128-bit file ID as 32 hexadecimal digits.
  Result<std::string> DirectoryID() const;

 private:
  fileio::Folder folder_;
};

// The facts of the file at path, not following a final link.
Result<fileFacts> statPath(const std::string& path);
// The same for a look whose usual answer is that nothing is there: that answer is no value
// rather than an error, whose words would be looked up only to be dropped.
Result<std::optional<fileFacts>> statIfPresent(const std::string& path);

// Bytes from the system's cryptographic random source.
Error randomBytes(std::span<uint8_t> out);
// 26 characters of A-Z and 2-7 (130 random bits): generations, data IDs and temporary names.
std::string randomName();

// Faults in the pages wholly inside [p, p + n) for writing, ahead of the writes, where the system
// can (for records about to be filled on a few threads); their contents are unchanged. Elsewhere,
// and where it fails, it does nothing.
void prefaultForWriting(void* p, size_t n);

// Offers the memory wholly inside [p, p + n), not yet written, to be backed by huge pages where
// the system allows them on request, so that a list of tens of megabytes about to be filled takes
// a fault for each 2 MiB rather than for each page; with it, the heap's room (below). A list of
// less than kHugePagesFrom bytes is not offered: for it the fewer faults gain nothing, and each
// huge page may cost the system a compaction of its memory. Elsewhere, and where it fails, it
// does nothing; the memory reads and writes the same either way.
inline constexpr size_t kHugePagesFrom = size_t{8} << 20;
void adviseHugePages(void* p, size_t n);

// The room a program grew its heap by at start for the records of a large ledger, [p, p + n):
// offered for huge pages only once the process reads a ledger file of at least
// kHeapHugePagesFrom bytes or fills a list of at least kHugePagesFrom, so that a command over a
// small ledger takes no huge page at all.
inline constexpr size_t kHeapHugePagesFrom = size_t{4} << 20;
void keepHeapRoomForHugePages(void* p, size_t n);
// Told of each ledger file read or mapped, by its size, before its records are made.
void readingLedgerText(uint64_t bytes);

// Hands the free pages of the heap back to the system, where the heap keeps them for reuse: after
// a read whose large texts and tables were freed, so that what is built next from the records
// does not add to the memory the process holds. Elsewhere it does nothing.
void releaseFreedMemory();

// The file at `path` that a durable replacement is about to rename over, held (without being
// opened for reading or writing) so that the system frees its blocks only when it is let go
// rather than inside the rename. On a file system that discards freed blocks at once, that
// freeing takes milliseconds for a ledger, and holds the journal meanwhile: let go on a helper
// thread once the replacement is durable, it overlaps with the work that follows. Nothing is
// held where the path is no file, or where the system has no such hold (Windows).
class replacedFile {
 public:
  static replacedFile Hold(const std::string& path);
  replacedFile() = default;
  replacedFile(replacedFile&& other) noexcept;
  replacedFile& operator=(replacedFile&&) = delete;
  replacedFile(const replacedFile&) = delete;
  // Lets go at once a file that LetGoLater was not given.
  ~replacedFile();
  // Lets the file go on a helper thread, once the one let go before it is.
  void LetGoLater() &&;

 private:
  int held_ = -1;
};

}  // namespace yeld::ledger
