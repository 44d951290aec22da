// The Windows implementation of the file-system contract (core/fs/fs.h), with Win32 handles:
// objects are opened without following reparse points, identified by volume serial number and
// 128-bit file ID, and renamed or deleted through the very handle that was verified.
//
// Besides FS, a few free functions serve other parts of the system: identification of open
// handles, verified final paths, metadata stamps, directory-entry comparison, hard-link names,
// and the commit files through which configuration writers replace or remove a file only after
// verifying it.
//
// Handles appear here as void* (a Windows HANDLE) so that this header does not need
// <windows.h>.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/fs/fs.h"
#include "errors/error.h"
#include "errors/syserror.h"

namespace yeld::winfs {

// A Win32 error code as an error value. Its text is the system's message for the code.
using SystemError = ::yeld::SystemError;

// The Win32 code of the SystemError that err is or wraps; 0 when there is none.
std::uint32_t ErrorCode(const Error& err);

// An operation on a path that failed: "<op> <path>: <cause>". Wraps Err.
using PathError = ::yeld::PathError;

// What Recycle returns when the shell reported success but the file is still there.
extern const Error ErrNotRecycled;

class FS final : public fs::FS, public fs::HardlinkInspector, public fs::FileAncestryOpener {
 public:
  Result<fs::BurialEntryInfo> BurialEntry(fs::OpenDirectory& dir, const std::string& entry_path,
                                          const fs::Identity& root) override;
  Error CheckWatchClosed(const std::string& path, const fs::Identity& id,
                         bool directory) override;
  Result<std::string> FindRestored(const fs::Identity& parent,
                                   const fs::Identity& object) override;
  Result<fs::Identity> Identify(const std::string& path) override;
  Result<fs::Identity> IdentifyFollowing(const std::string& path) override;
  Result<fs::Inspection> Inspect(const std::string& path) override;
  Result<std::string> Locate(const fs::Identity& id) override;
  Result<fs::LongPathResult> LongPath(const std::string& path) override;
  Error MakeGrave(const std::string& path) override;
  Result<std::unique_ptr<fs::RestoreParent>> MkdirRestoreParent(fs::RestoreParent& parent,
                                                                const std::string& name) override;
  Error MovePinned(const std::string& path, const fs::Identity& id,
                   const std::string& destination) override;
  Error MovePinnedFrom(const std::string& path, const fs::Identity& id,
                       const std::vector<fs::InspectedParent>& parents,
                       const std::string& destination) override;
  Result<std::string> MovePinnedInto(const std::string& path, const fs::Identity& id,
                                     fs::RestoreParent& parent, const std::string& name) override;
  Result<std::unique_ptr<fs::DirectoryChanges>> NewDirectoryChanges(
      const std::string& path) override;
  Result<fs::Observation> ObserveWatch(const std::string& path, bool hold) override;
  Result<std::unique_ptr<fs::OpenDirectory>> OpenBurialDirectory(const std::string& path,
                                                                 const fs::Identity& id) override;
  Result<std::unique_ptr<fs::RestoreParent>> OpenRestoreParent(const std::string& path) override;
  Error PurgeGrave(const std::string& path, const fs::Identity& id, fs::PurgePlan plan) override;
  Result<std::string> RealPath(const std::string& path) override;
  Error Recycle(const std::string& path, const fs::Identity& id) override;
  Result<std::string> Resolve(const std::string& path) override;
  Result<bool> SameName(const std::string& a, const std::string& b) override;

  Result<std::vector<std::string>> HardlinkNames(const std::string& path) override;
  Result<fs::HardlinkInspection> InspectHardlinks(const std::string& path) override;

