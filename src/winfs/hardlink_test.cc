/*
 * Checks how hard links are counted and listed, on files the tests link themselves. Inspection has
 * to report a link count where Identify refuses the file. The two listing tests are complements:
 * NameEnumerationMissing decides which of them runs and which is skipped.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "errors/quote.h"
#include "winfs/test_helpers.h"
#include "winfs/winfs.h"

namespace yeld::winfs::testing {
namespace {

using HardlinkTest = WinfsTest;

TEST_F(HardlinkTest, InspectHardlinksCountsWithoutRefusing) {
  std::string file = NewFile("file");
  ASSERT_FALSE(HardLink(P("second"), file));
  auto inspected = fs_.InspectHardlinks(file);
  ASSERT_TRUE(inspected) << inspected.error().Message();
  EXPECT_EQ(inspected->Links, 2u);
  EXPECT_EQ(inspected->Mode, 0u);
  EXPECT_EQ(inspected->Identity.Volume, Root().substr(0, 3));
  // The same file with two links is an error for Identify, so callers that need the count must use
  // InspectHardlinks.
  EXPECT_TRUE(Is(fs_.Identify(file).error(), fs::ErrUnsafeToRecycle));

  auto dir = fs_.InspectHardlinks(Root());
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->Mode, fs::ModeDir);
  auto missing = fs_.InspectHardlinks(P("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), fs::ErrNotFound));
}

TEST_F(HardlinkTest, NamesListsEveryName) {
  std::string skip = NameEnumerationMissing();
  if (!skip.empty()) GTEST_SKIP() << skip;
  std::string file = NewFile("file");
  NewDir("sub");
  // The long name exercises the buffer handling in HardlinkNames; whether it outgrows the initial
  // 260 characters also depends on the length of the root.
  std::string longName = P("sub\\" + std::string(200, 'n'));
  ASSERT_FALSE(HardLink(P("second"), file));
  ASSERT_FALSE(HardLink(longName, file));
  auto names = HardlinkNames(file);
  ASSERT_TRUE(names) << names.error().Message();
  std::vector<std::string> want = {file, P("second"), longName};
  std::vector<std::string> got = *names;
  // The system promises no order for the names, so both lists are sorted before the comparison.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

// Where names cannot be listed, only a file with a single name can be answered.
TEST_F(HardlinkTest, NamesWithoutEnumeration) {
  if (NameEnumerationMissing().empty()) GTEST_SKIP() << "the system lists hard-link names";
  std::string single = NewFile("single");
  auto names = HardlinkNames(single);
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, std::vector<std::string>{single});

  std::string linked = NewFile("linked");
  ASSERT_FALSE(HardLink(P("linked2"), linked));
  // With two links the given path is not the whole answer, so the call must fail with the original
  // cause, 50 (ERROR_NOT_SUPPORTED), and not return a partial list.
  auto refused = HardlinkNames(linked);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("enumerate hard-link names for " +
                                                    Quote(linked) + ": "))
      << refused.error().Message();
  EXPECT_EQ(ErrorCode(refused.error()), 50u);
}

}  // namespace
}  // namespace yeld::winfs::testing
