#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace yeld::testing {

// A fresh directory under the system's temporary folder, removed with everything in it when the
// value goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

std::string ReadFileBytes(const std::filesystem::path& path);
// Writes the file whole; a file that cannot be written fails the running test (outside a test,
// such as in a child process, the program ends with an error).
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);
// Puts a new file with these bytes in place of the object at path. The new file is made while
// the old one still exists, so the two never share an identity: under Wine a file ID is the
// inode number, which Linux hands to the next new file once the old one is deleted.
void ReplaceFileBytes(const std::filesystem::path& path, const std::string& bytes);
// Puts a new folder in place of the object at path, made, and handed to `fill` where given,
// while the old one still exists, so that neither it nor what `fill` puts in it can take an
// identity the old object frees.
void ReplaceWithFolder(const std::filesystem::path& path,
                       const std::function<void(const std::filesystem::path&)>& fill = {});

}  // namespace yeld::testing
