/*
 * Classifies Windows paths by their leading characters alone, without asking the file system, so
 * the win rules work on every target.
 */
#include "hook/paths.h"

#include "pathutil/posix.h"

namespace yeld::hook {

namespace {

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool windowsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

namespace win {

bool IsAbs(std::string_view path) {
  if (DriveAbs(path)) return true;
  // Either separator will do, so "//host/share" passes, while "\w" has only one and fails.
  return path.size() >= 2 && windowsSeparator(path[0]) && windowsSeparator(path[1]);
}

bool DriveAbs(std::string_view path) {
  // The size test guards index 2: "C:" stops there, and "C:x" fails for want of a separator.
  return path.size() >= 3 && asciiLetter(path[0]) && path[1] == ':' && windowsSeparator(path[2]);
}

}  // namespace win


}  // namespace yeld::hook
