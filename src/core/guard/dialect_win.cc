/*
 * Supplies the Windows answers: `.git` matched without regard to ASCII case, and drive-or-share
 * wording.
 */
#include "core/guard/dialect.h"

namespace yeld::guard::dialect {

bool IsGitName(std::string_view name) {
  // The length test keeps `.gitignore` out; `.GIT` passes it.
  if (name.size() != 4 || name[0] != '.') return false;
  static constexpr std::string_view git = "git";
  for (size_t i = 0; i < 3; ++i) {
    char c = name[i + 1];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != git[i]) return false;
  }
  return true;
}

std::string_view VolumeRootReason() { return "it is a drive or share root"; }

}  // namespace yeld::guard::dialect
