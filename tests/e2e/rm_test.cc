// The deletion replacements rm, rmdir and remove-item: they refuse what the tools' grammars
// refuse, answer in the tools' own words and bury what the tools would have deleted.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace yeld::e2e {
namespace {

using ::testing::HasSubstr;

// Builds the full error text for one refusal, which callers compare with EXPECT_EQ, so spacing and
// line breaks count. The item appears twice, quoted in the first line and bare inside the
// parentheses: Record("build", e) starts "Cannot remove item 'build': " and later holds "(build)".
std::string Record(const std::string& item, const std::string& error) {
  return "Remove-Item : Cannot remove item '" + item + "': " + error +
         "\n    + CategoryInfo          : WriteError: (" + item +
         ") [Remove-Item], IOException\n    + FullyQualifiedErrorId : "
         "RemoveItemError,Microsoft.PowerShell.Commands.RemoveItemCommand\n";
}

TEST(RmTest, ReplacementsRefuseAsTheirGrammarsDo) {
  Home h;
  h.File("x");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"rm"}, "rm: missing operand\n"},
      {{"rmdir", "-v"}, "rmdir: missing operand\n"},
      {{"rmdir", "-p", "x"}, "rmdir: unsupported rmdir option -- 'p'\n"},
      {{"rmdir", "-r", "x"}, "rmdir: unsupported rmdir option -- 'r'\n"},
      {{"rm", "-h", "x"}, "rm: unsupported option -- 'h'\n"},
      {{"rm", "-i", "x"}, "rm: unsupported option -- 'i'\n"},
      {{"rm", "x", "."}, "rm: refusing to remove '.' or '..' directory: .\n"},
      {{"remove-item", "-f", "x"}, Record("", "unknown or ambiguous Remove-Item parameter '-f'")},
      {{"remove-item", "-WhatIf", "x"}, Record("", "unsupported Remove-Item parameter '-WhatIf'")},
      {{"remove-item", "x", "y"}, Record("", "Remove-Item accepts exactly one path")},
      {{"remove-item", "a[1]"},
       Record("", "wildcards are unsupported; use yeld rm in bash for shell expansion, or "
                  "-LiteralPath for literal names (including [ and ]): a[1]")},
      {{"git-clean", "--help"}, "git-clean: unsupported option '--help'\n"},
      {{"git-clean", "-i"}, "git-clean: unsupported option -- 'i'\n"},
  };
  // The cases share one home, so a case that buried x by mistake would spoil the later ones and
  // the check after the loop. EXPECT rather than ASSERT lets the remaining cases run after a
  // mismatch, and the trace tells which arguments failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = h.Yeld(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Several cases name x beside a bad option or operand. In "rm x ." the good operand even comes
  // first, so the refusal must fall before anything is buried.
  EXPECT_TRUE(h.Exists(h.work() + "/x"));
  // With -f an empty operand list is a silent success, whereas plain rm reports a missing operand.
  Ran nothing = h.Yeld({"rm", "-f"});
  EXPECT_EQ(nothing.code, 0) << nothing.err;
  EXPECT_EQ(nothing.out + nothing.err, "");
}

TEST(RmTest, RecursiveRmBuriesAndResurrectBringsItBack) {
  Home h;
  const std::string dir = h.Dir("dir");
  h.File("dir/a.txt", "alpha");
  h.File("dir/sub/b.txt", "beta");
  Ran rm = h.Yeld({"rm", "-r", "dir"});
  ASSERT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(rm.out + rm.err, "");
  // The folder must be gone before the resurrect; otherwise the reads below would pass on files
  // that never moved.
  EXPECT_FALSE(h.Exists(dir));

  Ran raise = h.Yeld({"resurrect", dir});
  ASSERT_EQ(raise.code, 0) << raise.err;
  EXPECT_EQ(h.Read(dir + "/a.txt"), "alpha");
  EXPECT_EQ(h.Read(dir + "/sub/b.txt"), "beta");
}

