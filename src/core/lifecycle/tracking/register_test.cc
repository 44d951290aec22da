#include "core/lifecycle/tracking/register.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "errors/context.h"
#include "errors/quote.h"

namespace yeld::lifecycle {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using testing::Native;

class RegisterTest : public EngineTest {
 protected:
  AddResults add(const std::vector<std::string>& paths, Duration life = 2h, std::string note = "",
                 bool only_new = false) {
    AddOptions o;
    o.ExpiresAt = clock + life;
    o.Note = std::move(note);
    o.OnlyNew = only_new;
    return Add(svc, paths, o);
  }
  // The only result, by value: the results are often a temporary.
  static ItemResult one(const AddResults& r) {
    EXPECT_EQ(r.results.size(), 1u);
    return r.results.empty() ? ItemResult{} : r.results.front();
  }
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& e : audit()) out.push_back(e.Action + " #" + std::to_string(e.ID));
    return out;
  }
};

TEST_F(RegisterTest, AddsThenUpdatesTheSameObject) {
  const std::string f = file("debug.log");
  AddResults r = add({f, f}, 2h, "keep");
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0].Action, "added");
  EXPECT_EQ(r.results[1].Action, "updated");
  ASSERT_TRUE(r.results[0].Item && r.results[1].Item);
  EXPECT_EQ(r.results[1].Item->ID, r.results[0].Item->ID);
  // Each result holds the record as its path saved it.
  EXPECT_EQ(r.results[0].Item->Rev, 1);
  EXPECT_EQ(r.results[1].Item->Rev, 2);

  ledger::State st = state();
  ASSERT_EQ(st.Items.size(), 1u);
  const ledger::Item& item = st.Items[0];
  EXPECT_EQ(item.Path, f);
  EXPECT_EQ(item.Source, "cli");
  EXPECT_EQ(item.Note, "keep");
  EXPECT_EQ(item.ExpiresAt, clock + 2h);
  EXPECT_EQ(item.Rev, 2);
  EXPECT_TRUE(item.Identity);

  // Re-adding resets the expiry (an earlier one too) and keeps the note when none is given.
  clock += 1min;
  r = add({f}, 30min);
  EXPECT_EQ(one(r).Action, "updated");
  st = state();
  EXPECT_EQ(st.Items[0].ExpiresAt, clock + 30min);
  EXPECT_EQ(st.Items[0].Note, "keep");

  const auto history = audit();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].Action, "added");
  EXPECT_EQ(history[0].Path, f);
  EXPECT_EQ(history[0].Detail.rfind("expires ", 0), 0u) << history[0].Detail;
}

// Relative paths are taken from the working folder, whichever way they are spelt: plainly, with
// `..`, marked a folder, or naming nothing.
TEST_F(RegisterTest, RelativePathsAreTakenFromTheWorkingFolder) {
  const std::string f = file("rel.txt");
  dir("sub");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(Native(work));
  const AddResults r = add({"rel.txt", "sub/../rel.txt", "./sub/", "missing"});
  std::filesystem::current_path(before);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), 4u);
  EXPECT_EQ(r.results[0].Action, "added");
  EXPECT_EQ(r.results[1].Action, "updated");
  ASSERT_TRUE(r.results[0].Item && r.results[1].Item && r.results[2].Item);
  EXPECT_EQ(r.results[0].Item->Path, f);
  EXPECT_EQ(r.results[1].Item->ID, r.results[0].Item->ID);
  EXPECT_EQ(r.results[2].Item->Path, workPath("sub"));
  EXPECT_TRUE(r.results[2].Item->IsDir);
  EXPECT_FALSE(r.results[3].Item);
  EXPECT_EQ(r.results[3].Error.rfind(workPath("missing") + " does not exist", 0), 0u)
      << r.results[3].Error;
  EXPECT_EQ(state().Items.size(), 2u);
}

TEST_F(RegisterTest, OnlyNewRefusesWhatAlreadyHasALifespan) {
  const std::string f = file("a.txt");
  AddResults r = add({f, f}, 2h, "", true);
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0].Action, "added");
  const int64_t id = r.results[0].Item->ID;
  EXPECT_EQ(r.results[1].Error,
            "refusing " + f + ": conflicts with #" + std::to_string(id) +
                ", which already has a lifespan");
  EXPECT_EQ(state().Items.size(), 1u);

  // A folder holding a tracked file overlaps it.
  const std::string d = dir("folder");
  const std::string inner = file("folder/inner.txt");
  ASSERT_EQ(one(add({inner}, 1h)).Action, "added");
  const ItemResult folder = one(add({d}, 1h, "", true));
  EXPECT_NE(folder.Error.find("which already has a lifespan"), std::string::npos) << folder.Error;
}

