#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <thread>

#include "core/fs/kept_helpers.h"
#include "core/ledger/audit.h"
#include "core/ledger/decisions_schema.h"
#include "core/ledger/handed.h"
#include "core/ledger/internal.h"
#include "core/ledger/ledger_fixture.h"
#include "core/ledger/shown.h"
#include "hashing/sha256.h"
#include "pathutil/pathutil.h"

namespace yeld::ledger {
namespace {

using testing_support::At;
using testing_support::ErrorText;
using testing_support::LedgerDir;
using testing_support::MakeBurial;
using testing_support::MakeItem;
namespace fsys = std::filesystem;

class LedgerUpdate : public LedgerDir {};

TEST_F(LedgerUpdate, TheFirstHotUpdateCreatesTheLedgerItsSnapshotAndTheOwnerMarker) {
  ASSERT_FALSE(store().UpdateHot([](State&) { return Error(); }));

  const std::string hot = bytes("store.json");
  ASSERT_FALSE(hot.empty());
  EXPECT_EQ(hot.back(), '\n');
  EXPECT_EQ(hot.find('\n'), hot.size() - 1) << "compact, one line";
  EXPECT_NE(hot.find("\"version\":18"), std::string::npos);

  const auto snapshots = names("graveyard.");
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_TRUE(std::regex_match(snapshots[0], std::regex(R"(graveyard\.[A-Z2-7]{26}\.json)")));
  State state = Committed();
  ASSERT_TRUE(state.Graveyard);
  EXPECT_EQ(state.Graveyard->File, snapshots[0]);
  EXPECT_EQ(state.Graveyard->Hash, sha256Hex(bytes(snapshots[0])));
  EXPECT_EQ(state.DataID.size(), 26u);
  EXPECT_NE(bytes(".velmoria-data").find("\"dataId\":\"" + state.DataID + "\""),
            std::string::npos);
  EXPECT_NE(bytes(snapshots[0]).find("\"dataId\":\"" + state.DataID + "\""), std::string::npos);
}

// The work given alongside a hot update sees what the change made, and runs only when the
// change goes on to be committed.
TEST_F(LedgerUpdate, WorkAlongsideAHotUpdateSeesWhatItsChangeMade) {
  Seed({MakeItem(1, "/w/a")}, {});
  for (const bool refused : {false, true}) {
    std::string made;
    std::string seen;
    int runs = 0;
    Error err = store().UpdateHot(
        [&](State& s) -> Error {
          if (refused) return Error("refused");
          s.Items.push_back(MakeItem(2, "/w/b"));
          made = "item 2";
          return Error();
        },
        [&] {
          ++runs;
          seen = made;
        });
    EXPECT_EQ(bool(err), refused);
    EXPECT_EQ(runs, refused ? 0 : 1);
    EXPECT_EQ(seen, refused ? "" : "item 2");
  }
  EXPECT_EQ(Committed().Items.size(), 2u);
}

TEST_F(LedgerUpdate, AnUpdateThatChangesNothingLeavesStoreJsonAsItWas) {
  Seed({MakeItem(1, "/w/a")}, {MakeBurial(2, "/w/b")});
  const std::string before = bytes("store.json");
  const auto mtime = fsys::last_write_time(file("store.json"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  ASSERT_FALSE(store().UpdateHot([](State&) { return Error(); }));
  ASSERT_FALSE(store().UpdateGraveyard([](State&) { return Error(); }));

  EXPECT_EQ(bytes("store.json"), before);
  EXPECT_EQ(fsys::last_write_time(file("store.json")), mtime);
  EXPECT_EQ(names("graveyard.").size(), 1u);
}

// An update tells a change from the bytes it read and the records it loaded: a store.json as
// the writer lays it out, or one it would lay out differently, is left alone by a change of
// nothing or one undone within the update, while a change of a record is told for what it is.
TEST_F(LedgerUpdate, AnUpdateWritesExactlyWhenTheRecordsChange) {
  struct Case {
    const char* name;
    std::function<void(State&)> change;
    bool writes;
  };
  const Case cases[] = {
      {"nothing", [](State&) {}, false},
      {"undone", [](State& s) { s.Items[0].Note = "x"; s.Items[0].Note.clear(); }, false},
      {"a note", [](State& s) { s.Items[0].Note = "kept"; }, true},
      {"a new record", [](State& s) { s.Items.push_back(MakeItem(*s.TakeID(), "/w/c")); }, true},
      {"a receipt", [](State& s) { s.AutoReceipts.push_back({.ID = 1, .Class = "auto"}); }, true},
      {"a consent", [](State& s) { s.Projects["/w"].Consent = "approved"; }, true},
  };
  Seed({MakeItem(1, "/w/a")}, {MakeBurial(2, "/w/b")});
  // The same ledger with a space after each comma of its items: not as the writer lays it out.
  const std::string seeded = bytes("store.json");
  const size_t items = seeded.find("\"items\":");
  ASSERT_NE(items, std::string::npos);
  std::string spaced;
  for (size_t i = 0; i < seeded.size(); ++i) {
    spaced.push_back(seeded[i]);
    if (i > items && seeded[i] == ',') spaced.push_back(' ');
  }
  // A graveyard update that leaves the cold part alone tells the same of the hot part.
  for (const bool graveyard : {false, true}) {
    for (const std::string& layout : {seeded, spaced}) {
      const bool as_written = layout == seeded;
      for (const Case& c : cases) {
        write("store.json", layout);
        const Change change = [&](State& s) {
          c.change(s);
          return Error();
        };
        ASSERT_FALSE(graveyard ? store().UpdateGraveyard(change) : store().UpdateHot(change))
            << c.name << as_written << graveyard;
        EXPECT_EQ(bytes("store.json") != layout, c.writes) << c.name << as_written << graveyard;
        auto read = store().ReadHot();
        ASSERT_TRUE(read) << c.name;
        EXPECT_EQ(read->Items.size(), std::string_view(c.name) == "a new record" ? 2u : 1u)
            << c.name;
      }
    }
  }
}

TEST_F(LedgerUpdate, ARefusingChangeWritesNothing) {
  Seed({MakeItem(1, "/w/a")}, {});
  const std::string before = bytes("store.json");
  for (bool hot : {false, true}) {
    auto change = [](State& s) {
      s.Items.clear();
      return Error("refused");
    };
    Error err = hot ? store().UpdateHot(change) : store().UpdateGraveyard(change);
    EXPECT_EQ(err.Message(), "refused");
    EXPECT_EQ(bytes("store.json"), before);
  }
}

TEST_F(LedgerUpdate, ConfirmWritesEvenWhenNothingChanged) {
  Seed({MakeItem(1, "/w/a")}, {MakeBurial(2, "/w/b")});
  bool written = false;
  ASSERT_FALSE(store().WithChangeFlag(&written).UpdateGraveyard([](State&) { return Error(); }));
  EXPECT_FALSE(written);
  ASSERT_FALSE(store().WithChangeFlag(&written).Confirm([](State&) { return Error(); }));
  EXPECT_TRUE(written);
}

TEST_F(LedgerUpdate, HotUpdatesThatTouchGraveyardEvidenceAreRefused) {
  Seed({MakeItem(1, "/w/a")}, {MakeBurial(2, "/w/b")});
  const std::string before = bytes("store.json");
  const std::vector<std::pair<std::string, Change>> cases = {
      {"appends a burial",
       [](State& s) {
         s.Burials.push_back(MakeBurial(9, "/w/z"));
         return Error();
       }},
      {"loads the burials and appends one",
       [this](State& s) {
         if (Error err = store().LoadGraveyard(s)) return err;
         s.Burials.push_back(MakeBurial(9, "/w/z"));
         return Error();
       }},
      {"loads the burials and drops them",
       [this](State& s) {
         if (Error err = store().LoadGraveyard(s)) return err;
         s.Burials.clear();
         return Error();
       }},
      {"replaces the burials by another empty list",
       [](State& s) {
         s.Burials = std::vector<Burial>();
         return Error();
       }},
      {"clears the restore cleanups to a new list",
       [](State& s) {
         std::vector<RestoreCleanup>().swap(s.RestoreCleanups);
         return Error();
       }},
      {"sets the collection cursor",
       [](State& s) {
         s.GraveyardGCCursor = "graveyard.AAAAAAAAAAAAAAAAAAAAAAAAAA.json";
         return Error();
       }},
      {"changes the data ID",
       [](State& s) {
         s.DataID = "BBBBBBBBBBBBBBBBBBBBBBBBBB";
         return Error();
       }},
      {"drops the safety index",
       [](State& s) {
         s.GraveyardIndex.reset();
         return Error();
       }},
      {"adds an external intent",
       [](State& s) {
         s.ExternalIntents.push_back(ExternalIntent{});
         return Error();
       }},
  };
  for (const auto& [name, change] : cases) {
    Error err = store().UpdateHot(change);
    EXPECT_EQ(err.Message(), "hot transaction changed graveyard evidence; use UpdateGraveyard")
        << name;
    EXPECT_EQ(bytes("store.json"), before) << name;
  }
}

// A registration reads the burials at its paths inside its hot update; reading them is not a
// change of them.
TEST_F(LedgerUpdate, AHotUpdateMayLoadTheBurialsToReadThem) {
  Seed({MakeItem(1, "/w/a", 2000000300)}, {MakeBurial(2, "/w/b")});
  const State before = Committed();
  ASSERT_FALSE(store().UpdateHot([this](State& s) {
    if (Error err = store().LoadGraveyard(s)) return err;
    EXPECT_EQ(s.Burials.size(), 1u);
    s.Items.push_back(MakeItem(s.NextID++, "/w/b", 2000000100));
    return Error();
  }));
  const State after = Committed();
  EXPECT_EQ(after.Graveyard, before.Graveyard);
  ASSERT_EQ(after.Items.size(), 2u);
  EXPECT_EQ(after.Items[0].Path, "/w/b");
  EXPECT_EQ(names("graveyard.").size(), 1u) << "the snapshot stays as it was";
}

TEST_F(LedgerUpdate, AHotUpdateRewritesOnlyStoreJsonWithItemsByExpiry) {
  Seed({MakeItem(1, "/w/a", 2000000300)}, {MakeBurial(2, "/w/b")});
  const State before = Committed();
  ASSERT_FALSE(store().UpdateHot([](State& s) {
    s.Items.push_back(MakeItem(s.NextID++, "/w/c", 2000000100));
    s.Stats.Buried = 7;
    s.PendingAudit.push_back(Event{At(1), "x", 0, "/w/c", ""});
    return Error();
  }));
  const State after = Committed();
  EXPECT_EQ(after.Graveyard, before.Graveyard);
  EXPECT_EQ(after.PreviousGraveyard, before.PreviousGraveyard);
  ASSERT_EQ(after.Items.size(), 2u);
  EXPECT_EQ(after.Items[0].Path, "/w/c");
  EXPECT_EQ(after.Stats.Buried, 7);
  EXPECT_EQ(names("graveyard.").size(), 1u);
}

TEST_F(LedgerUpdate, AChangedSnapshotIsPublishedAndTheOldOnesCollectedTwoCommitsLater) {
  Seed({}, {MakeBurial(1, "/w/a")});
  const State a = Committed();
  ASSERT_FALSE(store().UpdateGraveyard([](State& s) {
    s.Burials.push_back(MakeBurial(2, "/w/b"));
    return Error();
  }));
  const State b = Committed();
  EXPECT_EQ(b.PreviousGraveyard, a.Graveyard);
  EXPECT_TRUE(fsys::exists(file(a.Graveyard->File)));
  ASSERT_FALSE(store().UpdateGraveyard([](State& s) {
    s.Burials.push_back(MakeBurial(3, "/w/c"));
    return Error();
  }));
  const State c = Committed();
  EXPECT_FALSE(fsys::exists(file(a.Graveyard->File))) << "unreferenced: collected";
  EXPECT_TRUE(fsys::exists(file(b.Graveyard->File)));
  EXPECT_TRUE(fsys::exists(file(c.Graveyard->File)));
  EXPECT_EQ(c.GraveyardGCCursor, a.Graveyard->File);

  auto read = store().Read();
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->Burials.size(), 3u);
  EXPECT_EQ(read->Burials[2].Path, "/w/c");
  EXPECT_EQ(read->Burials[2].Identity, MakeBurial(3, "/w/c").Identity);
}

// A graveyard update publishes a new snapshot exactly when its change leaves the cold part other
// than it was loaded, and the snapshot then holds the change; one that leaves it alone, or changes
// it and back, keeps the committed snapshot.
TEST_F(LedgerUpdate, AGraveyardUpdateWritesASnapshotExactlyWhenTheColdPartChanges) {
  struct Case {
    const char* name;
    std::function<void(State&)> change;
    bool snapshot;
  };
  const Case cases[] = {
      {"nothing", [](State&) {}, false},
      {"an item's note", [](State& s) { s.Items[0].Note = "hot"; }, false},
      {"a burial's note undone",
       [](State& s) {
         s.Burials[0].Note = "x";
         s.Burials[0].Note.clear();
       },
       false},
      {"a burial's note", [](State& s) { s.Burials[0].Note = "cold"; }, true},
      {"a burial's note of the same length", [](State& s) { s.Burials[0].Note = "COLD"; }, true},
      {"a new burial", [](State& s) { s.Burials.push_back(MakeBurial(*s.TakeID(), "/w/n")); },
       true},
      {"a burial retired", [](State& s) { s.Burials.erase(s.Burials.begin()); }, true},
  };
  // Each case changes the ledger the ones before it left.
  Seed({MakeItem(1, "/w/a")}, {MakeBurial(2, "/w/b"), MakeBurial(3, "/w/c")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const State before = Committed();
    State want;
    ASSERT_FALSE(store().UpdateGraveyard([&](State& s) {
      c.change(s);
      want = s;
      return Error();
    }));
    const State after = Committed();
    EXPECT_EQ(!(after.Graveyard == before.Graveyard), c.snapshot);
    forgetCold();
    auto read = store().Read();
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->Burials, want.Burials);
    EXPECT_EQ(read->Items.at(0).Note, want.Items.at(0).Note);
  }
}

// A commit of a new snapshot writes store.json's text while the snapshot is flushed, but gives it
// its name only once the snapshot has its own: a commit that fails before then leaves store.json
// as it was and no temporary file of it, and one whose early write of store.json cannot be made
// fails as the write after the publication fails, with the ledger as it was.
TEST_F(LedgerUpdate, StoreJsonTakesItsNewTextOnlyOnceTheSnapshotItNamesIsPublished) {
  struct Case {
    const char* name;
    // Run inside the change, with the committed snapshot's file name.
    std::function<void(const std::string& snapshot)> meddle;
    std::function<void(const std::string& snapshot)> mend;
    const char* error;  // what the commit's error says
  };
  const fsys::path aside = dir_ / "aside.json";
  const Case cases[] = {
      {"the snapshot store.json names goes before the confirmation",
       [&](const std::string& snapshot) { fsys::rename(file(snapshot), aside); },
       [&](const std::string& snapshot) { fsys::rename(aside, file(snapshot)); }, "open"},
      {"a folder stands where store.json's temporary file goes",
       [&](const std::string&) { fsys::create_directory(file("store.json.tmp")); },
       [&](const std::string&) { fsys::remove(file("store.json.tmp")); }, "write store"},
  };
  Seed({MakeItem(1, "/w/a")}, {MakeBurial(2, "/w/b")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const State before = Committed();
    const std::string stored = bytes("store.json");
    const std::string snapshot = before.Graveyard->File;
    Error err = store().Confirm([&](State& s) {
      s.Burials.push_back(MakeBurial(s.NextID++, "/w/c"));
      c.meddle(snapshot);
      return Error();
    });
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    c.mend(snapshot);
    EXPECT_EQ(bytes("store.json"), stored);
    EXPECT_FALSE(fsys::exists(file("store.json.tmp")));
    auto read = store().Read();
    ASSERT_TRUE(read) << read.error().Message();
    ASSERT_EQ(read->Burials.size(), 1u);
    EXPECT_EQ(read->Burials[0].Path, "/w/b");
  }
}

// A writer killed inside a commit of a new snapshot leaves, by how far it got: the snapshot's and
// store.json's texts in their temporary files; the snapshot published beside them; store.json
// renamed. Each reads as the ledger before or after the commit, and takes the next commit.
TEST_F(LedgerUpdate, AWriterKilledAtEachStepOfASnapshotsCommitLeavesALedgerThatReadsAndCommits) {
  Seed({}, {MakeBurial(1, "/w/a")});
  const fsys::path before = dir_ / "before";
  fsys::copy(home(), before, fsys::copy_options::recursive);
  ASSERT_FALSE(store().UpdateGraveyard([](State& s) {
    s.Burials.push_back(MakeBurial(2, "/w/b"));
    return Error();
  }));
  const std::string stored = bytes("store.json");
  const std::string snapshot = Committed().Graveyard->File;
  const std::string snapshot_text = bytes(snapshot);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // written over the ledger before
    std::vector<std::string> burials;                        // what it reads as
  };
  const Case cases[] = {
      {"both texts staged",
       {{"store.json.tmp", stored}, {snapshot + ".tmp", snapshot_text}},
       {"/w/a"}},
      {"the snapshot published",
       {{"store.json.tmp", stored}, {snapshot + ".tmp", snapshot_text}, {snapshot, snapshot_text}},
       {"/w/a"}},
      {"store.json renamed", {{"store.json", stored}, {snapshot, snapshot_text}}, {"/w/a", "/w/b"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fsys::path killed = dir_ / ("killed" + std::to_string(n++));
    fsys::copy(before, killed, fsys::copy_options::recursive);
    for (const auto& [name, text] : c.files) testing::WriteFileBytes(killed / name, text);
    const Store at{.Home = killed.string()};
    auto paths = [&]() {
      std::vector<std::string> out;
      auto read = at.Read();
      EXPECT_TRUE(read) << read.error().Message();
      if (read) {
        for (const Burial& b : read->Burials) out.push_back(b.Path);
      }
      return out;
    };
    EXPECT_EQ(paths(), c.burials);
    ASSERT_FALSE(at.UpdateGraveyard([](State& s) {
      s.Burials.push_back(MakeBurial(s.NextID++, "/w/c"));
      return Error();
    }));
    std::vector<std::string> after = c.burials;
    after.push_back("/w/c");
    EXPECT_EQ(paths(), after);
    EXPECT_FALSE(fsys::exists(killed / "store.json.tmp"));
  }
}

// A change of the restore cleanups alone writes the snapshot a fresh process would write for the
// same ledger, whether the burials' text it keeps was encoded by this process, was read, or
// refers to two volumes that loading makes one.
TEST_F(LedgerUpdate, AChangeOfTheCleanupsAloneWritesTheSnapshotAFreshReadingWould) {
  auto cleanup = [](int64_t id, const std::string& project) {
    RestoreCleanup c;
    c.Kind = "resurrected";
    c.Burial = MakeBurial(id, fmt::format("/w/r{}", id));
    c.Burial.Project = project;
    c.Path = c.Burial.Path;
    c.CommittedAt = At(1700001000 + id);
    return c;
  };
  struct Case {
    const char* name;
    // The second burial's volume as the update before writes it; the third one's is its normal
    // form, which loading makes of both.
    std::string volume;
    bool read_between;        // whether a fresh reading comes between the two updates
    std::function<void(std::vector<RestoreCleanup>&)> change;
    std::vector<int64_t> want;  // the cleanups' burial IDs left
  };
  const Case cases[] = {
      {"none retired", "/", false, [](auto&) {}, {11, 12}},
      {"one retired", "/", false, [](auto& c) { c.erase(c.begin()); }, {12}},
      {"all retired", "/", false, [](auto& c) { c.clear(); }, {}},
      {"one added", "/", false, [&](auto& c) { c.push_back(cleanup(13, "its own project")); },
       {11, 12, 13}},
      {"after a fresh reading", "/", true, [](auto& c) { c.pop_back(); }, {11}},
      {"two volumes made one on loading", "VOL", false, [](auto& c) { c.erase(c.begin()); },
       {12}},
  };
  ASSERT_FALSE(store().UpdateGraveyard([](State&) { return Error(); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(store().UpdateGraveyard([&](State& s) {
      s.Burials = {MakeBurial(1, "/w/a"), MakeBurial(2, "/w/b"), MakeBurial(3, "/w/c")};
      s.Burials[1].Identity->Volume = c.volume;
      s.Burials[2].Identity->Volume = fs::NormalizedVolume(c.volume);
      s.Burials[2].Project = c.name;
      s.RestoreCleanups = {cleanup(11, "p"), cleanup(12, "")};
      return Error();
    }));
    if (c.read_between) {
      forgetCold();
      ASSERT_TRUE(store().Read());
    }
    ASSERT_FALSE(store().UpdateRestoreCleanups([&](std::vector<RestoreCleanup>& cleanups) {
      c.change(cleanups);
      return Error();
    }));
    const State hot = Committed();
    forgetCold();
    auto read = store().Read();
    ASSERT_TRUE(read) << read.error().Message();
    std::vector<int64_t> left;
    for (const RestoreCleanup& r : read->RestoreCleanups) left.push_back(r.Burial.ID);
    EXPECT_EQ(left, c.want);
    ASSERT_EQ(read->Burials.size(), 3u);
    EXPECT_EQ(read->Burials[1].Identity->Volume, read->Burials[2].Identity->Volume);
    auto whole = marshalGraveyard(hot.Graveyard->Generation, *read);
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_EQ(bytes(hot.Graveyard->File), *whole + "\n");
  }
}

// The keys of a burial are remembered by its ID from one indexing to the next; a burial that
// keeps its ID but moved, or was pinned to another object, must be keyed by what it is now.
TEST_F(LedgerUpdate, TheSafetyIndexKeysABurialByWhatItIsNowUnderTheSameID) {
  struct Case {
    const char* name;
    std::function<void(Burial&)> edit;
  };
  const Case cases[] = {
      {"path", [](Burial& b) { b.Path = "/w/moved"; }},
      {"file ID", [](Burial& b) { b.Identity->FileID = std::string(32, 'e'); }},
      {"serial", [](Burial& b) { b.Identity->Serial = 43; }},
      {"volume", [](Burial& b) { b.Identity->Volume = "/mnt/other/"; }},
      {"no identity", [](Burial& b) { b.Identity.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(file(""));
    Seed({}, {MakeBurial(1, "/w/a"), MakeBurial(2, "/w/b")});
    ASSERT_TRUE(store().Read());  // indexes both as they were
    Burial changed = MakeBurial(2, "/w/b");
    c.edit(changed);
    ASSERT_FALSE(store().UpdateGraveyard([&](State& s) {
      s.Burials[1] = changed;
      return Error();
    }));
    graveyardIndex want;
    indexAdd(want, MakeBurial(1, "/w/a"));
    indexAdd(want, changed);
    indexCompact(want);
    auto hot = store().ReadHot();
    ASSERT_TRUE(hot) << hot.error().Message();
    ASSERT_TRUE(hot->GraveyardIndex);
    EXPECT_EQ(hot->GraveyardIndex->Keys, want.Keys);
    auto read = store().Read();
    EXPECT_TRUE(read) << read.error().Message();
  }
}

// Without the snapshot, the safety index tells whether a path or an identity may be buried: yes
// for a burial's own, no for others, and no for anything at all in an empty graveyard.
TEST_F(LedgerUpdate, TheSafetyIndexTellsWhatMayBeBuriedWithoutTheSnapshot) {
  // Paths absolute on the system the test runs on: the index keys a burial by its absolute path.
  const std::string root = pathutil::IsSeparator('\\') ? "C:\\w\\" : "/w/";
  const std::string at_a = root + "a";
  const std::string at_b = root + "b";
  const Burial a = MakeBurial(1, at_a);
  const fs::Identity other{a.Identity->Volume, a.Identity->Serial, std::string(32, 'f')};
  struct Case {
    const char* path;
    const fs::Identity* identity;
    bool may;
  };
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty" : "one burial");
    fsys::remove_all(file(""));
    Seed({}, empty ? std::vector<Burial>{} : std::vector<Burial>{a});
    auto hot = store().ReadHot();
    ASSERT_TRUE(hot) << hot.error().Message();
    ASSERT_TRUE(hot->GraveyardIndex);
    ASSERT_FALSE(hot->graveyardLoaded);
    const Case cases[] = {{at_a.c_str(), nullptr, !empty},
                          {at_b.c_str(), &*a.Identity, !empty},
                          {at_b.c_str(), &other, false},
                          {at_b.c_str(), nullptr, false}};
    for (const Case& c : cases) {
      EXPECT_EQ(GraveyardMayMatch(*hot, c.path, c.identity), c.may) << c.path;
    }
  }
}

// A large graveyard is keyed on a few threads; an ID that the lists hold twice (a burial and the
// cleanup of its earlier restoration) is keyed once for each record.
TEST(LedgerSafetyIndex, ALargeGraveyardIsIndexedAsOneBurialAtATimeWouldBe) {
  for (const size_t count : {size_t{3}, size_t{9000}}) {
    SCOPED_TRACE(count);
    std::vector<Burial> burials;
    for (size_t i = 1; i <= count; ++i) {
      burials.push_back(MakeBurial(static_cast<int64_t>(i), fmt::format("/w/d{}/f{}", i % 7, i)));
    }
    burials[1].Identity.reset();
    RestoreCleanup cleanup;
    cleanup.Kind = "resurrected";
    cleanup.Burial = MakeBurial(2, "/w/earlier");
    const std::vector<RestoreCleanup> cleanups = {cleanup};

    graveyardIndex want;
    for (const Burial& b : burials) indexAdd(want, b);
    indexAdd(want, cleanup.Burial);
    indexCompact(want);
    // Lookups search the keys by halves: ascending, each once.
    EXPECT_TRUE(std::adjacent_find(want.Keys.begin(), want.Keys.end(),
                                   std::greater_equal<uint64_t>()) == want.Keys.end());
    // Indexed first with nothing remembered, as by a command's first reading (whose keys a
    // helper then remembers), and then from what is remembered.
    forgetKeys();
    fs::KeptHelpers helpers;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const graveyardIndex got = buildGraveyardIndex(burials, cleanups, State{});
      EXPECT_EQ(got.Keys, want.Keys);
      EXPECT_EQ(got.Volumes, want.Volumes);
      EXPECT_EQ(got.MaxID, want.MaxID);
    }
  }
}

TEST_F(LedgerUpdate, AFunctionCannotMoveTheGraveyardReference) {
  Seed({}, {MakeBurial(1, "/w/a")});
  const State before = Committed();
  ASSERT_FALSE(store().UpdateGraveyard([](State& s) {
    s.Graveyard->Generation = "CCCCCCCCCCCCCCCCCCCCCCCCCC";
    s.Items.push_back(MakeItem(s.NextID++, "/w/b"));
    return Error();
  }));
  EXPECT_EQ(Committed().Graveyard, before.Graveyard);
}

TEST_F(LedgerUpdate, OneFlippedByteInTheSnapshotMakesEveryLoadFail) {
  Seed({MakeItem(1, "/w/a")}, {MakeBurial(2, "/w/b")});
  const std::string name = Committed().Graveyard->File;
  std::string snap = bytes(name);
  snap[snap.size() / 2] ^= 1;
  fsys::permissions(file(name), fsys::perms::owner_write, fsys::perm_options::add);
  write(name, snap);

  const std::string want =
      "invalid referenced graveyard snapshot: graveyard snapshot hash or reference mismatch";
  auto read = store().Read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), want);
  auto snapshot = store().ReadSnapshot();
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().Message(), want);
  auto inspect = store().Inspect();
  ASSERT_FALSE(inspect);
  EXPECT_EQ(inspect.error().Message(), want);
  EXPECT_EQ(store().UpdateGraveyard([](State&) { return Error(); }).Message(), want);
}

// A long snapshot is hashed while it is decoded; what it is refused for stays what it was.
TEST_F(LedgerUpdate, ALongSnapshotIsRefusedForItsHashBeforeAnythingItsTextSays) {
  std::vector<Burial> burials;
  for (int64_t id = 1; id <= 5000; ++id) burials.push_back(MakeBurial(id, fmt::format("/w/{}", id)));
  Seed({}, burials);
  const std::string prefix = "invalid referenced graveyard snapshot: ";
  const std::string mismatch = prefix + "graveyard snapshot hash or reference mismatch";
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;
    bool rehash;  // store.json is given the hash of the edited text
    std::string want;
  };
  const Case cases[] = {
      {"a flipped byte",
       [](std::string t) {
         t[t.size() / 2] ^= 1;
         return t;
       },
       false, mismatch},
      {"its end cut off", [](std::string t) { return t.substr(0, t.size() - 100); }, false,
       mismatch},
      {"a burial's brace dropped",
       [](std::string t) {
         t.erase(t.find("{\"id\":17,"), 1);
         return t;
       },
       false, mismatch},
      {"another owner, hashed",
       [](std::string t) {
         const size_t at = t.find("velmoria-graveyard-v1");
         t.replace(at, 8, "someone-");
         return t;
       },
       true, prefix + "graveyard snapshot version, data owner or generation mismatch"},
  };
  const std::string hot = bytes("store.json");
  const std::string name = Committed().Graveyard->File;
  const std::string snap = bytes(name);
  ASSERT_GT(snap.size(), size_t{1} << 20) << "long enough to be hashed while it is decoded";
  fsys::permissions(file(name), fsys::perms::owner_write, fsys::perm_options::add);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string edited = c.edit(snap);
    write(name, edited);
    std::string store_text = hot;
    if (c.rehash) {
      store_text = std::regex_replace(hot, std::regex(R"("hash":"[0-9a-f]{64}")"),
                                      "\"hash\":\"" + sha256Hex(edited) + "\"");
      ASSERT_NE(store_text, hot);
    }
    write("store.json", store_text);
    forgetCold();
    auto read = store().Read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(), c.want);
    auto snapshot = store().ReadSnapshot();
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().Message(), c.want);
  }
  write(name, snap);
  write("store.json", hot);
  forgetCold();
  auto read = store().Read();
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Burials.size(), burials.size());
}

