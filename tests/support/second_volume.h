// Windows only: the drive a test run offers as a second volume, named in YELD_TEST_SECOND_VOLUME
// (`Y:\`). Tests may write at its root, which no drive of a real machine offers them.
#pragma once

#include <string>

namespace yeld::testing {

inline constexpr char kSecondVolumeVariable[] = "YELD_TEST_SECOND_VOLUME";

// The root (`Y:\`) of the named drive when it is a fixed drive of another volume serial than
// the volume holding `beside`; "" when no drive is named. A named drive that is none of that fails
// the calling test, so that a broken test run does not pass by skipping.
std::string SecondVolumeRoot(const std::string& beside);

}  // namespace yeld::testing
