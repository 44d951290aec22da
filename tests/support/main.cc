#include <gtest/gtest.h>

#ifndef _WIN32
#include <cstdlib>
#include <filesystem>
#include <string>
#endif

#include "support/child.h"

int main(int argc, char** argv) {
  int child = yeld::testing::RunChildIfRequested(argc, argv);
  if (child >= 0) return child;
#ifndef _WIN32
  // A developer's own runtime folder is not the tests' to write in (the programs keep lock files
  // and memos there): where one is set, the tests get a private one instead, gone at the end.
  std::string runtime;
  if (const char* set = std::getenv("XDG_RUNTIME_DIR"); set != nullptr && set[0] != '\0') {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    pattern.append("/yeld-test-runtime-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) return 2;
    runtime = pattern;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
#endif
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
#ifndef _WIN32
  if (!runtime.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(runtime, ec);
  }
#endif
  return result;
}
