// Counting how often code opens a file, for tests of what a command reads (Linux: inotify).
#pragma once

#include <string>

namespace yeld::testing {

// Watches one existing file from its making on.
class FileOpens {
 public:
  explicit FileOpens(const std::string& path);
  ~FileOpens();
  FileOpens(const FileOpens&) = delete;
  FileOpens& operator=(const FileOpens&) = delete;

  // The opens since the watch began. -1 when the file could not be watched.
  int Count();

 private:
  int fd_ = -1;
  int count_ = 0;
};

}  // namespace yeld::testing
