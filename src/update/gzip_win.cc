#include "update/extract.h"

namespace yeld::update {

Result<std::unique_ptr<GzipReader>> OpenGzip(std::string_view) {
  return Fail(Error("gzip streams cannot be read by this build"));
}

}  // namespace yeld::update
