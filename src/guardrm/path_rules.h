// The path dialect in which the replacement commands and the translation read operands. Windows
// refuses shapes it would read in more than one way (a path rooted at "/" that Git Bash writes
// for a drive, a drive-relative path, a name Windows would strip of a trailing dot or space) and
// splits at "\" as well as "/"; POSIX reads every such shape as an ordinary name.
#pragma once

namespace yeld::guardrm {

struct PathRules {
  bool windows = false;
};

inline constexpr PathRules kWindowsPathRules{.windows = true};
inline constexpr PathRules kPosixPathRules{.windows = false};

// The rules of the system this program runs on.
PathRules TargetPathRules();

}  // namespace yeld::guardrm
