// A downloaded program between its download and its use: what lies at a path (links never
// followed), and a file of the installer folder opened through the folder's handle, so that its
// name cannot resolve outside the folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace yeld::update {

enum class EntryKind { kMissing, kDir, kFile, kLink, kOther };
struct EntryInfo {
  EntryKind kind = EntryKind::kMissing;
  bool reparse = false;  // a junction, mount point or other reparse point (Windows)
};
// The entry itself, a final link not followed; a missing entry is kMissing, other failures errors.
Result<EntryInfo> entryInfo(const std::string& path);

class StagedFile {
 public:
  // Creates name in folder exclusively, for reading and writing.
  static Result<StagedFile> Create(const std::string& folder, const std::string& name);
  // Opens the regular file name of folder for reading; a link is refused.
  static Result<StagedFile> Open(const std::string& folder, const std::string& name);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();

  Error Write(std::string_view data);
  // The SHA-256 of the whole file, read from its start, as 64 lower-case hex digits.
  Result<std::string> Digest();
  Error Close();
  // Removes the file's name from its folder.
  Error Remove();

 private:
  StagedFile() = default;
  std::intptr_t dir_ = -1, file_ = -1;
  std::string folder_, name_;
};

}  // namespace yeld::update
