// Burying, listing the graveyard and the statistics, on a real data directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "hashing/sha256.h"

namespace yeld::e2e {
namespace {

using ::testing::AnyOfArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace stdfs = std::filesystem;

// How long a grave is kept when the config sets nothing else; added to the time of a burial, it
// gives the expected purge minute.
constexpr auto kWeek = std::chrono::hours(24 * 7);

TEST(GraveyardTest, BuryAndList) {
  Home h;
  const std::string file = h.File("notes.txt", "hello\n");
  const std::string dir = h.Dir("build");
  // A folder's size is the sum of the files below it, nested ones included: 10 bytes here and 3 in
  // sub/b.o make the 13 B expected later.
  h.File("build/a.o", "0123456789");
  h.File("build/sub/b.o", "abc");

  // The program stamps the burial itself, so the test can merely bracket it. Both readings must
  // sit right around the run, or Minutes would miss the printed minute.
  const auto before = Clock::now();
  // The arguments are relative to the work folder, yet the output names absolute paths.
  Ran bury = h.Yeld({"bury", "notes.txt", "build"});
  const auto after = Clock::now();
  ASSERT_EQ(bury.code, 0) << bury.err;
  const auto purge = Minutes(before, after, kWeek);
  EXPECT_THAT(bury.out, AnyOfArray(Expand("#1 buried   " + file + "  (6 B, restorable until {})\n"
                                          "#2 buried   " + dir + "  (13 B, restorable until {})\n",
                                          purge)));
  EXPECT_FALSE(h.Exists(file));
  EXPECT_FALSE(h.Exists(dir));

  // The list shows when the burial happened, so the same bracket is used again, this time without
  // the week. Slightly less than seven days remain by now, and the column still has to read "in
  // 7d".
  const auto buried = Minutes(before, after);
  Ran list = h.Yeld({"graveyard"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.err, "");
  const std::string pad(file.size() - 4, ' ');
  EXPECT_THAT(list.out, AnyOfArray(Expand("ID  BURIED            PURGE  SIZE  PATH\n"
                                          "#1  {}  in 7d  6 B   " + file + "\n"
                                          "#2  {}  in 7d  13 B  " + dir + "\n"
                                          "pending recovery: 0\n",
                                          buried)));
  // graves is another name for the same command and must print the same text.
  EXPECT_EQ(h.Yeld({"graves"}).out, list.out);

}

TEST(GraveyardTest, GuardRefusalLeavesTheOtherPathsBuried) {
  Home h;
  const std::string a = h.File("a", "A");
  const std::string b = h.File("b", "BB");
  // The protected folder sits between two ordinary files, so the test sees that a refusal neither
  // stops the later path nor undoes the earlier one. The exit code is still 1.
  Ran r = h.Yeld({"bury", a, h.user(), b});
  EXPECT_EQ(r.code, 1);
  const auto lines = r.out;
  EXPECT_THAT(lines, StartsWith("#1 buried   " + a + "  (1 B, restorable until "));
  // The refusal appears on stdout in the place of its argument and uses up no number: b, the third
  // argument, becomes #2.
  EXPECT_THAT(lines, HasSubstr("\n  " + h.user() + ": refusing " + h.user() +
                               ": it is or contains a protected folder (" + h.user() + ")\n#2 buried   " +
                               b + "  (2 B, restorable until "));
  EXPECT_FALSE(h.Exists(a));
  EXPECT_FALSE(h.Exists(b));
  EXPECT_TRUE(h.Exists(h.user()));
  // Failures of single paths are reported with the results, so the general error line must not
  // appear on stderr as well.
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("yeld: ")));
  // Counts the graves through a separate run, which shows that both burials were recorded and not
  // just printed.
  Json graves = Json::parse(h.Yeld({"graveyard", "--json"}).out);
  EXPECT_EQ(graves.at("burials").size(), 2u);
}

TEST(GraveyardTest, JsonOutputsKeepTheirKeyOrderAndStderrStaysEmpty) {
  Home h;
  const std::string a = h.File("a", "A");
  // One path that exists and one that does not give both shapes of a result in a single call. Even
  // with a failure, stderr stays empty and the exit code alone signals it.
  Ran bury = h.Yeld({"bury", a, "missing", "--json"});
  EXPECT_EQ(bury.code, 1);
  EXPECT_EQ(bury.err, "");
  Json results = Json::parse(bury.out);
  ASSERT_EQ(results.size(), 2u);
  // A success carries action and burial, a failure just error; both begin with ref, the argument
  // they answer.
  EXPECT_EQ(Keys(results[0]), (std::vector<std::string>{"ref", "action", "burial"}));
  EXPECT_EQ(results[0].at("action"), "buried");
  const std::vector<std::string> burial_keys{"id",       "path",     "grave", "graveId",
                                             "parents",  "longNames", "isDir", "identity",
                                             "size",     "buriedAt", "purgeAt", "reason",
                                             "source",   "operation"};
  EXPECT_EQ(Keys(results[0].at("burial")), burial_keys);
  EXPECT_EQ(Keys(results[1]), (std::vector<std::string>{"ref", "error"}));

  Ran list = h.Yeld({"graveyard", "--json"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.err, "");
  Json listing = Json::parse(list.out);
  EXPECT_EQ(Keys(listing), (std::vector<std::string>{"burials", "pending", "pendingCount"}));
  // The record returned by bury and the one in the listing must be equal, so a caller can use
  // either.
  EXPECT_EQ(listing.at("burials").at(0), results[0].at("burial"));
  EXPECT_EQ(listing.at("pendingCount"), 0);
  // Two-space indentation, one value, a newline.
  EXPECT_THAT(list.out, StartsWith("{\n  \"burials\": [\n    {\n      \"id\": 1,\n"));
  EXPECT_THAT(list.out, ::testing::EndsWith("\n}\n"));

}

TEST(GraveyardTest, SizeLimitShowsUsage) {
  Home h;
  h.Config("[graveyard]\nmax_size = \"1MB\"\n");
  Ran empty = h.Yeld({"graveyard"});
  ASSERT_EQ(empty.code, 0) << empty.err;
  // The limit as printed falls between the two fragments and is left open; usage is shown even
  // while the graveyard is empty.
  EXPECT_THAT(empty.out, StartsWith("the graveyard is empty\ngraveyard usage: 0 B / "));
  EXPECT_THAT(empty.out,
              ::testing::EndsWith(" (oldest burials are automatically purged first when over limit)\n"));
  ASSERT_EQ(h.Yeld({"bury", h.File("a", "0123456789")}).code, 0);
  Json listing = Json::parse(h.Yeld({"graveyard", "--json"}).out);
  // The two byte fields appear at the end when a limit is set; the listing without a limit, tested
  // above, has neither.
  EXPECT_EQ(Keys(listing), (std::vector<std::string>{"burials", "pending", "pendingCount",
                                                     "graveBytes", "graveMaxBytes"}));
  EXPECT_EQ(listing.at("graveBytes"), 10);
  EXPECT_GT(listing.at("graveMaxBytes").get<int64_t>(), 0);
}

TEST(GraveyardTest, SizeLimitLeavesOversizedObjectsAndEvictsTheOldest) {
  Home h;
  // A bare number is read as bytes, which makes the sums below exact.
  h.Config("[graveyard]\nmax_size = \"1024\"\n");
  const std::string big = h.File("big", std::string(2048, 'b'));
  // 2048 bytes can never fit into 1024, so evicting others would not help: the file stays where it
  // is and the call fails.
  Ran refused = h.Yeld({"bury", big});
  EXPECT_EQ(refused.code, 1) << refused.err;
  EXPECT_TRUE(h.Exists(big));
  EXPECT_THAT(refused.err, HasSubstr(big + " (2.0 KiB) exceeds graveyard capacity limit 1.0 KiB. "
                                            "Left safely in place and added to pending decisions (#"));
  // The file is still in place, so the same burial can be tried again, now to check the JSON form
  // of the refusal.
  Json overflow = Json::parse(h.Yeld({"bury", "--json", big}).out);
  EXPECT_EQ(overflow.at(0).at("action"), "quota-exceeded");
  EXPECT_EQ(overflow.at(0).at("quotaOverflow").at("itemBytes"), 2048);
  EXPECT_EQ(overflow.at(0).at("quotaOverflow").at("maxBytes"), 1024);

  // Exactly 1024 bytes are accepted: the limit is inclusive.
  const std::string fits = h.File("fits", std::string(1024, 'f'));
  ASSERT_EQ(h.Yeld({"bury", fits}).code, 0);
  // One more byte would make 1025, over the limit of 1024, so the older grave is purged first and
  // 1 B remains in use.
  const std::string one = h.File("one", "1");
  Ran evicting = h.Yeld({"bury", "--json", one});
  ASSERT_EQ(evicting.code, 0) << evicting.err;
  Json buried = Json::parse(evicting.out);
  EXPECT_EQ(buried.at(0).at("action"), "buried");
  EXPECT_EQ(buried.at(0).at("quotaEviction").at("purgedCount"), 1);
  EXPECT_EQ(buried.at(0).at("quotaEviction").at("items").at(0).at("path"), fits);

  Ran list = h.Yeld({"graveyard"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("graveyard usage: 1 B / 1.0 KiB (oldest burials are "
                                  "automatically purged first when over limit)\n"));
  // The evicted file must be gone from the list, not merely left out of the usage sum.
  EXPECT_THAT(list.out, ::testing::Not(HasSubstr(fits)));
}

TEST(GraveyardTest, OverdueGraveReadsDue) {
  Home h;
  const std::string a = h.File("a", "A");
  ASSERT_EQ(h.Yeld({"bury", a}).code, 0);
  // Moves the purge time an hour into the past through the ledger instead of waiting a week. An
  // Error that holds something converts to true, hence ASSERT_FALSE.
  ASSERT_FALSE(h.Edit([](ledger::State& s) {
    // The clock's own tick differs between platforms, so the value is converted to nanoseconds
    // explicitly.
    s.Burials.at(0).PurgeAt = Time(std::chrono::floor<std::chrono::nanoseconds>(
        std::chrono::system_clock::now() - 1h));
    return Error();
  }));
  // Listing does not purge: the overdue grave is still shown.
  Ran list = h.Yeld({"graveyard"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("  due    1 B   " + a + "\n"));
  // "due" stands in for the whole "in 7d" phrase, so the prefix must not be put before it.
  EXPECT_THAT(list.out, ::testing::Not(HasSubstr("in due")));
}

TEST(GraveyardTest, EmptyGraveyardInEveryLanguage) {
  const struct {
    const char* lang;
    const char* text;
  } cases[] = {
      {"en", "the graveyard is empty\n"},
      {"zh-CN", "墓地是空的\n"},
      {"zh-TW", "墓地是空的\n"},
      {"ja", "墓地は空です\n"},
  };
  for (const auto& c : cases) {
    Home h;
    h.Set("YELD_LANG", c.lang);
    Ran r = h.Yeld({"graveyard"});
    EXPECT_EQ(r.code, 0) << c.lang;
    // The whole output is compared, so an empty graveyard without a size limit prints neither a
    // header nor a pending line.
    EXPECT_EQ(r.out, c.text) << c.lang;
  }
}

TEST(GraveyardTest, ChineseBuryAndGraveyard) {
  Home h;
  h.Set("YELD_LANG", "zh-CN");
  const std::string a = h.File("a", "A");
  const auto before = Clock::now();
  Ran bury = h.Yeld({"bury", a});
  const auto after = Clock::now();
  ASSERT_EQ(bury.code, 0) << bury.err;
  EXPECT_THAT(bury.out, AnyOfArray(Expand("#1 已下葬   " + a + "  （1 B，{} 前可复活）\n",
                                          Minutes(before, after, kWeek))));
  Ran list = h.Yeld({"graveyard"});
  // Columns are padded by display width, where a Chinese character takes two cells. The heading 编号
  // fills four cells, so "#1" is followed by four spaces: two to fill the column and two as the
  // gap.
  EXPECT_THAT(list.out,
              AnyOfArray(Expand("编号  下葬时间          火化时间  大小  路径\n"
                                "#1    {}  还有 7d   1 B   " + a + "\n"
                                "等待恢复：0\n",
                                Minutes(before, after))));
}

TEST(StatsTest, TextAndJson) {
  Home h;
  h.File("tracked");
  // Gives the statistics one tracked entry, so that its count and next due time have something to
  // show.
  ASSERT_EQ(h.Yeld({"add", "tracked", "2h", "--no-daemon"}).code, 0);
  const auto before = Clock::now();
  ASSERT_EQ(h.Yeld({"bury", h.File("a", "0123456789")}).code, 0);
  const auto after = Clock::now();
  Ran stats = h.Yeld({"stats"});
  ASSERT_EQ(stats.code, 0) << stats.err;
  const std::string text = stats.out;
  EXPECT_THAT(text, StartsWith("tracked      1  (next due "));
  // The first line is copied from the actual output because its due time is not pinned here;
  // everything after it must match exactly. The purge time comes from the bracket around the
  // burial plus a week.
  EXPECT_THAT(text, AnyOfArray(Expand(text.substr(0, text.find('\n') + 1) +
                                          "graveyard    1  10 B  (next purge {} (in 7d))\n\n"
                                          "buried       1  10 B\n"
                                          "reclaimed    0  0 B\n"
                                          "resurrected  0  0 B\n"
                                          "delete commands denied  0\n"
                                          "delete command burials  0\n",
                                      Minutes(before, after, kWeek))));
  EXPECT_EQ(h.Yeld({"eulogy"}).out, text);

  Ran json = h.Yeld({"stats", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  Json record = Json::parse(json.out);
  EXPECT_EQ(Keys(record), (std::vector<std::string>{"tracked", "nextDue", "graves", "graveBytes",
                                                    "nextPurge", "lifetime", "deleteGuard"}));
  EXPECT_EQ(Keys(record.at("lifetime")),
            (std::vector<std::string>{"buried", "buriedBytes", "purged", "purgedBytes",
                                      "resurrected", "resurrectedBytes"}));
  EXPECT_EQ(Keys(record.at("deleteGuard")),
            (std::vector<std::string>{"denied", "buried", "oversized"}));
  EXPECT_EQ(record.at("graveBytes"), 10);
}

// A release before versioned ledgers wrote store.json without a version, its burials inline and
// their graves beside it; such a ledger is listed, resurrected from and migrated, not refused.
TEST(GraveyardTest, AnUnversionedLedgerOfAnOldReleaseKeepsItsGraves) {
  Home h;
  const std::string file = h.File("notes.txt", "hello\n");
  const std::string dir = h.Dir("build");
  h.File("build/a.o", "0123456789");
  ASSERT_EQ(h.Yeld({"bury", "notes.txt", "build"}).code, 0);
  // The old ledger is built from a current one: real burials are made first, so their graves exist
  // on disk, and then the records are rewritten in the old form.
  ledger::State old = h.Ledger();
  ASSERT_EQ(old.Burials.size(), 2u);
  old.Version = 0;
  auto text = old.MarshalJSON();
  ASSERT_TRUE(text) << text.error().Message();
  Json unversioned = Json::parse(*text);
  // Setting the version to 0 might still leave a field in the text, so the key is removed to get a
  // ledger that has none.
  unversioned.erase("version");
  // These exact bytes are kept, because the backup's name and content are both checked against
  // them.
  const std::string bytes = unversioned.dump() + "\n";
  // Clears the current ledger's files, so that store.json is what the next run finds. The graves
  // stay, as the resurrection below needs their content.
  for (const auto& entry : stdfs::directory_iterator(h.data())) {
    if (entry.path().filename().string().starts_with("graveyard.")) stdfs::remove(entry.path());
  }
  yeld::testing::WriteFileBytes(stdfs::path(h.data()) / "store.json", bytes);

  Ran list = h.Yeld({"graveyard", "--json"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(Json::parse(list.out).at("burials").size(), 2u);
  // Resurrecting changes the ledger, so after this call the migrated form and the backup must both
  // exist.
  Ran back = h.Yeld({"resurrect", "1"});
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(h.Read(file), "hello\n");
  // The name carries the SHA-256 of the old file, which ties the backup to the very bytes that
  // were replaced.
  const std::string backup = h.data() + "/store.v0-" + hashing::Sha256Hex(bytes) + ".json.bak";
  EXPECT_EQ(h.Read(backup), bytes);
  const ledger::State migrated = h.Ledger();
  EXPECT_EQ(migrated.Version, ledger::CurrentVersion);
  // Burial 1 left the ledger when it was resurrected; the folder, burial 2, must have survived the
  // migration.
  ASSERT_EQ(migrated.Burials.size(), 1u);
  EXPECT_EQ(migrated.Burials[0].Path, dir);
}

}  // namespace
}  // namespace yeld::e2e
