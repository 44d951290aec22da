// Burying paths end to end, over the real ledger and the platform's file system.
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "core/fileio/steps.h"
#include "core/ledger/audit.h"
#include "core/lifecycle/burial/bury_guarded.h"
#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/graves/grave_manifest.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "errors/quote.h"
#include "errors/scope_exit.h"

namespace yeld::lifecycle {
namespace {

using testing::EngineTest;
using testing::Native;
using namespace std::chrono_literals;

class BuryTest : public EngineTest {};

TEST_F(BuryTest, FileAndFolderGoIntoGravesOfTheDataDirectory) {
  std::string a = file("a.txt", "hello");
  std::string d = dir("d");
  file("d/x", "12345678");
  auto r = svc.Bury({a, d}, false, "");
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), 2u);

  ledger::State st = state();
  ASSERT_EQ(st.Burials.size(), 2u);
  EXPECT_TRUE(st.Items.empty());
  const std::regex grave_name(R"(\d+-\d{8}T\d{6}Z-[0-9a-f]{6})");
  const std::regex operation_id("[A-Z2-7]{26}");
  std::set<std::string> operations;
  const std::pair<std::string, int64_t> expected[] = {{a, 5}, {d, 8}};
  for (std::size_t i = 0; i < 2; ++i) {
    const GraveResult& res = r.results[i];
    EXPECT_EQ(res.Action, "buried") << res.Error;
    ASSERT_TRUE(res.Burial);
    const ledger::Burial& b = *res.Burial;
    std::string graveDir = pathutil::Dir(b.Grave);
    EXPECT_EQ(pathutil::Dir(graveDir), graveyard());
    EXPECT_TRUE(std::regex_match(pathutil::Base(graveDir), grave_name)) << graveDir;
    EXPECT_TRUE(pathutil::Base(graveDir).starts_with(std::to_string(b.ID) + "-"));
    EXPECT_EQ(pathutil::Base(b.Grave), pathutil::Base(expected[i].first));
    EXPECT_TRUE(exists(b.Grave));
    EXPECT_FALSE(exists(expected[i].first));
    EXPECT_FALSE(exists(graveDir + ".json")) << "manifest left beside the grave";

    int index = st.BurialIndex(b.ID);
    ASSERT_GE(index, 0);
    const ledger::Burial& recorded = st.Burials[index];
    EXPECT_EQ(recorded.Reason, "bury");
    EXPECT_EQ(recorded.Path, expected[i].first);
    EXPECT_EQ(recorded.BuriedAt, clock);
    EXPECT_EQ(recorded.PurgeAt, recorded.BuriedAt + std::chrono::hours(24 * 7));
    EXPECT_EQ(recorded.Size, expected[i].second);
    ASSERT_TRUE(recorded.Operation);
    EXPECT_TRUE(std::regex_match(recorded.Operation->ID, operation_id)) << recorded.Operation->ID;
    operations.insert(recorded.Operation->ID);
    EXPECT_EQ(eventCount("buried", b.ID), 1);
  }
  EXPECT_EQ(operations.size(), 1u) << "one call is one deletion batch";
  EXPECT_EQ(st.Stats.Buried, 2);
  EXPECT_EQ(st.Stats.BuriedBytes, 13);
  EXPECT_EQ(yeld::testing::ReadFileBytes(Native(pathutil::Join({r.results[1].Burial->Grave, "x"}))),
            "12345678");
}

TEST_F(BuryTest, RetentionSetsThePurgeTime) {
  const struct {
    Duration retention;
    Duration life;
  } cases[] = {{Duration::zero(), std::chrono::hours(24 * 7)},
               {-1h, std::chrono::hours(24 * 7)},
               {48h, 48h}};
  for (const auto& c : cases) {
    svc.options.Retention = c.retention;
    std::string p = file("r.txt");
    auto r = svc.Bury({p}, false, "");
    ASSERT_EQ(r.results.size(), 1u);
    ASSERT_TRUE(r.results[0].Burial) << r.results[0].Error;
    EXPECT_EQ(r.results[0].Burial->PurgeAt - r.results[0].Burial->BuriedAt, c.life);
  }
}

TEST_F(BuryTest, TrackedObjectKeepsItsNumberAndTheNoteOnlyWhenGiven) {
  std::string kept = file("kept.txt");
  std::string noted = file("noted.txt");
  ledger::Item k = track(kept, clock + 24h, "old note");
  ledger::Item n = track(noted, clock + 24h, "old note");
  auto first = svc.Bury({kept}, false, "");
  auto second = svc.Bury({noted}, false, "new note");
  ASSERT_TRUE(first.results[0].Burial) << first.results[0].Error;
  ASSERT_TRUE(second.results[0].Burial) << second.results[0].Error;
  EXPECT_EQ(first.results[0].Burial->ID, k.ID);
  EXPECT_EQ(first.results[0].Burial->Note, "old note");
  EXPECT_EQ(second.results[0].Burial->ID, n.ID);
  EXPECT_EQ(second.results[0].Burial->Note, "new note");
  EXPECT_TRUE(state().Items.empty());
}

TEST_F(BuryTest, UntrackedObjectsGetNewNumbersAndTheirSource) {
  std::string a = file("a");
  std::string b = file("b");
  int64_t next = state().NextID;
  auto plain = svc.Bury({a}, false, "");
  auto deletion = svc.BuryDeletion({b}, false, "");
  ASSERT_TRUE(plain.results[0].Burial);
  ASSERT_TRUE(deletion.results[0].Burial);
  EXPECT_EQ(plain.results[0].Burial->ID, next);
  EXPECT_EQ(plain.results[0].Burial->Source, "cli");
  EXPECT_EQ(deletion.results[0].Burial->ID, next + 1);
  EXPECT_EQ(deletion.results[0].Burial->Source, "delete-command");
  EXPECT_EQ(state().Stats.DeleteBuried, 1);
}

