/*
 * Checks LongPath against real files and folders under the fixture's root. The tests cover stored
 * names, missing tails, trailing separators, refusals and junctions. Several compare whole error
 * messages, so changing the wording of an error breaks them.
 */
#include <gtest/gtest.h>

#include "errors/quote.h"
#include "winfs/test_helpers.h"
#include "winfs/winfs.h"

namespace yeld::winfs::testing {
namespace {

using LongPathTest = WinfsTest;

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative char values other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(LongPathTest, RestoresStoredNamesAndKeepsMissingOnes) {
  NewDir("Projects");
  NewDir("Projects\\Build Output");
  NewFile("Projects\\Build Output\\Report.TXT");
  struct Case {
    std::string written;
    std::string want;
  };
  // The volume root stays as written; every existing component gets its stored name; what
  // does not exist yet is kept as written.
  std::string root = Root();
  // Lowers the first three characters only, so a root starting "C:\" is written "c:\" and the
  // expected path keeps it that way.
  std::string writtenRoot = lower(root.substr(0, 3)) + root.substr(3);
  // In the last case x does not exist, yet "x\.." cancels out and the rest still gets its stored
  // names.
  for (const Case& c : {
           Case{writtenRoot + "\\projects\\build output\\report.txt",
                lower(root.substr(0, 3)) + root.substr(3) + "\\Projects\\Build Output\\Report.TXT"},
           Case{root + "\\PROJECTS\\new folder\\new file", root + "\\Projects\\new folder\\new file"},
           Case{root + "\\projects\\.\\x\\..\\Build output", root + "\\Projects\\Build Output"},
       }) {
    auto got = fs_.LongPath(c.written);
    ASSERT_TRUE(got) << c.written << ": " << got.error().Message();
    EXPECT_EQ(got->Path, c.want);
    EXPECT_TRUE(got->Verified) << c.written;
  }
}

// The separator survives for a folder and for a missing path, but a file written with one is
// refused.
TEST_F(LongPathTest, TrailingSeparatorAsksForAFolder) {
  NewDir("dir");
  NewFile("file");
  auto dir = fs_.LongPath(P("DIR\\"));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->Path, P("dir\\"));
  auto missing = fs_.LongPath(P("missing\\"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Path, P("missing\\"));
  auto file = fs_.LongPath(P("file\\"));
  ASSERT_FALSE(file);
  EXPECT_TRUE(Is(file.error(), fs::ErrUnsafeToRecycle));
  EXPECT_EQ(file.error().Message(), P("file\\") + " is not a directory: unsafe to recycle");
}

TEST_F(LongPathTest, RefusesWhatIdentifyRefuses) {
  std::string file = NewFile("file");
  // HardLink returns an Error, so false means that the link was made.
  ASSERT_FALSE(HardLink(P("twin"), file));
  auto linked = fs_.LongPath(file);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "it has 2 hard links: unsafe to recycle");
}

TEST_F(LongPathTest, RefusesPathsAbsRefuses) {
  auto device = fs_.LongPath("\\\\.\\C:\\x");
  ASSERT_FALSE(device);
  EXPECT_TRUE(Is(device.error(), fs::ErrUnsafeToRecycle));
  EXPECT_EQ(device.error().Message(), "device path " + Quote("\\\\.\\C:\\x") +
                                          " is not a file; use a drive or share path: unsafe "
                                          "to recycle");
}

// The path goes on inside the junction's target, yet the result must say Link, not Target.
TEST_F(LongPathTest, JunctionKeepsItsOwnName) {
  std::string target = NewDir("Target");
  NewFile("Target\\Inner.txt");
  std::string skip = MakeJunction(P("Link"), target);
  if (!skip.empty()) GTEST_SKIP() << skip;
  auto got = fs_.LongPath(P("link\\inner.txt"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Path, P("Link\\Inner.txt"));
  EXPECT_TRUE(got->Verified);
}

}  // namespace
}  // namespace yeld::winfs::testing