// A view that writes nothing takes only the volumes and the largest ID from the safety index; the
// keys serve the commands that never read the snapshot, and every other reading still checks them.
TEST_F(LedgerUpdate, AGraveyardViewChecksOfTheSafetyIndexWhatItUses) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* replacement;
    bool view_reads;
  };
  const Case cases[] = {
      {"other keys", R"("keys":\[[0-9,]*\])", R"("keys":[1,2,3])", true},
      {"other volumes", R"("volumes":\["/"\])", R"("volumes":["/elsewhere/"])", false},
      {"other largest ID", R"("maxId":[0-9]+)", R"("maxId":9)", false},
  };
  const std::string want = "graveyard safety index does not match committed snapshot";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(file(""));
    Seed({MakeItem(1, "/w/a")}, {MakeBurial(2, "/w/b"), MakeBurial(3, "/w/c")});
    const std::string hot = bytes("store.json");
    const std::string edited = std::regex_replace(hot, std::regex(c.pattern), c.replacement);
    ASSERT_NE(edited, hot);
    write("store.json", edited);
    forgetCold();

    auto view = store().ReadGraveyardView();
    if (c.view_reads) {
      ASSERT_TRUE(view) << view.error().Message();
      ASSERT_EQ(view->Burials.size(), 2u);
      EXPECT_EQ(view->Burials[1].Path, "/w/c");
    } else {
      ASSERT_FALSE(view);
      EXPECT_EQ(view.error().Message(), want);
    }
    auto snapshot = store().ReadSnapshot();
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().Message(), want);
    EXPECT_EQ(store().UpdateGraveyard([](State&) { return Error(); }).Message(), want);
  }
}

