// The file operations the safe commit needs, relative to an open folder so that a name is never
// resolved again from a path once the folder was pinned. On Linux every call is made relative to
// a directory descriptor without following links. On Windows the folder's handle is held open
// without delete sharing, so the folder can be neither renamed nor removed while it is held, and
// the names below it are opened as the entries themselves (reparse points not followed).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace yeld::integrate {

// Which file an entry is: the volume and the file's index on it.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::string file;
  bool operator==(const FileIdentity&) const = default;
};

struct EntryInfo {
  bool exists = false;
  bool directory = false;
  bool regular = false;
  bool ordinary = false;  // not a link, junction or other special entry
  FileIdentity identity;
  std::int64_t size = 0;
  int mode = 0;  // permission bits on Linux; 0 where the platform has none
  std::int64_t owner = -1, group = -1;  // on Linux; -1 where the platform has none
};

extern const Error ErrNotExist;  // "file does not exist"

class Folder;

class File {
 public:
  struct Impl;
  explicit File(std::unique_ptr<Impl> impl);
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  ~File();

  Result<EntryInfo> Info() const;
  // The whole content; a file larger than limit fails naming path.
  Result<std::string> ReadAll(std::int64_t limit) const;
  Error Write(std::string_view data);
  Error Sync();
  // Renames this file, which lies in folder, to name there; without replace an existing entry
  // makes it fail. Deletes it (a read-only file too). Both work through the open file, whose
  // handle (on Windows) keeps others from touching it.
  Error RenameTo(const Folder& folder, std::string_view name, bool replace);
  Error Delete(const Folder& folder);
  // Gives this file the owner and group of original where the process may (on Linux, as root
  // for another user's file); where it may not, the file keeps its own and nothing fails.
  void KeepOwner(const EntryInfo& original);
  Error Close();

 private:
  std::unique_ptr<Impl> impl_;
};

class Folder {
 public:
  struct Impl;
  explicit Folder(std::unique_ptr<Impl> impl);
  Folder(Folder&&) noexcept;
  Folder& operator=(Folder&&) noexcept;
  ~Folder();

  // The root of the volume that holds the absolute path.
  static Result<Folder> OpenVolumeRoot(const std::string& path, std::string* root_path);
  // The folder at an absolute path, opened by its path (links on the way are followed; callers
  // check identities and ancestors).
  static Result<Folder> OpenPath(const std::string& path);

  const std::string& path() const;
  Result<EntryInfo> Info() const;
  // The entry's own information (a link is not followed); a missing entry has exists false.
  Result<EntryInfo> Examine(std::string_view name) const;
  Result<Folder> OpenChild(std::string_view name) const;
  Error MakeChild(std::string_view name) const;
  // For reading; with del, also for deleting it through the handle. On Windows it is shared for
  // reading only while open.
  Result<File> OpenRead(std::string_view name, bool del = false) const;
  // A new file that must not exist yet (mode on Linux; the umask applies).
  Result<File> CreateNew(std::string_view name, int mode) const;
  // The temporary file of one write, which RenameTo makes an entry of this folder. Where the
  // system allows, it has no name in the folder until then, so a process killed before the
  // rename leaves nothing behind; elsewhere it is CreateNew's file of that name.
  Result<File> CreateTemporary(std::string_view name, int mode) const;
  Error Sync() const;

 private:
  friend class File;
  std::unique_ptr<Impl> impl_;
};

// 26 characters of the base32 alphabet from the system's secure random source.
Result<std::string> RandomName();

}  // namespace yeld::integrate
