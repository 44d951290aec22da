/*
 * Pins the exact text of the error record and runs CheckItem on a real directory tree under
 * different options. The messages are compared in full, so a change of wording in the helpers
 * beneath CheckItem shows up here as well.
 */
#include "cli/removeitem/removeitem.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace yeld::cli::removeitem {
namespace {

namespace fsys = std::filesystem;

// The ESC byte becomes \x1b, while the backslashes of the path stay single.
TEST(ErrorRecord, ReadsAsPowerShellWritesIt) {
  EXPECT_EQ(ErrorRecord("C:\\w\\a\x1b", "denied"),
            "Remove-Item : Cannot remove item 'C:\\w\\a\\x1b': denied\n"
            "    + CategoryInfo          : WriteError: (C:\\w\\a\\x1b) [Remove-Item], IOException\n"
            "    + FullyQualifiedErrorId : RemoveItemError,Microsoft.PowerShell.Commands.RemoveItemCommand\n");
}

TEST(CheckItem, ExistenceContentAndProtectedEntries) {
  yeld::testing::TempDir dir;
  fsys::create_directories(dir / "full" / "sub");
  std::ofstream(dir / "full" / "sub" / "a.txt").put('x');
  fsys::create_directory(dir / "empty");
  fsys::create_directories(dir / "secret" / "in");
  const fsys::path locked = dir / "secret" / "in" / "locked.txt";
  std::ofstream(locked).put('x');
  // Read-only is the one attribute both systems set alike (hidden is a name on Linux).
  fsys::permissions(locked, fsys::perms::owner_write | fsys::perms::group_write |
                                fsys::perms::others_write, fsys::perm_options::remove);
  // The three option sets build on each other: no switches, Recurse alone, then Recurse with
  // Force.
  guardrm::ItemOptions plain, recurse, forced;
  recurse.Recursive = true;
  forced.Recursive = true;
  forced.Force = true;

  const std::string missing = (dir / "missing").string();
  EXPECT_EQ(CheckItem(missing, plain).Message(),
            "Cannot find path '" + missing + "' because it does not exist");
  EXPECT_EQ(CheckItem((dir / "full").string(), plain).Message(),
            "directory has children; -Recurse is required: Directory not empty");
  EXPECT_EQ(CheckItem((dir / "full").string(), recurse).Message(), "");
  // An empty directory passes without Recurse, which only content calls for.
  EXPECT_EQ(CheckItem((dir / "empty").string(), plain).Message(), "");
  // The protected file lies two levels below the item, so this also shows that the walk descends.
  EXPECT_EQ(CheckItem((dir / "secret").string(), recurse).Message(),
            "Access to '" + locked.string() + "' is denied; hidden or read-only items require -Force");
  EXPECT_EQ(CheckItem((dir / "secret").string(), forced).Message(), "");
  // Write permission is given back so that the temporary folder can be removed; Windows refuses to
  // delete a read-only file.
  fsys::permissions(locked, fsys::perms::owner_write, fsys::perm_options::add);
}

}  // namespace
}  // namespace yeld::cli::removeitem
