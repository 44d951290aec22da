// What the checkup's file-system layer does the same way on every platform.
#include "checkup/dirfs.h"

#include <algorithm>

namespace yeld::checkup::dirfs {

std::optional<std::vector<Entry>> List(const std::string& dir, size_t limit, bool follow) {
  std::vector<Entry> out;
  if (!Each(
          dir,
          [&](const Entry& e) {
            if (out.size() >= limit) return false;
            out.push_back(e);
            return true;
          },
          follow)) {
    return std::nullopt;
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace yeld::checkup::dirfs
