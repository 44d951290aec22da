// Planning one folder's desktop.ini, apart from the files themselves: what the block becomes,
// which names Explorer must be told about, the attributes of the file and the folder, and the
// checks the commit runs on the security descriptor and the backup streams it carries over.
// The Windows layer (desktopini_win.cc) reads and writes; everything it decides is here.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/fs.h"
#include "errors/error.h"

namespace yeld::shellint::labels::ini {

inline constexpr uint32_t kAttrReadOnly = 0x1, kAttrHidden = 0x2, kAttrSystem = 0x4, kAttrDirectory = 0x10,
                          kAttrArchive = 0x20, kAttrNormal = 0x80, kAttrReparse = 0x400;

// desktop.ini as read at planning.
struct FileState {
  bool exists = false;
  std::string data;
  uint32_t attrs = 0;
};

struct FolderPlan {
  std::string after;  // the bytes the file is to hold
  bool remove = false;
  uint32_t fileAttrs = 0, folderAttrs = 0;
  std::vector<std::string> names;  // items whose label appeared, changed or went
};

// The change of the folder `dir` (attributes dirAttrs) whose desktop.ini is `before`, for the
// labels given (item name to label text). A block copied from another folder is refused.
Result<FolderPlan> planFolder(const fs::Identity& dir, uint32_t dirAttrs, const FileState& before,
                              const std::map<std::string, std::string>& labels);
// Names whose label differs between the new labels and the entry lines of the old block.
std::vector<std::string> changedNames(const std::map<std::string, std::string>& labels, std::string_view oldLines);
// Whether the plan leaves the file and the folder exactly as they are.
bool planChangesNothing(const FolderPlan& plan, const FileState& before, uint32_t dirAttrs);

// A self-relative security descriptor may carry in its system list only the integrity label:
// resource attributes and scoped policies cannot be set again on a replacement.
Error checkVisibleSecurity(std::string_view descriptor);
struct SecurityParts {
  bool hasDacl = false, daclProtected = false, hasSacl = false;
};
Result<SecurityParts> securityParts(std::string_view descriptor);

// The backup streams of a file (the platform's backup-read format: a 20-byte header of kind,
// attributes, size and name length, the UTF-16 name, the content).
struct StreamKey {
  uint32_t id = 0;
  std::string name;
  int64_t offset = 0;  // of a sparse block
  friend auto operator<=>(const StreamKey&, const StreamKey&) = default;
};
struct StreamState {
  int64_t size = 0;
  uint32_t attributes = 0;
  std::array<uint8_t, 32> hash{};
  friend bool operator==(const StreamState&, const StreamState&) = default;
};
using StreamSnapshot = std::map<StreamKey, StreamState>;
inline constexpr uint32_t kStreamSparseBlock = 9;

// Reads up to n bytes into the buffer; 0 at the end.
using StreamRead = std::function<Result<size_t>(char* buf, size_t n)>;
// Writes the bytes to the copy (absent: no copy is made).
using StreamWrite = std::function<Error(std::string_view bytes)>;
// Walks the stream headers to the end, hashing every stream's content and passing header and
// content to `write` when given.
Result<StreamSnapshot> transferStreams(const StreamRead& read, const StreamWrite& write);

}  // namespace yeld::shellint::labels::ini
