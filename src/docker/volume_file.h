// The two files a volume burial writes by path in the grave folder it has just made.
#pragma once

#include <memory>
#include <string>

#include "docker/volume.h"

namespace yeld::docker {

class NewFile : public ByteSink {
 public:
  virtual Error Close() = 0;
};
// A file that must not exist yet, owner read and write only.
Result<std::unique_ptr<NewFile>> CreateExclusive(const std::string& path);

class ReadFile : public ByteSource {
 public:
  virtual Error Close() = 0;
};
Result<std::unique_ptr<ReadFile>> OpenForReading(const std::string& path);

}  // namespace yeld::docker