// A view's read lets graveyard.lock and store.lock go once store.json is decoded and the snapshot
// mapped: the work it runs beside the decoding finds both free. What it reads, and its verdict on
// a ledger that is broken, is what the same read made under the locks gives. A long snapshot is
// decoded while store.json is, from the reference its text begins with: the cases run on a short
// graveyard and on one of thousands of burials.
TEST_F(LedgerUpdate, AViewReadDecodesTheSnapshotWithTheLocksLetGo) {
  struct Case {
    const char* name;
    std::function<void(const std::string& snapshot)> change;
    const char* error;  // how the error begins; "" for a read that succeeds
    bool beside;        // whether the work beside the decoding runs
  };
  // A snapshot edited, with store.json's hash for it made again, so that only what it says is
  // checked.
  auto rewrite = [&](const std::string& snapshot, const std::string& from, const std::string& to) {
    std::string text = bytes(snapshot);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    const std::string old_hash = hashing::Sha256Hex(text);
    text.replace(at, from.size(), to);
    write(snapshot, text);
    std::string hot = bytes("store.json");
    const size_t hash_at = hot.find(old_hash);
    ASSERT_NE(hash_at, std::string::npos);
    write("store.json", hot.replace(hash_at, old_hash.size(), hashing::Sha256Hex(text)));
    forgetCold();
  };
  const Case cases[] = {
      {"as committed", [](const std::string&) { forgetCold(); }, "", true},
      {"remembered by the process",
       [&](const std::string&) { ASSERT_TRUE(store().Read()); }, "", true},
      {"a byte of the snapshot changed",
       [&](const std::string& snapshot) {
         std::string text = bytes(snapshot);
         text[text.find("/w/c")] = 'W';
         write(snapshot, text);
         forgetCold();
       },
       "invalid referenced graveyard snapshot: graveyard snapshot hash or reference mismatch",
       true},
      {"the snapshot gone",
       [&](const std::string& snapshot) {
         fsys::remove(file(snapshot));
         forgetCold();
       },
       "read referenced graveyard snapshot", false},
      {"the safety index of other volumes",
       [&](const std::string&) {
         write("store.json", std::regex_replace(bytes("store.json"),
                                                std::regex(R"("volumes":\["/"\])"),
                                                R"("volumes":["/elsewhere/"])"));
         forgetCold();
       },
       "graveyard safety index does not match committed snapshot", true},
      {"store.json cut short",
       [&](const std::string&) {
         write("store.json", bytes("store.json").substr(0, 40));
         forgetCold();
       },
       "store ", false},
      {"store.json cut after the reference it begins with",
       [&](const std::string&) {
         const std::string hot = bytes("store.json");
         write("store.json", hot.substr(0, hot.find('}') + 40));
         forgetCold();
       },
       "store ", false},
      {"the snapshot of another data directory, hashed as it is",
       [&](const std::string& snapshot) {
         const std::string id = Committed().DataID;
         rewrite(snapshot, "\"dataId\":\"" + id + "\"",
                 "\"dataId\":\"" + std::string(id.size(), 'Q') + "\"");
       },
       "invalid referenced graveyard snapshot: graveyard snapshot version, data owner or "
       "generation mismatch",
       true},
      {"a burial of the snapshot spoilt, hashed as it is",
       [&](const std::string& snapshot) { rewrite(snapshot, "\"id\":3,", "\"id\":\"3\","); },
       "invalid referenced graveyard snapshot", true},
  };
  for (const size_t burials : {size_t{2}, size_t{6000}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} burials: {}", burials, c.name));
      fsys::remove_all(file(""));
      forgetCold();
      std::vector<Burial> seeded = {MakeBurial(2, "/w/b"), MakeBurial(3, "/w/c")};
      for (size_t i = seeded.size(); i < burials; ++i) {
        seeded.push_back(
            MakeBurial(static_cast<int64_t>(i) + 2, fmt::format("/w/d/{}/{:0>200}", i, i)));
      }
      Seed({MakeItem(1, "/w/a")}, seeded);
      const std::string snapshot = Committed().Graveyard->File;
      if (burials > 2) {
        ASSERT_GT(bytes(snapshot).size(), size_t{1} << 20);
      }
      c.change(snapshot);

      std::vector<bool> free;
      // The work started once the locks are taken has ended by the time the reading returns,
      // however long it takes.
      std::atomic<bool> taken_ended{false};
      auto read = ReadGraveyardViewUnlocking(
          store(),
          [&] {
            for (std::string_view lock : {kGraveyardLock, kStoreLock}) {
              auto tried = store().TryLock(lock);
              free.push_back(tried && tried->acquired);
            }
          },
          [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            taken_ended = true;
          });
      EXPECT_TRUE(taken_ended);
      const std::vector<bool> want_free =
          c.beside ? std::vector<bool>{true, true} : std::vector<bool>{};
      EXPECT_EQ(free, want_free);
      auto locked = store().ReadGraveyardView();
      if (*c.error == '\0') {
        ASSERT_TRUE(read) << read.error().Message();
        ASSERT_TRUE(locked) << locked.error().Message();
        EXPECT_EQ(read->Burials, locked->Burials);
        EXPECT_EQ(read->Items, locked->Items);
        ASSERT_EQ(read->Burials.size(), burials);
        EXPECT_EQ(read->Burials[1].Path, "/w/c");
        EXPECT_TRUE(read->graveyardLoaded);
        EXPECT_EQ(read->graveyardOriginal, locked->graveyardOriginal);
        EXPECT_EQ(read->NextID, locked->NextID);
      } else {
        ASSERT_FALSE(read);
        ASSERT_FALSE(locked);
        EXPECT_TRUE(read.error().Message().starts_with(c.error)) << read.error().Message();
        EXPECT_EQ(read.error().Message(), locked.error().Message());
      }
    }
  }
}