TEST_F(BuryTest, FolderHoldingALongerLivedItemStaysInPlace) {
  std::string d = dir("d");
  std::string inner = file("d/inner.txt");
  ledger::Item item = track(inner, clock + 24h);
  auto r = svc.Bury({d}, false, "");
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_NE(r.results[0].Action, "buried");
  EXPECT_EQ(r.results[0].Error, fmt::format("holds #{}, which has a later expiry", item.ID));
  EXPECT_TRUE(exists(inner));
  EXPECT_TRUE(state().Burials.empty());
  for (const auto& name : graveyardNames()) ADD_FAILURE() << "left in the graveyard: " << name;
}

TEST_F(BuryTest, ExpiredItemInsideAFolderIsBuriedAsItsChild) {
  std::string d = dir("d");
  std::string inner = file("d/inner.txt");
  ledger::Item item = track(inner, clock - 1h);
  auto r = svc.Bury({d}, false, "");
  ASSERT_TRUE(r.results[0].Burial) << r.results[0].Error;
  const ledger::Burial& b = *r.results[0].Burial;
  ASSERT_EQ(b.Children.size(), 1u);
  EXPECT_EQ(b.Children[0].ID, item.ID);
  EXPECT_EQ(b.Contains, std::vector<int64_t>{item.ID});
  EXPECT_TRUE(state().Items.empty()) << "the child's item leaves with the folder";
}

// One command over tracked and untracked files and, last, a folder holding an expired item: the
// buried files' items leave the ledger, the items not named stay in their order, and the folder,
// moved in the same batch after the files, still finds its child among the items.
TEST_F(BuryTest, ABatchRemovesExactlyTheItemsItBuries) {
  std::vector<std::string> paths;
  std::vector<int64_t> staying;
  std::set<int64_t> named;
  for (int i = 0; i < 12; ++i) {
    const std::string path = file(fmt::format("mix/f{:02}", i));
    if (i % 3 == 2) {
      paths.push_back(path);  // untracked
      continue;
    }
    ledger::Item item = track(path, clock + 24h);
    if (i % 3 == 0) {
      paths.push_back(path);
      named.insert(item.ID);
    } else {
      staying.push_back(item.ID);
    }
  }
  const std::string d = dir("mix/d");
  ledger::Item child = track(file("mix/d/inner.txt"), clock - 1h);
  paths.push_back(d);
  auto r = svc.Bury(paths, false, "");
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), paths.size());
  for (const auto& res : r.results) EXPECT_EQ(res.Action, "buried") << res.Ref << res.Error;
  std::vector<int64_t> left;
  for (const auto& item : state().Items) left.push_back(item.ID);
  EXPECT_EQ(left, staying);
  std::set<int64_t> buried;
  for (const auto& b : state().Burials) buried.insert(b.ID);
  for (int64_t id : named) EXPECT_TRUE(buried.count(id)) << "#" << id << " kept its number";
  ASSERT_TRUE(r.results.back().Burial);
  ASSERT_EQ(r.results.back().Burial->Children.size(), 1u);
  EXPECT_EQ(r.results.back().Burial->Children[0].ID, child.ID);
}

// A long ledger is looked through in parts, on several threads: a named file keeps the number of
// its record wherever that stands (first, in a later part, last), an untracked one gets a new
// number, and a batch of many members takes out exactly the records of the files it buries.
TEST_F(BuryTest, ALongLedgerIsSearchedInEveryPartForTheNamedFiles) {
  constexpr int kOthers = 9000;
  Error filled = svc.Store.UpdateHot([&](ledger::State& st) {
    for (int i = 0; i < kOthers; ++i) {
      ledger::Item item;
      item.ID = st.NextID++;
      item.Rev = 1;
      item.Path = fmt::format("/elsewhere/f{}", i);
      item.Identity = fs::Identity{"/", 4242, fmt::format("{:032x}", i)};
      item.CreatedAt = clock;
      item.ExpiresAt = clock + 48h + std::chrono::seconds(i);
      item.Source = "cli";
      st.Items.push_back(std::move(item));
    }
    return Error();
  });
  ASSERT_FALSE(filled) << filled.Message();
  // Records are kept in order of expiry: the first named file's stands before all others, the
  // middle one's among them, the last one's after them.
  std::vector<std::string> paths;
  std::vector<int64_t> kept;
  for (const Duration expires : {Duration(1h), Duration(48h + 4500s), Duration(96h)}) {
    paths.push_back(file(fmt::format("long/t{}", paths.size())));
    kept.push_back(track(paths.back(), clock + expires).ID);
  }
  for (int i = 0; i < 40; ++i) paths.push_back(file(fmt::format("long/u{:02}", i)));
  const int64_t next = state().NextID;

  auto r = svc.Bury(paths, false, "");
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), paths.size());
  for (const auto& res : r.results) EXPECT_EQ(res.Action, "buried") << res.Ref << res.Error;
  std::set<int64_t> buried;
  for (const auto& b : state().Burials) buried.insert(b.ID);
  for (int64_t id : kept) EXPECT_TRUE(buried.count(id)) << "#" << id << " kept its number";
  for (std::size_t i = kept.size(); i < paths.size(); ++i) {
    ASSERT_TRUE(r.results[i].Burial) << paths[i];
    EXPECT_GE(r.results[i].Burial->ID, next) << paths[i] << " is not tracked";
  }
  EXPECT_EQ(buried.size(), paths.size());
  const ledger::State after = state();
  EXPECT_EQ(after.Items.size(), static_cast<std::size_t>(kOthers));
  for (const auto& item : after.Items) EXPECT_TRUE(item.Path.starts_with("/elsewhere/"));
}

