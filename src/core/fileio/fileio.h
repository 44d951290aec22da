// Durable files and lock files for the data directory, which several programs read and change at
// the same time.
//
// A durable write never leaves a half-written file under its name: the new content goes to the
// name plus ".tmp" in the same folder, is flushed, renamed over the target and flushed again
// under its new name. A reader sees the whole old file or the whole new one. A lock file is an
// empty file whose byte 0 is locked (shared or exclusive) as a signal between processes and
// between handles of one process; its content is never read or written and it is never removed.
//
// Nothing here starts a thread or retries except where stated (ReadShared's five attempts, the
// 10 ms polling of LockFileContext). Errors of the system carry the system's message; a missing
// file or folder wraps fs::ErrNotFound (test with Is(err, fs::ErrNotFound)), and the system's
// code is reachable with As<SystemError>(err).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/context.h"
#include "errors/error.h"
#include "errors/syserror.h"

namespace yeld::fileio {

// An error reported by the operating system: errno on Linux, a Windows error code on Windows.
// A missing file or folder carries fs::ErrNotFound as its Sentinel.
using SystemError = ::yeld::SystemError;

// "not a regular file": a FIFO, device, folder or (where links are not followed) link stands
// where a file was to be read, written or locked. Nothing is read from or written to it and
// opening it never waits.
extern const Error ErrNotRegularFile;

// The most ReadShared reads unless a smaller bound is given.
inline constexpr std::int64_t kReadLimit = std::int64_t{1} << 30;

// An open handle on a file. Move-only; destroying an open one closes it, ignoring the error.
class File {
 public:
  File() = default;
  File(std::intptr_t handle, std::string name) : h_(handle), name_(std::move(name)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return h_ != kInvalid; }
  // The name the file was opened as (relative to its folder, or a path).
  const std::string& Name() const { return name_; }
  std::intptr_t native() const { return h_; }

  // Writes all of data at the current position.
  Error WriteAll(std::string_view data) const;
  // Flushes the file's content and metadata to stable storage.
  Error Sync() const;
  // Closes the handle; closing a closed file does nothing.
  Error Close();

  static constexpr std::intptr_t kInvalid = -1;

 private:
  std::intptr_t h_ = kInvalid;
  std::string name_;
};

enum class OpenMode {
  kExisting,        // open an existing file for writing; never created
  kCreateTruncate,  // create for writing (owner read and write), truncating an existing one
  kCreateNew,       // create for writing (owner read and write); fails if the name exists
  kCreateAppend,    // create for appending (owner read and write), or append to an existing one
};

// An open directory relative to which names are opened, renamed and removed. A name is relative
// and names an entry at or below the folder: empty names, absolute names and "." or ".."
// components are refused, so nothing resolved through a folder can leave it. A final symbolic
// link is never followed on Linux. Move-only, like File.
class Folder {
 public:
  Folder() = default;
  Folder(std::intptr_t handle, std::string path) : h_(handle), path_(std::move(path)) {}
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  bool IsOpen() const { return h_ != File::kInvalid; }
  const std::string& Path() const { return path_; }
  std::intptr_t native() const { return h_; }

  // Opens `name` for writing in the given mode, in a mode that lets the open file be renamed.
  // On Linux anything but a regular file under the name (a link, FIFO, device) is refused with
  // ErrNotRegularFile, without waiting for a reader of a FIFO. Errors read "open <name>: <system
  // message>".
  Result<File> Open(const std::string& name, OpenMode mode) const;
  // Removes the file `name`; a missing one is an error wrapping fs::ErrNotFound.
  Error Remove(const std::string& name) const;
  Error Close();

 private:
  std::intptr_t h_ = File::kInvalid;
  std::string path_;
};

// Opens the directory at path. Errors read "open <path>: <system message>".
Result<Folder> OpenFolder(const std::string& path);

// Replaces the file at path with data: writes path + ".tmp" (truncating a leftover one), flushes
// it, renames it over path and flushes the new name (the folder on Linux, the renamed file on
// Windows). Failures before the rename leave the old file
// untouched and the ".tmp" behind: "write store: ..." (the folder, opening or writing the
// temporary file) and "flush store: ...". A failed rename gives "replace store: ...". A failure of
// only the last flush is an unconfirmed commit (IsCommitUnconfirmed): the new content is in place.
// The caller must hold whatever lock guards the file.
Error WriteDurably(const std::string& path, std::string_view data);

// WriteDurably in two steps, without its last flush, so that files written together in one
// folder share their flushes: BeginReplacement writes the content to path + ".tmp" (truncating
// a leftover one) without flushing it; Finish flushes it and renames it over path. Writing several
// before finishing any lets their flushes share what the file system writes for all of them (the
// folder's own blocks), and one SyncFolder afterwards makes all their names durable: until then a
// crash may leave the old file or none under a name, never a part of the new one. Where a file's
// own flush keeps its new name (Windows) Finish flushes it again, and SyncFolder has nothing left
// to do. Move-only; one destroyed unfinished is closed and leaves its ".tmp". Errors read as
// WriteDurably's.
class PendingReplacement {
 public:
  PendingReplacement() = default;
  PendingReplacement(Folder folder, File file, std::string tmp, std::string base)
      : folder_(std::move(folder)), file_(std::move(file)), tmp_(std::move(tmp)),
        base_(std::move(base)) {}
  // A second call fails.
  Error Finish();
  // Flushes the content now, leaving Finish only the rename: the flushes of many replacements
  // may then run on different threads at once, and their renames follow together. Errors read
  // "flush store: ..."; the replacement stays pending either way.
  Error Flush();

