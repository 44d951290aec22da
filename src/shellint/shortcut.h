// Windows shortcut files (.lnk) for the window program, made and read by the shell's link object
// (the one WScript.Shell's shortcuts wrap): the bytes of a new shortcut with its four properties,
// and the target and description stored in a shortcut's bytes. Each call runs in a COM apartment
// of its own on a thread of its own, through a temporary file that is removed on every way out.
#pragma once

#include <string>

#include "errors/error.h"

namespace yeld::shellint::shortcut {

// The description every shortcut the system makes carries.
inline constexpr std::string_view kDescription = "Cairnbox init shortcut";

// The bytes of a shortcut to target: its description, the target, the target's folder as the
// working folder and the target's first icon.
Result<std::string> Encode(const std::string& target);
// The target path and the description stored in a shortcut's bytes ("" when none is).
Result<std::string> Target(const std::string& bytes);
Result<std::string> Description(const std::string& bytes);

}  // namespace yeld::shellint::shortcut