// Records the order of deletion checks and moves.
class RecordingFS : public fs::FSWrapper {
 public:
  using FSWrapper::FSWrapper;
  Error MovePinnedFrom(const std::string& path, const fs::Identity& id,
                       const std::vector<fs::InspectedParent>& parents,
                       const std::string& destination) override {
    events.push_back("move " + pathutil::Base(path));
    return FSWrapper::MovePinnedFrom(path, id, parents, destination);
  }
  std::vector<std::string> events;
};

// Each batch's paths are all checked before the first of them moves; a batch holds up to 256
// paths.
TEST_F(BuryTest, BatchesHoldUpToTwoHundredFiftySixPaths) {
  struct Case {
    int paths;
    std::vector<int> batches;
  };
  for (const Case& c : {Case{100, {100}}, Case{300, {256, 44}}}) {
    SCOPED_TRACE(c.paths);
    auto& recording = wrap<RecordingFS>();
    std::vector<std::string> paths;
    for (int i = 0; i < c.paths; ++i) {
      paths.push_back(file(fmt::format("n{}/f{:03}", c.paths, i)));
    }
    auto r = svc.BuryDeletionChecked(paths, false, "", [&](const std::string& p) {
      recording.events.push_back("check " + pathutil::Base(p));
      return std::pair<bool, Error>{true, Error()};
    });
    ASSERT_FALSE(r.err) << r.err.Message();
    for (const auto& res : r.results) EXPECT_EQ(res.Action, "buried") << res.Ref << res.Error;
    std::vector<std::string> expected;
    int first = 0;
    for (int size : c.batches) {
      for (int i = first; i < first + size; ++i) expected.push_back(fmt::format("check f{:03}", i));
      for (int i = first; i < first + size; ++i) expected.push_back(fmt::format("move f{:03}", i));
      first += size;
    }
    EXPECT_EQ(recording.events, expected);
    EXPECT_EQ(state().Burials.size(), static_cast<std::size_t>(c.paths == 100 ? 100 : 400));
  }
}

TEST_F(BuryTest, OverlappingPathsAreSettledInTheOrderNamed) {
  std::string d = dir("d");
  std::string inner = file("d/inner.txt");
  auto r = svc.Bury({d, inner}, false, "");
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0].Action, "buried") << r.results[0].Error;
  EXPECT_TRUE(r.results[1].Action.empty());
  EXPECT_NE(r.results[1].Error.find("does not exist"), std::string::npos) << r.results[1].Error;

  std::string e = dir("e");
  std::string inner2 = file("e/inner.txt");
  auto reversed = svc.Bury({inner2, e}, false, "");
  EXPECT_EQ(reversed.results[0].Action, "buried") << reversed.results[0].Error;
  EXPECT_EQ(reversed.results[1].Action, "buried") << reversed.results[1].Error;
}

// Past 32 paths the paths of a batch are looked at together before it gathers; a batch that goes
// early, because a later path overlaps one of its own, makes the looks after it be taken again.
TEST_F(BuryTest, OverlapsAmongManyPathsAreSettledAsInTheirTurn) {
  std::vector<std::string> paths;
  for (int i = 0; i < 60; ++i) paths.push_back(file(fmt::format("many/f{:02}", i)));
  const std::string d = dir("many/d");
  const std::string inner = file("many/d/inner.txt");
  paths[10] = d;
  paths[20] = inner;    // inside a member of the gathering batch
  paths[25] = paths[3]; // named again after its batch was sent early
  paths[40] = paths[5];
  auto r = svc.Bury(paths, false, "");
  ASSERT_EQ(r.results.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 20 || i == 25 || i == 40) {
      EXPECT_TRUE(r.results[i].Action.empty());
      EXPECT_NE(r.results[i].Error.find("does not exist"), std::string::npos) << r.results[i].Error;
    } else {
      EXPECT_EQ(r.results[i].Action, "buried") << r.results[i].Error;
    }
  }
  EXPECT_EQ(state().Burials.size(), 57u);
}

TEST_F(BuryTest, DeclinedPathKeepsOnlyItsReference) {
  std::string a = file("a");
  std::string b = file("b");
  auto r = svc.BuryDeletionChecked({a, b}, false, "", [&](const std::string& p) {
    if (p == a) return std::pair<bool, Error>{false, Error()};
    return std::pair<bool, Error>{false, Error("check failed")};
  });
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0].Ref, a);
  EXPECT_TRUE(r.results[0].Action.empty());
  EXPECT_TRUE(r.results[0].Error.empty());
  EXPECT_TRUE(r.results[1].Action.empty());
  EXPECT_EQ(r.results[1].Error, "check failed");
  EXPECT_TRUE(exists(a));
  EXPECT_TRUE(exists(b));
}

TEST_F(BuryTest, OverlongNoteBuriesNothing) {
  std::string a = file("a");
  auto r = svc.Bury({a}, false, std::string(4097, 'n'));
  EXPECT_TRUE(r.results.empty());
  EXPECT_EQ(r.err.Message(), "note exceeds 4096 bytes");
  EXPECT_TRUE(exists(a));
}