TEST_F(RegisterTest, CallWideRefusals) {
  const std::string f = file("x");
  struct Case {
    std::string field;
    size_t size;
    std::string error;
  };
  const Case cases[] = {
      {"note", 4096, ""},
      {"note", 4097, "note exceeds 4096 bytes"},
      {"session", 4097, "session exceeds 4096 bytes"},
      {"source", 4097, "source exceeds 4096 bytes"},
      {"note", 0, R"(note "caf\xe9" is not valid UTF-8, so the ledger cannot record it exactly)"},
      {"session", 0,
       R"(session "caf\xe9" is not valid UTF-8, so the ledger cannot record it exactly)"},
      {"source", 0,
       R"(source "caf\xe9" is not valid UTF-8, so the ledger cannot record it exactly)"},
  };
  for (const Case& c : cases) {
    AddOptions o;
    o.ExpiresAt = clock + 1h;
    // Size 0 stands for a text that is not UTF-8.
    std::string text = c.size == 0 ? std::string("caf\xE9") : std::string(c.size, 'n');
    if (c.field == "note") o.Note = text;
    if (c.field == "session") o.Session = text;
    if (c.field == "source") o.Source = text;
    AddResults r = Add(svc, {f}, o);
    EXPECT_EQ(r.err.Message(), c.error) << c.field << " " << c.size;
    EXPECT_EQ(r.results.empty(), !c.error.empty());
  }

  AddOptions now_expiry;
  now_expiry.ExpiresAt = clock;
  AddResults r = Add(svc, {f}, now_expiry);
  EXPECT_EQ(r.err.Message(), "expiry must be in the future");
  EXPECT_TRUE(r.results.empty());

  // A failing check before the commit abandons everything.
  AddOptions before;
  before.ExpiresAt = clock + 1h;
  before.BeforeCommit = [](ledger::State&) { return Error("not now"); };
  const size_t events = audit().size();
  r = Add(svc, {file("y")}, before);
  EXPECT_EQ(r.err.Message(), "not now");
  EXPECT_TRUE(r.results.empty());
  EXPECT_EQ(audit().size(), events);
  EXPECT_EQ(state().Items.size(), 1u);
}

TEST_F(RegisterTest, PerPathFailuresLeaveTheOthersRegistered) {
  const std::string good = file("good");
  const std::string missing = pathutil::Join({work, "missing"});
  AddResults r = add({missing, good});
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0].Error.rfind(missing + " does not exist: ", 0), 0u) << r.results[0].Error;
  EXPECT_TRUE(Is(r.results[0].Err, fs::ErrNotFound));
  EXPECT_FALSE(r.results[0].Item);
  EXPECT_EQ(r.results[1].Action, "added");

  // The guard's refusal: the data directory is a system location in this fixture.
  const ItemResult refused = one(add({home}));
  EXPECT_EQ(refused.Error.rfind("refusing " + home + ": ", 0), 0u) << refused.Error;
  EXPECT_EQ(state().Items.size(), 1u);
}

TEST_F(RegisterTest, APathTheLedgerCannotRecordIsRefusedAlone) {
  const std::string bad = pathutil::Join({work, "bad\xFF.log"});
  const std::string good = file("good.log");
  AddResults r = add({bad, good});
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0].Error, "refusing " + Quote(bad) +
                                    ": the path is not valid UTF-8, so the ledger cannot record "
                                    "it exactly");
  EXPECT_FALSE(r.results[0].Item);
  EXPECT_EQ(r.results[1].Action, "added");
  EXPECT_EQ(state().Items.size(), 1u);
}