// A process decodes a snapshot once and hands out what it remembered; nothing a caller does with
// a state it was given, nor a change that was refused, may reach a later reading.
TEST_F(LedgerUpdate, WhatAReadOrARefusedChangeDidToItsStateNeverReachesTheNextReading) {
  Seed({}, {MakeBurial(1, "/w/a"), MakeBurial(2, "/w/b")});
  auto paths = [](const State& s) {
    std::vector<std::string> out;
    for (const Burial& b : s.Burials) out.push_back(b.Path);
    return out;
  };
  const std::vector<std::string> want = {"/w/a", "/w/b"};
  struct Case {
    const char* name;
    std::function<void()> meddle;
  };
  const Case cases[] = {
      {"a read's state edited", [&] {
         auto read = store().Read();
         ASSERT_TRUE(read) << read.error().Message();
         read->Burials[0].Path = "/w/edited";
         read->Burials.pop_back();
       }},
      {"a change that edited and then refused", [&] {
         EXPECT_EQ(store().UpdateGraveyard([](State& s) {
                     s.Burials[0].Path = "/w/edited";
                     s.Burials.pop_back();
                     return Error("refused");
                   }).Message(),
                   "refused");
       }},
      {"an unchanged update", [&] {
         EXPECT_FALSE(store().UpdateGraveyard([](State&) { return Error(); }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.meddle();
    for (int again = 0; again < 2; ++again) {
      auto read = store().Read();
      ASSERT_TRUE(read) << read.error().Message();
      EXPECT_EQ(paths(*read), want);
      auto snapshot = store().ReadSnapshot();
      ASSERT_TRUE(snapshot) << snapshot.error().Message();
      EXPECT_EQ(paths(*snapshot), want);
      EXPECT_FALSE(store().UpdateGraveyard([&](State& s) {
        EXPECT_EQ(paths(s), want);
        return Error();
      }));
    }
  }
  // A committed change is what the next reading sees.
  ASSERT_FALSE(store().UpdateGraveyard([](State& s) {
    s.Burials.erase(s.Burials.begin());
    return Error();
  }));
  auto read = store().Read();
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(paths(*read), std::vector<std::string>{"/w/b"});
}

// A graveyard longer than a few parts of a copy is handed out from what the process remembers
// whole and in its order, each time as a decoding of the snapshot finds it, on a kept helper or
// without one; a caller's edits, in any part, stay its own.
TEST_F(LedgerUpdate, ALongRememberedGraveyardIsHandedOutWholeAndInOrder) {
  std::vector<Burial> burials;
  for (int64_t id = 1; id <= 5000; ++id) {
    burials.push_back(MakeBurial(id, "/w/f" + std::to_string(id), id % 7 == 0));
  }
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept helpers" : "no kept helpers");
    std::optional<fs::KeptHelpers> helpers;
    if (kept) helpers.emplace();
    ASSERT_FALSE(store().UpdateGraveyard([&](State& s) {
      s.Burials = burials;
      return Error();
    }));
    forgetCold();
    auto decoded = store().Read();
    ASSERT_TRUE(decoded) << decoded.error().Message();
    ASSERT_EQ(decoded->Burials.size(), burials.size());
    for (const size_t edited : {size_t{0}, size_t{1023}, size_t{1024}, size_t{4999}}) {
      auto read = store().Read();
      ASSERT_TRUE(read) << read.error().Message();
      ASSERT_TRUE(read->Burials == decoded->Burials) << "after an edit of burial " << edited;
      read->Burials[edited].Path = "/w/edited";
    }
  }
}

TEST_F(LedgerUpdate, ALentReadingHandedBackLateNeverHidesWhatWasCommittedMeanwhile) {
  auto paths = [](const State& s) {
    std::vector<std::string> out;
    for (const Burial& b : s.Burials) out.push_back(b.Path);
    return out;
  };
  auto dropFirst = [](State& s) {
    s.Burials.erase(s.Burials.begin());
    return Error();
  };
  struct Case {
    const char* name;
    // Runs between the lent reading and its return; what the ledger holds afterwards.
    std::function<void()> meanwhile;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing", [] {}, {"/w/a", "/w/b"}},
      {"a commit", [&] { ASSERT_FALSE(store().UpdateGraveyard(dropFirst)); }, {"/w/b"}},
      {"a commit after a second lent reading",
       [&] {
         auto second = store().ReadLent();
         ASSERT_TRUE(second) << second.error().Message();
         ASSERT_FALSE(store().UpdateGraveyard(dropFirst));
         store().GiveBack(std::move(*second));
       },
       {"/w/b"}},
      {"an update that changed nothing",
       [&] { ASSERT_FALSE(store().UpdateGraveyard([](State&) { return Error(); })); },
       {"/w/a", "/w/b"}},
      {"a plain reading", [&] { ASSERT_TRUE(store().Read()); }, {"/w/a", "/w/b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(store().UpdateGraveyard([](State& s) {
      s.Burials = {MakeBurial(1, "/w/a"), MakeBurial(2, "/w/b")};
      return Error();
    }));
    forgetCold();
    auto lent = store().ReadLent();
    ASSERT_TRUE(lent) << lent.error().Message();
    EXPECT_EQ(paths(*lent), (std::vector<std::string>{"/w/a", "/w/b"}));
    c.meanwhile();
    store().GiveBack(std::move(*lent));
    EXPECT_FALSE(store().UpdateGraveyard([&](State& s) {
      EXPECT_EQ(paths(s), c.want);
      return Error();
    }));
    auto read = store().Read();
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(paths(*read), c.want);
    // What a returned reading serves is committed as the ledger it is.
    ASSERT_FALSE(store().UpdateGraveyard([](State& s) {
      s.Burials.push_back(MakeBurial(9, "/w/c"));
      return Error();
    }));
    forgetCold();
    auto fresh = store().Read();
    ASSERT_TRUE(fresh) << fresh.error().Message();
    std::vector<std::string> after = c.want;
    after.push_back("/w/c");
    EXPECT_EQ(paths(*fresh), after);
  }
}

// The items of a lent reading handed back, encoded ahead of the update that follows, serve that
// update as its own encoding would: what it changed is written as changed, the rest as it was,
// and the text is the writer's byte for byte, whether the encoding ahead finished, was still
// running when the update loaded (which waits for it) or was given up. It writes nothing itself.
TEST_F(LedgerUpdate, ItemTextsEncodedAheadServeTheUpdateThatFollows) {
  // More items than one part of a write holds.
  std::vector<Item> items;
  for (int64_t id = 1; id <= 3000; ++id) {
    items.push_back(MakeItem(id, fmt::format("/w/{}", id), 2000000000 + id));
  }
  // Notes changed, an item added and one taken out.
  auto change = [](State& s) {
    for (size_t i = 0; i < s.Items.size(); i += 7) s.Items[i].Note = "changed";
    s.Items.erase(s.Items.begin() + 1500);
    s.Items.push_back(MakeItem(5000, "/w/new", 1900000000));
    return Error();
  };
  struct Case {
    const char* name;
    // How the encoding ahead ends before the update, which runs while it is alive.
    std::function<void(ItemTextsAhead&)> end;
  };
  const Case cases[] = {
      {"finished", [](ItemTextsAhead& ahead) { ahead.Finish(); }},
      {"running", [](ItemTextsAhead&) {}},
  };
  auto seed = [&] {
    ASSERT_FALSE(store().UpdateHot([&](State& s) {
      s.Items.clear();
      for (const Item& item : items) s.Items.push_back(item);
      return Error();
    }));
  };
  auto check = [&](const char* name) {
    SCOPED_TRACE(name);
    const std::string text = bytes("store.json");
    const State committed = Committed();
    plainState plain;
    static_cast<State&>(plain) = committed;
    auto again = jsonio::MarshalExact(plain);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_TRUE(*again + "\n" == text) << "the text is not the writer's";
    ASSERT_EQ(committed.Items.size(), items.size());
    size_t changed = 0;
    for (const Item& item : committed.Items) {
      EXPECT_NE(item.ID, 1501);
      if (item.ID == 5000) {
        EXPECT_EQ(item.Path, "/w/new");
      }
      if (item.Note == "changed") ++changed;
    }
    EXPECT_EQ(changed, (items.size() + 6) / 7);
  };
  for (const Case& c : cases) {
    seed();
    auto lent = store().ReadLent();
    ASSERT_TRUE(lent) << lent.error().Message();
    store().GiveBack(std::move(*lent));
    const std::string before = bytes("store.json");
    {
      ItemTextsAhead ahead(store());
      c.end(ahead);
      EXPECT_EQ(bytes("store.json"), before) << c.name;
      EXPECT_EQ(names("store.json"), std::vector<std::string>{"store.json"}) << c.name;
      ASSERT_FALSE(store().UpdateHot(change));
    }
    check(c.name);
  }
  // Given up before the update.
  seed();
  auto lent = store().ReadLent();
  ASSERT_TRUE(lent) << lent.error().Message();
  store().GiveBack(std::move(*lent));
  { ItemTextsAhead ahead(store()); }
  ASSERT_FALSE(store().UpdateHot(change));
  check("given up");

  // Encoded from the reading while its reader still holds it, and handed back after.
  seed();
  lent = store().ReadLent();
  ASSERT_TRUE(lent) << lent.error().Message();
  {
    ItemTextsAhead ahead(store(), *lent);
    EXPECT_TRUE(ahead.Started());
    ahead.Finish();
  }
  store().GiveBack(std::move(*lent));
  ASSERT_FALSE(store().UpdateHot(change));
  check("from the lent reading");

  // The same, with the change written while the reading is encoded: the texts of the items as
  // they were read, kept last, serve the next write only where an item is still as it was read.
  seed();
  lent = store().ReadLent();
  ASSERT_TRUE(lent) << lent.error().Message();
  {
    ItemTextsAhead ahead(store(), *lent);
    ASSERT_FALSE(store().UpdateHot(change));
  }
  store().GiveBack(std::move(*lent));
  ASSERT_FALSE(store().UpdateHot([](State& s) {
    s.NextID += 1;
    return Error();
  }));
  check("from the lent reading, written meanwhile");
}

// A long snapshot's burials are unpacked in parts: the list reads back whole and in order, and
// of several bad references the first in the list is the one reported, as on one thread.
TEST(SnapshotDecode, ALongListUnpacksInOrderAndReportsItsFirstBadReference) {
  State state;
  state.Version = CurrentVersion;
  state.DataID = randomName();
  const BurialOperation op{.ID = "OPAAAAAAAAAAAAAAAAAAAAAAAA", .StartedAt = At(1700000000)};
  for (int64_t id = 1; id <= 5000; ++id) {
    Burial b = MakeBurial(id, fmt::format("/w/{}", id));
    b.Operation = op;
    if (id % 3 == 0) b.Project = fmt::format("p{}", id % 7);
    state.Burials.push_back(std::move(b));
  }
  const std::string generation = randomName();
  auto text = marshalGraveyard(generation, state);
  ASSERT_TRUE(text) << text.error().Message();
  auto decode = [&](const std::string& bytes) {
    State hot;
    hot.Version = CurrentVersion;
    hot.DataID = state.DataID;
    hot.Graveyard = referenceFor(generation, bytes);
    return decodeGraveyard(bytes, hot);
  };
  auto back = decode(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->Burials == state.Burials);
  // The text of burial `id` with its operation's reference changed to 9, which names nothing.
  auto broken = [&](std::string bytes, int64_t id) {
    const size_t at = bytes.find(fmt::format("{{\"id\":{},", id));
    EXPECT_NE(at, std::string::npos);
    const size_t ref = bytes.find("\"operationRef\":0", at);
    EXPECT_NE(ref, std::string::npos);
    bytes.replace(ref, 16, "\"operationRef\":9");
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<int64_t> bad;
    int64_t reported;
  };
  const Case cases[] = {
      {"one in the first part", {17}, 17},
      {"one in the last part", {4990}, 4990},
      {"one in a late part and one in an early part", {4500, 100}, 100},
      {"two in one part", {2100, 2050}, 2050},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = *text;
    for (int64_t id : c.bad) bytes = broken(bytes, id);
    auto got = decode(bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), fmt::format("burial #{} has invalid operationRef 9", c.reported));
  }
}

// A lent reading keeps its decoded hot part for the update after it: that update must see
// store.json as it stands then, and nothing a reader did with its own state.
TEST_F(LedgerUpdate, TheHotPartALentReadingKeptServesOnlyTheBytesItWasReadFrom) {
  auto paths = [](const State& s) {
    std::vector<std::string> out;
    for (const Item& i : s.Items) out.push_back(i.Path);
    return out;
  };
  const std::vector<std::string> seeded = {"/w/a", "/w/b"};
  struct Case {
    const char* name;
    // Runs between the lent reading (given its state) and the next update.
    std::function<void(State&)> meanwhile;
    std::vector<std::string> want;
    const char* error = nullptr;  // the start of what the update then fails with
  };
  const Case cases[] = {
      {"nothing", [](State&) {}, seeded},
      {"the lent state's items edited",
       [](State& lent) {
         lent.Items[0].Path = "/w/edited";
         lent.Items.pop_back();
       },
       seeded},
      {"store.json rewritten with the same bytes",
       [&](State&) { write("store.json", bytes("store.json")); }, seeded},
      {"store.json edited by hand",
       [&](State&) {
         const std::string hot = bytes("store.json");
         const std::string edited =
             std::regex_replace(hot, std::regex(R"("path":"/w/b")"), R"("path":"/w/z")");
         ASSERT_NE(edited, hot);
         write("store.json", edited);
       },
       {"/w/a", "/w/z"}},
      {"a hot update committed",
       [&](State&) {
         ASSERT_FALSE(store().UpdateHot([](State& s) {
           s.Items.push_back(MakeItem(s.NextID++, "/w/c"));
           return Error();
         }));
       },
       {"/w/a", "/w/b", "/w/c"}},
      {"a change that edited and then refused",
       [&](State&) {
         EXPECT_EQ(store().UpdateHot([](State& s) {
                     s.Items.clear();
                     return Error("refused");
                   }).Message(),
                   "refused");
       },
       seeded},
      {"store.json made unreadable", [&](State&) { write("store.json", "{\"version\":"); },
       {}, "store "},
  };
  // The whole ledger lent, or its hot part read for the update that follows.
  const std::pair<const char*, std::function<Result<State>()>> readings[] = {
      {"ReadLent", [&] { return store().ReadLent(); }},
      {"ReadHotForUpdate", [&] { return store().ReadHotForUpdate(); }},
  };
  for (const auto& [reading, read] : readings) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(reading) + ": " + c.name);
      fsys::remove_all(file(""));
      Seed({MakeItem(1, "/w/a"), MakeItem(2, "/w/b")}, {MakeBurial(3, "/w/g")});
      forgetCold();
      forgetHot();
      auto lent = read();
      ASSERT_TRUE(lent) << lent.error().Message();
      ASSERT_EQ(paths(*lent), seeded);
      c.meanwhile(*lent);
      store().GiveBack(std::move(*lent));
      std::vector<std::string> seen;
      Error err = store().UpdateHot([&](State& s) {
        seen = paths(s);
        return Error();
      });
      if (c.error) {
        ASSERT_TRUE(err);
        EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
        continue;
      }
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(seen, c.want);
      EXPECT_EQ(paths(Committed()), c.want);
    }
  }
}