  Result<std::unique_ptr<fs::FileAncestry>> OpenFileAncestry(const std::string& path,
                                                             const fs::Identity& id) override;
};

// Identity of what `path` resolves to, following links, hard links allowed. The volume is the
// path's volume root as written (not normalised); errors are the system's, unmapped.
Result<fs::Identity> IdentifyFollowing(const std::string& path);

// Identity of an open handle (a HANDLE), with the volume root of the path it was opened by. A
// regular file with more than one link is refused. The caller keeps the handle.
Result<fs::Identity> IdentifyHandle(void* handle, const std::string& path);

// The verified final path of the object at `path`, not following a final link: the name as
// stored on disk, proven to reopen to the same object. Errors are the system's, unmapped.
Result<std::string> Canonical(const std::string& path);

// As Canonical, following links.
Result<std::string> Resolve(const std::string& path);

// A cheap stamp of a file's metadata, following links.
struct MetadataStamp {
  std::uint64_t Serial = 0;
  std::array<std::uint8_t, 16> FileID{};
  std::uint64_t Size = 0;
  std::int64_t Modified = 0;  // nanoseconds since 1970-01-01 UTC
  bool Directory = false;

  friend bool operator==(const MetadataStamp&, const MetadataStamp&) = default;
};
Result<MetadataStamp> ReadMetadata(const std::string& path);

// Whether two paths name the same entry of one folder: the same folder by identity and names
// equal under the folder's comparison (case-insensitive unless the folder is case-sensitive).
// A missing folder gives false without error.
Result<bool> SameDirectoryEntry(const std::string& a, const std::string& b);

// Every name of the file at `path`, as full paths in the order the system lists them.
Result<std::vector<std::string>> HardlinkNames(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Commit files: replace or remove a file only after verifying it, every step on open handles.

inline constexpr std::uint32_t kAccessDelete = 0x10000;
inline constexpr std::uint32_t kAccessWriteDacOwner = 0xC0000;

// An open file that carries the name it was opened or created as. Closing it closes the handle.
class CommitFile {
 public:
  CommitFile(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  CommitFile(const CommitFile&) = delete;
  CommitFile& operator=(const CommitFile&) = delete;
  ~CommitFile();

  void* Handle() const { return handle_; }
  const std::string& Name() const { return name_; }
  Error Close();

 private:
  void* handle_;
  std::string name_;
};

// An opened folder that knows its own name; relative creates and renames go through it.
class CommitRoot {
 public:
  CommitRoot(const CommitRoot&) = delete;
  CommitRoot& operator=(const CommitRoot&) = delete;
  ~CommitRoot();

  // Opens the folder at `path` (following links on the way, as any path open does).
  static Result<std::unique_ptr<CommitRoot>> Open(const std::string& path);
  const std::string& Name() const { return name_; }
  void* Handle() const { return handle_; }
  // A second handle on the same folder, owned by the caller (close it with CloseHandle).
  Result<void*> OpenSelf() const;
  Error Close();

 private:
  CommitRoot(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* handle_;
  std::string name_;
};

// Opens an existing file (a link as itself) for reading plus `access` (0 or kAccessDelete),
// sharing only reading: while it is open nobody else can write, delete or rename it. Fails with
// a PathError "open verified commit".
Result<std::unique_ptr<CommitFile>> OpenCommitFile(const std::string& path, std::uint32_t access);

// Deletes the file (opened with kAccessDelete) with POSIX semantics: the name goes when this
// handle closes, even while others hold the file open; the read-only attribute does not stop it.
Error DeleteCommitFile(CommitFile& file);

// Creates the new file `name` relative to `root`, failing when the name exists. Fails with a
// PathError "create commit temporary".
Result<std::unique_ptr<CommitFile>> CreateCommitTemporaryAt(
    const CommitRoot& root, const std::string& name, std::span<const std::uint32_t> extra = {});

// The rename request for `name` relative to the folder `dir` (kept open until the rename is
// done); with `replace` an existing target is replaced atomically.
Result<std::vector<std::uint8_t>> CommitRenameBuffer(void* dir, const std::string& name,
                                                     bool replace);

// Renames the file as `request` says. Without replacing, an existing target fails with
// ERROR_ALREADY_EXISTS (183).
Error RenameCommitFile(CommitFile& file, std::span<const std::uint8_t> request);

}  // namespace yeld::winfs
