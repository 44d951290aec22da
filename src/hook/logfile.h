// The one platform step the log writer needs beyond fileio: moving an open file's position to
// its end, giving the file's size.
#pragma once

#include <cstdint>

#include "core/fileio/fileio.h"
#include "errors/error.h"

namespace yeld::hook::platform {

yeld::Result<std::int64_t> SeekEnd(const fileio::File& file);

}  // namespace yeld::hook::platform