// Enough paths that several threads inspect them: each result still answers its own path, in
// the order given, and the records are numbered in that order.
TEST_F(RegisterTest, ManyPathsAnswerInTheOrderGiven) {
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    const std::string name = fmt::format("f{:03}", i);
    if (i % 7 == 3) {
      paths.push_back(pathutil::Join({work, name + ".missing"}));
    } else if (i % 11 == 5) {
      paths.push_back(pathutil::Join({work, name + "\xFF"}));
    } else {
      paths.push_back(file(name));
    }
  }
  AddResults r = add(paths);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), paths.size());
  int64_t last = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const ItemResult& got = r.results[i];
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(got.Ref, paths[i]);
    if (i % 7 == 3) {
      EXPECT_TRUE(Is(got.Err, fs::ErrNotFound)) << got.Error;
    } else if (i % 11 == 5) {
      EXPECT_NE(got.Error.find("not valid UTF-8"), std::string::npos) << got.Error;
    } else {
      ASSERT_TRUE(got.Item) << got.Error;
      EXPECT_EQ(got.Item->Path, paths[i]);
      EXPECT_GT(got.Item->ID, last);
      last = got.Item->ID;
    }
  }
}

// The last number is given once; the paths after it are refused one by one instead of wrapping
// round to numbers already in use, which no later load would accept.
TEST_F(RegisterTest, PathsAfterTheLastNumberAreRefusedAndTheLedgerStillLoads) {
  const ItemResult first = one(add({file("first")}));
  ASSERT_TRUE(first.Item) << first.Error;
  ASSERT_FALSE(svc.Store.UpdateHot([](ledger::State& st) {
    st.NextID = std::numeric_limits<int64_t>::max() - 1;
    return Error();
  }));
  AddResults r = add({file("a"), file("b"), file("c")});
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), 3u);
  ASSERT_TRUE(r.results[0].Item) << r.results[0].Error;
  EXPECT_EQ(r.results[0].Item->ID, ledger::kLastID);
  for (int i : {1, 2}) {
    EXPECT_EQ(r.results[i].Error, "ledger IDs are used up");
    EXPECT_TRUE(Is(r.results[i].Err, ledger::ErrIDsExhausted));
    EXPECT_FALSE(r.results[i].Item);
  }
  auto read = svc.Store.Read();
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->Items.size(), 2u);
  EXPECT_EQ(read->NextID, ledger::kLastID + 1);
}

TEST_F(RegisterTest, ARecreatedFileReusesItsRecord) {
  const std::string f = file("report.txt", "one");
  const int64_t id = one(add({f}, 2h, "first")).Item->ID;
  yeld::testing::ReplaceFileBytes(testing::Native(f), "two");
  clock += 5min;
  const ItemResult again = one(add({f}, 3h));
  EXPECT_EQ(again.Action, "updated");
  ASSERT_TRUE(again.Item);
  EXPECT_EQ(again.Item->ID, id);
  EXPECT_EQ(again.Item->CreatedAt, clock);
  EXPECT_EQ(again.Item->Note, "");
  EXPECT_EQ(state().Items.size(), 1u);
}

// The burials at a path are read inside the registration's own update: a new file where an
// earlier one was buried is registered, and the burial stays as it was.
TEST_F(RegisterTest, ANewFileWhereABurialOnceStoodIsRegistered) {
  const std::string f = file("report.txt", "one");
  auto buried = svc.Bury({f}, false, "");
  ASSERT_FALSE(buried.err) << buried.err.Message();
  ASSERT_EQ(buried.results.size(), 1u);
  ASSERT_EQ(buried.results[0].Action, "buried") << buried.results[0].Error;
  file("report.txt", "two");
  const AddResults r = add({f});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(one(r).Action, "added") << one(r).Error;
  ASSERT_EQ(state().Items.size(), 1u);
  EXPECT_EQ(state().Items[0].Path, f);
  ledger::State all = state();
  ASSERT_FALSE(svc.Store.LoadGraveyard(all));
  ASSERT_EQ(all.Burials.size(), 1u);
  EXPECT_EQ(all.Burials[0].Path, f);
}

TEST_F(RegisterTest, AMovedObjectKeepsItsRecordUnderItsNewName) {
  const std::string f = file("old-name");
  AddOptions o;
  o.ExpiresAt = clock + 2h;
  o.Project = "/proj";
  o.Session = "s1";
  const int64_t id = Add(svc, {f}, o).results.at(0).Item->ID;
  const std::string moved = pathutil::Join({work, "new-name"});
  std::filesystem::rename(testing::Native(f), testing::Native(moved));
  const ItemResult r = one(add({moved}));
  EXPECT_EQ(r.Action, "updated");
  ASSERT_TRUE(r.Item);
  EXPECT_EQ(r.Item->ID, id);
  EXPECT_EQ(r.Item->Path, moved);
  EXPECT_EQ(r.Item->Project, "/proj");
  EXPECT_EQ(r.Item->Session, "s1");
}