// On Linux a path rooted at "/" is an ordinary absolute path, and a trailing dot is part of a
// name; neither is the ambiguous shape it would be on Windows.
TEST(RmTest, AbsolutePathsAndTrailingDotsAreOrdinaryOnLinux) {
  Home h;
  const std::string file = h.File("deep/path/to/file", "alpha");
  const std::string dotted = h.File("name.", "dot");
  // Both operands are full paths, and the -v lines repeat them as given, in operand order. A
  // relative operand is echoed in its relative form, as in "rm: buried 'a'" in a later test.
  Ran rm = h.Yeld({"rm", "-v", file, dotted}, h.user());
  ASSERT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(rm.out, "rm: buried '" + file + "'\nrm: buried '" + dotted + "'\n");
  EXPECT_EQ(rm.err, "");
  EXPECT_FALSE(h.Exists(file));
  EXPECT_FALSE(h.Exists(dotted));

  // What `yeld rm -r "$PWD/dir"` passes from the work folder.
  const std::string dir = h.Dir("dir");
  h.File("dir/sub/a.txt", "beta");
  Ran tree = h.Yeld({"rm", "-r", h.work() + "/dir"});
  ASSERT_EQ(tree.code, 0) << tree.err;
  EXPECT_EQ(tree.out + tree.err, "");
  EXPECT_FALSE(h.Exists(dir));

  const std::string empty = h.Dir("empty");
  const std::string item = h.File("item");
  EXPECT_EQ(h.Yeld({"rmdir", empty}).code, 0);
  EXPECT_EQ(h.Yeld({"remove-item", item}).code, 0);
  // Fails if either one is still there, so a single check covers both commands.
  EXPECT_FALSE(h.Exists(empty) || h.Exists(item));

  // One call restores a file and a tree from separate burials. The tree must be back before the
  // next check, so that the refusal of "dir/.." is about the dots and not about a missing path.
  EXPECT_EQ(h.Yeld({"resurrect", file, dir}).code, 0);
  EXPECT_EQ(h.Read(file), "alpha");
  EXPECT_EQ(h.Read(dir + "/sub/a.txt"), "beta");
  EXPECT_EQ(h.Yeld({"rm", "-r", h.work() + "/dir/.."}).err,
            "rm: refusing to remove '.' or '..' directory: " + h.work() + "/dir/..\n");
  EXPECT_TRUE(h.Exists(dir));
}

