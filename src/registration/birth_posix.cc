/*
 * Reads an entry's creation time with statx; a final link is not followed.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "registration/internal.h"

namespace yeld::registration::internal {

std::optional<Time> BirthTime(const std::string& path) {
  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st) != 0) {
    return std::nullopt;
  }
  // statx can succeed without supplying a birth time; the mask tells.
  if ((st.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  return FromUnix(st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
}

}  // namespace yeld::registration::internal