TEST_F(RegisterTest, RecordsThatCannotBeToldApartAreNotGuessedAt) {
  const std::string f = file("shared");
  const ItemResult first = one(add({f}));
  ASSERT_EQ(first.Action, "added");
  int64_t ghost = 0;
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& st) {
    ledger::Item item;
    item.ID = ghost = st.NextID++;
    item.Rev = 1;
    item.Path = f;
    item.CreatedAt = clock;
    item.ExpiresAt = clock + 1h;
    st.Items.push_back(item);
    return Error();
  }));
  yeld::testing::ReplaceFileBytes(testing::Native(f), "another object");
  const ItemResult r = one(add({f}));
  // The record without an identity is never guessed at. The first record no longer matches
  // the object there: where the volume can look its object up by identity, it is found gone
  // and dropped; elsewhere it stays unresolved too.
  const std::string ids = "#" + std::to_string(first.Item->ID) + ", #" + std::to_string(ghost);
  EXPECT_TRUE(r.Error.find(f + " has unresolved records " + ids + ";") != std::string::npos ||
              r.Error.find(f + " has unresolved records #" + std::to_string(ghost) + ";") !=
                  std::string::npos)
      << r.Error;
  EXPECT_NE(r.Error.find("; inspect yeld list, then yeld spare <id> before adding this path"),
            std::string::npos);
}

// Of the records that claim a path, one whose object was renamed to a name that is not UTF-8
// keeps its recorded path and stays unresolved: rewritten, it would fail the whole commit.
TEST_F(RegisterTest, AClaimingRecordRenamedToANameThatIsNotUtf8StaysUnresolved) {
  if (pathutil::Separator() != '/') GTEST_SKIP() << "Windows names cannot hold such bytes";
  const std::string f = file("claimed");
  const ItemResult first = one(add({f}));
  ASSERT_EQ(first.Action, "added");
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& st) {
    ledger::Item item;
    item.ID = st.NextID++;
    item.Rev = 1;
    item.Path = f;
    item.CreatedAt = clock;
    item.ExpiresAt = clock + 1h;
    st.Items.push_back(item);
    return Error();
  }));
  const std::string renamed = f + "\xff";
  std::filesystem::rename(testing::Native(f), testing::Native(renamed));
  file("claimed", "another object");
  const ItemResult r = one(add({f}));
  EXPECT_NE(r.Error.find(f + " has unresolved records #" + std::to_string(first.Item->ID)),
            std::string::npos)
      << r.Error;
  const ledger::State after = state();
  ASSERT_EQ(after.Items.size(), 2u);
  EXPECT_EQ(after.Items.at(0).Path, f);
  EXPECT_EQ(after.Items.at(0).Rev, first.Item->Rev);
}

// An object swapped while it is inspected: the identity seen before the guard's check differs
// from the one seen after it.
class SwappingFS : public fs::FSWrapper {
 public:
  using fs::FSWrapper::FSWrapper;
  Result<fs::Identity> Identify(const std::string& path) override {
    auto id = target().Identify(path);
    if (id && swap) id->FileID = std::string(31, '0') + "9";
    return id;
  }
  bool swap = false;
};

TEST_F(RegisterTest, AnObjectThatChangedDuringInspectionIsNeitherSavedNorAudited) {
  SwappingFS swapping(native());
  svc.FS = &swapping;
  const std::string f = file("swapped");
  swapping.swap = true;
  const ItemResult r = one(add({f}));
  EXPECT_EQ(r.Error, "registration target changed during inspection: unsafe to recycle");
  EXPECT_TRUE(Is(r.Err, fs::ErrUnsafeToRecycle));
  EXPECT_FALSE(r.Item);
  EXPECT_TRUE(state().Items.empty());
  EXPECT_TRUE(audit().empty());

  // For an automatic registration the change is reported as the conflict with the manual
  // record that claims the path.
  swapping.swap = false;
  const int64_t id = one(add({f})).Item->ID;
  swapping.swap = true;
  const ItemResult automatic = one(add({f}, 1h, "", true));
  EXPECT_EQ(automatic.Error, "refusing " + f + ": conflicts with #" + std::to_string(id) +
                                 ", which already has a lifespan");
  EXPECT_EQ(state().Items.at(0).Rev, 1);
}