TEST(RmTest, MissingOperandsFailAsRmDoesUnlessForced) {
  Home h;
  const std::string a = h.File("a");
  const std::string b = h.File("b");
  Ran missing = h.Yeld({"rm", "missing"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "rm: cannot remove 'missing': No such file or directory\n");
  Ran empty = h.Yeld({"rm", ""});
  EXPECT_EQ(empty.err, "rm: cannot remove '': No such file or directory\n");

  // The same two operands that failed one at a time above now pass without a word.
  Ran forced = h.Yeld({"rm", "-f", "missing", ""});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(forced.out + forced.err, "");

  // A path through a file names nothing: -f ignores it as rm does; without -f it is refused.
  Ran through = h.Yeld({"rm", "-f", "a/x", "a/"});
  EXPECT_EQ(through.code, 0) << through.err;
  EXPECT_EQ(through.out + through.err, "");
  // The operand "a/" asks for a directory, but a is a file. Dropping the slash would have buried
  // it, so its survival is the point here.
  EXPECT_TRUE(h.Exists(a));
  Ran unforced = h.Yeld({"rm", "a/x"});
  EXPECT_EQ(unforced.code, 1);
  EXPECT_THAT(unforced.err, ::testing::EndsWith(": Not a directory\n"));
  EXPECT_TRUE(h.Exists(a));

  // The refused operand does not stop the others.
  Ran mixed = h.Yeld({"rm", "-v", "a", "missing", "b"});
  // One failure sets the exit code to 1 even though two burials succeeded. Successes go to stdout
  // and the failure to stderr, so each stream is compared separately.
  EXPECT_EQ(mixed.code, 1);
  EXPECT_EQ(mixed.out, "rm: buried 'a'\nrm: buried 'b'\n");
  EXPECT_EQ(mixed.err, "rm: cannot remove 'missing': No such file or directory\n");
  EXPECT_FALSE(h.Exists(a));
  EXPECT_FALSE(h.Exists(b));
}

TEST(RmTest, PosixlyCorrectEndsTheOptionsAtTheFirstOperand) {
  Home h;
  const std::string dir = h.Dir("d");
  h.File("d/f");
  // Has to be set before the run, since the program reads it from its environment.
  h.Set("POSIXLY_CORRECT", "");
  Ran strict = h.Yeld({"rm", "d", "-r"});
  EXPECT_EQ(strict.code, 1);
  // Once d ends the options, "-r" is a second operand: d is refused as a directory without
  // recursion, and then a file called "-r" is looked up and not found.
  EXPECT_EQ(strict.err,
            "rm: cannot remove 'd': Is a directory\nrm: cannot remove '-r': No such file or directory\n");
  EXPECT_TRUE(h.Exists(dir));
}

TEST(RmTest, DirectoriesFollowTheToolsRules) {
  Home h;
  const std::string full = h.Dir("full");
  h.File("full/f");
  const std::string empty = h.Dir("empty");
  const std::string file = h.File("file");
  // These trees probe what marks a folder as an installation root. msys-2.0.dll under usr/bin is
  // enough alone, but bash.exe counts only with an etc folder beside usr: gitbash-etc is refused
  // below while gitbash is buried.
  h.File("msys/usr/bin/msys-2.0.dll");
  h.File("gitbash/usr/bin/bash.exe");
  h.File("gitbash-etc/usr/bin/bash.exe");
  h.Dir("gitbash-etc/etc");

  EXPECT_EQ(h.Yeld({"rm", "full"}).err, "rm: cannot remove 'full': Is a directory\n");
  // -d admits directories, but only empty ones, so the reason changes from "Is a directory" to
  // "Directory not empty".
  EXPECT_EQ(h.Yeld({"rm", "-d", "full"}).err, "rm: cannot remove 'full': Directory not empty\n");
  EXPECT_EQ(h.Yeld({"rmdir", "full"}).err, "rmdir: cannot remove 'full': Directory not empty\n");
  EXPECT_EQ(h.Yeld({"rmdir", "file"}).err, "rmdir: cannot remove 'file': Not a directory\n");
  // The file does exist. Collapsing "missing/.." as text would reach and bury it, so the path has
  // to be resolved through the missing folder and fail.
  EXPECT_EQ(h.Yeld({"rm", "missing/../file"}).err,
            "rm: cannot remove 'missing/../file': No such file or directory\n");
  EXPECT_EQ(h.Yeld({"rm", "-r", "msys"}).err,
            "rm: it is dangerous to operate recursively on 'msys' (same as '/')\n");
  EXPECT_EQ(h.Yeld({"rm", "-r", "gitbash-etc"}).err,
            "rm: it is dangerous to operate recursively on 'gitbash-etc' (same as '/')\n");
  // The refusals above compare only the error text; this shows that they also left things in
  // place.
  EXPECT_TRUE(h.Exists(full) && h.Exists(file) && h.Exists(h.work() + "/msys"));

  Ran dirs = h.Yeld({"rmdir", "-v", "empty"});
  EXPECT_EQ(dirs.code, 0) << dirs.err;
  EXPECT_EQ(dirs.out, "rmdir: buried 'empty'\n");
  EXPECT_FALSE(h.Exists(empty));
  Ran bash = h.Yeld({"rm", "-r", "gitbash"});
  EXPECT_EQ(bash.code, 0) << bash.err;
  EXPECT_FALSE(h.Exists(h.work() + "/gitbash"));

  // Where the installation's files would be, a file or a loop of links leads to none of them.
  h.File("usr-file/usr");
  h.File("bin-file/usr/bin");
  h.Dir("looped");
  // The target is relative to the link's own folder, so usr points at itself and resolving it
  // never ends. The lookup has to take that as "no installation here", not as a reason to refuse.
  std::filesystem::create_symlink("usr", h.work() + "/looped/usr");
  h.Dir("looped-dll/usr/bin");
  std::filesystem::create_symlink("msys-2.0.dll", h.work() + "/looped-dll/usr/bin/msys-2.0.dll");
  for (const char* plain : {"usr-file", "bin-file", "looped", "looped-dll"}) {
    Ran r = h.Yeld({"rm", "-r", plain});
    EXPECT_EQ(r.code, 0) << plain << ": " << r.err;
    EXPECT_FALSE(h.Exists(h.work() + "/" + plain)) << plain;
  }
}

TEST(RmTest, AFolderHoldingARepositoryNeedsForce) {
  Home h;
  const std::string repo = h.Dir("repo");
  h.File("repo/.git/HEAD", "ref: refs/heads/main\n");
  Ran plain = h.Yeld({"rm", "-r", "repo"});
  EXPECT_EQ(plain.code, 1);
  // Only the prefix and the operand are pinned; the wording of the reason is left open.
  EXPECT_THAT(plain.err, HasSubstr("rm: cannot remove 'repo': "));
  EXPECT_TRUE(h.Exists(repo));
  // The same folder goes through once -f joins -r, so recursion alone does not cover a repository.
  Ran forced = h.Yeld({"rm", "-rf", "repo"});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_FALSE(h.Exists(repo));
}

TEST(RmTest, HelpShowsTheBurialSummaryAndOptions) {
  Home h;
  // --help wins over what surrounds it: a was never created, and -i after it would otherwise be
  // refused with exit code 1.
  Ran help = h.Yeld({"rm", "a", "--help", "-i"});
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("Move paths into the graveyard now (restore with yeld resurrect)\n"))
      << help.out;
  EXPECT_THAT(help.out, HasSubstr("yeld rm [options] <path>..."));
  EXPECT_THAT(help.out, HasSubstr("-r, -R, --recursive"));
  EXPECT_TRUE(h.Yeld({"remove-item", "--help"}).out.starts_with(
      "Bury filesystem items using a limited subset of PowerShell parameters.\n"));
  EXPECT_THAT(h.Yeld({"help", "git-clean"}).out, HasSubstr("yeld git-clean [options] [--] [pathspec]..."));
}

