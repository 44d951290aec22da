// Tests only, on Linux: whether a started child keeps a descriptor of its starter's.
#pragma once

#include <functional>

namespace yeld::testing {

// Makes a pipe, runs `start` (which starts a child) while the pipe's write end is open, then
// closes that end and says whether the read end reaches its end within 20 seconds: false when
// the child kept a copy of the write end, as it would of any descriptor its starter did not
// close.
bool PipeReachesItsEnd(const std::function<void()>& start);

}  // namespace yeld::testing
