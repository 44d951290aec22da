/*
 * Checks the parsing and path helpers behind git-clean without starting Git: the tests feed them
 * hand-written Git output or environment entries. ReadWorktree and ChangedParent look at the disk,
 * so their tests build small trees in a temporary directory, while PreviewPaths and GitEnvironment
 * get by with text alone. The tables of refused input compare the whole error message, so a change
 * of wording in the helpers has to be made here too.
 */
#include "cli/gitclean/gitclean.h"

#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "pathutil/pathutil.h"
#include "support/temp_dir.h"

namespace yeld::cli::gitclean {
namespace {

namespace fsys = std::filesystem;

// A temporary directory can itself lie behind a link, as on macOS, and ReadWorktree returns the
// resolved top; expected paths have to be resolved the same way.
std::string Canonical(const fsys::path& p) { return fsys::canonical(p).string(); }

TEST(PreviewPaths, ListsWhatGitWouldRemoveUnderTheTopAndPrefix) {
  // Built from the volume root so that the top is absolute on every platform. The folder need not
  // exist, as PreviewPaths never opens it.
  const Worktree tree{pathutil::Join({pathutil::VolumeRoot("."), "repo"}), "sub/"};
  const std::string base = pathutil::Join({tree.top, "sub"});
  // One output mixes the lines to ignore with the names to keep, a CRLF ending, a blank line and
  // octal escapes, where \303\251 stands for the bytes c3 a9. The last name leaves the prefix but
  // stays below the top.
  auto got = PreviewPaths(
      "Would refuse to remove current working directory\n"
      "Would remove a.o\r\nWould skip repository nested/\nWould remove build/\n\n"
      "Would remove \"caf\\303\\251 \\\"x\\\".txt\"\nWould remove ../up.txt\n",
      tree);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{pathutil::Join({base, "a.o"}),
                                            pathutil::Join({base, "build"}),
                                            pathutil::Join({base, "caf\xc3\xa9 \"x\".txt"}),
                                            pathutil::Join({tree.top, "up.txt"})}));
  // Empty output is a success with no paths, not an error.
  EXPECT_TRUE(PreviewPaths("", tree)->empty());

  // The line with "now" at its end shows that Git's refusal is matched whole, not by its
  // beginning. From repo/sub, ../../out lands beside repo, and .. is repo itself.
  const struct {
    const char* output;
    const char* error;
  } refused[] = {
      {"Removing a.o\n", "unrecognized git clean preview: \"Removing a.o\""},
      {"Would refuse to remove current working directory now\n",
       "unrecognized git clean preview: \"Would refuse to remove current working directory now\""},
      {"Would remove \"bad\\q\"\n", "unrecognized quoted path: invalid escape \\q"},
      {"Would remove \"open\n", "unrecognized quoted path: missing quotes"},
      {"Would remove ../../out\n", "preview path is outside the git worktree: \"../../out\""},
      {"Would remove ..\n", "preview path is outside the git worktree: \"..\""},
      {"Would remove /etc/x\n", "preview path is not relative: \"/etc/x\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.output);
    auto bad = PreviewPaths(c.output, tree);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(), c.error);
  }
}

TEST(ReadWorktree, TopAndPrefixMustMatchTheWorkingFolder) {
  yeld::testing::TempDir dir;
  fsys::create_directories(dir / "repo" / "sub");
  const std::string top = Canonical(dir / "repo");
  const std::string sub = Canonical(dir / "repo" / "sub");

  // The second, empty line is the prefix Git prints at the top.
  auto at_top = ReadWorktree(top + "\n\n", top);
  ASSERT_TRUE(at_top.has_value()) << at_top.error().Message();
  EXPECT_EQ(at_top->top, top);
  EXPECT_EQ(at_top->prefix, "");
  auto below = ReadWorktree(top + "\r\nsub/\r\n", sub);
  ASSERT_TRUE(below.has_value()) << below.error().Message();
  EXPECT_EQ(below->prefix, "sub/");

  // The first output has a single line, so no separator is left once its line end is dropped. In
  // the last one Git's top lies below the working directory.
  const struct {
    std::string output;
    std::string cwd;
    const char* error;
  } refused[] = {
      {top + "\n", top, "invalid git worktree/prefix"},
      {"relative\n\n", top, "invalid git worktree/prefix"},
      {top + "\nsub/\nmore\n", sub, "invalid git worktree/prefix"},
      {top + "\nother/\n", sub, "git worktree prefix does not match the current directory"},
      {sub + "\n\n", top, "current directory is outside the git worktree"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.output);
    auto bad = ReadWorktree(c.output, c.cwd);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(), c.error);
  }
}

TEST(ChangedParent, EveryFolderAboveAListedPathMustStillBeARealFolder) {
  yeld::testing::TempDir dir;
  fsys::create_directories(dir / "repo" / "kept" / "deep");
  // Repeats the folder that is later asked for through the link: a lookup that followed the link
  // would find real folders all the way and report nothing.
  fsys::create_directories(dir / "outside" / "deep");
  std::error_code no_link;
  // Making links can be refused, on Windows for lack of a privilege. The error is kept so that
  // only the cases that need the link are skipped.
  fsys::create_directory_symlink(dir / "outside", dir / "repo" / "linked", no_link);
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // cases run.
  std::ofstream(dir / "repo" / "plain") << "x";
  const std::string top = Canonical(dir / "repo");

  const struct {
    std::vector<std::string> rel;
    const char* changed;  // the folder reported, empty when the path may go ahead
    bool link = false;
  } cases[] = {
      {{"a.o"}, ""},
      {{"kept", "deep", "a.o"}, ""},
      {{"kept", "gone", "a.o"}, ""},  // vanished: the rm checks report it
      {{"plain", "a.o"}, "plain"},
      {{"linked", "deep", "a.o"}, "linked", true},
      {{"linked"}, "", true},  // the link itself is what Git listed
  };
  for (const auto& c : cases) {
    if (c.link && no_link) continue;
    std::vector<std::string> parts = {top};
    parts.insert(parts.end(), c.rel.begin(), c.rel.end());
    SCOPED_TRACE(pathutil::Join(parts));
    const std::string why = ChangedParent(top, pathutil::Join(parts));
    if (std::string_view(c.changed).empty()) {
      EXPECT_EQ(why, "");
    } else {
      // The message names the folder that changed, not the listed path below it.
      EXPECT_EQ(why, pathutil::Join({top, c.changed}) +
                         " is no longer a folder of the worktree; it changed after Git's preview");
    }
  }
}

TEST(GitEnvironment, TheCLocaleIsTheOneGitReads) {
  // Entries that merely resemble the two names survive in their order, and the forced values come
  // last.
  const std::vector<std::string> env = GitEnvironment(
      {"LC_ALL=de_DE.UTF-8", "PATH=/usr/bin", "LANG=de_DE.UTF-8", "LANGUAGE=de", "LC_ALLX=1"});
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin", "LANGUAGE=de", "LC_ALLX=1", "LC_ALL=C",
                                           "LANG=C"}));
}

}  // namespace
}  // namespace yeld::cli::gitclean
