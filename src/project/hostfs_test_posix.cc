// Git files that are not regular files in a repository someone else wrote.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "project/git_fixture.h"
#include "project/index.h"
#include "support/temp_dir.h"
#include "userdirs/paths.h"

namespace yeld::project {
namespace {

namespace fsys = std::filesystem;
using userdirs::JoinPath;

struct OddGitFiles : GitHome {
  std::string Repo(const std::string& name) {
    std::string root = JoinPath(base, name);
    fsys::create_directories(fsys::u8path(root));
    RunGit(root, {"init", "-q", "."});
    Write(JoinPath(root, "a.txt"));
    RunGit(root, {"add", "."});
    RunGit(root, {"commit", "-qm", "init"});
    return root;
  }
  // Puts a FIFO with no writer, or a link to an endless device, where the file was.
  static void Replace(const std::string& path, bool fifo) {
    fsys::remove(fsys::u8path(path));
    if (fifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else {
      fsys::create_symlink("/dev/zero", fsys::u8path(path));
    }
  }
};

// Either would make the reader wait for ever or fill memory; both are refused at once, and the
// exclude file is left as it is.
TEST_F(OddGitFiles, ExcludeFileThatIsNoRegularFileIsRefused) {
  for (bool fifo : {true, false}) {
    std::string root = Repo(fifo ? "fifo" : "zero");
    std::string exclude = JoinPath(root, ".git", "info", "exclude");
    Replace(exclude, fifo);
    Project p{root, tools};
    Error err = p.Ensure();
    ASSERT_TRUE(err) << fifo;
    EXPECT_EQ(err.Message(), exclude + ": not a regular file");
    EXPECT_TRUE(p.ExcludeExplorerLabels());
    EXPECT_EQ(fifo, fsys::is_fifo(fsys::u8path(exclude)));
  }
}

// A repository someone else wrote may link its exclude file to a file of the user's: Git reads
// through the link, and a link to a file that already names the entry is fine, but nothing is
// appended through one.
TEST_F(OddGitFiles, NothingIsAppendedThroughALinkedExcludeFile) {
  std::string root = Repo("linked");
  std::string exclude = JoinPath(root, ".git", "info", "exclude");
  std::string profile = Write(JoinPath(home, ".profile"), "export PS1=x\n");
  fsys::remove(fsys::u8path(exclude));
  fsys::create_symlink(fsys::u8path(profile), fsys::u8path(exclude));
  Project p{root, tools};
  Error err = p.Ensure();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), exclude + ": a link; nothing is appended through it");
  EXPECT_TRUE(p.ExcludeExplorerLabels());
  EXPECT_EQ(testing::ReadFileBytes(fsys::u8path(profile)), "export PS1=x\n");

  Write(profile, "/.yeld/\ndesktop.ini\n");
  EXPECT_FALSE(p.Ensure());
  EXPECT_FALSE(p.ExcludeExplorerLabels());
  EXPECT_EQ(testing::ReadFileBytes(fsys::u8path(profile)), "/.yeld/\ndesktop.ini\n");
}

// The index is read to look for the sparse mark; an index that is no regular file is an error of
// the query, which the caller counts as tracked, never a wait.
TEST_F(OddGitFiles, IndexThatIsNoRegularFileFailsTheQuery) {
  for (bool fifo : {true, false}) {
    Project p{Repo(fifo ? "ififo" : "izero"), tools};
    auto obs = ObserveIndex(Context(), p);
    ASSERT_TRUE(obs.has_value()) << obs.error().Message();
    Replace(JoinPath(p.Root, ".git", "index"), fifo);
    auto answer = obs->TrackedSnapshot(Context(), {JoinPath(p.Root, "b.txt")});
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().Message().find("not a regular file"), std::string::npos)
        << answer.error().Message();
  }
}

}  // namespace
}  // namespace yeld::project
