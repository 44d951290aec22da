#include "hook/dialect_test.h"

namespace yeld::hook::testing {

// On Linux a host's paths are this machine's: a WSL-looking path is just a path, and a drive
// path is a relative name.
const NativeForms& Native() {
  static const NativeForms forms{
      .dir = "/w/p",
      .file = "/w/p/a.txt",
      .sub = "/w/p/src",
      .sub_file = "/w/p/src/a.ts",
      .other_file = "/w/other/a.ts",
      .wsl_dir = "/mnt/c/p",
      .wsl_native = "/mnt/c/p",
      .wsl_file = "/w/p/a.txt",
      .foreign_dir = "C:\\p",
  };
  return forms;
}

}  // namespace yeld::hook::testing
