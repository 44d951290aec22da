// Names that are bytes but not UTF-8, which only Linux lets a folder hold.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "core/lifecycle/tracking/register.h"
#include "errors/quote.h"

namespace yeld::lifecycle {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using testing::Native;

class BuryPosixTest : public EngineTest {
 protected:
  static std::string refusal(const std::string& path) {
    return "refusing " + Quote(path) +
           ": the path is not valid UTF-8, so the ledger cannot record it exactly";
  }
};

// Before, the object was moved into its grave and the commit stored U+FFFD where the safety
// index held the bytes: every later command failed. Now it stays where it is, named escaped.
TEST_F(BuryPosixTest, AnObjectWhoseNameIsNotUTF8StaysWhereItIs) {
  const std::string bad_file = file("bad\xFF.txt", "keep");
  const std::string inside = file("bad\xFE dir/inner.txt", "keep");
  const std::string good = file("good.txt");
  for (bool deletion : {false, true}) {
    auto r = deletion ? svc.BuryDeletion({bad_file, inside, good}, false, "")
                      : svc.Bury({bad_file, inside}, false, "");
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_GE(r.results.size(), 2u);
    EXPECT_EQ(r.results[0].Error, refusal(bad_file));
    EXPECT_EQ(r.results[1].Error, refusal(inside));
    EXPECT_FALSE(r.results[0].Burial);
    EXPECT_FALSE(r.results[1].Burial);
  }
  EXPECT_EQ(yeld::testing::ReadFileBytes(Native(bad_file)), "keep");
  EXPECT_EQ(yeld::testing::ReadFileBytes(Native(inside)), "keep");

  AddOptions o;
  o.ExpiresAt = clock + 1h;
  AddResults added = Add(svc, {bad_file}, o);
  ASSERT_EQ(added.results.size(), 1u);
  EXPECT_EQ(added.results[0].Error, refusal(bad_file));

  ledger::State st = state();
  ASSERT_EQ(st.Burials.size(), 1u) << "only the good file";
  EXPECT_EQ(st.Burials[0].Path, good);
  EXPECT_TRUE(st.Items.empty());
  EXPECT_TRUE(svc.Store.Read()) << "and the ledger loads again";
}

// The burial walks a folder by handle and reads every descendant's name back; one that is not
// UTF-8 refuses the whole burial, naming the child escaped, before anything moves. (The ledger
// records a folder's tracked children by number and identity only, so it never holds such a
// name either way.)
TEST_F(BuryPosixTest, AFolderHoldingAChildWhoseNameIsNotUTF8StaysWhereItIs) {
  for (bool tracked_child : {false, true}) {
    const std::string d = dir(tracked_child ? "tracked" : "plain");
    const std::string child = file(pathutil::Join({pathutil::Base(d), "bad\xFF.txt"}), "12345");
    if (tracked_child) track(file(pathutil::Join({pathutil::Base(d), "t.txt"})), clock - 1h);
    auto r = svc.Bury({d}, false, "");
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_FALSE(r.results[0].Burial);
    EXPECT_NE(r.results[0].Error.find(Quote(child)), std::string::npos) << r.results[0].Error;
    EXPECT_EQ(yeld::testing::ReadFileBytes(Native(child)), "12345");
    auto read = svc.Store.Read();
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_TRUE(read->Burials.empty());
  }
}

// A folder holding a tracked item that outlives it stays in place however the item's path was
// recorded, straight or through a link to the folder; items recorded in folders that are gone
// or lie elsewhere do not hold it back.
TEST_F(BuryPosixTest, AFolderIsCheckedForLongerLivedItemsWhateverTheirRecordedPath) {
  for (bool through_link : {false, true}) {
    SCOPED_TRACE(through_link);
    const std::string name = through_link ? "linked" : "straight";
    const std::string d = dir(name);
    const std::string inner = file(name + "/inner.txt");
    std::string recorded = inner;
    if (through_link) {
      recorded = pathutil::Join({work, "alias", "inner.txt"});
      std::filesystem::create_directory_symlink(Native(d), Native(pathutil::Join({work, "alias"})));
    }
    ledger::Item held = track(inner, clock + 24h);
    Error err = svc.Store.UpdateHot([&](ledger::State& st) {
      for (auto& item : st.Items) {
        if (item.ID == held.ID) item.Path = recorded;
      }
      return Error();
    });
    ASSERT_FALSE(err) << err.Message();
    auto r = svc.Bury({d}, false, "");
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].Error, fmt::format("holds #{}, which has a later expiry", held.ID));
    EXPECT_TRUE(exists(inner));
  }
  const std::string free = dir("free");
  file("free/a.txt");
  track(file("elsewhere/b.txt"), clock + 24h);
  track(file("vanishing/c.txt"), clock + 24h);
  std::filesystem::remove_all(Native(pathutil::Join({work, "vanishing"})));
  auto r = svc.Bury({free}, false, "");
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].Action, "buried") << r.results[0].Error;
  EXPECT_FALSE(exists(free));
}

