// The programs' test clock. A test of the built programs names a file in YELD_TEST_CLOCK that
// holds how far their clock reads ahead of the machine's ("1500ms", "2h", "-30s", "0"); app::Open
// reads it once and sets the system clock's offset, so every clock the program reads (the
// service's, the hook's, the command's and the daemon's) moves together, and the test writes a
// larger offset instead of sleeping. The resident loop reads the file again at each wake, and a
// change of it wakes the loop when it lies in the data directory. Unset, nothing is read.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"
#include "procrun/env.h"
#include "timeutil/clock_offset.h"

namespace yeld::app {

inline constexpr std::string_view kTestClockVariable = "YELD_TEST_CLOCK";

// An offset: an optional sign, decimal digits and a unit among ns, us, ms, s, m, h and d ("0"
// alone needs none); surrounding blanks and line ends are allowed, anything else is an error, as
// is an offset beyond 100 years.
Result<Duration> ParseClockOffset(std::string_view text);

// The clock file YELD_TEST_CLOCK names; empty when the variable is unset or empty. A relative
// path is an error.
Result<std::string> TestClockFile(const procrun::Env& env);

// The offset the file holds: zero while there is no file yet; a file that is not a regular one,
// is larger than a line or does not hold an offset is an error.
Result<Duration> ReadTestClock(const std::string& file);

// Reads the test clock once per process and sets the system clock's offset; later calls give
// the first call's result. Does nothing without YELD_TEST_CLOCK.
Error InstallTestClock(const procrun::Env& env);

// Reads the file again and sets the offset it holds now; on an error the offset stays.
Error RefreshTestClock(const std::string& file);

}  // namespace yeld::app
