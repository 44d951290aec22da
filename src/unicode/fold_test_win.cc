/*
 * Takes the case tables as full when icu.dll loads from System32.
 */
#include <windows.h>

#include "unicode/fold_test_platform.h"

namespace yeld::unicode::testing {

bool FullCaseTables() {
  return LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) != nullptr;
}

}  // namespace yeld::unicode::testing
