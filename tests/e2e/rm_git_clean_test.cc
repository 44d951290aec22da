// git-clean: Git's own dry run decides what is buried, and nothing tracked is touched.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "procrun/procrun.h"

namespace yeld::e2e {
namespace {

using ::testing::HasSubstr;

// A repository in the work folder with one tracked file, untracked files and folders, an
// ignored file and a nested repository.
class GitCleanTest : public ::testing::Test {
 protected:
  // The order matters: the three files added before the commit are tracked, and what is created
  // afterwards is not. A plain -d clean therefore finds four entries: scratch.txt, out, src/gen.c
  // and the .tmp file. debug.log is ignored, and nested is a repository of its own.
  void SetUp() override {
    git_ = procrun::LookPath("git", procrun::ProcessEnv()).value_or("");
    if (git_.empty()) GTEST_SKIP() << "git is not installed";
    Git({"init", "-q"});
    h_.File("tracked.txt", "kept");
    h_.File("src/main.c", "int main;");
    h_.File(".gitignore", "*.log\n");
    Git({"add", "tracked.txt", "src/main.c", ".gitignore"});
    Git({"commit", "-q", "-m", "init"});
    h_.File("scratch.txt", "s");
    h_.File("out/a.o", "a");
    h_.File("out/deep/b.o", "b");
    h_.File("src/gen.c", "g");
    // The two escaped bytes are one UTF-8 letter, so this is a name Git prints quoted and escaped
    // by default.
    h_.File("caf\xc3\xa9.tmp", "c");
    h_.File("debug.log", "l");
    h_.Dir("nested");
    Git({"init", "-q"}, h_.work() + "/nested");
    h_.File("nested/inner.txt", "i");
  }

  // Runs the Git found in SetUp by its path, so a changed PATH in the test's home does not affect
  // it. A failure is recorded with EXPECT because ASSERT macros cannot be used in a function that
  // returns a value.
  std::string Git(const std::vector<std::string>& args, const std::string& dir = "") {
    procrun::Command c;
    c.path = git_;
    c.args = args;
    c.env = h_.Environment();
    // The commit needs an author and a committer; giving them here makes it independent of any
    // configured identity.
    for (const char* v : {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.invalid",
                          "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@example.invalid"}) {
      c.env.push_back(v);
    }
    c.dir = dir.empty() ? h_.work() : dir;
    procrun::Output out = procrun::RealRunner().Run(Context(), c);
    EXPECT_FALSE(out.error) << ::testing::PrintToString(args) << out.err;
    return out.out;
  }

