/*
 * Runs the suggestion probe over real files in a temporary directory. The fixture creates the
 * folders and hands DiscoverSuggestedFolders a fixed candidate list, so no folder of the machine's
 * own user is looked up. Folders are measured with ShallowFolderStats itself, directly or wrapped
 * in a lambda that counts calls and cancels. What is checked is the order, identifiers and totals
 * of the folders found, the error beside them, and the reading of WeChat's configuration.
 */
#include "checkup/suggest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "checkup/dirfs.h"
#include "support/temp_dir.h"

namespace yeld::checkup {
namespace {

namespace stdfs = std::filesystem;

class SuggestTest : public ::testing::Test {
 protected:
  std::string Dir(const std::string& rel) {
    stdfs::create_directories(tmp / rel);
    return (tmp / rel).string();
  }
  void File(const std::string& rel, size_t size = 10) {
    stdfs::create_directories((tmp / rel).parent_path());
    yeld::testing::WriteFileBytes(tmp / rel, std::string(size, 'x'));
  }
  CandidateSource Source(std::vector<ProbeCandidate> list) {
    // The lambda keeps its own copy of the list, so the source stays valid after this call has
    // returned.
    return [list](const Context&) -> Result<std::vector<ProbeCandidate>> { return list; };
  }
  yeld::testing::TempDir tmp;
};

// Six candidates must give four folders. The account folders Default, All Users and temp are left
// out, the second Lark candidate repeats a path already found, Telegram Desktop holds .git, and
// the ".." segment is dropped without an error.
TEST_F(SuggestTest, AccountsExpandAndLaterFindsOfABaseIdGetAPathHash) {
  const std::string docs = Dir("Documents");
  for (const char* account : {"wxid_a", "wxid_b", "Default", "All Users", "temp"}) {
    File(std::string("Documents/xwechat_files/") + account + "/msg/file/x.bin", 3);
  }
  // The month folder 2024-05 is counted and the folder deep is not, so wxid_a has x.bin and y.bin:
  // 2 files and 3 + 4 = 7 bytes.
  File("Documents/xwechat_files/wxid_a/msg/file/2024-05/y.bin", 4);
  File("Documents/xwechat_files/wxid_a/msg/file/deep/z/nope.bin", 4);
  const std::string dl = Dir("Downloads");
  File("Downloads/Feishu/a", 5);
  File("Downloads/Lark/b", 6);
  File("Downloads/Telegram Desktop/.git", 1);
  auto [found, err] = DiscoverSuggestedFolders(
      Context::Background(),
      Source({{"wechat-file", "wechat", 30, "modified", docs, {"xwechat_files", "*", "msg", "file"}, 1},
              {"feishu", "feishu", 30, "", dl, {"Feishu"}, -1},
              {"feishu", "feishu", 30, "", dl, {"Lark"}, -1},
              {"feishu", "feishu", 30, "", dl, {"Lark"}, -1},
              {"telegram", "telegram", 30, "", dl, {"Telegram Desktop"}, -1},
              {"bad", "qq", 30, "", dl, {".."}, -1}}),
      ShallowFolderStats);
  EXPECT_FALSE(err) << err.Message();
  const std::string a = (stdfs::path(docs) / "xwechat_files" / "wxid_a" / "msg" / "file").string();
  const std::string b = (stdfs::path(docs) / "xwechat_files" / "wxid_b" / "msg" / "file").string();
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(*jsonio::Marshal(found[0]),
            R"({"id":"wechat-file","appKey":"wechat","path":)" + *jsonio::Marshal(a) +
                R"(,"recommendedDays":30,"recommendedAge":"modified","fileCount":2,)"
                R"("totalBytes":7,"alreadyWatched":false})");
  // The first folder found for a base identifier keeps it plain; each later one gets the hash of
  // its own path as a suffix.
  EXPECT_EQ(found[1].ID, "wechat-file-" + ShortPathHash(b));
  EXPECT_EQ(found[1].Path, b);
  EXPECT_EQ(found[2].ID, "feishu");
  // The candidate's age basis was empty, which must come out as first-seen.
  EXPECT_EQ(found[2].RecommendedAge, "first-seen");
  EXPECT_EQ(found[3].ID, "feishu-" + ShortPathHash(dirfs::Join(dl, "Lark")));
  EXPECT_EQ(found[3].TotalBytes, 6);
  EXPECT_EQ(ShortPathHash(b).size(), 6u);
}

TEST_F(SuggestTest, AnEndedContextGivesWhatWasFoundWithItsError) {
  const std::string dl = Dir("Downloads");
  File("Downloads/Feishu/a");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int calls = 0;
  auto [found, err] = DiscoverSuggestedFolders(
      ctx, Source({{"feishu", "feishu", 30, "", dl, {"Feishu"}, -1},
                   {"feishu", "feishu", 30, "", dl, {"Lark"}, -1}}),
      [&](const Context& c, const std::string& f, const std::string& k) {
        ++calls;
        FolderStats st = ShallowFolderStats(c, f, k);
        // Cancelling only after the measurement leaves these stats complete, so the folder must
        // still be returned, with ErrCanceled beside it.
        cancel();
        return st;
      });
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
}

// A network share, a relative path, a lone letter and an empty file must each give empty text.
TEST_F(SuggestTest, TheWeChatCustomParentMustBeALocalDrivePath) {
  const std::string roaming = Dir("Roaming");
  const std::string ini = "Roaming/Tencent/WeChat/All Users/config/3ebffe94.ini";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"\\\\server\\share\\WeChat Files", ""},
      {"relative\\WeChat Files", ""},
      {"D", ""},
  };
  for (const auto& c : cases) {
    // Called for the parent folders it creates; the case's own text is written next.
    File(ini);
    yeld::testing::WriteFileBytes(tmp / ini, c.text);
    EXPECT_EQ(ReadWeChatCustomParent(roaming), c.want) << c.text;
  }
  // An empty roaming path and a roaming folder without the configuration file count as nothing
  // recorded, not as failures.
  EXPECT_EQ(ReadWeChatCustomParent(""), "");
  EXPECT_EQ(ReadWeChatCustomParent(Dir("none")), "");
}

}  // namespace
}  // namespace yeld::checkup