// The ledger could not record such a path exactly; it is refused before anything looks at it,
// whether or not the object exists, and a note that could not be recorded buries nothing.
TEST_F(BuryTest, TextTheLedgerCannotRecordIsRefusedBeforeAnythingMoves) {
  const std::string bad = pathutil::Join({work, "bad\xFF.txt"});
  const std::string a = file("a");
  auto r = svc.Bury({bad, a}, false, "");
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_FALSE(r.err) << r.err.Message();
  // Where the path rules read the path as UTF-8 (Windows) they refuse it first, as exactly.
  EXPECT_NE(r.results[0].Error.find(Quote(bad)), std::string::npos) << r.results[0].Error;
  EXPECT_NE(r.results[0].Error.find(" is not valid UTF-8"), std::string::npos);
  EXPECT_FALSE(r.results[0].Burial);
  EXPECT_EQ(r.results[1].Action, "buried") << r.results[1].Error;

  const std::string b = file("b");
  auto noted = svc.Bury({b}, false, "caf\xE9");
  EXPECT_TRUE(noted.results.empty());
  EXPECT_EQ(noted.err.Message(),
            R"(note "caf\xe9" is not valid UTF-8, so the ledger cannot record it exactly)");
  EXPECT_TRUE(exists(b));
  EXPECT_EQ(state().Burials.size(), 1u);
}

// Numbers of the last reservation run out in the middle of a batch: the batch reserves nothing
// and buries nothing, instead of giving a negative number that no later load would accept.
TEST_F(BuryTest, NoNumberLeftBuriesNothingAndTheLedgerStillLoads) {
  ASSERT_FALSE(svc.Store.UpdateHot([](ledger::State& st) {
    st.NextID = std::numeric_limits<int64_t>::max() - 1;
    return Error();
  }));
  const std::string paths[] = {file("a"), file("b"), file("c")};
  auto r = svc.Bury({paths[0], paths[1], paths[2]}, false, "");
  ASSERT_EQ(r.results.size(), 3u);
  EXPECT_TRUE(Is(r.err, ledger::ErrIDsExhausted)) << r.err.Message();
  EXPECT_EQ(r.results[0].Error, "ledger IDs are used up");
  for (const auto& p : paths) EXPECT_TRUE(exists(p)) << p;
  auto read = svc.Store.Read();
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_TRUE(read->Burials.empty());
  EXPECT_EQ(read->NextID, ledger::kLastID);

  // One path at a time, the last number is still given, and then none.
  auto last = svc.Bury({paths[0]}, false, "");
  ASSERT_EQ(last.results.size(), 1u);
  ASSERT_TRUE(last.results[0].Burial) << last.results[0].Error;
  EXPECT_EQ(last.results[0].Burial->ID, ledger::kLastID);
  auto none = svc.Bury({paths[1]}, false, "");
  EXPECT_EQ(none.results[0].Error, "ledger IDs are used up");
  EXPECT_TRUE(exists(paths[1]));
  EXPECT_TRUE(svc.Store.Read());
}

// Swaps the object (the target, or the first one moved) for another of the same name just
// before it is moved.
class SwappingFS : public fs::FSWrapper {
 public:
  using FSWrapper::FSWrapper;
  Error MovePinnedFrom(const std::string& path, const fs::Identity& id,
                       const std::vector<fs::InspectedParent>& parents,
                       const std::string& destination) override {
    if (!swapped && (target.empty() || path == target)) {
      swapped = true;
      std::filesystem::rename(Native(path), Native(path + ".original"));
      yeld::testing::WriteFileBytes(Native(path), "impostor");
    }
    return FSWrapper::MovePinnedFrom(path, id, parents, destination);
  }
  std::string target;
  bool swapped = false;
};

// A batch's manifests are all put in place before its first move: a member whose manifest
// fails, or that is swapped for another object after that, stays where it is, and every other
// member is buried and recorded, leaving nothing else in the graveyard.
TEST_F(BuryTest, AMemberThatFailsLeavesTheRestOfItsBatchBuried) {
  auto& swapping = wrap<SwappingFS>();
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "swapped before its move" : "its manifest failed");
    const std::string sub = swap ? "swap" : "manifest";
    const std::vector<std::string> named = {file(sub + "/a.txt", "first"),
                                            file(sub + "/b.txt", "original"),
                                            file(sub + "/c.txt", "third")};
    swapping.target = swap ? named[1] : "none";
    int manifests = 0;
    svc.hooks.afterBurialStep = [&](std::string_view step) -> Error {
      if (step != "manifest" || ++manifests != 2 || swap) return Error();
      return Error("injected fault");
    };
    auto r = svc.Bury(named, false, "");
    svc.hooks.afterBurialStep = nullptr;
    ASSERT_EQ(r.results.size(), 3u);
    EXPECT_EQ(r.results[0].Action, "buried") << r.results[0].Error;
    EXPECT_EQ(r.results[1].Action, "retry") << r.results[1].Error;
    EXPECT_EQ(r.results[2].Action, "buried") << r.results[2].Error;
    EXPECT_EQ(yeld::testing::ReadFileBytes(Native(named[1])), swap ? "impostor" : "original");
    if (swap) {
      EXPECT_EQ(yeld::testing::ReadFileBytes(Native(named[1] + ".original")), "original");
    }

    std::set<std::string> recorded;
    int found = 0;
    for (const auto& b : state().Burials) {
      recorded.insert(pathutil::Base(pathutil::Dir(b.Grave)));
      EXPECT_NE(b.Path, named[1]);
      if (b.Path != named[0] && b.Path != named[2]) continue;
      ++found;
      EXPECT_EQ(yeld::testing::ReadFileBytes(Native(b.Grave)),
                b.Path == named[0] ? "first" : "third");
    }
    EXPECT_EQ(found, 2);
    const std::vector<std::string> left = graveyardNames();
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), recorded)
        << "only the graves of recorded burials are left, without manifests";
  }
}

