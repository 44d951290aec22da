#include "pathutil/posix.h"

#include <gtest/gtest.h>

namespace yeld::pathutil::posix {
namespace {

struct PathCase {
  std::string in, want;
};

class PosixPaths : public ::testing::Test {
 protected:
  std::string cwd = "/home/u/work";
  std::vector<std::string> mounts = {"/", "/home", "/mnt/data"};
  Ops ops{[this]() -> Result<std::string> { return cwd; },
          [this](const std::string& p) {
            std::string best = "/";
            for (const auto& m : mounts) {
              if ((p == m || p.starts_with(m + "/")) && m.size() > best.size()) best = m;
            }
            return best;
          }};
};

TEST_F(PosixPaths, AbsResolvesAgainstTheWorkingDirectoryAndCleans) {
  const PathCase cases[] = {
      {"", "/home/u/work"},
      {".", "/home/u/work"},
      {"a/b", "/home/u/work/a/b"},
      {"../x", "/home/u/x"},
      {"a/", "/home/u/work/a/"},
      {"/a//b/./c/../d", "/a/b/d"},
      {"/a/b/", "/a/b/"},
      {"/../..", "/"},
      {"/", "/"},
      {"//", "/"},
      // Backslashes, colons and device names are ordinary characters here.
      {R"(C:\x)", R"(/home/u/work/C:\x)"},
      {"/tmp/CON", "/tmp/CON"},
      {"/tmp/file:stream", "/tmp/file:stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Abs(c.in, ops);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(*LongAbs(c.in, ops), c.want);
  }
}

TEST_F(PosixPaths, AbsRefusals) {
  EXPECT_EQ(Abs(std::string("/a\0b", 4), ops).error().Message(),
            R"(path "/a\x00b" contains a NUL character and cannot be used safely; use an ID)");
  Ops no_cwd = ops;
  no_cwd.WorkingDir = []() -> Result<std::string> { return Fail(Error("getcwd: No such file or directory")); };
  EXPECT_EQ(Abs("rel", no_cwd).error().Message(),
            "working directory: getcwd: No such file or directory");
  EXPECT_EQ(*Abs("/abs", no_cwd), "/abs");
}

TEST_F(PosixPaths, VolumeRootIsTheMountPoint) {
  const PathCase cases[] = {
      {"/mnt/data/x/y", "/mnt/data/"},
      {"/mnt/data", "/mnt/data/"},
      {"/mnt/database", "/"},
      {"/home/u", "/home/"},
      {"x", "/home/"},
      {"/", "/"},
      {"/mnt/data/../x", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(VolumeRoot(c.in, ops), c.want);
  }
}

TEST(PosixRules, LexicalOperations) {
  const PathCase clean[] = {
      {"", "."},        {"/", "/"},         {"//a//b//", "/a/b"}, {"a/./b/..", "a"},
      {"../../a", "../../a"}, {"a/../..", ".."}, {"/..", "/"},       {"./", "."},
  };
  for (const auto& c : clean) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
  }
  const struct {
    const char* in;
    const char* dir;
    const char* base;
    const char* parent;
    bool abs, requires_dir;
  } cases[] = {
      {"/a/b", "/a", "b", "/a", true, false},
      {"/a/b/", "/a/b", "b", "/a", true, true},
      {"/", "/", "/", "/", true, false},
      {"//", "/", "/", "/", true, false},
      {"a", ".", "a", ".", false, false},
      {"a/", "a", "a", ".", false, true},
      {"", ".", ".", ".", false, false},
      {R"(C:\)", ".", R"(C:\)", ".", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Dir(c.in), c.dir);
    EXPECT_EQ(Base(c.in), c.base);
    EXPECT_EQ(Parent(c.in), c.parent);
    EXPECT_EQ(IsAbs(c.in), c.abs);
    EXPECT_EQ(RequiresDirectory(c.in), c.requires_dir);
    EXPECT_EQ(VolumeName(c.in), "");
  }
  EXPECT_EQ(Split("/a/b"), std::make_pair(std::string_view("/a/"), std::string_view("b")));
  EXPECT_EQ(Split("b"), std::make_pair(std::string_view(""), std::string_view("b")));
  EXPECT_EQ(Join({"/a", "", "b/c", "../d"}), "/a/b/d");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join(std::vector<std::string>{"a", "/b"}), "a/b");
}

TEST(PosixRules, NamesAreTakenAsTheyAre) {
  EXPECT_FALSE(IsReservedLeaf("CON"));
  EXPECT_FALSE(IsReservedLeaf("nul.txt"));
  EXPECT_TRUE(WholeObject("/a/file:stream").ok());
  EXPECT_TRUE(Unchanged("/a/b.").ok());
  EXPECT_EQ(ComparisonPath("/A/b/"), "/A/b/");
  EXPECT_TRUE(IsExplorerMetadata("desktop.ini"));
  EXPECT_TRUE(IsExplorerMetadata(".yeld-labels-7.tmp"));
  EXPECT_FALSE(IsExplorerMetadata("Desktop.ini"));
  EXPECT_FALSE(IsExplorerMetadata(".yeld-labels-7.txt"));
}

}  // namespace
}  // namespace yeld::pathutil::posix
