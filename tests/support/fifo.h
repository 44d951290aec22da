// Waiting on FIFOs in tests of code that must never wait on one.
#pragma once

#include <functional>
#include <string>

namespace yeld::testing {

// Runs fn, which must come back on its own. If it is still waiting after a few seconds (in the
// open of a FIFO nobody reads or writes), the FIFO's other end is opened so that it ends, and the
// test fails.
void ExpectPrompt(const std::string& fifo, const std::function<void()>& fn);

}  // namespace yeld::testing