// The manifests of a batch are written together: one that cannot be written (something stands
// at its temporary name) keeps only its own object in place.
TEST_F(BuryTest, AManifestThatCannotBeWrittenKeepsOnlyItsObjectInPlace) {
  std::vector<std::string> named;
  for (int i = 0; i < 40; ++i) named.push_back(file(fmt::format("many/f{:02}", i), "x"));
  const std::set<int> failing = {5, 20, 36};  // members of both batches
  int graves = 0;
  svc.hooks.afterBurialStep = [&](std::string_view step) -> Error {
    if (step != "grave" || !failing.count(graves++)) return Error();
    std::string newest;
    for (const auto& name : graveyardNames()) {
      if (name.starts_with(fmt::format("{}-", graves)) && !name.ends_with(".tmp")) newest = name;
    }
    EXPECT_FALSE(newest.empty());
    std::filesystem::create_directory(Native(pathutil::Join({graveyard(), newest + ".json.tmp"})));
    return Error();
  };
  auto r = svc.Bury(named, false, "");
  svc.hooks.afterBurialStep = nullptr;
  ASSERT_EQ(r.results.size(), named.size());
  std::set<std::string> recorded;
  for (const auto& b : state().Burials) recorded.insert(pathutil::Base(pathutil::Dir(b.Grave)));
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(named[i]);
    if (failing.count(i)) {
      EXPECT_EQ(r.results[i].Action, "retry");
      EXPECT_NE(r.results[i].Error.find("write store"), std::string::npos) << r.results[i].Error;
      EXPECT_TRUE(exists(named[i]));
    } else {
      EXPECT_EQ(r.results[i].Action, "buried") << r.results[i].Error;
      EXPECT_FALSE(exists(named[i]));
    }
  }
  EXPECT_EQ(state().Burials.size(), 37u);
  const std::vector<std::string> left = graveyardNames();
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), recorded)
      << "no grave or manifest is left beside the recorded ones";
}

// A disk that fills up while the manifests are written: the failure names the manifest, not the
// store, which was never touched, and every object stays where it was.
TEST_F(BuryTest, AManifestThatRunsOutOfSpaceIsNamedInTheFailure) {
  const std::string a = file("a.txt", "hello");
  file("d/x", "12345678");
  const std::string d = workPath("d");
  auto saved = std::exchange(fileio::writeStoreBytes,
                             [](const fileio::File& f, std::string_view data) -> Error {
                               // Graves are named by their number: "7-<time>-<tag>.json".
                               const std::string base = pathutil::Base(f.Name());
                               if (base.ends_with(".json.tmp") && base[0] >= '0' &&
                                   base[0] <= '9') {
                                 return Error("No space left on device");
                               }
                               return f.WriteAll(data);
                             });
  ScopeExit restore([&] { fileio::writeStoreBytes = std::move(saved); });
  auto r = svc.Bury({a, d}, false, "");
  ASSERT_EQ(r.results.size(), 2u);
  for (const auto& res : r.results) {
    SCOPED_TRACE(res.Ref);
    EXPECT_EQ(res.Action, "retry");
    EXPECT_TRUE(res.Error.starts_with("write grave manifest " + graveyard()) &&
                res.Error.find(".json: write store: No space left on device") != std::string::npos)
        << res.Error;
    EXPECT_TRUE(exists(res.Ref));
  }
  EXPECT_TRUE(state().Burials.empty());
}

TEST_F(BuryTest, ObjectSwappedBeforeTheMoveIsNotMoved) {
  wrap<SwappingFS>();
  std::string a = file("a.txt", "original");
  auto r = svc.Bury({a}, false, "");
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].Action, "retry") << r.results[0].Error;
  EXPECT_EQ(yeld::testing::ReadFileBytes(Native(a)), "impostor");
  EXPECT_EQ(yeld::testing::ReadFileBytes(Native(a + ".original")), "original");
  EXPECT_TRUE(state().Burials.empty());
  for (const auto& name : graveyardNames()) ADD_FAILURE() << "left in the graveyard: " << name;
}

// Runs `swap` once, right after the first look at the target's real path since it was armed:
// for a folder the engine's last look at its path before the move.
class SwapAfterRealPathFS : public fs::FSWrapper {
 public:
  using FSWrapper::FSWrapper;
  Result<std::string> RealPath(const std::string& path) override {
    auto real = FSWrapper::RealPath(path);
    if (armed && path == target) {
      armed = false;
      swap();
    }
    return real;
  }
  std::string target;
  std::function<void()> swap;
  bool armed = false;
};

