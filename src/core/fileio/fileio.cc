/*
 * Puts replacement writes, retried reads and lock handles on top of the per-system calls in
 * native. A write splits its path, opens the folder once, then creates and renames the temporary
 * file relative to that handle, so both names are resolved in one directory even if the path comes
 * to mean another meanwhile. The one-step and two-step writers share assignable function variables
 * for writing, flushing and renaming. Path locks and folder locks meet in one lockFile, which
 * turns the open handle into a Release that owns it.
 */
#include "core/fileio/fileio.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/fileio/native.h"
#include "core/fileio/steps.h"
#include "core/fs/fs.h"
#include "errors/quote.h"

namespace yeld::fileio {

namespace {

// The new content replaced the old one, but the flush after the replacement failed.
struct unconfirmedCommit {
  Error cause;

  std::string Message() const {
    return "flush replaced file (commit unconfirmed): " + cause.Message();
  }
  std::vector<Error> Causes() const { return {cause}; }
};

bool isSeparator(char c) { return native::Separators().find(c) != std::string_view::npos; }

struct SplitPath {
  std::string dir;
  std::string base;
};

// The folder and the base name of path, in this target's dialect. A root keeps its separator
// ("/", "C:\"), any other folder loses its trailing separators.
SplitPath splitPath(const std::string& path) {
  // "a/b//c" gives "a/b" and "c", "c" gives "." and "c", "/c" gives "/" and "c", and "a/" gives
  // "a" and an empty base, which the writers refuse.
  std::size_t pos = path.find_last_of(native::Separators());
  if (pos == std::string::npos) return {".", path};
  SplitPath out{path.substr(0, pos + 1), path.substr(pos + 1)};
  std::size_t end = out.dir.size();
  while (end > 0 && isSeparator(out.dir[end - 1])) --end;
  if (end == 0) {
    out.dir.resize(1);
  } else if (end == 2 && out.dir[1] == ':') {
    // The scan stopped after "C:", so one separator goes back on: "C:" alone would mean the
    // current folder of that drive.
    out.dir.resize(3);
  } else {
    out.dir.resize(end);
  }
  return out;
}

// A name opened through a folder must stay inside it.
Error checkName(const std::string& name) {
  auto invalid = [&] {
    return Errorf("invalid name {}: it must name an entry inside its folder", Quote(name));
  };
  if (name.empty() || name.find('\0') != std::string::npos || isSeparator(name[0])) {
    return invalid();
  }
  // Where a backslash separates, "C:x" names a drive and is refused; elsewhere "a:b" stays an
  // ordinary name.
  if (name.size() >= 2 && name[1] == ':' && isSeparator('\\')) return invalid();
  std::size_t start = 0;
  // Compares whole elements, so "a/../b" is refused while "a..b" and "..x" pass.
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !isSeparator(name[end])) ++end;
    std::string_view element(name.data() + start, end - start);
    if (element == "." || element == "..") return invalid();
    start = end + 1;
  }
  return Error();
}

std::string joinForDisplay(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  if (isSeparator(dir.back())) return dir + name;
  return dir + native::Separators()[0] + name;
}

Error closeHandle(std::intptr_t& h) {
  if (h == File::kInvalid) return Error();
  // The handle is forgotten even when closing fails, since a second try could close a number the
  // system has given to something else by then.
  Error err = native::Close(h);
  h = File::kInvalid;
  return err;
}

// Holds a locked lock file until released, or until the last copy of the release goes away.
struct heldLock {
  native::Handle h;

  explicit heldLock(native::Handle handle) : h(handle) {}
  heldLock(const heldLock&) = delete;
  heldLock& operator=(const heldLock&) = delete;
  ~heldLock() { release(); }

  void release() {
    if (h == File::kInvalid) return;
    native::UnlockByte(h);
    (void)native::Close(h);
    h = File::kInvalid;
  }
};

Release releaseOf(native::Handle h) {
  // std::function needs a copyable callable and heldLock is not one, so the copies share it. The
  // first call through any copy unlocks for all of them, and h then being invalid turns later
  // calls and the destructor into no-ops.
  auto held = std::make_shared<heldLock>(h);
  return [held] { held->release(); };
}