TEST_F(LedgerUpdate, AMissingSnapshotFailsEvenWhenThePreviousOneIsThere) {
  Seed({}, {MakeBurial(1, "/w/a")});
  ASSERT_FALSE(store().UpdateGraveyard([](State& s) {
    s.Burials.push_back(MakeBurial(2, "/w/b"));
    return Error();
  }));
  const State state = Committed();
  ASSERT_TRUE(fsys::exists(file(state.PreviousGraveyard->File)));
  fsys::remove(file(state.Graveyard->File));
  auto read = store().ReadSnapshot();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Message().starts_with("read referenced graveyard snapshot: "))
      << read.error().Message();
  EXPECT_TRUE(Is(read.error(), fs::ErrNotFound));
}

TEST_F(LedgerUpdate, IdentifiersAreCheckedAcrossItemsAndBurials) {
  struct Case {
    std::string name;
    std::vector<Item> items;
    std::vector<Burial> burials;
    int64_t bad;
  };
  const std::vector<Case> cases = {
      {"item and burial share 7", {MakeItem(7, "/w/a")}, {MakeBurial(7, "/w/b")}, 7},
      {"item of ID 0", {MakeItem(0, "/w/a")}, {}, 0},
      {"a repeat among close IDs",
       {MakeItem(3, "/w/a"), MakeItem(4, "/w/b"), MakeItem(5, "/w/c"), MakeItem(4, "/w/d")},
       {},
       4},
      {"a repeat among IDs far apart",
       {MakeItem(1, "/w/a"), MakeItem(4'000'000'000'000, "/w/b"), MakeItem(1, "/w/c")},
       {},
       1},
      {"a negative ID among close ones", {MakeItem(5, "/w/a"), MakeItem(-2, "/w/b")}, {}, -2},
  };
  for (const Case& c : cases) {
    State state;
    state.Version = 16;
    state.NextID = 100;
    for (const Item& i : c.items) state.Items.push_back(i);
    state.Burials = c.burials;
    auto text = state.MarshalJSON();
    ASSERT_TRUE(text);
    write("store.json", *text);
    auto read = store().ReadSnapshot();
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().Message(),
              fmt::format("store {} is corrupt: invalid or duplicate id #{}",
                          (fsys::path(home()) / "store.json").string(), c.bad))
        << c.name;
  }
}