// The folder holding the target is moved out of the work folder and a link to it put in its
// place after the target was inspected and before it is moved: what lies behind the link is
// outside the path that was checked and stays where it is.
TEST_F(BuryTest, AParentSwappedForALinkBeforeTheMoveMovesNothingFromOutside) {
  auto& swapping = wrap<SwapAfterRealPathFS>();
  const std::string outside = testing::Utf8(tmp.path() / "outside");
  for (bool folder : {false, true}) {
    std::filesystem::remove_all(Native(outside));
    std::string target = folder ? dir("p/target") : file("p/target", "precious");
    if (folder) file("p/target/inner.txt", "precious");
    const std::string parent = pathutil::Dir(target);
    std::error_code swapped;
    auto swap = [&] {
      std::filesystem::rename(Native(parent), Native(outside), swapped);
      if (swapped) return;
      std::filesystem::create_directory_symlink(Native(outside), Native(parent), swapped);
    };
    // A file is moved right after its manifest; a folder after its path is looked at again.
    swapping.target = target;
    swapping.swap = swap;
    svc.hooks.afterBurialStep = [&](std::string_view step) -> Error {
      if (step != "manifest") return Error();
      if (folder) {
        swapping.armed = true;
      } else {
        swap();
      }
      return Error();
    };
    auto r = svc.Bury({target}, false, "");
    svc.hooks.afterBurialStep = nullptr;
    if (swapped) GTEST_SKIP() << "the parent cannot be swapped for a link: " << swapped.message();
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].Action, "refused") << folder << ": " << r.results[0].Error;
    EXPECT_TRUE(r.results[0].Error.starts_with(parent + " is a ")) << r.results[0].Error;
    const std::string inside = pathutil::Join({outside, "target"});
    EXPECT_EQ(yeld::testing::ReadFileBytes(
                  Native(folder ? pathutil::Join({inside, "inner.txt"}) : inside)),
              "precious");
    EXPECT_TRUE(state().Burials.empty());
    for (const auto& name : graveyardNames()) ADD_FAILURE() << "left in the graveyard: " << name;
    std::filesystem::remove(Native(parent));
  }
}

// Swaps the object between the two looks of the inspection.
class SwapOnInspectFS : public fs::FSWrapper {
 public:
  using FSWrapper::FSWrapper;
  Result<fs::Inspection> Inspect(const std::string& path) override {
    auto r = FSWrapper::Inspect(path);
    if (!swapped && path == target) {
      swapped = true;
      std::filesystem::rename(Native(path), Native(path + ".original"));
      yeld::testing::WriteFileBytes(Native(path), "impostor");
    }
    return r;
  }
  std::string target;
  bool swapped = false;
};

TEST_F(BuryTest, ObjectSwappedDuringInspectionIsRefused) {
  auto& swapping = wrap<SwapOnInspectFS>();
  std::string a = file("a.txt", "original");
  swapping.target = a;
  auto r = svc.Bury({a}, false, "");
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_NE(r.results[0].Action, "buried");
  EXPECT_TRUE(Is(r.results[0].Err, fs::ErrUnsafeToRecycle)) << r.results[0].Error;
  EXPECT_EQ(r.results[0].Error, errRegistrationTargetChanged().Message());
  EXPECT_EQ(yeld::testing::ReadFileBytes(Native(a + ".original")), "original");
  EXPECT_TRUE(state().Burials.empty());
}

// The first look at one path fails, as at a volume not ready yet; every later look succeeds.
class FirstLookFailsFS : public fs::FSWrapper {
 public:
  using FSWrapper::FSWrapper;
  Result<fs::LongPathResult> LongPath(const std::string& path) override {
    if (path == target && !failed.exchange(true)) return Fail(Error("the device is not ready"));
    return FSWrapper::LongPath(path);
  }
  std::string target;
  std::atomic<bool> failed{false};
};

// The named paths are looked at while recovery runs. That look serves only where recovery found
// nothing to do; where it took up a grave or removed what an interrupted burial left, the path
// is looked at again after it, as the object may no longer be as the first look saw it.
TEST_F(BuryTest, ALookTakenWhileRecoveryRanServesOnlyWhereRecoveryDidNothing) {
  struct Case {
    const char* name;
    std::function<void(int64_t id)> leave;  // what an interrupted burial left, if anything
    bool lookedAgain;
  };
  const Case cases[] = {
      {"nothing to recover", [](int64_t) {}, false},
      {"a manifest beside its empty grave",
       [&](int64_t id) { lay(workPath(fmt::format("was{}.txt", id)), id, /*move=*/false); }, true},
      {"an object moved into its grave",
       [&](int64_t id) { lay(workPath(fmt::format("was{}.txt", id)), id, /*move=*/true); }, true},
      {"an empty grave without its manifest",
       [&](int64_t id) {
         Laid laid = lay(workPath(fmt::format("was{}.txt", id)), id, /*move=*/false);
         std::filesystem::remove(Native(laid.manifest));
       },
       true},
  };
  // Each case's grave has an ID of its own, above those the earlier cases' burials took.
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    id += 1000;
    auto& failing = wrap<FirstLookFailsFS>();
    const std::string target = file(fmt::format("target{}/f.txt", id));
    failing.target = target;
    c.leave(id);
    auto r = svc.Bury({target}, false, "");
    ASSERT_GE(r.results.size(), 1u);
    EXPECT_TRUE(failing.failed);
    if (c.lookedAgain) {
      EXPECT_EQ(r.results[0].Action, "buried") << r.results[0].Error;
      EXPECT_FALSE(exists(target));
    } else {
      EXPECT_NE(r.results[0].Action, "buried");
      EXPECT_NE(r.results[0].Error.find("the device is not ready"), std::string::npos)
          << r.results[0].Error;
      EXPECT_TRUE(exists(target));
    }
    for (const auto& name : graveyardNames()) {
      EXPECT_FALSE(name.ends_with(".json")) << "manifest left after recovery: " << name;
    }
  }
}

