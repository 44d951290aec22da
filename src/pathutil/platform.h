// Picks the path dialect of the target and its system calls.
#pragma once

#ifdef _WIN32
#include "pathutil/win.h"
namespace yeld::pathutil {
namespace dialect = win;
}
#else
#include "pathutil/posix.h"
namespace yeld::pathutil {
namespace dialect = posix;
}
#endif

namespace yeld::pathutil {

// The dialect's operations backed by the real system calls.
const dialect::Ops& SystemOps();

}  // namespace yeld::pathutil