// Items recorded in several subfolders of one folder are looked for through that folder first.
// Only where it is gone, or is no folder, are they all passed over: recorded in subfolders of
// the folder to be buried, straight or through a link to it, the first of them holds it back.
TEST_F(BuryPosixTest, ItemsInSubfoldersOfOneFolderArePassedOverOnlyWhereThatFolderIsMissing) {
  const std::string d = dir("held");
  std::filesystem::create_directory_symlink(Native(d), Native(pathutil::Join({work, "alias"})));
  file("plain.txt");
  const ledger::Item folder = track(d, clock + 48h);
  const ledger::Item first = track(file("held/s1/a.txt"), clock + 24h);
  const ledger::Item second = track(file("held/s2/b.txt"), clock + 24h);
  struct Case {
    // Where the items are recorded, beneath the work folder, each in a subfolder of its own.
    const char* under;
    bool held;
  };
  const Case cases[] = {
      {"held", true},
      {"alias", true},
      {"gone", false},
      {"plain.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.under);
    ledger::State st = state();
    for (ledger::Item& item : st.Items) {
      if (item.ID == first.ID) item.Path = pathutil::Join({work, c.under, "s1", "a.txt"});
      if (item.ID == second.ID) item.Path = pathutil::Join({work, c.under, "s2", "b.txt"});
    }
    auto snap = preflightChildLifespans(svc, st, d, "bury", folder);
    if (c.held) {
      ASSERT_FALSE(snap);
      EXPECT_EQ(snap.error().Message(),
                fmt::format("holds #{}, which has a later expiry", first.ID));
    } else {
      EXPECT_TRUE(snap) << snap.error().Message();
    }
  }
}

// The items are judged in their order whatever the file system answers for each: an item it
// cannot locate because its file ID is malformed refuses the folder even when it lies elsewhere,
// and so does the first item inside that outlives the folder, whichever comes first.
TEST_F(BuryPosixTest, AFolderCheckRefusesForTheFirstItemItCannotPass) {
  const std::string d = dir("held");
  ledger::Item inside = track(file("held/inner.txt"), clock + 24h);
  ledger::Item odd = track(file("elsewhere/odd.txt"), clock + 2h);
  auto setFileID = [&](const std::string& id) {
    Error err = svc.Store.UpdateHot([&](ledger::State& st) {
      for (auto& item : st.Items) {
        if (item.ID == odd.ID) item.Identity->FileID = id;
      }
      return Error();
    });
    ASSERT_FALSE(err) << err.Message();
  };
  const std::string good = odd.Identity->FileID;
  struct Case {
    std::string fileID;
    Time oddExpiry;
    std::string refusal;
  };
  const std::string bad = fmt::format("zz{}", good.substr(2));
  const Case cases[] = {
      {bad, clock + 2h, fmt::format("could not locate #{}: bad file ID {}", odd.ID, Quote(bad))},
      {bad, clock + 48h,
       fmt::format("holds #{}, which has a later expiry", inside.ID)},
      {good, clock + 2h, fmt::format("holds #{}, which has a later expiry", inside.ID)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileID + " " + c.refusal);
    setFileID(c.fileID);
    Error err = svc.Store.UpdateHot([&](ledger::State& st) {
      for (auto& item : st.Items) {
        if (item.ID == odd.ID) item.ExpiresAt = c.oddExpiry;
      }
      return Error();
    });
    ASSERT_FALSE(err) << err.Message();
    auto r = svc.Bury({d}, false, "");
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].Error, c.refusal);
    EXPECT_TRUE(exists(d));
  }
}

}  // namespace
}  // namespace yeld::lifecycle