TEST_F(LedgerUpdate, NextIDStaysAboveEveryIDAndTheSafetyIndex) {
  Seed({MakeItem(10, "/w/a")}, {MakeBurial(40, "/w/b")});
  ASSERT_FALSE(store().UpdateGraveyard([](State& s) {
    s.NextID = 3;
    return Error();
  }));
  auto hot = store().ReadHot();
  ASSERT_TRUE(hot);
  EXPECT_TRUE(hot->Burials.empty());
  EXPECT_EQ(hot->NextID, 41) << "the index's highest ID counts while the burials are not loaded";
}

TEST_F(LedgerUpdate, ItemsOfOneIdentityMergeAndAReadWithoutDeadlineSavesTheMerge) {
  Item a = MakeItem(5, "/w/a", 1700086400);
  a.Source = "rule";
  a.Identity = fs::Identity{"/", 1, std::string(32, 'a')};
  Item b = MakeItem(9, "/w/a", 1700259200);
  b.Identity = a.Identity;
  State state;
  state.Version = 16;
  state.NextID = 10;
  state.Items.push_back(a);
  state.Items.push_back(b);
  write("store.json", *state.MarshalJSON());
  const std::string original = bytes("store.json");

  auto snap = store().ReadSnapshot();
  ASSERT_TRUE(snap) << snap.error().Message();
  ASSERT_EQ(snap->Items.size(), 1u);
  EXPECT_EQ(snap->Items[0].ID, 5);
  EXPECT_EQ(snap->Items[0].ExpiresAt, At(1700259200));
  EXPECT_EQ(snap->Items[0].Source, "cli");
  EXPECT_EQ(bytes("store.json"), original) << "ReadSnapshot never writes";

  auto read = store().Read();
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(Committed().Items.size(), 1u);
  auto [events, err] = store().History(10);
  ASSERT_FALSE(err);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Action, "merged");
  EXPECT_EQ(events[0].Detail,
            "merged duplicate identity #9 into #5; expires 2023-11-17T22:13:20Z");
}

// Large ledgers take another way to find a shared identity: one pair among thousands of items
// still merges, and nothing else does, also where the twin spells the volume in another form.
TEST_F(LedgerUpdate, OnePairOfOneIdentityMergesInALargeLedger) {
  // The larger ledger's identities are hashed in parts: the twin stands in another part than #17.
  const struct {
    int64_t count;
    std::string volume, twin_volume;
  } cases[] = {
      {5000, "/", "/"},
      {40000, "/", "/"},
      {5000, "C:\\", "c:\\"},
      {40000, "C:\\", "c:\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} items, the twin on {}", c.count, c.twin_volume));
    State state;
    state.Version = 16;
    state.NextID = c.count + 1000;
    for (int64_t id = 1; id <= c.count; ++id) {
      Item item = MakeItem(id, fmt::format("/w/{}", id), 2000000000 + id);
      item.Identity = fs::Identity{c.volume, 1, fmt::format("{:032x}", id)};
      state.Items.push_back(item);
    }
    Item twin = MakeItem(c.count + 1, "/w/twin", 2100000000);
    twin.Identity = fs::Identity{c.twin_volume, 1, fmt::format("{:032x}", 17)};
    state.Items.push_back(twin);
    write("store.json", *state.MarshalJSON());

    auto snap = store().ReadSnapshot();
    ASSERT_TRUE(snap) << snap.error().Message();
    ASSERT_EQ(snap->Items.size(), static_cast<size_t>(c.count));
    auto merged = std::find_if(snap->Items.begin(), snap->Items.end(),
                               [](const Item& i) { return i.ID == 17; });
    ASSERT_NE(merged, snap->Items.end());
    EXPECT_EQ(merged->ExpiresAt, At(2100000000));
    EXPECT_EQ(snap->Items.back().ID, c.count) << "the twin is merged into #17, the rest stay in place";
  }
}

// Volumes are read in their canonical form, whatever spelling stands before or after them.
TEST_F(LedgerUpdate, EachItemsVolumeIsReadInItsCanonicalForm) {
  const struct {
    std::string stored, read;
  } volumes[] = {
      {"c:\\", "C:\\"},
      {"/", "/"},
      {"\\\\?\\c:\\", "C:\\"},
      {"C:\\", "C:\\"},
      {"c:\\", "C:\\"},
      {"/mnt/X/", "/mnt/X/"},
      {"\\\\?\\UNC\\Host\\Share\\", "\\\\host\\share\\"},
      {"\\\\HOST\\share\\", "\\\\host\\share\\"},
  };
  State state;
  state.Version = 16;
  state.NextID = 100;
  int64_t id = 0;
  for (const auto& v : volumes) {
    ++id;
    Item item = MakeItem(id, fmt::format("/w/{}", id));
    item.Identity = fs::Identity{v.stored, 1, fmt::format("{:032x}", id)};
    state.Items.push_back(item);
  }
  write("store.json", *state.MarshalJSON());
  auto snap = store().ReadSnapshot();
  ASSERT_TRUE(snap) << snap.error().Message();
  ASSERT_EQ(snap->Items.size(), std::size(volumes));
  for (size_t i = 0; i < std::size(volumes); ++i) {
    ASSERT_TRUE(snap->Items[i].Identity);
    EXPECT_EQ(snap->Items[i].Identity->Volume, volumes[i].read) << volumes[i].stored;
  }
}

// A large ledger's items are checked and normalised in parts on threads: what stands in a late
// part is found as in a small ledger.
TEST_F(LedgerUpdate, ALargeLedgersLastItemsAreCheckedAndNormalised) {
  constexpr int64_t kCount = 40000;
  const std::string store_path = (fsys::path(home()) / "store.json").string();
  const struct {
    std::string name;
    std::function<void(Item&)> change;  // applied to the last item
    std::string error;                  // empty when the ledger reads
  } cases[] = {
      {"a repeated ID", [](Item& i) { i.ID = 3; },
       fmt::format("store {} is corrupt: invalid or duplicate id #3", store_path)},
      {"an item of an unknown kind", [](Item& i) { i.Kind = "container"; },
       "store has invalid object kind: "},
      {"a volume spelled otherwise",
       [](Item& i) { i.Identity = fs::Identity{"c:\\", 1, "ff"}; }, ""},
  };
  for (const auto& c : cases) {
    State state;
    state.Version = 16;
    state.NextID = kCount + 1;
    state.Items.reserve(kCount);
    for (int64_t id = 1; id <= kCount; ++id) {
      Item item = MakeItem(id, fmt::format("/w/{}", id), 2000000000 + id);
      item.Identity = fs::Identity{"/", 1, fmt::format("{:x}", id)};
      state.Items.push_back(std::move(item));
    }
    c.change(state.Items.back());
    write("store.json", *state.MarshalJSON());
    auto read = store().ReadSnapshot();
    if (!c.error.empty()) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_TRUE(read.error().Message().starts_with(c.error)) << c.name << ": "
                                                                << read.error().Message();
      continue;
    }
    ASSERT_TRUE(read) << c.name << ": " << read.error().Message();
    ASSERT_EQ(read->Items.size(), static_cast<size_t>(kCount));
    ASSERT_TRUE(read->Items.back().Identity);
    EXPECT_EQ(read->Items.back().Identity->Volume, "C:\\") << c.name;
    EXPECT_EQ(read->Items.front().Identity->Volume, "/") << c.name;
  }
}

// A long graveyard's burials are checked and normalised in parts on threads too, their IDs
// against the items': what stands in the last burial is found as in a short list.
TEST_F(LedgerUpdate, ALargeLedgersLastBurialsAreCheckedAndNormalised) {
  constexpr int64_t kItems = 3;
  constexpr int64_t kBurials = 40000;
  const std::string store_path = (fsys::path(home()) / "store.json").string();
  const struct {
    std::string name;
    std::function<void(Burial&)> change;  // applied to the last burial
    std::string error;                    // empty when the ledger reads
  } cases[] = {
      {"the ID of an item", [](Burial& b) { b.ID = 2; },
       fmt::format("store {} is corrupt: invalid or duplicate id #2", store_path)},
      {"the ID of the first burial", [](Burial& b) { b.ID = kItems + 1; },
       fmt::format("store {} is corrupt: invalid or duplicate id #{}", store_path, kItems + 1)},
      {"a volume spelled otherwise",
       [](Burial& b) {
         b.Identity->Volume = "c:\\";
         b.GraveID = fs::Identity{"c:\\", 42, "ee"};
       },
       ""},
  };
  for (const auto& c : cases) {
    State state;
    state.Version = 16;
    state.NextID = kItems + kBurials + 1;
    for (int64_t id = 1; id <= kItems; ++id) {
      state.Items.push_back(MakeItem(id, fmt::format("/w/{}", id), 2000000000 + id));
    }
    state.Burials.reserve(kBurials);
    for (int64_t id = kItems + 1; id <= kItems + kBurials; ++id) {
      state.Burials.push_back(MakeBurial(id, fmt::format("/w/gone/{}", id)));
    }
    c.change(state.Burials.back());
    write("store.json", *state.MarshalJSON());
    auto read = store().ReadSnapshot();
    if (!c.error.empty()) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(read) << c.name << ": " << read.error().Message();
    ASSERT_EQ(read->Burials.size(), static_cast<size_t>(kBurials));
    ASSERT_TRUE(read->Burials.back().Identity);
    ASSERT_TRUE(read->Burials.back().GraveID);
    EXPECT_EQ(read->Burials.back().Identity->Volume, "C:\\") << c.name;
    EXPECT_EQ(read->Burials.back().GraveID->Volume, "C:\\") << c.name;
    EXPECT_EQ(read->Burials.front().Identity->Volume, "/") << c.name;
    EXPECT_EQ(read->NextID, kItems + kBurials + 1) << c.name;
  }
}