TEST(RemoveItemTest, BuriesOneItemAndReportsRefusalsAsRecords) {
  Home h;
  const std::string missing = h.work() + "/missing";
  Ran gone = h.Yeld({"remove-item", "missing"});
  EXPECT_EQ(gone.code, 1);
  // The record names the item as typed, while the reason gives its full path.
  EXPECT_EQ(gone.err, Record("missing", "Cannot find path '" + missing + "' because it does not exist"));

  const std::string dir = h.Dir("build");
  h.File("build/out.o");
  EXPECT_EQ(h.Yeld({"remove-item", "build"}).err,
            Record("build", "directory has children; -Recurse is required: Directory not empty"));
  h.File("build/.cache");
  // The dot name makes .cache count as hidden. The reason names that child, but the record's item
  // stays the operand, and the whole folder is kept, out.o included.
  EXPECT_EQ(h.Yeld({"remove-item", "-Recurse", "build"}).err,
            Record("build", "Access to '" + dir + "/.cache' is denied; hidden or read-only items "
                            "require -Force"));
  EXPECT_TRUE(h.Exists(dir));
  // -r is accepted for -Recurse, but -f is refused as unknown or ambiguous, so -Force is spelled
  // out.
  Ran buried = h.Yeld({"remove-item", "-r", "-Force", "-LiteralPath", "build"});
  EXPECT_EQ(buried.code, 0) << buried.err;
  EXPECT_EQ(buried.out + buried.err, "");
  EXPECT_FALSE(h.Exists(dir));

  const std::string odd = h.File("a[1].txt");
  // Without -LiteralPath the brackets would be refused as wildcards, as the a[1] case in the first
  // test shows.
  EXPECT_EQ(h.Yeld({"remove-item", "-LiteralPath", "a[1].txt"}).code, 0);
  EXPECT_FALSE(h.Exists(odd));
}

}  // namespace
}  // namespace yeld::e2e