// The lock file `name` beneath `folder` (-1 for a path), shown as `shown` in errors.
Result<TryLock> lockFile(native::Handle folder, const std::string& name, const std::string& shown,
                         bool exclusive, bool wait) {
  auto h = native::OpenLockFile(folder, name);
  if (!h) return Fail(Wrapf(h.error(), "open {}", shown));
  bool busy = false;
  Error err = native::LockByte(*h, exclusive, wait, &busy);
  // No Release owns the handle yet, so both outcomes must close it here. Busy then comes back as
  // acquired false without an error.
  if (err || busy) {
    (void)native::Close(*h);
    if (err) return Fail(Wrapf(err, "lock {}", shown));
    return TryLock{};
  }
  return TryLock{releaseOf(*h), true};
}

Result<TryLock> lockFile(const std::string& path, bool exclusive, bool wait) {
  return lockFile(File::kInvalid, path, path, exclusive, wait);
}

Result<TryLock> lockFileAt(const Folder& folder, const std::string& name, bool exclusive,
                           bool wait) {
  if (Error err = checkName(name)) return Fail(err);
  return lockFile(folder.native(), name, joinForDisplay(folder.Path(), name), exclusive, wait);
}

template <class TryOnce>
Result<Release> pollLock(const Context& ctx, const TryOnce& try_once) {
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    Result<TryLock> lock = try_once();
    if (!lock) return Fail(lock.error());
    if (lock->acquired) return std::move(lock->release);
    // Only a busy lock gets this far; an error from an attempt has already ended the loop.
    if (ctx.WaitFor(std::chrono::milliseconds(10))) return Fail(ctx.Err());
  }
}

}  // namespace

// constinit makes this ready before any dynamic initialiser runs, so start-up code elsewhere can
// already refer to it.
constinit const Error::Sentinel kErrNotRegularFile("not a regular file");
const Error ErrNotRegularFile(kErrNotRegularFile);

std::function<Error(const File&, std::string_view)> writeStoreBytes =
    [](const File& file, std::string_view data) { return file.WriteAll(data); };

std::function<Error(const File&)> syncFile = [](const File& file) { return file.Sync(); };

std::function<Error(const Folder&, const std::string&, const std::string&, const File&)>
    renameStore = [](const Folder& folder, const std::string& from, const std::string& to,
                     const File& file) {
      return native::RenameAt(folder.native(), from, to, file.native());
    };

// The content was flushed before the rename: what is left is the new name, which the folder's
// flush keeps where the system flushes folders, and the renamed handle's flush where it does not.
std::function<Error(const Folder&, const File&)> syncReplacement = [](const Folder& folder,
                                                                      const File& file) {
  if (Error err = native::SyncRenamedFile(file.native())) return err;
  return native::SyncFolder(folder.native());
};

// --- File and Folder ----------------------------------------------------------------------

File::File(File&& other) noexcept : h_(other.h_), name_(std::move(other.name_)) {
  other.h_ = kInvalid;
}

File& File::operator=(File&& other) noexcept {
  // Closing first keeps the handle held so far from leaking, and the self check keeps a self-move
  // from closing the handle it should keep.
  if (this != &other) {
    (void)Close();
    h_ = other.h_;
    name_ = std::move(other.name_);
    other.h_ = kInvalid;
  }
  return *this;
}

File::~File() { (void)Close(); }

Error File::WriteAll(std::string_view data) const { return native::WriteAll(h_, data); }

Error File::Sync() const { return native::Sync(h_); }

Error File::Close() { return closeHandle(h_); }

Folder::Folder(Folder&& other) noexcept : h_(other.h_), path_(std::move(other.path_)) {
  other.h_ = File::kInvalid;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    (void)Close();
    h_ = other.h_;
    path_ = std::move(other.path_);
    other.h_ = File::kInvalid;
  }
  return *this;
}

Folder::~Folder() { (void)Close(); }

Result<File> Folder::Open(const std::string& name, OpenMode mode) const {
  if (Error err = checkName(name)) return Fail(err);
  auto h = native::OpenAt(h_, name, mode);
  if (!h) return Fail(Wrapf(h.error(), "open {}", joinForDisplay(path_, name)));
  return File(*h, name);
}