  // The absolute paths `git clean -n` lists with these options, run in dir.
  std::vector<std::string> Listed(const std::vector<std::string>& options, const std::string& dir) {
    // Quoting is turned off so that names outside ASCII arrive as their plain bytes and can be
    // compared with real paths. The -c option belongs to git itself and must come before the
    // subcommand.
    std::vector<std::string> args = {"-c", "core.quotePath=false", "clean", "-n"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<std::string> paths;
    const std::string out = Git(args, dir);
    for (std::size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = out.substr(start, nl - start);
      if (!line.starts_with("Would remove ")) continue;
      // 13 is the length of "Would remove ". The line "Would remove out/" gives "out/", then "out"
      // without the slash Git adds to folders, and finally dir + "/out", the form in which yeld
      // prints a buried path.
      std::string rel = line.substr(13);
      if (rel.ends_with('/')) rel.pop_back();
      paths.push_back(dir + "/" + rel);
    }
    return paths;
  }

  Home h_;
  std::string git_;
};

TEST_F(GitCleanTest, BuriesExactlyWhatTheDryRunLists) {
  const std::vector<std::string> listed = Listed({"-d"}, h_.work());
  ASSERT_EQ(listed.size(), 4u) << ::testing::PrintToString(listed);

  Ran clean = h_.Yeld({"git-clean", "-fd"});
  ASSERT_EQ(clean.code, 0) << clean.err;
  EXPECT_EQ(clean.err, "");
  std::string lines;
  // The expected text is built in the order of the listing, so the burials must be reported in
  // Git's order too.
  for (const std::string& p : listed) lines += "git-clean: buried '" + p + "'\n";
  EXPECT_EQ(clean.out, lines);
  for (const std::string& p : listed) EXPECT_FALSE(h_.Exists(p)) << p;
  for (const char* kept : {"tracked.txt", "src/main.c", ".gitignore", "debug.log", "nested/inner.txt"}) {
    EXPECT_TRUE(h_.Exists(h_.work() + "/" + kept)) << kept;
  }
  // The ignored debug.log does not show in this status, and a lost or altered tracked file would
  // add a line.
  EXPECT_EQ(Git({"status", "--porcelain"}), "?? nested/\n") << "the nested repository stays";

  // Every burial can be brought back.
  for (const std::string& p : listed) {
    Ran raise = h_.Yeld({"resurrect", p});
    EXPECT_EQ(raise.code, 0) << raise.err;
  }
  EXPECT_EQ(h_.Read(h_.work() + "/out/deep/b.o"), "b");
}

TEST_F(GitCleanTest, ASubfolderAndPathspecsNarrowTheSelection) {
  const std::string src = h_.work() + "/src";
  // Without -d and started in src, only gen.c qualifies; scratch.txt lies in the parent folder.
  // With -q a successful run prints nothing at all.
  Ran clean = h_.Yeld({"git-clean", "-f", "-q"}, src);
  ASSERT_EQ(clean.code, 0) << clean.err;
  EXPECT_EQ(clean.out + clean.err, "");
  EXPECT_FALSE(h_.Exists(src + "/gen.c"));
  EXPECT_TRUE(h_.Exists(h_.work() + "/scratch.txt"));

  Ran spec = h_.Yeld({"git-clean", "-fd", "--", "out"});
  ASSERT_EQ(spec.code, 0) << spec.err;
  EXPECT_EQ(spec.out, "git-clean: buried '" + h_.work() + "/out'\n");
  EXPECT_TRUE(h_.Exists(h_.work() + "/scratch.txt"));
}

TEST_F(GitCleanTest, NestedRepositoriesNeedADoubleForce) {
  // This run also clears away the other untracked entries, so the nested repository is the only
  // thing left for the second run and its single output line.
  Ran once = h_.Yeld({"git-clean", "-fdq"});
  ASSERT_EQ(once.code, 0) << once.err;
  EXPECT_TRUE(h_.Exists(h_.work() + "/nested/inner.txt"));
  Ran twice = h_.Yeld({"git-clean", "-ffd"});
  ASSERT_EQ(twice.code, 0) << twice.err;
  EXPECT_EQ(twice.out, "git-clean: buried '" + h_.work() + "/nested'\n");
  EXPECT_FALSE(h_.Exists(h_.work() + "/nested"));
}

TEST_F(GitCleanTest, GuardsAndDryRuns) {
  Ran guarded = h_.Yeld({"git-clean", "-d"});
  EXPECT_EQ(guarded.code, 1);
  EXPECT_EQ(guarded.err, "git-clean: clean.requireForce is true (default); an explicit -f is required\n");

  // A dry run needs no -f. It shows Git's own wording, with the slash after the folder, and buries
  // nothing.
  Ran dry = h_.Yeld({"git-clean", "-n", "-d"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("Would remove out/\n"));
  EXPECT_TRUE(h_.Exists(h_.work() + "/out/a.o"));

  // Set in the repository's own configuration, this lifts the guard checked above, so the next run
  // may go ahead without -f. It still lacks -d, which is why the folder out survives it.
  Git({"config", "clean.requireForce", "false"});
  Ran unguarded = h_.Yeld({"git-clean", "-q"});
  EXPECT_EQ(unguarded.code, 0) << unguarded.err;
  EXPECT_FALSE(h_.Exists(h_.work() + "/scratch.txt"));
  EXPECT_FALSE(h_.Exists(h_.work() + "/caf\xc3\xa9.tmp")) << "a quoted name is buried unquoted";
  EXPECT_TRUE(h_.Exists(h_.work() + "/out/a.o"));

  // A later "--" is a pathspec for Git as for the burial: nothing is named "--", so nothing goes.
  Ran dashes = h_.Yeld({"git-clean", "-fd", "--", "--"});
  EXPECT_EQ(dashes.code, 0) << dashes.err;
  EXPECT_EQ(dashes.out, "");
  EXPECT_TRUE(h_.Exists(h_.work() + "/out/a.o"));
}

TEST_F(GitCleanTest, InsideAnUntrackedWorkingFolderItsContentGoesAndTheFolderStays) {
  // Git's preview says it would refuse to remove the working folder, then lists its content.
  const std::string out = h_.work() + "/out";
  // Only the content of out is selected, relative to that folder: a.o as a file and deep as a
  // whole. scratch.txt, one level up, is out of reach.
  Ran clean = h_.Yeld({"git-clean", "-fd"}, out);
  ASSERT_EQ(clean.code, 0) << clean.err;
  EXPECT_EQ(clean.out, "git-clean: buried '" + out + "/a.o'\ngit-clean: buried '" + out + "/deep'\n");
  EXPECT_TRUE(h_.Exists(out));
  EXPECT_FALSE(h_.Exists(out + "/a.o"));
  EXPECT_TRUE(h_.Exists(h_.work() + "/scratch.txt"));
}

TEST_F(GitCleanTest, AFolderSwappedForALinkAfterThePreviewIsNotFollowed) {
  // Git lists src/gen.c; right after its preview, src becomes a link to a folder outside the
  // worktree that holds a file of the same name.
  const std::string outside = h_.root() + "/outside";
  std::filesystem::create_directories(outside);
  { std::ofstream(outside + "/gen.c") << "precious"; }
  const std::string bin = h_.root() + "/bin";
  std::filesystem::create_directories(bin);
  const std::string wrapper = bin + "/git";
  {
    std::ofstream w(wrapper);
    // The wrapper calls the real Git by its path, so it does not call itself. It keeps the exit
    // status and swaps src for the link only when the second argument is core.quotePath=true,
    // which marks the preview; other Git calls pass through unchanged.
    w << "#!/bin/sh\n'" << git_ << "' \"$@\"; rc=$?\n"
      << "if [ \"$2\" = core.quotePath=true ]; then mv src src.real && ln -s '" << outside
      << "' src; fi\nexit $rc\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  // The wrapper's folder comes first so that yeld finds it before the real Git; the rest of PATH
  // stays for the tools the script itself uses, such as mv and ln.
  h_.Set("PATH", bin + ":" + procrun::ProcessEnv().Lookup("PATH").value_or("/usr/bin:/bin"));

  Ran clean = h_.Yeld({"git-clean", "-f", "--", "src"});
  EXPECT_EQ(clean.code, 1);
  EXPECT_EQ(clean.out, "");
  EXPECT_EQ(clean.err, "git-clean: cannot remove '" + h_.work() + "/src/gen.c': " + h_.work() +
                           "/src is no longer a folder of the worktree; it changed after Git's "
                           "preview\n");
  // Neither file is lost: the one behind the link is untouched, and the one Git listed still lies
  // in the renamed folder, unburied.
  EXPECT_EQ(h_.Read(outside + "/gen.c"), "precious");
  EXPECT_TRUE(h_.Exists(h_.work() + "/src.real/gen.c"));
}

TEST(GitCleanOutside, OutsideAWorktreeItSaysSo) {
  Home h;
  Ran r = h.Yeld({"git-clean", "-f"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The text after the first colon pair is Git's own error message, passed on behind yeld's
  // prefix.
  EXPECT_EQ(r.err,
            "git-clean: not inside a Git work tree: fatal: not a git repository (or any of the parent "
            "directories): .git\n");
  // The folder is still outside a work tree, yet the unresolvable path is what gets reported. It
  // is named as typed, not shortened to x, because the folder before the ".." does not exist.
  EXPECT_EQ(h.Yeld({"git-clean", "-f", "missing/../x"}).err,
            "git-clean: cannot remove 'missing/../x': No such file or directory\n");
}

}  // namespace
}  // namespace yeld::e2e
