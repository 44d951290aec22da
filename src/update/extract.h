// The programs taken out of a release archive: only regular entries whose name (after one
// leading "./") is a wanted name exactly; each created new in the destination, at most 128 MiB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace yeld::update {

inline constexpr std::int64_t kEntryLimit = 128LL << 20;

Result<std::vector<std::string>> extractReleasePrograms(std::string_view archive, std::string_view archive_name,
                                                        const std::vector<std::string>& required,
                                                        const std::vector<std::string>& optional,
                                                        const std::string& dest);

// A gzip stream over bytes in memory (zlib on Linux; the Windows build has none yet).
class GzipReader {
 public:
  virtual ~GzipReader() = default;
  // Up to n bytes; 0 at the end of the stream.
  virtual Result<size_t> Read(char* out, size_t n) = 0;
};
Result<std::unique_ptr<GzipReader>> OpenGzip(std::string_view bytes);

}  // namespace yeld::update