Error Folder::Remove(const std::string& name) const {
  if (Error err = checkName(name)) return err;
  return Wrapf(native::RemoveAt(h_, name), "remove {}", joinForDisplay(path_, name));
}

Error Folder::Close() { return closeHandle(h_); }

Result<Folder> OpenFolder(const std::string& path) {
  auto h = native::OpenFolder(path);
  if (!h) return Fail(Wrapf(h.error(), "open {}", path));
  return Folder(*h, path);
}

// --- Durable replacement ------------------------------------------------------------------

Error WriteDurably(const std::string& path, std::string_view data) {
  SplitPath sp = splitPath(path);
  if (sp.base.empty()) return Errorf("write store: {} names no file", Quote(path));
  auto folder = OpenFolder(sp.dir);
  if (!folder) return Wrap(folder.error(), "write store");
  // The temporary file sits beside the target because a rename replaces atomically only within one
  // file system. Its name is fixed, so two unguarded writers of one path would truncate each
  // other's content.
  const std::string tmp = sp.base + ".tmp";
  auto file = folder->Open(tmp, OpenMode::kCreateTruncate);
  if (!file) return Wrap(file.error(), "write store");
  if (Error err = writeStoreBytes(*file, data)) {
    return Join({Wrap(err, "write store"), file->Close()});
  }
  // Must come before the rename: otherwise a crash could leave the target's name on content that
  // never reached the disk.
  if (Error err = syncFile(*file)) {
    return Join({Wrap(err, "flush store"), file->Close()});
  }
  return ReplaceDurably(*folder, tmp, sp.base, std::move(*file));
}

Result<PendingReplacement> BeginReplacement(const std::string& path, std::string_view data) {
  SplitPath sp = splitPath(path);
  if (sp.base.empty()) return Fail(Errorf("write store: {} names no file", Quote(path)));
  auto folder = OpenFolder(sp.dir);
  if (!folder) return Fail(Wrap(folder.error(), "write store"));
  std::string tmp = sp.base + ".tmp";
  auto file = folder->Open(tmp, OpenMode::kCreateTruncate);
  if (!file) return Fail(Wrap(file.error(), "write store"));
  if (Error err = writeStoreBytes(*file, data)) {
    return Fail(Join({Wrap(err, "write store"), file->Close()}));
  }
  return PendingReplacement(std::move(*folder), std::move(*file), std::move(tmp),
                            std::move(sp.base));
}

Error PendingReplacement::Flush() {
  // An open file is what marks a replacement as pending. Finish closes it on every path past its
  // own check, so a later Flush or Finish stops here, as does one on a default-constructed object.
  if (!file_.IsOpen()) return Errorf("replace {}: not pending", Quote(base_));
  if (Error err = syncFile(file_)) return Wrap(err, "flush store");
  // Set only after a successful flush, so that Finish flushes again when this one failed and skips
  // it otherwise.
  flushed_ = true;
  return Error();
}

Error PendingReplacement::Finish() {
  if (!file_.IsOpen()) return Errorf("replace {}: not pending", Quote(base_));
  if (Error err = flushed_ ? Error() : syncFile(file_)) {
    return Join({Wrap(err, "flush store"), file_.Close()});
  }
  Error step = renameStore(folder_, tmp_, base_, file_);
  // A failed rename leaves the old file in place, while a failed flush after it finds the new one
  // already there, hence two kinds of error. The folder itself is not flushed here; that is left
  // to a later SyncFolder.
  if (step) {
    step = Wrap(step, "replace store");
  } else if (Error err = native::SyncRenamedFile(file_.native())) {
    step = Error::Typed(unconfirmedCommit{err});
  }
  Error closed = file_.Close();
  return Join({step, closed, folder_.Close()});
}

Error SyncFolder(const std::string& path) {
  auto folder = OpenFolder(path);
  if (!folder) return Wrap(folder.error(), "flush");
  if (Error err = native::SyncFolder(folder->native())) return Wrapf(err, "flush {}", path);
  return folder->Close();
}

namespace {

// The rename of a replacement, of names that stay inside the folder.
Error renameInFolder(const Folder& folder, const std::string& from, const std::string& to,
                     const File& file) {
  Error step = checkName(from);
  if (!step) step = checkName(to);
  if (!step) step = renameStore(folder, from, to, file);
  return step ? Wrap(step, "replace store") : Error();
}

}  // namespace

