// Giving paths a lifespan from the command line and looking after it: add, list, extend, cancel
// and sweep on a real data directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>
#include <thread>

#include "core/ledger/store.h"
#include "e2e_support.h"
#include "pathutil/pathutil.h"

namespace yeld::e2e {
namespace {

using ::testing::AnyOfArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

TEST(TrackingTest, AddThenListShowsExpiryAndTimeLeft) {
  Home h;
  const std::string f = h.File("f");
  const auto before = Clock::now();
  Ran add = h.Yeld({"add", "f", "2h", "--no-daemon"});
  const auto after = Clock::now();
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.err, "");
  const auto expiry = Minutes(before, after, 2h);
  EXPECT_THAT(add.out, AnyOfArray(Expand("#1 added    " + f + "  expires {} (in 2h)\n", expiry)));

  Ran list = h.Yeld({"list"});
  ASSERT_EQ(list.code, 0) << list.err;
  const std::string pad(f.size() - 4, ' ');
  EXPECT_THAT(list.out, AnyOfArray(Expand("ID  EXPIRES           LEFT  PATH" + pad + "  NOTE\n"
                                          "#1  {}  2h    " + f + "  \n",
                                          expiry)));

  // Adding the same path again resets its expiry and reports the update.
  Ran again = h.Yeld({"add", f, "30m", "--no-daemon", "--note", "logs"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, StartsWith("#1 updated  " + f + "  expires "));
  EXPECT_THAT(again.out, ::testing::EndsWith(" (in 30m)\n"));
  EXPECT_THAT(h.Yeld({"list"}).out, ::testing::HasSubstr("  30m   " + f + "  logs\n"));
}

// Tests move the programs' clock on through the file YELD_TEST_CLOCK names: what the command
// prints and what the sweep finds due read the moved time; a clock that cannot be read is an
// error rather than the machine's time.
TEST(TrackingTest, TheTestClockMovesTheProgramsTime) {
  Home h;
  const std::string f = h.File("f");
  ASSERT_EQ(h.Yeld({"add", "f", "2h", "--no-daemon"}).code, 0);
  h.Advance(90min);
  Ran listed = h.Yeld({"list"});
  EXPECT_THAT(listed.out, ::testing::AnyOf(HasSubstr("  30m   " + f + "  \n"), HasSubstr("  29m   " + f + "  \n")))
      << listed.out;
  EXPECT_EQ(h.Yeld({"sweep", "--dry-run"}).out, "nothing is due\n");
  h.Advance(31min);
  EXPECT_EQ(h.Yeld({"sweep", "--dry-run"}).out, "#1 would be buried " + f + " \n");

  yeld::testing::WriteFileBytes(h.data() + "/test-clock", "soon\n");
  Ran broken = h.Yeld({"list"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(broken.err, HasSubstr("test clock offset \"soon\" is not a signed number with a unit"));
  h.Set("YELD_TEST_CLOCK", "test-clock");
  Ran relative = h.Yeld({"sweep"});
  EXPECT_EQ(relative.code, 1);
  EXPECT_THAT(relative.err, HasSubstr("YELD_TEST_CLOCK must name an absolute path, not \"test-clock\""));
  EXPECT_TRUE(h.Exists(f));
}

TEST(TrackingTest, AddStartsTheDaemonAfterAChange) {
  Home h;
  h.File("f");
  // The daemon is kept away: the failed start is reported and the command still succeeds.
  Ran add = h.Yeld({"add", "f", "2h"});
  EXPECT_EQ(add.code, 0);
  EXPECT_THAT(add.err, StartsWith("warning: could not start the daemon ("));
  EXPECT_THAT(add.err, ::testing::EndsWith("); run `yeld reap` or `yeld daemon enable`\n"));
  // With --json it stays quiet; a call that registered nothing starts nothing.
  EXPECT_EQ(h.Yeld({"add", "f", "2h", "--json"}).err, "");
  Ran missing = h.Yeld({"add", "nothing-here", "2h"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, StartsWith("error: "));
  EXPECT_EQ(missing.err.find("daemon"), std::string::npos) << missing.err;
}

TEST(TrackingTest, AddRefusesBadLifespansAndNotes) {
  const std::string note4096(4096, 'n');
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"add", "f"}, "yeld: give a duration after the paths (for example 2h), or use --at\n"},
      {{"add", "f", "0s"}, "yeld: duration \"0s\" must be positive\n"},
      {{"add", "f", "soon"}, "yeld: "},
      {{"add", "f", "--at", "2020-01-01 10:00"}, "yeld: time \"2020-01-01 10:00\" is not in the future\n"},
      {{"add", "f", "2h", "--note", note4096 + "n"}, "yeld: note exceeds 4096 bytes\n"},
  };
  for (const auto& c : cases) {
    Home h;
    h.File("f");
    Ran r = h.Yeld(c.args);
    EXPECT_EQ(r.code, 1) << c.args[2];
    EXPECT_EQ(r.out, "") << c.args[2];
    if (c.err == "yeld: ") {
      EXPECT_THAT(r.err, StartsWith(c.err)) << c.args[2];
    } else {
      EXPECT_EQ(r.err, c.err) << c.args[2];
    }
    EXPECT_EQ(h.Yeld({"list"}).out, "nothing is tracked\n") << c.args[2];
  }
  // A note of exactly 4096 bytes is kept.
  Home h;
  h.File("f");
  Ran ok = h.Yeld({"add", "f", "2h", "--no-daemon", "--note", note4096});
  EXPECT_EQ(ok.code, 0) << ok.err;
  auto items = nlohmann::ordered_json::parse(h.Yeld({"list", "--json"}).out);
  EXPECT_EQ(items.at(0).at("note"), note4096);
}

TEST(TrackingTest, AtMakesEveryArgumentAPath) {
  Home h;
  const std::string a = h.File("a.txt");
  const std::string two = h.File("2h");
  Ran r = h.Yeld({"add", "a.txt", "2h", "--at", "2031-06-30 18:00", "--no-daemon"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto items = nlohmann::ordered_json::parse(h.Yeld({"list", "--json"}).out);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("path"), a);
  EXPECT_EQ(items[1].at("path"), two);
  EXPECT_EQ(items[0].at("expiresAt"), "2031-06-30T18:00:00Z");
}

TEST(TrackingTest, JsonOutputs) {
  Home h;
  h.File("f");
  EXPECT_EQ(h.Yeld({"list", "--json"}).out, "[]\n");
  Ran add = h.Yeld({"add", "f", "2h", "--json"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.err, "");
  auto results = nlohmann::ordered_json::parse(add.out);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(Keys(results[0]), (std::vector<std::string>{"ref", "action", "item"}));
  EXPECT_EQ(Keys(results[0].at("item")),
            (std::vector<std::string>{"id", "rev", "path", "isDir", "identity", "createdAt",
                                      "expiresAt", "source"}));
  auto items = nlohmann::ordered_json::parse(h.Yeld({"list", "--json"}).out);
  EXPECT_EQ(items[0], results[0].at("item"));
  // A failed item keeps its reference and error; the command still exits 1.
  Ran bad = h.Yeld({"add", "missing", "2h", "--json"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "");
  auto failed = nlohmann::ordered_json::parse(bad.out);
  EXPECT_EQ(Keys(failed[0]), (std::vector<std::string>{"ref", "error"}));
}

TEST(TrackingTest, ListInChineseAlignsByDisplayWidth) {
  Home h;
  h.Set("YELD_LANG", "zh-CN");
  EXPECT_EQ(h.Yeld({"list"}).out, "没有被跟踪的项\n");
  const std::string f = h.File("报告.txt");
  const auto before = Clock::now();
  Ran add = h.Yeld({"add", f, "2h", "--no-daemon"});
  const auto after = Clock::now();
  ASSERT_EQ(add.code, 0) << add.err;
  const auto expiry = Minutes(before, after, 2h);
  EXPECT_THAT(add.out, AnyOfArray(Expand("#1 已登记   " + f + "  到期 {} (还有 2h)\n", expiry)));
  // "报告" is six bytes and four columns wide: the path column is two columns narrower than
  // the path's length in bytes.
  const size_t path_width = f.size() - 2;
  Ran list = h.Yeld({"list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, AnyOfArray(Expand(
      "编号  到期              剩余  路径" + std::string(path_width - 4 + 2, ' ') + "备注\n"
      "#1    {}  2h    " + f + "  \n", expiry)));
}

TEST(TrackingTest, ExtendPushesExpiriesBack) {
  Home h;
  const std::string f = h.File("f");
  const std::string g = h.File("g");
  // The new expiries count from the old ones, which `add` stamped: the minutes are bracketed
  // from before it.
  const auto before = Clock::now();
  ASSERT_EQ(h.Yeld({"add", f, g, "2h", "--no-daemon"}).code, 0);
  Ran r = h.Yeld({"extend", "1", "#2", "30m"});
  const auto after = Clock::now();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto expiry = Minutes(before, after, 2h + 30min);
  std::vector<std::string> want;
  for (const auto& m : expiry) {
    want.push_back("#1 extended " + f + "  expires " + m + " (in 2h 30m)\n#2 extended " + g +
                   "  expires " + m + " (in 2h 30m)\n");
  }
  EXPECT_THAT(r.out, AnyOfArray(want));

  // A reference that names nothing fails alone; the others are still extended.
  Ran partly = h.Yeld({"extend", "99", f, "1h"});
  EXPECT_EQ(partly.code, 1);
  EXPECT_EQ(partly.err, "error: 99 is not tracked\n");
  EXPECT_THAT(partly.out, StartsWith("#1 extended " + f + "  expires "));
  EXPECT_THAT(partly.out, ::testing::EndsWith(" (in 3h 30m)\n"));

  Ran bad = h.Yeld({"extend", "1", "soon"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "yeld: invalid duration \"soon\": use forms like 30m, 2h, 1d12h\n");

  Ran json = h.Yeld({"extend", "2", "1m", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto results = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(Keys(results.at(0)), (std::vector<std::string>{"ref", "action", "item"}));
  EXPECT_EQ(results[0].at("action"), "extended");
}

TEST(TrackingTest, CancelKeepsTheObjects) {
  Home h;
  const std::string f = h.File("f", "kept");
  ASSERT_EQ(h.Yeld({"add", f, "2h", "--no-daemon"}).code, 0);
  Ran r = h.Yeld({"cancel", "1", "8"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "#1 canceled " + f + " (kept on disk)\n");
  EXPECT_EQ(r.err, "error: 8 is not tracked\n");
  EXPECT_EQ(h.Read(f), "kept");
  EXPECT_EQ(h.Yeld({"list"}).out, "nothing is tracked\n");

  Ran json = h.Yeld({"spare", f, "--json"});
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out, "[\n  {\n    \"ref\": \"" + f + "\",\n    \"error\": \"" + f +
                          " is not tracked\"\n  }\n]\n");
}

TEST(TrackingTest, SweepBuriesWhatIsDue) {
  Home h;
  const std::string due = h.File("due", "bye");
  const std::string later = h.File("later");
  ASSERT_EQ(h.Yeld({"add", due, "1s", "--no-daemon"}).code, 0);
  ASSERT_EQ(h.Yeld({"add", later, "2h", "--no-daemon"}).code, 0);
  h.Advance(1200ms);

  Ran preview = h.Yeld({"sweep", "--dry-run"});
  ASSERT_EQ(preview.code, 0) << preview.err;
  EXPECT_EQ(preview.out, "#1 would be buried " + due + " \n");
  EXPECT_TRUE(h.Exists(due));

  Ran sweep = h.Yeld({"reap"});
  ASSERT_EQ(sweep.code, 0) << sweep.err;
  EXPECT_EQ(sweep.out, "#1 buried " + due + " \n");
  EXPECT_FALSE(h.Exists(due));
  EXPECT_TRUE(h.Exists(later));
  Ran graves = h.Yeld({"graveyard"});
  EXPECT_THAT(graves.out, ::testing::HasSubstr("  in 7d  3 B   " + due + "\n"));

  Ran again = h.Yeld({"sweep"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "nothing is due\n");
  Ran json = h.Yeld({"sweep", "--json"});
  EXPECT_EQ(json.out, "[]\n");
  EXPECT_EQ(json.err, "");
}

// A tracked file renamed to a name the ledger cannot hold stays where it is under that name and
// leaves the ledger; the sweep still buries everything else that is due, and the ledger keeps
// matching the disk.
TEST(TrackingTest, AFileRenamedToANameThatIsNotUtf8IsRefusedAndTheRestIsBuried) {
  Home h;
  const std::string renamed = h.work() + "/due\xff";
  const std::string other = h.File("other", "other");
  ASSERT_EQ(h.Yeld({"add", h.File("due", "kept"), other, "1s", "--no-daemon"}).code, 0);
  std::filesystem::rename(h.work() + "/due", renamed);
  h.Advance(1200ms);

  Ran sweep = h.Yeld({"sweep"});
  EXPECT_EQ(sweep.code, 0) << sweep.out << sweep.err;
  EXPECT_EQ(sweep.out, "#1 refused " + h.work() + "/due refusing \"" + h.work() +
                           "/due\\xff\": the path is not valid UTF-8, so the ledger cannot "
                           "record it exactly\n#2 buried " + other + " \n");
  EXPECT_EQ(h.Read(renamed), "kept");
  EXPECT_FALSE(h.Exists(other));
  const ledger::State state = h.Ledger();
  EXPECT_TRUE(state.Items.empty());
  const std::string graves = h.Yeld({"graveyard"}).out;
  EXPECT_THAT(graves, ::testing::HasSubstr("   " + other + "\npending recovery: 0\n")) << graves;
  EXPECT_EQ(h.Yeld({"sweep"}).out, "nothing is due\n");
}

// A new file at a tracked path whose object was renamed to a name the ledger cannot hold: that
// one path is refused with the way out, the rest of the batch is added, and the way out works.
TEST(TrackingTest, ANewFileWhereTheOldOneWasRenamedToANameThatIsNotUtf8WaitsForASpare) {
  Home h;
  const std::string path = h.File("f", "old");
  ASSERT_EQ(h.Yeld({"add", path, "2h", "--no-daemon"}).code, 0);
  std::filesystem::rename(path, h.work() + "/f\xff");
  h.File("f", "new");
  const std::string other = h.File("other");

  Ran add = h.Yeld({"add", path, other, "3h", "--no-daemon"});
  EXPECT_EQ(add.code, 1);
  EXPECT_EQ(add.err, "error: #1 was moved: refusing \"" + h.work() +
                         "/f\\xff\": the path is not valid UTF-8, so the ledger cannot record it "
                         "exactly; yeld spare 1 before adding this path\n");
  EXPECT_THAT(add.out, ::testing::HasSubstr("#2 added    " + other));
  const ledger::State state = h.Ledger();
  ASSERT_EQ(state.Items.size(), 2u);
  EXPECT_EQ(state.Items[0].Path, path);
  EXPECT_EQ(h.Read(h.work() + "/f\xff"), "old");

  ASSERT_EQ(h.Yeld({"spare", "1"}).code, 0);
  Ran again = h.Yeld({"add", path, "3h", "--no-daemon"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, ::testing::HasSubstr("#3 added    " + path));
}

// Some file systems (tmpfs among them) keep dates long before the earliest instant Time holds;
// a folder policy records such a file's modification time clamped to that instant, and the
// ledger that holds it must stay readable.
TEST(TrackingTest, AFileDatedBeforeTheEarliestTimeKeepsTheLedgerReadable) {
  Home h;
  const std::string old = h.File("dl/old.txt");
  ASSERT_NO_FATAL_FAILURE(h.WatchApproved({"dl", "2d", "--age", "modified"}));
  bool dated = false;
  ASSERT_FALSE(h.Edit([&](ledger::State& state) {
    for (auto& item : state.Items) {
      if (item.Path != old || !item.Watch) continue;
      // The year 1336, as the file system's reading of it gives it.
      item.Watch->Snapshot.Modified = FromUnix(-20'000'000'000);
      dated = true;
    }
    return Error();
  }));
  ASSERT_TRUE(dated);
  Ran list = h.Yeld({"list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr(old));
  EXPECT_EQ(h.Ledger().Items.size(), 1u);
}

TEST(TrackingTest, SweepJsonKeys) {
  Home h;
  ASSERT_EQ(h.Yeld({"add", h.File("due"), "1s", "--no-daemon"}).code, 0);
  h.Advance(1200ms);
  Ran r = h.Yeld({"sweep", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto outcomes = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(outcomes.size(), 1u);
  const auto keys = Keys(outcomes[0]);
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
            (std::vector<std::string>{"item", "action", "path"}));
  EXPECT_EQ(outcomes[0].at("action"), "buried");
}

TEST(TrackingTest, SweepRefusesWhileAnotherSweepRuns) {
  Home h;
  ASSERT_EQ(h.Yeld({"add", h.File("due"), "1s", "--no-daemon"}).code, 0);
  h.Advance(1200ms);
  ledger::Store store;
  store.Home = h.data();
  Ran held, held_json;
  ASSERT_FALSE(store.WithLock("sweep.lock", true, [&] {
    held = h.Yeld({"sweep"});
    held_json = h.Yeld({"sweep", "--json"});
    return Error();
  }));
  EXPECT_EQ(held.code, 1);
  EXPECT_EQ(held.out, "");
  EXPECT_EQ(held.err, "yeld: another sweep is running (probably the daemon); try again shortly\n");
  EXPECT_EQ(held_json.out, "");
  EXPECT_EQ(held_json.err, held.err);
  // Nothing was buried meanwhile; once the lock is free the sweep goes ahead.
  EXPECT_TRUE(h.Exists(h.work() + "/due"));
  EXPECT_EQ(h.Yeld({"sweep"}).code, 0);
  EXPECT_FALSE(h.Exists(h.work() + "/due"));
}

// A ledger this build cannot read leaves the sweep and the purge knowing nothing of what is due
// or buried: they say why, once, instead of "nothing is due" above the error.
TEST(TrackingTest, SweepAndPurgeOfAnUnreadableLedgerSayOnlyWhy) {
  Home h;
  ASSERT_EQ(h.Yeld({"add", h.File("due"), "1s", "--no-daemon"}).code, 0);
  h.Advance(1200ms);
  const std::string path = h.data() + "/store.json";
  std::string text = h.Read(path);
  const size_t at = text.find("\"version\":");
  ASSERT_NE(at, std::string::npos);
  const size_t end = text.find_first_not_of("0123456789", at + 10);
  text.replace(at, end - at, "\"version\":999");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  const std::string why = "yeld: store was written by a newer Velmoria (version 999)\n";
  const struct {
    std::vector<std::string> args;
  } cases[] = {{{"sweep"}}, {{"reap", "--dry-run"}}, {{"purge", "--all", "--yes"}}};
  for (const auto& c : cases) {
    Ran r = h.Yeld(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, why) << c.args[0];
  }
  EXPECT_TRUE(h.Exists(h.work() + "/due"));
}


// A file made again where an earlier one was buried gets a lifespan of its own; the burial stays
// in the graveyard. A name that holds a right-to-left override shows it as an escape in every
// line, so the rest of the line reads as written.
TEST(TrackingTest, ANewFileWhereABurialStandsIsAddedAndOddNamesStayOnTheirLine) {
  Home h;
  const std::string name = "report\u202etxt.exe";
  const std::string f = h.File(name, "one");
  Ran bury = h.Yeld({"bury", f});
  ASSERT_EQ(bury.code, 0) << bury.err;
  const std::string shown = f.substr(0, f.size() - name.size()) + "report\\u202etxt.exe";
  EXPECT_THAT(bury.out, StartsWith("#1 buried   " + shown + "  ("));
  h.File(name, "two");
  Ran add = h.Yeld({"add", f, "2h", "--no-daemon"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_THAT(add.out, StartsWith("#2 added    " + shown + "  expires "));
  EXPECT_THAT(h.Yeld({"list"}).out, HasSubstr("  2h    " + shown + "  \n"));
  EXPECT_THAT(h.Yeld({"graveyard"}).out, HasSubstr(shown + "\n"));
  EXPECT_EQ(h.Read(f), "two");
}

// A tracked file moved or renamed behind Cairnbox's back keeps its lifespan: a new file at the
// old path is registered as a new object (the record follows the old one with a "moved" event),
// and the sweep buries the object where it is now.
TEST(TrackingTest, AMovedObjectKeepsItsLifespanAndItsOldPathIsFree) {
  Home h;
  const std::string a = h.File("a.txt", "a");
  const std::string moved = pathutil::Join({h.Dir("sub"), "b.txt"});
  ASSERT_EQ(h.Yeld({"add", a, "2h", "--no-daemon"}).code, 0);
  std::filesystem::rename(a, moved);
  h.File("a.txt", "new");
  Ran added = h.Yeld({"add", a, "3h", "--no-daemon", "--json"});
  ASSERT_EQ(added.code, 0) << added.err;
  auto results = nlohmann::ordered_json::parse(added.out);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["action"], "added") << added.out;
  ledger::Item old;
  (void)h.Edit([&](ledger::State& state) {
    for (const auto& item : state.Items) {
      if (item.ID == 1) old = item;
    }
    return Error();
  });
  EXPECT_EQ(old.Path, moved);
  EXPECT_EQ(old.Rev, 2);
  const std::string audit = h.Read(pathutil::Join({h.data(), "audit.jsonl"}));
  EXPECT_THAT(audit, ::testing::HasSubstr("\"action\":\"moved\""));
  EXPECT_THAT(audit, ::testing::HasSubstr("moved from " + a));

  // Renamed again, the object is buried where it now is when its time comes.
  const std::string again = pathutil::Join({h.work(), "sub", "c.txt"});
  std::filesystem::rename(moved, again);
  ASSERT_FALSE(h.Edit([](ledger::State& state) {
    for (auto& item : state.Items) {
      if (item.ID == 1) {
        item.ExpiresAt = Time(std::chrono::floor<std::chrono::nanoseconds>(Clock::now() - 1h));
      }
    }
    return Error();
  }));
  Ran swept = h.Yeld({"sweep"});
  ASSERT_EQ(swept.code, 0) << swept.err;
  EXPECT_THAT(swept.out, ::testing::HasSubstr("#1 buried " + again));
  EXPECT_FALSE(h.Exists(again));
  EXPECT_TRUE(h.Exists(a));
}

}  // namespace
}  // namespace yeld::e2e
