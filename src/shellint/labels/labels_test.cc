/*
 * Checks the parts of the folder labels that need no running service: the retry state of a
 * Directory, the telling of permission errors, the saved record and the parsing of gio output.
 * Time is passed in as an argument, so the backoff cases run without waiting. The record cases go
 * from a map through encodeDirectories and saveDirectories to a file, then back through
 * loadDirectories or CleanupTargets. Each test builds its own state, so their order does not
 * matter.
 */
#include "shellint/labels/labels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/syserror.h"
#include "support/temp_dir.h"

namespace yeld::shellint::labels {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const Time kNow = FromUnix(1798000000);

// The wait depends on the failure count and runs from the last failure. The second failure gives
// 30 minutes, and the fifth and the ninth both give 24 hours, the longest step.
TEST(BackoffTest, FailuresWithoutOwnedMarksWaitLongerEachTime) {
  const struct {
    int failures;
    Duration delay;
  } cases[] = {{1, 10min}, {2, 30min}, {3, 2h}, {4, 6h}, {5, 24h}, {9, 24h}};
  for (const auto& c : cases) {
    Directory d;
    // Set beforehand to show that a failure without an owned mark clears it.
    d.candidate = true;
    for (int i = 0; i < c.failures; ++i) d.recordPermissionFailure("/f", Error("permission denied"), kNow);
    EXPECT_EQ(d.failureCount, c.failures);
    EXPECT_FALSE(d.candidate);
    EXPECT_EQ(d.nextRetryAt, kNow + c.delay) << c.failures;
    // The retry time itself is already outside the backoff: after one failure at kNow the folder
    // is held at 9:59 and free at 10:00.
    EXPECT_TRUE(d.inPermissionBackoff(kNow + c.delay - 1s));
    EXPECT_FALSE(d.inPermissionBackoff(kNow + c.delay));
  }
  // A folder that carries a mark is retried every time: the mark must be updated or removed.
  Directory owned;
  owned.owned = true;
  owned.candidate = true;
  owned.recordPermissionFailure("/f", Error("permission denied"), kNow);
  EXPECT_TRUE(owned.candidate);
  EXPECT_FALSE(owned.inPermissionBackoff(kNow));
  // A clock that went back, or a retry time more than a day ahead, holds nothing back.
  Directory d;
  d.recordPermissionFailure("/f", Error("permission denied"), kNow);
  EXPECT_FALSE(d.inPermissionBackoff(kNow - 1s));
  // The limit is the longest step: 30 hours cannot come from the schedule and is ignored, while
  // exactly 24 hours still holds.
  d.nextRetryAt = kNow + 30h;
  EXPECT_FALSE(d.inPermissionBackoff(kNow));
  d.nextRetryAt = kNow + 24h;
  EXPECT_TRUE(d.inPermissionBackoff(kNow));
  d.clearPermissionFailure();
  EXPECT_FALSE(d.inPermissionBackoff(kNow));
  EXPECT_EQ(d.failureCount, 0);
}

// An error counts by its text, whatever the letter case, in English or Chinese, and also when it
// is wrapped in another error. An empty error and a full disk do not count.
TEST(BackoffTest, PermissionFailuresAreToldByCodeOrText) {
  const struct {
    Error err;
    bool permission;
  } cases[] = {
      {Error(), false},
      {Error("Access is denied."), true},
      {Error("open x: Permission denied"), true},
      {Error("拒绝访问。"), true},
      {Error("this security ID may not be assigned as the owner"), true},
      {Error("no space left on device"), false},
      {Wrapf(Error("权限不足"), "write {}", "f"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(isPermissionError(c.err), c.permission) << c.err.Message();
}

TEST(RecordTest, EncodesAndReadsBackEveryField) {
  std::map<std::string, Directory> records;
  Directory d;
  d.tag = "t";
  d.path = "/home/u/Downloads";
  d.identity = {"/", 2049, "0000000000000000000000000000abcd"};
  d.permissionError = "permission denied";
  d.failureCount = 2;
  d.lastFailureAt = kNow;
  d.nextRetryAt = kNow + 30min;
  d.noOwnedLabels = true;
  d.owned = true;
  d.written = {"emblem-x", std::string(kEmblem)};
  records[DirectoryKey(d.identity)] = d;
  Directory fresh;
  fresh.path = "/b";
  fresh.identity = {"/", 7, "00000000000000000000000000000001"};
  fresh.owned = true;
  // This record has a list in before, while the first one leaves it unset; the two states must
  // stay distinct after loading.
  fresh.before = std::vector<std::string>{"emblem-x"};
  records[DirectoryKey(fresh.identity)] = fresh;
  Directory skipped = fresh;
  skipped.identity.FileID = "00000000000000000000000000000002";
  // A record that is still a candidate is not saved, which is why three records go in and two come
  // back.
  skipped.candidate = true;
  records[DirectoryKey(skipped.identity)] = skipped;

  const std::string text = encodeDirectories(records);
  // The map key is the volume serial and the file ID joined by a colon, so a record follows the
  // folder's identity and not its path.
  EXPECT_THAT(text, HasSubstr("\"2049:0000000000000000000000000000abcd\":{\"tag\":\"t\",\"path\":\"/home/u/Downloads\","
                              "\"identity\":{\"volume\":\"/\",\"serial\":2049,\"fileId\":\"0000000000000000000000000000abcd\"},"
                              "\"permissionError\":\"permission denied\",\"failureCount\":2,"));
  EXPECT_EQ(text.find("00000000000000000000000000000002"), std::string::npos);
  testing::TempDir tmp;
  const std::string path = tmp.str() + "/explorer.json";
  ASSERT_FALSE(saveDirectories(path, records));
  auto back = loadDirectories(path);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  ASSERT_EQ(back->size(), 2u);
  const Directory& r = back->at(DirectoryKey(d.identity));
  EXPECT_EQ(r.failureCount, 2);
  EXPECT_EQ(r.nextRetryAt, d.nextRetryAt);
  EXPECT_TRUE(r.noOwnedLabels);
  EXPECT_FALSE(r.before.has_value());
  EXPECT_EQ(r.written, d.written);
  EXPECT_EQ(back->at(DirectoryKey(fresh.identity)).before, fresh.before);
  // Saved again, it is the same text.
  EXPECT_EQ(encodeDirectories(*back), testing::ReadFileBytes(path));
}

// A missing file means no targets, but a file that cannot be understood is an error and not an
// empty list. A record without an identity, or with a number as its path, fails the whole load.
TEST(RecordTest, MissingBrokenAndDuplicateRecords) {
  testing::TempDir tmp;
  auto none = CleanupTargets(tmp.str());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  for (const std::string bad : {"[]", "{\"k\":1}", "{\"k\":{\"path\":\"/a\"}}", "{", "{\"k\":{\"path\":3,\"identity\":{}}}"}) {
    testing::WriteFileBytes(tmp / "explorer.json", bad);
    EXPECT_FALSE(CleanupTargets(tmp.str()).has_value()) << bad;
  }
  testing::WriteFileBytes(tmp / "explorer.json",
                          "{\"a\":{\"path\":\"/z\",\"identity\":{\"volume\":\"/\",\"serial\":1,\"fileId\":\"01\"}},"
                          "\"b\":{\"path\":\"/z\",\"identity\":{\"volume\":\"/\",\"serial\":1,\"fileId\":\"02\"}},"
                          "\"c\":{\"path\":\"/a\",\"identity\":{\"volume\":\"/\",\"serial\":1,\"fileId\":\"03\"}}}");
  auto targets = CleanupTargets(tmp.str());
  ASSERT_TRUE(targets.has_value()) << targets.error().Message();
  // Two records with different file IDs share /z, so it is listed once, and the result is sorted
  // although /z comes first in the file.
  EXPECT_EQ(*targets, (std::vector<std::string>{"/a", "/z"}));
}

// A missing attribute line gives nullopt, while empty brackets give an empty list. Names are split
// at the comma, so "b c" stays one name.
TEST(GioTest, EmblemListsAsGioPrintsThem) {
  const struct {
    std::string out;
    Emblems want;
  } cases[] = {
      {"uri: file:///x\nattributes:\n  metadata::emblems: [emblem-important]\n", std::vector<std::string>{"emblem-important"}},
      {"attributes:\n  metadata::emblems: [a, b c, d]\n", std::vector<std::string>{"a", "b c", "d"}},
      {"attributes:\n  metadata::emblems: []\n", std::vector<std::string>{}},
      {"uri: file:///x\nattributes:\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseGioEmblems(c.out), c.want) << c.out;
}

}  // namespace
}  // namespace yeld::shellint::labels
