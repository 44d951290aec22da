// The programs taken out of a release archive: only regular entries whose name (after one
// leading "./") is a wanted name exactly; each created new in the destination, at most 128 MiB.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

// A gzip stream over bytes in memory.
class GzipReader {
 public:
  virtual ~GzipReader() = default;
  // Up to n bytes; 0 at the end of the stream.
  virtual Result<size_t> Read(char* out, size_t n) = 0;
};
Result<std::unique_ptr<GzipReader>> OpenGzip(std::string_view bytes);

// Each regular entry of a zip archive in memory, in the order of its central directory, with
// the reader of its data (0 at its end; a size or CRC-32 that differs from the directory's fails
// the last read). Folders and links are left out; an archive that cannot be read, an encrypted
// entry or one of a method other than stored or deflated fails the walk. The first failure of
// `each` ends it.
using ZipRead = std::function<Result<size_t>(char* out, size_t n)>;
using ZipVisitor = std::function<Error(const std::string& name, const ZipRead& read)>;
Error eachZipEntry(std::string_view archive, const ZipVisitor& each);

}  // namespace yeld::update
