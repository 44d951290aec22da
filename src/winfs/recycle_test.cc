#include <gtest/gtest.h>

#include <functional>

#include "winfs/internal.h"
#include "winfs/test_helpers.h"
#include "winfs/winfs.h"

namespace yeld::winfs::testing {
namespace {

using RecycleTest = WinfsTest;

// Refusals happen before anything is handed to the shell.
TEST_F(RecycleTest, RefusalsLeaveTheFile) {
  struct Case {
    std::string name;
    std::function<std::pair<std::string, fs::Identity>(RecycleTest&)> setup;
    std::string message;  // "%s" stands for the path
  };
  std::vector<Case> cases = {
      {"reserved device name",
       [](RecycleTest& t) {
         return std::pair{t.P("con.txt"), t.Id(t.NewFile("other"))};
       },
       "reserved Windows filename cannot be sent to the Recycle Bin; use graveyard mode: unsafe "
       "to recycle"},
      {"folder",
       [](RecycleTest& t) {
         std::string dir = t.NewDir("dir");
         return std::pair{dir, t.Id(dir)};
       },
       "directories require the Velmoria graveyard: unsafe to recycle"},
      {"replaced file",
       [](RecycleTest& t) {
         std::string file = t.NewFile("file");
         fs::Identity id = t.Id(file);
         EXPECT_FALSE(Rename(file, t.P("file-away")));
         t.NewFile("file", "impostor");
         return std::pair{file, id};
       },
       "%s is no longer the tracked object: unsafe to recycle"},
      {"hard-linked file",
       [](RecycleTest& t) {
         std::string file = t.NewFile("linked");
         fs::Identity id = t.Id(file);
         EXPECT_FALSE(HardLink(t.P("linked-twin"), file));
         return std::pair{file, id};
       },
       "it has 2 hard links: unsafe to recycle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [path, id] = c.setup(*this);
    std::string want = c.message;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
    Error err = fs_.Recycle(path, id);
    EXPECT_TRUE(Is(err, fs::ErrUnsafeToRecycle));
    EXPECT_EQ(err.Message(), want);
  }
  EXPECT_EQ(ReadFile(P("file")).value_or(""), "impostor");
  EXPECT_TRUE(Exists(P("linked")));
}

TEST_F(RecycleTest, SendsAVerifiedFileToTheBin) {
  std::string skip = RecycleBinMissing();
  if (!skip.empty()) GTEST_SKIP() << skip;
  std::string file = NewFile("to-recycle");
  Error err = fs_.Recycle(file, Id(file));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(Exists(file));
}

// Only a reported success with the path gone counts as recycled.
TEST_F(RecycleTest, ConfirmationNeedsSuccessAndAbsence) {
  std::string present = NewFile("present");
  std::string gone = P("gone");
  Error shellError("recycle: the operation failed");
  struct Case {
    std::string path;
    Error operation;
    std::string message;
  };
  for (const Case& c : {Case{gone, Error(), ""},
                        Case{gone, shellError,
                             "could not confirm the result: recycle: the operation failed"},
                        Case{present, shellError, "recycle: the operation failed"},
                        Case{present, Error(), ErrNotRecycled.Message()}}) {
    Error err = detail::ConfirmRecycled(c.path, c.operation);
    EXPECT_EQ(err.Message(), c.message) << c.path;
  }
  EXPECT_TRUE(detail::ConfirmRecycled(present, Error()).SameAs(ErrNotRecycled));
}

// A file the bin cannot take is left alone: the shell may only recycle, never delete for good.
TEST(RecycleSink, AllowsOnlyADeletionThatGoesToTheBin) {
  constexpr std::uint32_t kRecycleIfPossible = 0x80;
  const struct {
    std::uint32_t flags;
    bool allowed;
  } cases[] = {{kRecycleIfPossible, true}, {kRecycleIfPossible | 0x4, true}, {0, false}, {0x4, false}};
  for (const auto& c : cases) EXPECT_EQ(detail::MayDelete(c.flags), c.allowed) << c.flags;
}

}  // namespace
}  // namespace yeld::winfs::testing
