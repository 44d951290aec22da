// The file-system queries of project detection, rules and trust records, per platform. Missing
// objects give errors that wrap fs::ErrNotFound.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/fs.h"
#include "errors/error.h"

namespace yeld::project::hostfs {

enum class Kind { Missing, File, Directory, Link, Other };

// What is at the path, links not followed; Missing without error when nothing is there.
Result<Kind> Lstat(const std::string& path);
// The same, following links.
Result<Kind> Stat(const std::string& path);

// The whole file; nullopt when it does not exist.
Result<std::optional<std::string>> ReadFile(const std::string& path);
// Appends to the file, creating it when missing.
Error AppendFile(const std::string& path, std::string_view bytes);
// Creates the folder and its missing parents (owner-only where modes exist).
Error MakeDirs(const std::string& path);
// Creates one new folder, owner-only where modes exist (made so, not narrowed afterwards); false
// without error when the name is already taken.
Result<bool> MakeNewDir(const std::string& path);
// The names in a folder, without "." and "..".
Result<std::vector<std::string>> ListNames(const std::string& dir);

// The verified final path of the object itself (a final link not followed).
Result<std::string> RealPath(const std::string& path);
// The final path of what the path resolves to, links followed.
Result<std::string> Resolve(const std::string& path);

struct FileKey {
  std::uint64_t Serial = 0;
  std::string FileID;
  friend bool operator==(const FileKey&, const FileKey&) = default;
};
// The identity of what the path resolves to, links followed.
Result<FileKey> IdentifyFollowing(const std::string& path);

// Whether two paths name the same entry of one folder (the same parent by identity and equal
// names as the folder compares them). A missing parent gives false without error.
Result<bool> SameDirectoryEntry(const std::string& a, const std::string& b);

// A cheap stamp of an object's metadata, read by name with links followed.
struct MetadataStamp {
  std::uint64_t Serial = 0;
  std::array<std::uint8_t, 16> FileID{};
  std::uint64_t Size = 0;
  std::int64_t Modified = 0;  // nanoseconds since 1970
  bool Directory = false;
  friend bool operator==(const MetadataStamp&, const MetadataStamp&) = default;
};
Result<MetadataStamp> ReadMetadata(const std::string& path);

}  // namespace yeld::project::hostfs

namespace yeld::project::hostfs {
// Reads a file in chunks of at most 65,536 bytes, opened so that others may still write,
// replace or delete it; stops at the first error of the sink.
Error ReadChunks(const std::string& path, const std::function<Error(std::string_view)>& sink);
}  // namespace yeld::project::hostfs