// A file replaced after the registration's inspection, by the time its ledger update looks again:
// an observed write names the object its host wrote, so the replacement is refused.
class ReplacingFS : public fs::FSWrapper {
 public:
  using fs::FSWrapper::FSWrapper;
  Result<fs::Identity> Identify(const std::string& path) override {
    if (path == victim && ++calls == at) {
      // Made beside it first, so that it cannot take the old file's inode number.
      std::ofstream(Native(path + ".new")) << "another file";
      std::filesystem::rename(Native(path + ".new"), Native(path));
    }
    return target().Identify(path);
  }
  std::string victim;
  int calls = 0;
  int at = 0;
};

TEST_F(RegisterTest, AnObservedFileReplacedBeforeItsUpdateIsRefused) {
  ReplacingFS replacing(native());
  svc.FS = &replacing;
  AddOptions o;
  o.ExpiresAt = clock + 2h;
  o.OnlyNew = true;
  o.Observed = true;
  // Inspection looks at the file once; the next look is the update's.
  replacing.victim = file("written.txt");
  replacing.at = 2;
  const ItemResult r = one(Add(svc, {replacing.victim}, o));
  EXPECT_EQ(r.Error, "registration unit changed: unsafe to recycle");
  EXPECT_TRUE(Is(r.Err, fs::ErrUnsafeToRecycle));
  EXPECT_FALSE(r.Item);
  EXPECT_TRUE(state().Items.empty());
}

// The guard's real locations of many paths are taken together, after each path's first look and
// before its second: a folder swapped for a link to a protected folder just after they were taken
// is caught by the second look, for every path in it.
TEST_F(RegisterTest, AFolderSwappedForALinkAfterTheRealLocationsIsCaught) {
  namespace stdfs = std::filesystem;
  const std::string a = file("work/a"), b = file("work/b");
  file("kept/a");
  file("kept/b");
  const std::string folder = workPath("work"), kept = workPath("kept");
  std::error_code ec;
  stdfs::create_directory_symlink(Native(kept), Native(workPath("probe")), ec);
  if (ec) GTEST_SKIP() << "links to folders cannot be made here: " << ec.message();
  svc.Guard.System.push_back(kept);
  svc.Guard.Canonical = [this](const std::string& p) { return native().RealPath(p); };
  int asked = 0;
  svc.Guard.CanonicalAll = [&](const std::vector<std::string>& paths) {
    ++asked;
    auto real = native().RealPaths(paths);
    stdfs::rename(Native(folder), Native(workPath("moved")));
    stdfs::create_directory_symlink(Native(kept), Native(folder));
    return real;
  };
  const AddResults r = add({a, b});
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(r.results.size(), 2u);
  for (const auto& one : r.results) {
    EXPECT_FALSE(one.Item) << one.Ref;
    EXPECT_TRUE(Is(one.Err, errRegistrationTargetChanged())) << one.Ref << ": " << one.Error;
  }
  EXPECT_TRUE(state().Items.empty());
  EXPECT_TRUE(audit().empty());
}

// The looks under the lock are taken while the records are made, after the graveyard roots were
// resolved. A graveyard made in between (here just after its root was first resolved, found
// missing) had its root settled as missing too early: the change is made again with every look
// taken first, and each path is added once.
class GraveyardMakingFS : public fs::FSWrapper {
 public:
  using fs::FSWrapper::FSWrapper;
  Result<std::string> RealPath(const std::string& path) override {
    auto real = target().RealPath(path);
    if (path == root && !made.exchange(true)) std::filesystem::create_directories(Native(root));
    return real;
  }
  std::optional<std::vector<IdentifiedPath>> IdentifyInFolders(
      const std::vector<std::string>& paths) override {
    ++looks;
    return target().IdentifyInFolders(paths);
  }
  std::string root;
  std::atomic<bool> made{false};
  std::atomic<int> looks{0};
};

TEST_F(RegisterTest, AGraveyardMadeWhileThePathsAreLookedAtHasTheChangeMadeAgain) {
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) paths.push_back(file(fmt::format("g{:03}", i)));
  GraveyardMakingFS making(native());
  making.root = graveyardRoot(svc, native().Identify(paths[0])->Volume);
  ASSERT_FALSE(std::filesystem::exists(Native(making.root))) << making.root;
  svc.FS = &making;
  const AddResults r = add(paths);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(making.made);
  ASSERT_EQ(r.results.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ASSERT_TRUE(r.results[i].Item) << paths[i] << ": " << r.results[i].Error;
    EXPECT_EQ(r.results[i].Item->Path, paths[i]);
    EXPECT_EQ(r.results[i].Item->Rev, 1);
  }
  // Looked at in runs of 48 twice: once for the change given up, once for the one made.
  EXPECT_EQ(making.looks.load(), 2 * 7);
  EXPECT_EQ(state().Items.size(), paths.size());
  EXPECT_EQ(actions().size(), paths.size());
}