Error ReplaceDurably(const Folder& folder, const std::string& from, const std::string& to,
                     File file) {
  Error step = renameInFolder(folder, from, to, file);
  if (!step) {
    // Reached only once the rename took effect. The typed error lets callers tell this from
    // failures that kept the old file.
    if (Error err = syncReplacement(folder, file)) step = Error::Typed(unconfirmedCommit{err});
  }
  return Join({step, file.Close()});
}

Error Replace(const Folder& folder, const std::string& from, const std::string& to, File file) {
  Error step = renameInFolder(folder, from, to, file);
  return Join({step, file.Close()});
}

// With source "/d/a.new" and target "/e/b" the result is "/d/b". The content is not flushed before
// the rename, so a caller who needs that must have done it already.
Error ReplaceFile(const std::string& source, const std::string& target) {
  SplitPath src = splitPath(source);
  auto folder = OpenFolder(src.dir);
  if (!folder) return folder.error();
  auto file = folder->Open(src.base, OpenMode::kExisting);
  if (!file) return file.error();
  return ReplaceDurably(*folder, src.base, splitPath(target).base, std::move(*file));
}

// Looks for the type and not the text, so the answer survives wrapping and joining with a close
// error.
bool IsCommitUnconfirmed(const Error& err) { return As<unconfirmedCommit>(err) != nullptr; }

// --- Shared reads -------------------------------------------------------------------------

Result<std::string> ReadShared(const std::string& path, std::int64_t limit) {
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    bool retry = false;
    auto data = native::ReadOnce(path, limit, &retry);
    // A failure that ReadOnce does not mark for retry returns at once. The fifth result is
    // returned whatever it is, so the pauses requested add up to 1 + 2 + 3 + 4 = 10 ms at most.
    if (data || !retry || attempt == kAttempts) return data;
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt));
  }
}

Result<std::optional<std::string>> ReadSharedIfPresent(const std::string& path, std::int64_t limit) {
  std::error_code ec;
  // Marks the bytes as UTF-8; from a plain std::string, Windows would read them in its narrow code
  // page.
  const std::filesystem::path native(std::u8string(path.begin(), path.end()));
  // symlink_status does not follow a link, so a dangling one counts as present and goes on to
  // ReadShared. Any other status failure is left to ReadShared too, which reports it in its own
  // form.
  if (std::filesystem::symlink_status(native, ec).type() == std::filesystem::file_type::not_found) {
    return std::optional<std::string>();
  }
  auto data = ReadShared(path, limit);
  if (!data) {
    // Covers a file that went away after the check above.
    if (Is(data.error(), fs::ErrNotFound)) return std::optional<std::string>();
    return Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

// --- Lock files ---------------------------------------------------------------------------

Result<Release> LockFile(const std::string& path, bool exclusive) {
  // acquired is not looked at, which relies on a waiting LockByte never reporting busy; the
  // release would be empty then.
  auto lock = lockFile(path, exclusive, true);
  if (!lock) return Fail(lock.error());
  return std::move(lock->release);
}

Result<TryLock> TryLockFile(const std::string& path, bool exclusive) {
  return lockFile(path, exclusive, false);
}

Result<TryLock> TryLockExclusive(const std::string& path) { return TryLockFile(path, true); }

Result<Release> LockFileContext(const Context& ctx, const std::string& path, bool exclusive) {
  return pollLock(ctx, [&] { return TryLockFile(path, exclusive); });
}

Result<Release> LockFileAt(const Folder& folder, const std::string& name, bool exclusive) {
  auto lock = lockFileAt(folder, name, exclusive, true);
  if (!lock) return Fail(lock.error());
  return std::move(lock->release);
}

Result<TryLock> TryLockFileAt(const Folder& folder, const std::string& name, bool exclusive) {
  return lockFileAt(folder, name, exclusive, false);
}

// The folder must stay open for the whole wait, since each attempt opens the name through its
// handle. An invalid name fails on the first attempt and is not polled.
Result<Release> LockFileContextAt(const Context& ctx, const Folder& folder,
                                  const std::string& name, bool exclusive) {
  return pollLock(ctx, [&] { return TryLockFileAt(folder, name, exclusive); });
}

}  // namespace yeld::fileio
