#include <unistd.h>

#include <climits>
#include <string>

#include "cli/cmdutil/cmdutil.h"

namespace yeld::cli::cmdutil {

std::optional<std::string> ParentImage() {
  const pid_t parent = getppid();
  if (parent <= 0) return std::nullopt;
  char buf[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(parent) + "/exe";
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace yeld::cli::cmdutil
