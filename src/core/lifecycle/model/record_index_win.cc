#include "core/lifecycle/model/record_index.h"
#include "pathutil/win.h"
#include "unicode/fold.h"

namespace yeld::lifecycle::internal {

// Names are compared under simple case folding: the folded code points of the comparison form.
std::string samePathKey(std::string_view path) {
  const std::u32string folded =
      unicode::FoldedRunes(pathutil::win::ComparisonPath(pathutil::win::Clean(path)));
  std::string key;
  key.reserve(folded.size() * 4);
  for (char32_t c : folded) {
    for (int shift = 0; shift < 32; shift += 8) {
      key.push_back(static_cast<char>((c >> shift) & 0xFF));
    }
  }
  return key;
}

}  // namespace yeld::lifecycle::internal
