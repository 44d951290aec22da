/*
 * Gives the tests Windows paths, with /mnt/c/p as the WSL name of C:\p and a POSIX home folder as
 * the foreign directory.
 */
#include "hook/dialect_test.h"

namespace yeld::hook::testing {

const NativeForms& Native() {
  static const NativeForms forms{
      .dir = "C:\\p",
      .file = "C:\\p\\a.txt",
      .sub = "C:\\p\\src",
      .sub_file = "C:\\p\\src\\a.ts",
      .other_file = "D:\\other\\a.ts",
      .wsl_dir = "/mnt/c/p",
      .wsl_native = "C:\\p",
      .wsl_file = "/mnt/c/p/a.txt",
      .foreign_dir = "/home/u/p",
  };
  return forms;
}

}  // namespace yeld::hook::testing