TEST_F(BuryTest, SamePathTwiceBuriesOnceAndReportsTheSecondMissing) {
  std::string a = file("a");
  auto r = svc.Bury({a, a}, false, "");
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0].Action, "buried");
  EXPECT_NE(r.results[1].Error.find("does not exist"), std::string::npos) << r.results[1].Error;
  EXPECT_EQ(state().Burials.size(), 1u);
}

TEST_F(BuryTest, EmptyListStillRecoversAndReturnsOnlyReceipts) {
  auto r = svc.Bury({}, false, "");
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.results.empty());
  EXPECT_TRUE(exists(pathutil::Join({home, "sweep.lock"})));
}

TEST_F(BuryTest, HeldSweepLockFailsEveryPath) {
  auto held = ledger::TryLockExclusive(pathutil::Join({home, "sweep.lock"}));
  ASSERT_TRUE(held && held->acquired);
  std::string a = file("a");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  auto quick = svc.WithContext(ctx).Bury({a}, false, "");
  cancel();
  ASSERT_EQ(quick.results.size(), 1u);
  EXPECT_TRUE(Is(quick.err, ErrDeadlineExceeded)) << quick.err.Message();
  EXPECT_EQ(quick.results[0].Action, "not executed");
  EXPECT_EQ(quick.results[0].Error, "not executed: context deadline exceeded");

  EXPECT_EQ(svc.SweepWait, std::chrono::seconds(10)) << "a burial waits that long for a sweep";
  svc.SweepWait = 250ms;
  auto waited = svc.Bury({a}, false, "");
  ASSERT_EQ(waited.results.size(), 1u);
  EXPECT_TRUE(Is(waited.err, ErrSweepRunning));
  EXPECT_EQ(waited.results[0].Error, "not executed: another sweep is running, try again");
  EXPECT_TRUE(exists(a));
  held->release();
}

TEST_F(BuryTest, FullAuditBacklogHoldsBurialsUntilItIsDelivered) {
  Error err = svc.Store.UpdateGraveyard([&](ledger::State& st) {
    for (int i = 0; i < 1000; ++i) queueAudit(st, clock, "note", 0, "/", "");
    return Error();
  });
  ASSERT_FALSE(err) << err.Message();
  std::string a = file("a");
  auto refused = svc.Bury({a}, false, "");
  EXPECT_TRUE(Is(refused.err, ledger::ErrAuditBacklogFull)) << refused.err.Message();
  EXPECT_TRUE(exists(a));
  EXPECT_TRUE(state().Burials.empty());
  for (const auto& name : graveyardNames()) ADD_FAILURE() << "left in the graveyard: " << name;

  // That call's own audit batch delivered the outbox, so the next burial goes through.
  auto r = svc.Bury({a}, false, "");
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.results[0].Action, "buried") << r.results[0].Error;
}

// A command whose batches add more audit lines than the backlog holds has it delivered on the
// way, before a batch would fill it, instead of stopping there.
TEST_F(BuryTest, BatchesLargerThanTheBacklogsRoomDeliverItOnTheWay) {
  std::vector<std::string> named;
  for (int i = 0; i < 2000; ++i) named.push_back(file(fmt::format("room/f{:04}", i)));
  auto r = svc.Bury(named, false, "");
  EXPECT_FALSE(r.err) << r.err.Message();
  std::size_t buried = 0;
  for (const auto& res : r.results) buried += res.Action == "buried";
  EXPECT_EQ(buried, named.size());
  EXPECT_EQ(state().Burials.size(), named.size());
}

// Moves the object and then reports that it was not the tracked one and could not go back.
class MismatchFS : public fs::FSWrapper {
 public:
  using FSWrapper::FSWrapper;
  Error MovePinnedFrom(const std::string& path, const fs::Identity& id,
                       const std::vector<fs::InspectedParent>& parents,
                       const std::string& destination) override {
    if (Error err = FSWrapper::MovePinnedFrom(path, id, parents, destination)) return err;
    return Error::Typed(fs::MoveMismatchError{path, destination, Error("another file ID"),
                                              Error("the original name is taken")});
  }
};

TEST_F(BuryTest, IdentityMismatchKeepsTheGraveForManualAttention) {
  wrap<MismatchFS>();
  std::string a = file("a.txt", "content");
  auto r = svc.Bury({a}, false, "");
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_NE(r.results[0].Action, "buried");
  EXPECT_NE(r.results[0].Error.find("identity mismatch; never purge"), std::string::npos)
      << r.results[0].Error;
  std::vector<std::string> names = graveyardNames();
  ASSERT_EQ(names.size(), 2u) << "the grave and its manifest";
  std::string manifest = pathutil::Join({graveyard(), names[1]});
  auto m = readBurialManifest(manifest);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Version, kManifestIdentityMismatch);
  EXPECT_EQ(m->Size, 0);
  EXPECT_NE(m->IdentityMismatch.str().find("content retained at"), std::string::npos);
  EXPECT_EQ(yeld::testing::ReadFileBytes(Native(m->Grave)), "content");
  EXPECT_TRUE(state().Burials.empty());

  // The next burial's recovery leaves such a grave exactly as it is.
  svc.FS = &native();
  auto next = svc.Bury({}, false, "");
  EXPECT_EQ(graveyardNames(), names);
  EXPECT_TRUE(state().Burials.empty());
  EXPECT_EQ(yeld::testing::ReadFileBytes(Native(m->Grave)), "content");
}

