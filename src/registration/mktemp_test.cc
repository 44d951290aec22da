/*
 * Runs Engine::MkTemp on real directories and checks the returned path, the ledger item and what
 * is left on disk after a refusal. The fixture points the engine's temporary folder at a directory
 * under the test's own base, so calls made outside a project stay there too. The successful cases
 * compare the folder's parent and name prefix, as the rest of the name is random. The failing
 * cases look at both disk and result, because a refusal may come before anything is made or after
 * the folder already exists.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fileio/fileio.h"
#include "errors/quote.h"
#include "registration/test_fixture.h"

namespace yeld::registration {
namespace {

using std::chrono::hours;

class TempDirs : public testing::ProjectTest {
 protected:
  // The base class may skip the test, and then nothing after it may rely on the fixture. The
  // folder named here is not created: MkTemp makes a missing parent itself. The callback holds
  // `this` and reads systemTemp when it is called.
  void SetUp() override {
    ProjectTest::SetUp();
    if (IsSkipped()) return;
    systemTemp = pathutil::Join({base, "systemp"});
    engine.tempDir = [this]() -> Result<std::string> { return systemTemp; };
  }
  // Names directly inside a folder. The error code keeps a missing folder from throwing, so it
  // reads as an empty list.
  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Path(dir), ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  std::string systemTemp;
};

// The working directory is src/deep, yet the folder lands in .yeld/tmp at the root, because the
// parent is built from the project's root and not from cwd.
TEST_F(TempDirs, InAProjectTheFolderGoesUnderItsPrivateTmpWithACleanedName) {
  const std::string cwd = Dir("src/deep");
  TempDir made = engine.MkTemp(hours(2), "My Screens/2024", cwd, "s1");
  ASSERT_FALSE(made.err) << made.err.Message();
  ASSERT_TRUE(made.Item.has_value());
  EXPECT_EQ(pathutil::Dir(made.Path), In(".yeld/tmp"));
  EXPECT_EQ(pathutil::Base(made.Path).rfind("My-Screens-2024-", 0), 0u) << made.Path;
  EXPECT_TRUE(std::filesystem::is_directory(Path(made.Path)));
  EXPECT_EQ(made.Item->Path, made.Path);
  EXPECT_EQ(made.Item->Source, "mktemp");
  EXPECT_EQ(made.Item->Project, repo);
  EXPECT_EQ(made.Item->Session, "s1");
  EXPECT_EQ(made.Item->ExpiresAt, clock + hours(2));

  // Dots are kept by the cleaning and the slash becomes a dash, giving "..-x"; trimming leading
  // dots and dashes leaves "x", so the name cannot climb out of the parent.
  TempDir escaping = engine.MkTemp(hours(1), "../x", cwd, "");
  ASSERT_FALSE(escaping.err) << escaping.err.Message();
  EXPECT_EQ(pathutil::Dir(escaping.Path), In(".yeld/tmp"));
  EXPECT_EQ(pathutil::Base(escaping.Path).rfind("x-", 0), 0u);
  TempDir plain = engine.MkTemp(hours(1), "..", cwd, "");
  ASSERT_FALSE(plain.err);
  EXPECT_EQ(pathutil::Base(plain.Path).rfind("tmp-", 0), 0u);

  // Git is told once to leave the private folder alone, however often it runs.
  auto exclude = fileio::ReadShared(In(".git/info/exclude"));
  ASSERT_TRUE(exclude.has_value());
  size_t count = 0;
  // The leading newline ties the match to the start of a line. Three folders have been made by
  // now, so an entry added per call would count 3.
  for (size_t at = exclude->find("\n/.yeld/"); at != std::string::npos;
       at = exclude->find("\n/.yeld/", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << *exclude;
  EXPECT_EQ(RunGit(repo, {"status", "--porcelain", "--untracked-files=all"}), "");
}

// With no project found the root stays empty, and the item is stored with an empty Project.
TEST_F(TempDirs, OutsideAProjectTheFolderGoesToTheSystemTemporaryFolder) {
  TempDir made = engine.MkTemp(hours(1), "tmp", outside, "");
  ASSERT_FALSE(made.err) << made.err.Message();
  EXPECT_EQ(pathutil::Dir(made.Path), systemTemp);
  ASSERT_TRUE(made.Item.has_value());
  EXPECT_EQ(made.Item->Project, "");
}

TEST_F(TempDirs, BadRequestsCreateNothing) {
  const std::string file = File("f.txt");
  struct Case {
    std::string cwd;
    std::string name;
    std::string session;
    std::string want;  // the error's start
  };
  // Each request fails before the project is looked up, which is why even .yeld must not appear.
  // The lengths 129 and 4097 are one past their limits.
  const Case cases[] = {
      {In("missing"), "tmp", "", "mktemp cwd must be an existing directory: "},
      {file, "tmp", "", "mktemp cwd " + Quote(file) + " is not a directory"},
      {repo, std::string(129, 'n'), "", "temporary directory name exceeds 128 bytes"},
      {repo, "tmp", std::string(4097, 's'), "session exceeds 4096 bytes"},
  };
  for (const Case& c : cases) {
    TempDir made = engine.MkTemp(hours(1), c.name, c.cwd, c.session);
    ASSERT_TRUE(made.err) << c.want;
    EXPECT_EQ(made.err.Message().rfind(c.want, 0), 0u) << made.err.Message();
    EXPECT_EQ(made.Path, "");
    EXPECT_FALSE(Exists(In(".yeld")));
  }
  // Both limits are inclusive: a name of 128 bytes and a session of 4096 bytes pass together.
  TempDir longest = engine.MkTemp(hours(1), std::string(128, 'n'), repo, std::string(4096, 's'));
  EXPECT_FALSE(longest.err) << longest.err.Message();
}

// Listing the temporary folder among the guarded system paths makes registration fail after the
// directory has been created, which reaches the rollback. The engine is built anew after the guard
// changes, so the tempDir override from SetUp has to be carried over.
TEST_F(TempDirs, ARefusedRegistrationRemovesTheFolderAgain) {
  svc.Guard.System = {data, systemTemp};
  Engine e = Fresh();
  e.tempDir = engine.tempDir;
  TempDir made = e.MkTemp(hours(1), "tmp", outside, "");
  ASSERT_TRUE(made.err);
  EXPECT_EQ(made.Path, "");
  EXPECT_FALSE(made.Item.has_value());
  EXPECT_TRUE(Entries(systemTemp).empty());
  EXPECT_TRUE(State().Items.empty());
}

// Here .yeld is a real directory and only tmp inside it is a link, so the check on .yeld passes
// and the one after the parent is made must refuse.
TEST_F(TempDirs, APrivateFolderPlantedAsALinkIsRefused) {
  const std::string elsewhere = pathutil::Join({base, "elsewhere"});
  std::filesystem::create_directories(Path(elsewhere));
  std::filesystem::create_directories(Path(In(".yeld")));
  std::error_code ec;
  std::filesystem::create_directory_symlink(Path(elsewhere), Path(In(".yeld/tmp")), ec);
  if (ec) GTEST_SKIP() << "links cannot be made here: " << ec.message();
  TempDir made = engine.MkTemp(hours(1), "tmp", repo, "");
  ASSERT_TRUE(made.err);
  EXPECT_EQ(made.err.Message(), "mktemp: " + Quote(In(".yeld/tmp")) + " is not a plain directory");
  EXPECT_TRUE(Entries(elsewhere).empty());
  EXPECT_TRUE(State().Items.empty());
}

}  // namespace
}  // namespace yeld::registration