TEST_F(LedgerUpdate, AVersion16LedgerMigratesWithAByteExactBackup) {
  const std::string v16 = testing::ReadFileBytes(fsys::path(YELD_LEDGER_FIXTURES) / "store.v16.json");
  write("store.json", v16);
  auto before = store().ReadSnapshot();
  ASSERT_TRUE(before) << before.error().Message();

  ASSERT_FALSE(store().UpdateHot([](State&) { return Error(); }));

  const std::string backup = "store.v16-" + sha256Hex(v16) + ".json.bak";
  EXPECT_EQ(bytes(backup), v16);
  const State migrated = Committed();
  EXPECT_EQ(migrated.Version, 18);
  ASSERT_FALSE(migrated.PendingAudit.empty());
  const Event& event = migrated.PendingAudit.back();
  EXPECT_EQ(event.Action, "store-migrated");
  EXPECT_EQ(event.Detail, "ledger v16 to v18; original bytes retained in " + backup);
  auto after = store().ReadSnapshot();
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->Burials, before->Burials);
  EXPECT_EQ(after->RestoreCleanups, before->RestoreCleanups);

  const size_t pending = migrated.PendingAudit.size();
  ASSERT_FALSE(store().Confirm([](State&) { return Error(); }));
  EXPECT_EQ(Committed().PendingAudit.size(), pending) << "a second save queues no event";
}

TEST_F(LedgerUpdate, ABackupWithOtherBytesStopsTheMigration) {
  const std::string v16 = testing::ReadFileBytes(fsys::path(YELD_LEDGER_FIXTURES) / "store.v16.json");
  write("store.json", v16);
  const std::string backup = "store.v16-" + sha256Hex(v16) + ".json.bak";
  write(backup, "other");
  Error err = store().UpdateHot([](State&) { return Error(); });
  EXPECT_EQ(err.Message(), "migration backup differs from original ledger: " +
                               (fsys::path(home()) / backup).string());
  EXPECT_EQ(bytes("store.json"), v16);
}

TEST(LedgerMigrationBackup, OnlyTheBackupNamePatternIsRecognised) {
  const std::string hash(64, 'a');
  const std::string other = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::optional<int64_t> version;  // empty: not a backup
  };
  const Case cases[] = {
      {"store.v16-" + hash + ".json.bak", 16},
      {"store.v0-" + other + ".json.bak", 0},
      {"store.v007-" + hash + ".json.bak", 7},
      {"store.v9223372036854775807-" + hash + ".json.bak", std::numeric_limits<int64_t>::max()},
      {"store.v9223372036854775808-" + hash + ".json.bak", std::nullopt},
      {"store.v99999999999999999999-" + hash + ".json.bak", std::nullopt},
      {"store.v-" + hash + ".json.bak", std::nullopt},
      {"store.v+1-" + hash + ".json.bak", std::nullopt},
      {"store.v-1-" + hash + ".json.bak", std::nullopt},
      {"store.v 1-" + hash + ".json.bak", std::nullopt},
      {"store.v\xd9\xa1-" + hash + ".json.bak", std::nullopt},
      {"store.v1-" + hash.substr(1) + ".json.bak", std::nullopt},
      {"store.v1-" + hash + "a.json.bak", std::nullopt},
      {"store.v1-" + std::string(64, 'A') + ".json.bak", std::nullopt},
      {"store.v1-" + std::string(63, 'a') + "g.json.bak", std::nullopt},
      {"store.v1-" + hash + ".json.bak.tmp", std::nullopt},
      {"store.v1-" + hash + ".json.bak\n", std::nullopt},
      {"xstore.v1-" + hash + ".json.bak", std::nullopt},
      {"storeXv1-" + hash + ".json.bak", std::nullopt},
      {"store.v1-" + hash + "xjson.bak", std::nullopt},
      {"store.v1-" + hash + ".jsonxbak", std::nullopt},
      {"store.V1-" + hash + ".json.bak", std::nullopt},
      {"store.v1_" + hash + ".json.bak", std::nullopt},
      {"store.json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parseMigrationBackupName(c.name);
    ASSERT_EQ(parsed.has_value(), c.version.has_value()) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->version, *c.version) << c.name;
    EXPECT_EQ(parsed->hash, c.name.substr(c.name.find('-') + 1, 64)) << c.name;
  }
}

TEST_F(LedgerUpdate, AGuardChecksAgainOnlyWhenStoreJsonChanged) {
  Seed({MakeItem(1, "/w/a")}, {});
  int checks = 0;
  bool refuse = true;
  ItemsGuard guard = store().GuardItems([&](const std::vector<Item>& items) -> Error {
    ++checks;
    if (refuse) return Errorf("{} items", items.size());
    return Error();
  });
  int ran = 0;
  auto action = [&] {
    ++ran;
    return Error();
  };
  EXPECT_EQ(guard(action).Message(), "1 items");
  EXPECT_EQ(ran, 0);
  refuse = false;
  ASSERT_FALSE(guard(action));
  ASSERT_FALSE(guard(action));
  EXPECT_EQ(checks, 2) << "the second passing call reuses the check";
  EXPECT_EQ(ran, 2);
  ASSERT_FALSE(store().UpdateHot([](State& s) {
    s.Items.push_back(MakeItem(s.NextID++, "/w/b"));
    return Error();
  }));
  ASSERT_FALSE(guard(action));
  EXPECT_EQ(checks, 3);
}

// ---- What the ledger cannot hold.

// A name that is not UTF-8 would be written as U+FFFD while the safety index was keyed by its
// bytes: the commit would make every later load fail. Nothing of the kind is committed.
TEST_F(LedgerUpdate, TextThatIsNotUTF8IsRefusedAndTheLedgerStaysReadable) {
  Seed({MakeItem(1, "/w/a")}, {MakeBurial(2, "/w/b")});
  const std::string before = bytes("store.json");
  const auto snapshots = names("graveyard.");
  const std::string bad = "/w/bad\xFF.txt";
  const std::string refused =
      R"(text "/w/bad\xff.txt" is not valid UTF-8 and cannot be recorded exactly)";
  struct Case {
    std::string name;
    bool hot;
    Change change;
  };
  const Case cases[] = {
      {"burial path", false,
       [&](State& s) {
         s.Burials.push_back(MakeBurial(3, bad));
         return Error();
       }},
      {"parent of a burial", false,
       [&](State& s) {
         s.Burials[0].Parents.push_back(BurialParent{bad, fs::Identity{"/", 42, "p"}});
         return Error();
       }},
      {"item path", true,
       [&](State& s) {
         s.Items.push_back(MakeItem(3, bad));
         return Error();
       }},
      // The new snapshot's text is sound and written aside first; it must not stay behind.
      {"item path beside a new burial", false,
       [&](State& s) {
         s.Burials.push_back(MakeBurial(3, "/w/c"));
         s.Items.push_back(MakeItem(4, bad));
         return Error();
       }},
      {"project key", true,
       [&](State& s) {
         s.Projects[bad] = ProjectState{"approved", At(1700000000)};
         return Error();
       }},
      {"queued audit event", true,
       [&](State& s) {
         s.PendingAudit.push_back(Event{At(1700000000), "added", 1, bad, ""});
         return Error();
       }},
  };
  for (const Case& c : cases) {
    Error err = c.hot ? store().UpdateHot(c.change) : store().UpdateGraveyard(c.change);
    EXPECT_EQ(err.Message(), refused) << c.name;
    EXPECT_EQ(bytes("store.json"), before) << c.name;
    EXPECT_EQ(names("graveyard."), snapshots) << c.name;
    auto read = store().Read();
    ASSERT_TRUE(read) << c.name << ": " << read.error().Message();
    EXPECT_EQ(read->Burials.size(), 1u);
  }
  Error logged = store().Record({Event{At(1700000000), "added", 1, bad, ""}});
  EXPECT_NE(logged.Message().find(refused), std::string::npos) << logged.Message();
  EXPECT_TRUE(store().History(10).first.empty());
}

// A store.json that parses but says nothing, beside the snapshots and graves of a real ledger,
// was emptied or replaced: taken for an old release's empty ledger, its first save would collect
// the snapshots and orphan every grave.
TEST_F(LedgerUpdate, AStoreThatSaysNothingIsRefusedWhereTheGraveyardShowsALedger) {
  Seed({MakeItem(1, "/w/a")}, {MakeBurial(2, "/w/b")});
  const std::string snapshot = Committed().Graveyard->File;
  const std::string kept = bytes(snapshot);
  const std::string path = (fsys::path(home()) / "store.json").string();
  const std::string unversioned = "store " + path +
                                  " is corrupt: it has no version, but the data directory holds "
                                  "graveyard snapshots or graves";
  const std::pair<std::string, std::string> cases[] = {
      {"{}", unversioned},
      {R"({"nextId":1,"items":[]})", unversioned},
      {R"({"version":0})", unversioned},
      {"null", "store " + path + " is corrupt: a ledger is a JSON object, not null"},
      {"[]", "store " + path + " is corrupt: a ledger is a JSON object, not array"},
  };
  for (const auto& [text, want] : cases) {
    write("store.json", text);
    EXPECT_EQ(ErrorText(store().ReadHot()), want) << text;
    EXPECT_EQ(ErrorText(store().Read()), want) << text;
    EXPECT_EQ(store().UpdateHot([](State&) { return Error(); }).Message(), want) << text;
    EXPECT_EQ(store().UpdateGraveyard([](State&) { return Error(); }).Message(), want) << text;
    EXPECT_EQ(bytes("store.json"), text);
    EXPECT_EQ(bytes(snapshot), kept) << text;
  }

  // A grave in the data directory's own graveyard shows the ledger as well as a snapshot does.
  fsys::remove(file(snapshot));
  fsys::create_directories(file("graveyard") / "2-20261221T100000Z-abcdef");
  write("store.json", "{}");
  EXPECT_EQ(store().UpdateHot([](State&) { return Error(); }).Message(), unversioned);
  EXPECT_EQ(bytes("store.json"), "{}");
}

