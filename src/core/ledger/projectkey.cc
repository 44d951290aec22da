/*
 * Builds a case-insensitive key by folding the cleaned path: `C:/A/../B` gives `c:\b`.
 */
#include "core/ledger/projectkey.h"

#include "pathutil/win.h"
#include "unicode/fold.h"

namespace yeld::ledger {

std::string windowsProjectKey(std::string_view path) {
  return unicode::Fold(pathutil::win::Clean(path));
}

}  // namespace yeld::ledger
