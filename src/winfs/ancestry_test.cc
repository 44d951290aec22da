/*
 * Tests OpenFileAncestry on real files: it must hold the file and the folders above it against
 * renaming, and must refuse paths and identities it cannot confirm. Rename and Close return an
 * error that is true on failure, so EXPECT_TRUE on a Rename means that the rename was blocked.
 */
#include <gtest/gtest.h>

#include "winfs/test_helpers.h"
#include "winfs/winfs.h"

namespace yeld::winfs::testing {
namespace {

using AncestryTest = WinfsTest;

TEST_F(AncestryTest, PinsTheWholeChain) {
  std::string skip = CaseSensitiveInfoMissing(Root());
  if (!skip.empty()) GTEST_SKIP() << skip;
  NewDir("a");
  NewDir("a\\b");
  std::string file = NewFile("a\\b\\file");
  fs::Identity id = Id(file);
  auto ancestry = fs_.OpenFileAncestry(file, id);
  ASSERT_TRUE(ancestry) << ancestry.error().Message();
  EXPECT_EQ((*ancestry)->Path(), file);
  std::vector<fs::Identity> ids = (*ancestry)->Identities();
  ASSERT_GE(ids.size(), 4u);
  // The first three characters of the root are the drive, such as "C:\"; the identities run from
  // there down to the file.
  EXPECT_EQ(ids.front(), Id(Root().substr(0, 3)));
  EXPECT_EQ(ids[ids.size() - 2], Id(P("a\\b")));
  EXPECT_EQ(ids.back(), id);

  // While held, no member can be renamed; afterwards it can.
  EXPECT_TRUE(Rename(P("a"), P("a2")));
  EXPECT_TRUE(Rename(file, P("a\\b\\file2")));
  // The second Close must succeed as well, and the identities outlive the released handles.
  EXPECT_FALSE((*ancestry)->Close());
  EXPECT_FALSE((*ancestry)->Close());
  EXPECT_EQ((*ancestry)->Identities().size(), ids.size());
  EXPECT_FALSE(Rename(P("a"), P("a2")));
}

TEST_F(AncestryTest, Refusals) {
  std::string file = NewFile("file");
  fs::Identity id = Id(file);
  struct Case {
    std::string name;
    std::string path;
    fs::Identity id;
  };
  // Each altered copy differs from the true identity in one field, so that field alone must cause
  // the refusal.
  fs::Identity share = id;
  share.Volume = "\\\\server\\share\\";
  fs::Identity other = id;
  other.FileID = std::string(32, '0');
  std::vector<Case> cases = {{"share volume", file, share}, {"another file's identity", file, other}};
  if (CaseSensitiveInfoMissing(Root()).empty()) {
    std::string dir = NewDir("dir");
    if (MakeJunction(P("junction"), dir).empty()) {
      std::string inner = NewFile("dir\\inner");
      cases.push_back({"below a junction", P("junction\\inner"), Id(inner)});
    }
  }
  for (const Case& c : cases) {
    auto ancestry = fs_.OpenFileAncestry(c.path, c.id);
    ASSERT_FALSE(ancestry) << c.name;
    EXPECT_TRUE(Is(ancestry.error(), fs::ErrUnsafeToRecycle))
        << c.name << ": " << ancestry.error().Message();
  }
  // Nothing stays pinned after a refusal.
  EXPECT_FALSE(Rename(file, P("renamed")));
}

}  // namespace
}  // namespace yeld::winfs::testing