TEST_F(LedgerUpdate, AnOldReleasesLedgerWithoutVersionStillMigrates) {
  fsys::create_directories(file("graveyard"));
  const std::string v0 =
      R"({"nextId":4,"items":[{"id":3,"path":"/w/a","expiresAt":"2033-05-18T03:33:20Z"}]})";
  write("store.json", v0);
  const std::string backup = "store.v0-" + sha256Hex(v0) + ".json.bak";
  // A first attempt that stopped after its backup and its snapshot, before store.json.
  write(backup, v0);
  write("graveyard.AAAAAAAAAAAAAAAAAAAAAAAAAA.json", "{}");
  ASSERT_FALSE(store().UpdateHot([](State&) { return Error(); }));
  EXPECT_EQ(bytes(backup), v0);
  const State migrated = Committed();
  EXPECT_EQ(migrated.Version, CurrentVersion);
  ASSERT_EQ(migrated.Items.size(), 1u);
  EXPECT_EQ(migrated.Items[0].Path, "/w/a");
  EXPECT_EQ(migrated.NextID, 4);

  // Without any trace of a split ledger, a first migration goes ahead as ever.
  fsys::remove_all(home());
  write("store.json", "{}");
  ASSERT_FALSE(store().UpdateHot([](State&) { return Error(); }));
  EXPECT_EQ(Committed().Version, CurrentVersion);
}

// A save over a ledger that named no snapshot cannot tell the snapshots beside it from its own.
// Every save writes the items soonest expiry first, equal ones in the order they had; a hot
// update puts the written texts in that order as it puts the items.
TEST_F(LedgerUpdate, SavesWriteTheItemsInExpiryOrder) {
  Seed({MakeItem(1, "/w/a", 2000000300), MakeItem(2, "/w/b", 2000000100)}, {});
  ASSERT_FALSE(store().UpdateHot([](State& s) {
    s.Items.push_back(MakeItem(3, "/w/c", 2000000200));
    s.Items.push_back(MakeItem(4, "/w/d", 2000000100));
    s.Items.push_back(MakeItem(5, "/w/e", 2000000050));
    s.Items[s.Index(1)].Note = "note <of> \"a\"";
    return Error();
  }));
  const State committed = Committed();
  std::vector<int64_t> ids;
  for (const Item& i : committed.Items) ids.push_back(i.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{5, 2, 4, 3, 1}));
  EXPECT_EQ(committed.Items[4].Note, "note <of> \"a\"");
  auto again = marshalHot(committed);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, bytes("store.json")) << "written as the encoder writes the sorted ledger";
}

// The order a save puts the items in is that of a stable sort by expiry, whatever part of the
// ledger is out of order: records appended, ties with the ordered front, a front record touched.
TEST(LedgerExpiryOrder, IsTheStableSortByExpiry) {
  // Longer ledgers with one record touched mid-way, later or earlier, and with both.
  auto touched = [](std::vector<std::pair<size_t, int64_t>> changes) {
    std::vector<int64_t> expiries(40);
    for (size_t i = 0; i < expiries.size(); ++i) expiries[i] = static_cast<int64_t>(i / 2);
    for (const auto& [at, expiry] : changes) expiries[at] = expiry;
    return expiries;
  };
  const std::vector<std::vector<int64_t>> cases = {
      touched({{8, 30}}),          touched({{30, 3}}),           touched({{5, 25}, {33, 4}}),
      touched({{2, 19}, {3, 19}}), touched({{4, 30}, {39, 0}}),  touched({{0, 50}}),
      {1, 2, 3, 4},        {1, 2, 3, 0},       {1, 2, 2, 3, 2, 1}, {5, 1, 2, 3, 4},
      {4, 3, 2, 1},        {1, 3, 3, 3, 2, 3}, {2, 2, 2, 1, 2},    {},
      {1, 2, 4, 5, 3, 0, 6},
      {1, 2, 3, 9, 4, 5, 6},  {1, 2, 3, 4, 0, 5, 6}, {1, 5, 2, 3, 0, 4},
      {1, 2, 9, 9, 3, 4, 9},  {1, 2, 2, 5, 2, 2, 3}, {3, 3, 1, 3, 3, 0, 3},
  };
  for (const auto& expiries : cases) {
    State state;
    for (size_t i = 0; i < expiries.size(); ++i) {
      state.Items.push_back(MakeItem(static_cast<int64_t>(i + 1), "/w/" + std::to_string(i),
                                     2000000000 + expiries[i]));
    }
    std::vector<Item> want(state.Items.begin(), state.Items.end());
    std::stable_sort(want.begin(), want.end(),
                     [](const Item& a, const Item& b) { return a.ExpiresAt < b.ExpiresAt; });
    sortItems(state);
    std::vector<int64_t> got_ids, want_ids;
    for (const Item& i : state.Items) got_ids.push_back(i.ID);
    for (const Item& i : want) want_ids.push_back(i.ID);
    EXPECT_EQ(got_ids, want_ids) << ::testing::PrintToString(expiries);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), state.Items.begin(), state.Items.end()));
  }
}

// The items are all in store.json: listing them reads nothing else, while a summary, which counts
// the burials, still checks the snapshot it reads.
TEST_F(LedgerUpdate, TheActiveItemsComeFromStoreJsonAlone) {
  Seed({MakeItem(1, "/w/a"), MakeItem(2, "/w/b")}, {MakeBurial(3, "/w/c")});
  const State committed = Committed();
  write(committed.Graveyard->File, "{}");

  auto active = store().ReadActive();
  ASSERT_TRUE(active) << active.error().Message();
  EXPECT_EQ(active->Items, committed.Items);
  EXPECT_TRUE(active->Burials.empty());

  auto summary = store().ReadSummary();
  ASSERT_FALSE(summary);
  EXPECT_NE(summary.error().Message().find("graveyard snapshot hash or reference mismatch"),
            std::string::npos)
      << summary.error().Message();
}

// Collection goes by the snapshot's name and the head of its text: a file under a snapshot's name
// that another ledger, another version or another generation wrote stays.
TEST_F(LedgerUpdate, CollectionRemovesOnlyTheLedgersOwnOldSnapshots) {
  Seed({}, {MakeBurial(1, "/w/a")});
  const State first = Committed();
  const std::string gen(26, 'A'), other_gen(26, 'B');
  auto named = [](const std::string& g) { return "graveyard." + g + ".json"; };
  auto head = [&](const std::string& data_id, int version, const std::string& g) {
    return fmt::format(R"({{"owner":"velmoria-graveyard-v1","version":{},"dataId":"{}",)"
                       R"("generation":"{}"}})" "\n",
                       version, data_id, g);
  };
  const std::vector<std::pair<std::string, std::string>> strays = {
      {named(gen), head("SOMEONEELSESLEDGERAAAAAAAA", 18, gen)},
      {named(std::string(26, 'C')), head(first.DataID, 17, std::string(26, 'C'))},
      {named(std::string(26, 'D')), head(first.DataID, 18, other_gen)},
  };
  for (const auto& [name, text] : strays) write(name, text);
  const std::string ours = "graveyard." + std::string(26, 'E') + ".json.tmp";
  write(ours, head(first.DataID, 18, std::string(26, 'E')));

  for (int64_t id = 2; id < 10; ++id) {
    ASSERT_FALSE(store().UpdateGraveyard([&](State& s) {
      s.Burials.push_back(MakeBurial(id, "/w/" + std::to_string(id)));
      return Error();
    }));
  }
  for (const auto& [name, text] : strays) {
    EXPECT_TRUE(fsys::exists(file(name))) << name;
    EXPECT_EQ(bytes(name), text) << name;
  }
  EXPECT_FALSE(fsys::exists(file(ours))) << "an own temporary snapshot is collected";
  EXPECT_FALSE(fsys::exists(file(first.Graveyard->File)));
}

TEST_F(LedgerUpdate, ASaveOverALedgerThatNamedNoSnapshotCollectsNone) {
  Seed({}, {MakeBurial(2, "/w/b")});
  const std::string snapshot = Committed().Graveyard->File;
  const std::string kept = bytes(snapshot);
  State legacy;
  legacy.Version = 16;
  legacy.NextID = 9;
  legacy.Items.push_back(MakeItem(5, "/w/c"));
  auto text = legacy.MarshalJSON();
  ASSERT_TRUE(text);
  write("store.json", *text);
  ASSERT_FALSE(store().UpdateHot([](State&) { return Error(); }));
  EXPECT_EQ(Committed().Version, CurrentVersion) << "migrated, with a snapshot of its own";
  EXPECT_EQ(bytes(snapshot), kept);
}

// The IDs end at the last one instead of wrapping into negative IDs, which no load accepts.
TEST_F(LedgerUpdate, TheLastIDIsGivenOnceAndTheLedgerStillLoadsAfterIt) {
  Seed({MakeItem(1, "/w/a")}, {});
  ASSERT_FALSE(store().UpdateHot([](State& s) {
    s.NextID = kLastID;
    return Error();
  }));
  auto take = [&](State& s) -> Error {
    auto id = s.TakeID();
    if (!id) return id.error();
    s.Items.push_back(MakeItem(*id, "/w/" + std::to_string(s.Items.size())));
    return Error();
  };
  ASSERT_FALSE(store().UpdateHot(take));
  const std::string full = bytes("store.json");
  EXPECT_TRUE(store().UpdateHot(take).SameAs(ErrIDsExhausted));
  EXPECT_TRUE(store().UpdateGraveyard(take).SameAs(ErrIDsExhausted));
  EXPECT_EQ(bytes("store.json"), full);
  auto read = store().Read();
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->Items.size(), 2u);
  EXPECT_EQ(read->Items[1].ID, kLastID);
  EXPECT_EQ(read->NextID, kLastID + 1);

  // A file that already holds the largest number loads, and gives no ID after it.
  State edge;
  edge.Version = 16;
  edge.NextID = 5;
  edge.Items.push_back(MakeItem(std::numeric_limits<int64_t>::max(), "/w/top"));
  auto text = edge.MarshalJSON();
  ASSERT_TRUE(text);
  write("store.json", *text);
  auto loaded = store().ReadSnapshot();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->NextID, std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(loaded->TakeID());
}

TEST_F(LedgerUpdate, AReadOfAnEmptyDirectoryWritesOnlyTheLock) {
  auto read = store().Read();
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Version, 18);
  EXPECT_EQ(read->NextID, 1);
  EXPECT_EQ(names(), std::vector<std::string>{"store.lock"});
}

}  // namespace
}  // namespace yeld::ledger