// Stands in for the Recycle Bin: the file goes into a folder of the test.
class BinFS : public fs::FSWrapper {
 public:
  BinFS(fs::FS& target, std::string bin) : FSWrapper(target), bin_(std::move(bin)) {}
  Error Recycle(const std::string& path, const fs::Identity& id) override {
    auto there = Identify(path);
    if (!there || !(*there == id)) return Error("no longer the tracked object");
    std::filesystem::rename(Native(path), Native(pathutil::Join({bin_, pathutil::Base(path)})));
    return Error();
  }

 private:
  std::string bin_;
};

TEST_F(BuryTest, RecycleModeRecyclesFilesAndBuriesFolders) {
  std::string bin = dir("bin");
  wrap<BinFS>(bin);
  svc.options.Mode = "recycle";
  std::string a = file("a.txt");
  std::string d = dir("d");
  ledger::Item tracked = track(a, clock + 24h);
  auto r = svc.Bury({a, d}, false, "");
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0].Action, "recycled") << r.results[0].Error;
  EXPECT_EQ(r.results[1].Action, "buried") << r.results[1].Error;
  EXPECT_TRUE(exists(pathutil::Join({bin, "a.txt"})));
  ledger::State st = state();
  EXPECT_EQ(st.Index(tracked.ID), -1) << "a recycled item leaves the ledger";
  EXPECT_EQ(st.Burials.size(), 1u);
  EXPECT_EQ(eventCount("recycled", tracked.ID), 1);
}

TEST_F(BuryTest, OnlyExactlyRecycleRecycles) {
  std::string bin = dir("bin");
  wrap<BinFS>(bin);
  for (std::string mode : {"Recycle", "graveyard", ""}) {
    svc.options.Mode = mode;
    std::string a = file("a.txt");
    auto r = svc.Bury({a}, false, "");
    EXPECT_EQ(r.results[0].Action, "buried") << mode;
  }
}

// A guard made while the ledger is first read is the one every look and every batch checks
// against, whatever guard the service came with, and it is made once: the first path is looked at
// beside that reading, the last falls in a second batch (the folder before it overlaps the first
// batch), and in recycle mode the paths are looked at only in their turn.
TEST_F(BuryTest, AGuardMadeDuringTheFirstReadingGuardsEveryBatch) {
  std::string bin = dir("bin");
  wrap<BinFS>(bin);
  struct Case {
    std::string name;
    std::string mode;
    bool serviceGuards;  // the service's own guard protects the folder
    bool madeGuards;     // the guard made later does
  };
  const std::vector<Case> cases = {
      {"made guard protects", "", false, true},
      {"only the service's own guard protects", "", true, false},
      {"recycle mode, made guard protects", "recycle", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string guarded = workPath(c.name + "/guarded");
    const std::string plain = dir(c.name + "/plain");
    file(c.name + "/plain/kept.txt");
    const std::vector<std::string> paths = {
        file(c.name + "/guarded/first.txt"), file(c.name + "/plain/a.txt"),
        file(c.name + "/plain/b.txt"), plain, file(c.name + "/guarded/last.txt")};
    Service s = svc;
    s.options.Mode = c.mode;
    if (c.serviceGuards) s.Guard.System.push_back(guarded);
    int made = 0;
    auto r = BuryGuardedLater(s, paths, false, "", [&] {
      ++made;
      guard::Guard g;
      g.System = {home};
      if (c.madeGuards) g.System.push_back(guarded);
      return g;
    });
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(made, 1);
    ASSERT_EQ(r.results.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      const bool inGuarded = i == 0 || i + 1 == paths.size();
      if (inGuarded && c.madeGuards) {
        EXPECT_TRUE(As<guard::RefusedError>(r.results[i].Err)) << r.results[i].Error;
        EXPECT_TRUE(exists(paths[i]));
      } else {
        const bool recycled = c.mode == "recycle" && i != 3;
        EXPECT_EQ(r.results[i].Action, recycled ? "recycled" : "buried") << r.results[i].Error;
        EXPECT_FALSE(exists(paths[i]));
      }
    }
  }
}

TEST_F(BuryTest, AfterChangeRunsOnceWhenTheLedgerChanged) {
  int calls = 0;
  svc.AfterChange = [&](const Service&) { ++calls; };
  auto r = svc.Bury({file("a")}, false, "");
  EXPECT_EQ(calls, 1);
  auto nothing = svc.Bury({pathutil::Join({work, "missing"})}, false, "");
  EXPECT_EQ(calls, 1) << "nothing was written";
}

TEST_F(BuryTest, CancellationFinishesThePendingBatchAndSkipsTheRest) {
  int calls = 0;
  svc.AfterChange = [&](const Service&) { ++calls; };
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::string a = file("a");
  std::string b = file("b");
  auto r = svc.WithContext(ctx).BuryDeletionChecked({a, b}, false, "", [&](const std::string&) {
    cancel();
    return std::pair<bool, Error>{true, Error()};
  });
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_TRUE(Is(r.err, ErrCanceled)) << r.err.Message();
  // The pending batch is still flushed; its reservation sees the cancelled context, so the
  // first path stays where it was and carries the cancellation.
  EXPECT_EQ(r.results[0].Error, ErrCanceled.Message());
  EXPECT_TRUE(exists(a));
  EXPECT_EQ(r.results[1].Action, "not executed");
  EXPECT_TRUE(exists(b));
  EXPECT_TRUE(state().Burials.empty());
  EXPECT_EQ(calls, 0) << "a cancelled operation does not notify, even after a change";
}

}  // namespace
}  // namespace yeld::lifecycle