 private:
  Folder folder_;
  File file_;
  std::string tmp_;
  std::string base_;
  bool flushed_ = false;
};
Result<PendingReplacement> BeginReplacement(const std::string& path, std::string_view data);

// Makes the entries of the folder at path (names made, renamed or removed in it) durable, where
// the system needs that separately (Linux). Errors read "flush: open <path>: ..." or "flush
// <path>: ...".
Error SyncFolder(const std::string& path);

// Renames `from` to `to` inside `folder`, replacing a file named `to` (where the system offers
// it, without disturbing handles still open on the replaced file), then flushes `file` — the open
// handle of `from` — under its new name. A failed rename gives "replace store: ..." and the old
// file stays; a failed flush gives an unconfirmed commit. The handle is closed on every path; a
// close error is joined after the step's error.
Error ReplaceDurably(const Folder& folder, const std::string& from, const std::string& to,
                     File file);

// ReplaceDurably without the flush: for derived files that a crash may leave old, empty or
// missing, and that are rebuilt then. A failed rename gives "replace store: ..." and the old file
// stays. The handle is closed on every path; a close error is joined after the rename's error.
Error Replace(const Folder& folder, const std::string& from, const std::string& to, File file);

// Renames the existing file `source` within its own folder to the base name of `target` (the
// rest of `target` is ignored), replacing a file of that name, as ReplaceDurably does. Failures
// to open the folder or the source are returned unchanged.
Error ReplaceFile(const std::string& source, const std::string& target);

// Reads the whole file at path, opened with read, write and delete sharing so that writers and a
// replacement may go on meanwhile. A busy, denied or missing file is tried five times in all
// (sleeping 1, 2, 3 and 4 ms between attempts); the final error reads "open <path>: <system
// message>" and wraps the system's error. A link is followed; what it leads to, like the path
// itself, must be a regular file ("open <path>: not a regular file", ErrNotRegularFile) of at
// most `limit` bytes ("read <path>: larger than <limit> bytes").
Result<std::string> ReadShared(const std::string& path, std::int64_t limit = kReadLimit);
// The same for a file that is only ever replaced by a rename and is often absent: a name that
// is not there is absent at once (nullopt), without the retries, as is one that goes during the
// read. Other errors are ReadShared's.
Result<std::optional<std::string>> ReadSharedIfPresent(const std::string& path,
                                                       std::int64_t limit = kReadLimit);

// Releases a lock: unlocks the byte and closes the lock file, ignoring errors. Call it once; later
// calls do nothing. When every copy of it is destroyed uncalled, the lock is released then.
using Release = std::function<void()>;

// Takes the lock of the lock file at path (created, owner read and write, when missing), waiting
// as long as it takes. A shared lock coexists with other shared locks; an exclusive one excludes
// every other lock, including one taken through another handle of this process. Not re-entrant.
// The lock file itself is never a link that is followed: a link, or anything but a regular file,
// in its place fails with "open <path>: not a regular file" (ErrNotRegularFile).
Result<Release> LockFile(const std::string& path, bool exclusive);

struct TryLock {
  Release release;  // set only when acquired
  bool acquired = false;
};

// As LockFile without waiting: a lock held elsewhere gives acquired false and no error.
Result<TryLock> TryLockFile(const std::string& path, bool exclusive);
Result<TryLock> TryLockExclusive(const std::string& path);

// Tries the lock every 10 ms until it is granted or ctx ends, whose error (ErrCanceled,
// ErrDeadlineExceeded) is then returned. A context that has already ended returns its error
// without touching the lock file.
Result<Release> LockFileContext(const Context& ctx, const std::string& path, bool exclusive);

// The same three for the lock file `name` beneath an open folder (a name as Folder::Open takes
// it), so that no link on the way is followed either. Errors name the folder's path and `name`.
Result<Release> LockFileAt(const Folder& folder, const std::string& name, bool exclusive);
Result<TryLock> TryLockFileAt(const Folder& folder, const std::string& name, bool exclusive);
Result<Release> LockFileContextAt(const Context& ctx, const Folder& folder,
                                  const std::string& name, bool exclusive);

// True when err is, or wraps, an unconfirmed commit: the new content replaced the old one but
// the flush after the replacement failed. Callers treat the write as having taken effect.
bool IsCommitUnconfirmed(const Error& err);

}  // namespace yeld::fileio