// A record whose object is elsewhere may still overlap a new file by its recorded path: being
// it, above it, or (as recorded) inside it. Paths that only share a beginning do not.
TEST_F(RegisterTest, ARecordOverlapsANewFileByItsRecordedPathWhereverItsObjectIs) {
  const std::string f = file("proj/sub/f.txt");
  auto id = svc.FS->Identify(f);
  ASSERT_TRUE(id) << id.error().Message();
  auto lineage = FileLineage::Of(svc, f, *id);
  ASSERT_TRUE(lineage);
  auto elsewhere = svc.FS->Identify(file("other.txt"));
  ASSERT_TRUE(elsewhere);
  auto folder = svc.FS->Identify(pathutil::Join({work, "proj"}));
  ASSERT_TRUE(folder);
  const std::string proj = pathutil::Join({work, "proj"});
  const struct {
    std::string path;
    std::optional<fs::Identity> identity;
    bool overlaps;
  } cases[] = {
      {f, *elsewhere, true},
      {pathutil::Join({proj, "sub"}), *elsewhere, true},
      {proj, *elsewhere, true},
      {pathutil::VolumeRoot(f), *elsewhere, true},
      {f + "/below", *elsewhere, true},
      {work + "/proj//sub/./f.txt", *elsewhere, true},
      {work + "/proj/sub/../sub/f.txt", *elsewhere, true},
      {f + "2", *elsewhere, false},
      {pathutil::Join({proj, "su"}), *elsewhere, false},
      {pathutil::Join({proj, "sub2", "f.txt"}), *elsewhere, false},
      {pathutil::Join({work, "other.txt"}), *elsewhere, false},
      {"proj/sub", *elsewhere, false},
      {pathutil::Join({work, "unrelated"}), *folder, true},
      {pathutil::Join({work, "unrelated"}), std::nullopt, true},
  };
  for (const auto& c : cases) {
    ledger::Item item;
    item.ID = 1;
    item.Path = c.path;
    item.Identity = c.identity;
    EXPECT_EQ(lineage->MayOverlap(item), c.overlaps) << c.path;
  }
}

TEST(RegistrationIdentityTest, CompleteIdentities) {
  struct Case {
    std::optional<fs::Identity> id;
    bool complete;
  };
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {fs::Identity{"/", 1, hex}, true},
      {std::nullopt, false},
      {fs::Identity{"", 1, hex}, false},
      {fs::Identity{"/", 0, hex}, false},
      {fs::Identity{"/", 1, "0123456789ABCDEF0123456789ABCDEF"}, false},
      {fs::Identity{"/", 1, std::string(32, '0')}, false},
      {fs::Identity{"/", 1, hex.substr(1)}, false},
      {fs::Identity{"/", 1, "0123456789abcdef0123456789abcdeg"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(completeRegistrationIdentity(c.id), c.complete)
        << (c.id ? c.id->Volume + " " + std::to_string(c.id->Serial) + " " + c.id->FileID : "none");
  }
  EXPECT_EQ(NormalizeSession("abc"), "abc");
  EXPECT_EQ(NormalizeSession(std::string(4097, 's')).rfind("sha256:", 0), 0u);
  EXPECT_EQ(NormalizeSession(std::string(4097, 's')).size(), 7u + 64u);
}

TEST_F(RegisterTest, LocationDiagnosticsNameRecordsWithoutIdentity) {
  const std::string f = file("kept");
  ASSERT_EQ(one(add({f})).Action, "added");
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& st) {
    ledger::Item item;
    item.ID = st.NextID++;
    item.Rev = 1;
    item.Path = pathutil::Join({work, "legacy"});
    item.CreatedAt = clock;
    item.ExpiresAt = clock + 1h;
    st.Items.push_back(item);
    return Error();
  }));
  // A record whose object is gone gives no event.
  std::filesystem::remove(testing::Native(f));
  auto [events, err] = RegistrationLocationDiagnostics(svc);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Action, "identity-error");
  EXPECT_EQ(events[0].Path, pathutil::Join({work, "legacy"}));
  EXPECT_EQ(events[0].Detail,
            "registration location check: recorded identity is missing; lifespan retained");
}

}  // namespace
}  // namespace yeld::lifecycle
