// The burial directory inventory and the contained-lifespan guards.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/kept_helpers.h"
#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/testing/engine_test_support.h"

namespace yeld::lifecycle {
namespace {

using testing::EngineTest;
using testing::Native;
using namespace std::chrono_literals;

class InventoryTest : public EngineTest {
 protected:
  // A folder item for `path` and a snapshot of it standing for `expires`.
  std::pair<ledger::Item, lifespanSnapshot> folder(const std::string& path, Time expires) {
    ledger::Item item = track(path, expires);
    lifespanSnapshot snap;
    snap.real = *native().RealPath(path);
    snap.expires = expires;
    return {item, std::move(snap)};
  }
  void fill(const std::string& rel, int files) {
    for (int i = 0; i < files; ++i) file(fmt::format("{}/f{:03}", rel, i));
  }
};

TEST(InventoryIDs, AnIDIsFoundWhateverCameBeforeOrAfterIt) {
  const std::string a = "00000000000000ff0000000000000001";
  const std::string b = "0000000000000001ffffffffffffffff";
  const std::string c = "10000000000000000000000000000000";
  Inventory inv;
  inv.insert(c);
  inv.insert(a);
  inv.insert(a);
  EXPECT_EQ(inv.count(a), 1u);
  EXPECT_EQ(inv.count(b), 0u);
  inv.insert(b);  // after a look-up
  EXPECT_EQ(inv.count(b), 1u);
  EXPECT_EQ(inv.count(c), 1u);
  // Other spellings are kept as they are: never taken for the digits they resemble.
  inv.insert("00000000000000FF0000000000000002");
  inv.insert("short");
  EXPECT_EQ(inv.count("00000000000000FF0000000000000002"), 1u);
  EXPECT_EQ(inv.count("00000000000000ff0000000000000002"), 0u);
  EXPECT_EQ(inv.count("short"), 1u);
  EXPECT_EQ(inv.count("00000000000000FF0000000000000001"), 0u);
  // A byte that is no digit, in either half and whatever its value, makes the whole an other
  // spelling: neither the ID its other bytes spell nor one of its neighbours.
  for (const std::string& odd : {std::string("000000000000000g0000000000000003"),
                                std::string("0000000000000000000000000000000/"),
                                std::string("0000000000000000000000000000000:"),
                                std::string("00000000000000000000000000000\xff" "03"),
                                std::string("0000000000000000000000000000000\0", 32)}) {
    SCOPED_TRACE(odd);
    Inventory spelt;
    spelt.insert(odd);
    EXPECT_EQ(spelt.count(odd), 1u);
    for (const char* near : {"00000000000000000000000000000003", "00000000000000000000000000000000",
                             "0000000000000000000000000000000f", "0000000000000000000000000000000a"}) {
      EXPECT_EQ(spelt.count(near), 0u) << near;
    }
  }
}

TEST_F(InventoryTest, TheBoundedWalkGivesUpAfter256Entries) {
  const struct {
    int files;
    bool wide;
  } cases[] = {{0, false}, {257, true}};
  for (const auto& c : cases) {
    std::string d = dir(fmt::format("d{}", c.files));
    dir(fmt::format("d{}/sub", c.files));  // a folder counts as an entry too
    fill(fmt::format("d{}/sub", c.files), c.files);
    auto [item, snap] = folder(d, clock);
    auto children = currentBurialChildren(svc, state(), snap, item);
    if (c.wide) {
      ASSERT_FALSE(children);
      EXPECT_TRUE(Is(children.error(), errInspectOutsideLock));
      EXPECT_TRUE(snap.wide);
      // Outside the lock the whole tree is inventoried under a watch; then it is answered.
      ASSERT_FALSE(scanInventory(svc, snap, *item.Identity));
      auto again = currentBurialChildren(svc, state(), snap, item);
      EXPECT_TRUE(again) << again.error().Message();
      snap.close();
    } else {
      EXPECT_TRUE(children) << children.error().Message();
      EXPECT_FALSE(snap.wide);
    }
  }
}

TEST_F(InventoryTest, ChildrenComeInAscendingOrderAndLaterExpiryRefuses) {
  std::string d = dir("d");
  std::string late = file("d/late");
  std::string b = file("d/b");
  std::string a = file("d/sub/a");
  ledger::Item itemB = track(b, clock - 2h);
  ledger::Item itemA = track(a, clock - 1h);
  auto [item, snap] = folder(d, clock);
  auto children = currentBurialChildren(svc, state(), snap, item);
  ASSERT_TRUE(children) << children.error().Message();
  ASSERT_EQ(children->size(), 2u);
  EXPECT_LT((*children)[0].ID, (*children)[1].ID);
  EXPECT_EQ((*children)[0].ID, itemB.ID);
  EXPECT_EQ((*children)[1].ID, itemA.ID);

  ledger::Item later = track(late, clock + 1h);
  auto refused = currentBurialChildren(svc, state(), snap, item);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), fmt::format("holds #{}, which has a later expiry", later.ID));
}

TEST_F(InventoryTest, AnItemWithoutIdentityBlocksEveryFolderBurial) {
  std::string d = dir("d");
  auto [item, snap] = folder(d, clock);
  int64_t blind = 0;
  Error err = svc.Store.UpdateHot([&](ledger::State& st) {
    ledger::Item i;
    i.ID = blind = st.NextID++;
    i.Rev = 1;
    i.Path = "/elsewhere/entirely";
    st.Items.push_back(i);
    return Error();
  });
  ASSERT_FALSE(err);
  auto children = currentBurialChildren(svc, state(), snap, item);
  ASSERT_FALSE(children);
  EXPECT_EQ(children.error().Message(),
            fmt::format("cannot verify lifespan #{} without an identity; add its path again", blind));
}

TEST_F(InventoryTest, LinksAreVisitedButNotEntered) {
  std::string d = dir("d");
  std::string outside = dir("outside");
  std::string hidden = file("outside/hidden");
  std::error_code ec;
  std::filesystem::create_directory_symlink(Native(outside), Native(pathutil::Join({d, "link"})), ec);
  if (ec) GTEST_SKIP() << "symbolic links are unavailable here: " << ec.message();
  auto id = native().Identify(d);
  ASSERT_TRUE(id);
  std::vector<fs::Identity> seen;
  Error err = walkBurialTree(svc, Context::Background(), d, nullptr, kUnlimited,
                             [&](const fs::Identity& e) { seen.push_back(e); }, *id);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(seen.size(), 1u) << "only the link itself";
  EXPECT_NE(seen[0].FileID, native().Identify(hidden)->FileID);
}

TEST_F(InventoryTest, AChangeAfterTheInventoryBeganIsSeen) {
  for (const char* rel : {"d/new", "d/sub/new", "d/sub/deep/er/new"}) {
    std::filesystem::remove_all(Native(workPath("d")));
    std::string d = dir("d");
    file("d/a");
    file("d/sub/deep/er/b");
    auto [item, snap] = folder(d, clock);
    ASSERT_FALSE(scanInventory(svc, snap, *item.Identity));
    file(rel);
    auto children = currentBurialChildren(svc, state(), snap, item);
    ASSERT_FALSE(children) << rel;
    EXPECT_NE(children.error().Message().find("changed"), std::string::npos)
        << rel << ": " << children.error().Message();
    snap.close();
  }
}

// The unbounded walk looks at folders on several threads; what it visits, in which order, what
// it tallies and the error it stops at are those of the walk on one thread (a budget that never
// runs out).
TEST_F(InventoryTest, TheUnboundedWalkMeetsTheTreeAsTheWalkOnOneThreadDoes) {
  struct Walked {
    std::vector<std::string> ids;
    std::string error;
    bool git = false;
    std::optional<int64_t> bytes;
  };
  auto walk = [&](const std::string& d, uint64_t budget) {
    Walked w;
    walkTally tally;
    Error err = walkBurialTree(
        svc, Context::Background(), d, nullptr, budget,
        [&](const fs::Identity& id) { w.ids.push_back(id.FileID); }, *native().Identify(d),
        &tally);
    w.error = err ? err.Message() : "";
    w.git = tally.git;
    w.bytes = tally.bytes;
    return w;
  };
  std::string d = dir("d");
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 5; ++b) {
      for (int f = 0; f < 4; ++f) file(fmt::format("d/a{}/b{}/f{}", a, b, f), "12345");
    }
    file(fmt::format("d/a{}/top", a), "1");
  }
  dir("d/a3/b1/.git");
  Walked one = walk(d, kUnlimited - 1);
  ASSERT_EQ(one.error, "");
  EXPECT_EQ(one.ids.size(), 6u * (1 + 1 + 5 * 5) + 1);
  EXPECT_TRUE(one.git);
  // Where the file system reads sizes in the same look as identities.
  if (one.bytes) {
    EXPECT_EQ(*one.bytes, 6 * (5 * 4 * 5 + 1));
  }
  for (int run = 0; run < 3; ++run) {
    Walked many = walk(d, kUnlimited);
    EXPECT_EQ(many.error, "");
    EXPECT_EQ(many.ids, one.ids);
    EXPECT_TRUE(many.git);
    EXPECT_EQ(many.bytes, one.bytes);
  }

  // Entries that cannot be taken in several folders: the same one stops both walks, after the
  // same entries.
  for (const char* linked : {"d/a1/b2/f1", "d/a4/b0/f3", "d/a5/top"}) {
    std::error_code ec;
    std::filesystem::create_hard_link(Native(workPath(linked)),
                                      Native(workPath(std::string(linked) + "-l")), ec);
    if (ec) GTEST_SKIP() << "hard links are unavailable here: " << ec.message();
  }
  one = walk(d, kUnlimited - 1);
  ASSERT_NE(one.error, "");
  EXPECT_NE(one.error.find("hard links"), std::string::npos) << one.error;
  for (int run = 0; run < 3; ++run) {
    Walked many = walk(d, kUnlimited);
    EXPECT_EQ(many.error, one.error);
    EXPECT_EQ(many.ids, one.ids);
  }
}

// Runs `change` when the burial looks up the folder's long form again, after the inspection
// and before the grave is made.
class ChangeAfterInspectionFS : public fs::FSWrapper {
 public:
  ChangeAfterInspectionFS(fs::FS& target, std::string folder, std::function<void()> change)
      : FSWrapper(target), folder_(std::move(folder)), change_(std::move(change)) {}
  Result<fs::LongPathResult> LongPath(const std::string& path) override {
    if (path == folder_ && ++looks_ == 2) change_();
    return FSWrapper::LongPath(path);
  }

 private:
  std::string folder_;
  std::function<void()> change_;
  int looks_ = 0;
};

// Runs `change` on the way into the move, after the last check of the folder's watch.
class ChangeBeforeMoveFS : public fs::FSWrapper {
 public:
  ChangeBeforeMoveFS(fs::FS& target, std::function<void()> change)
      : FSWrapper(target), change_(std::move(change)) {}
  Error MovePinnedFrom(const std::string& path, const fs::Identity& id,
                       const std::vector<fs::InspectedParent>& parents,
                       const std::string& destination) override {
    change_();
    return FSWrapper::MovePinnedFrom(path, id, parents, destination);
  }

 private:
  std::function<void()> change_;
};

TEST_F(InventoryTest, TheWalkBeforeTheMoveStandsForTheGraveOnlyWhileNothingChanged) {
  // A change on the way into the move, after the watch's last check, or between the folder's
  // inspection (which inventories a large folder) and the locks, which inventory it again.
  enum When { kBeforeMove, kAfterInspection };
  const struct {
    const char* name;
    When when;
    const char* added;  // a file put into the folder
    const char* removed;
    int64_t size;
  } cases[] = {
      {"nothing changes", kBeforeMove, nullptr, nullptr, 300},
      {"a file is added", kBeforeMove, "big", nullptr, 1300},
      {"a file is removed", kBeforeMove, nullptr, "f000", 299},
      {"a file is added after the inspection", kAfterInspection, "big", nullptr, 1300},
      {"a file is removed after the inspection", kAfterInspection, nullptr, "f000", 299},
  };
  for (const auto& c : cases) {
    const std::string rel = fmt::format("d-{}", c.name);
    std::string d = dir(rel);
    fill(rel, 299);  // with the child, past the bound of the walk under the locks
    ledger::Item child = track(file(rel + "/child"), clock - 1h);
    auto change = [&, d, rel] {
      if (c.added) file(rel + "/" + c.added, std::string(1000, 'x'));
      if (c.removed) std::filesystem::remove(Native(pathutil::Join({d, c.removed})));
    };
    if (c.when == kBeforeMove) {
      wrap<ChangeBeforeMoveFS>(change);
    } else {
      wrap<ChangeAfterInspectionFS>(d, change);
    }
    auto r = svc.Bury({d}, false, "");
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Message();
    ASSERT_EQ(r.results.size(), 1u);
    ASSERT_TRUE(r.results[0].Burial) << c.name << ": " << r.results[0].Error;
    const int64_t id = r.results[0].Burial->ID;
    ledger::State st = state();
    const ledger::Burial& b = st.Burials[st.BurialIndex(id)];
    EXPECT_EQ(b.Size, c.size) << c.name;
    EXPECT_EQ(b.Contains, std::vector<int64_t>{child.ID}) << c.name;
    EXPECT_EQ(st.Index(child.ID), -1) << c.name << ": the child leaves with the folder";
  }
}

// Makes a repository in the folder once the guard has searched it, as the folder's watch begins.
class RepositoryBeforeWatchFS : public fs::FSWrapper {
 public:
  RepositoryBeforeWatchFS(fs::FS& target, std::string repo)
      : FSWrapper(target), repo_(std::move(repo)) {}
  Result<std::unique_ptr<fs::DirectoryChanges>> NewDirectoryChanges(
      const std::string& path) override {
    std::filesystem::create_directories(Native(repo_));
    return FSWrapper::NewDirectoryChanges(path);
  }

 private:
  std::string repo_;
};

TEST_F(InventoryTest, ARepositoryTheFirstSearchMissedStillKeepsTheFolderInPlace) {
  std::string d = dir("d");
  fill("d", 300);
  const std::string repo = pathutil::Join({d, "sub", ".git"});
  wrap<RepositoryBeforeWatchFS>(repo);
  auto r = svc.Bury({d}, false, "");
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_FALSE(r.results[0].Burial);
  EXPECT_NE(r.results[0].Error.find(guard::kReasonGit), std::string::npos) << r.results[0].Error;
  EXPECT_TRUE(exists(repo));
  EXPECT_TRUE(state().Burials.empty());
}

// Counts the openings of one folder by the burial walks.
class CountingOpensFS : public fs::FSWrapper {
 public:
  CountingOpensFS(fs::FS& target, std::string folder, int* opens)
      : FSWrapper(target), folder_(std::move(folder)), opens_(opens) {}
  Result<std::unique_ptr<fs::OpenDirectory>> OpenBurialDirectory(
      const std::string& path, const fs::Identity& id) override {
    if (path == folder_) ++*opens_;
    return FSWrapper::OpenBurialDirectory(path, id);
  }

 private:
  std::string folder_;
  int* opens_;
};

TEST_F(InventoryTest, AFolderTheSearchFoundLargeIsWalkedOnceOutsideTheLock) {
  // The folder holds its subfolder and the files in it: 256 entries are what the walk under
  // the lock may look at; one more and only the watched walk outside it can answer.
  const struct {
    int files;
  } cases[] = {{255}, {256}};
  for (const auto& c : cases) {
    std::string d = dir(fmt::format("d{}", c.files));
    dir(fmt::format("d{}/sub", c.files));
    fill(fmt::format("d{}/sub", c.files), c.files);
    int opens = 0;
    wrap<CountingOpensFS>(*native().RealPath(d), &opens);
    auto r = svc.Bury({d}, false, "");
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_TRUE(r.results[0].Burial) << c.files << ": " << r.results[0].Error;
    EXPECT_EQ(opens, 1) << c.files << " files";
  }
}

TEST_F(InventoryTest, ALargeFolderIsRefusedAsTheGuardsOwnSearchRefusesIt) {
  // Past the bound of the walk under the locks the inventory walk searches the folder in place
  // of the guard; the refusal, and the entry limit, must still read as the guard's own.
  const struct {
    const char* name;
    int files;
    int64_t walkLimit;
    std::vector<std::string> repos;
  } cases[] = {
      {"small", 10, 0, {"b/.git", "a/deep/.git"}},
      {"large", 300, 0, {"b/.git", "a/deep/.git"}},
      {"large, repository last in the search", 300, 0, {"zz/.git"}},
      {"large, more entries than the guard walks", 300, 280, {}},
  };
  for (const auto& c : cases) {
    const std::string rel = fmt::format("d-{}", c.name);
    std::string d = dir(rel);
    fill(rel + "/files", c.files);
    for (const auto& repo : c.repos) dir(rel + "/" + repo);
    svc.Guard.WalkLimit = c.walkLimit;
    const std::string verdict = svc.Guard.Check(d, false).Message();
    ASSERT_NE(verdict, "") << c.name;
    auto r = svc.Bury({d}, false, "");
    ASSERT_EQ(r.results.size(), 1u) << c.name;
    EXPECT_FALSE(r.results[0].Burial) << c.name;
    EXPECT_NE(r.results[0].Error.find(verdict), std::string::npos)
        << c.name << ": " << r.results[0].Error << "\nguard: " << verdict;
    EXPECT_TRUE(exists(d)) << c.name;
    ledger::State st = state();
    EXPECT_TRUE(st.Items.empty()) << c.name << ": nothing is reserved before the guard has spoken";
    EXPECT_TRUE(st.Burials.empty()) << c.name;
  }
}

TEST_F(InventoryTest, ManyLargeFoldersInOneCommandAreEachBuriedWhole) {
  // More large folders than inspections keep inventories for: the rest are searched and
  // inventoried as before.
  std::vector<std::string> folders;
  for (int i = 0; i < 7; ++i) {
    const std::string rel = fmt::format("many/d{}", i);
    folders.push_back(dir(rel));
    fill(rel, 300 + i);
  }
  dir("many/d6/sub/.git");
  auto r = svc.Bury(folders, false, "");
  ASSERT_EQ(r.results.size(), folders.size());
  ledger::State st = state();
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(r.results[i].Burial) << i << ": " << r.results[i].Error;
    const ledger::Burial& b = st.Burials[st.BurialIndex(r.results[i].Burial->ID)];
    EXPECT_EQ(b.Size, 300 + i) << i;
  }
  EXPECT_FALSE(r.results[6].Burial);
  EXPECT_NE(r.results[6].Error.find(guard::kReasonGit), std::string::npos) << r.results[6].Error;
  EXPECT_TRUE(exists(folders[6]));
}

TEST_F(InventoryTest, ExplicitBurialOfAFolderWithALiveChildIsRefusedBeforeTheWalk) {
  std::string d = dir("d");
  std::string inner = file("d/inner");
  ledger::Item child = track(inner, clock + 1s);
  ledger::Item item = track(d, clock + 24h);
  auto snap = preflightChildLifespans(svc, state(), d, "bury", item);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().Message(), fmt::format("holds #{}, which has a later expiry", child.ID));

  // An expiring folder takes along what expires no later than itself.
  auto expiring = preflightChildLifespans(svc, state(), d, "expired", item);
  ASSERT_TRUE(expiring) << expiring.error().Message();
  EXPECT_EQ((*expiring)->expires, item.ExpiresAt);

  std::filesystem::remove(Native(inner));
  EXPECT_TRUE(preflightChildLifespans(svc, state(), d, "bury", item))
      << "a child whose object is gone does not block the folder";
}

// A check of a folder's items made ahead stands only for that folder as judged, at the same real
// path, judged no later than now; any other is judged again, and refused as it always was.
TEST_F(InventoryTest, AContainedCheckMadeAheadStandsOnlyForItsOwnFolder) {
  std::string d = dir("d");
  std::string inner = file("d/inner");
  ledger::Item item = track(d, clock + 24h);
  auto ahead = passContainedAhead(svc, state(), item);
  ASSERT_TRUE(ahead) << "nothing inside is tracked yet";
  EXPECT_EQ(ahead->real, *native().RealPath(d));
  ledger::Item child = track(inner, clock + 1s);
  EXPECT_FALSE(passContainedAhead(svc, state(), item)) << "a folder its items refuse passes nothing";
  struct Case {
    const char* what;
    std::function<void(containedPassed&)> spoil;
    bool stands;
  };
  const std::vector<Case> cases = {
      {"as judged", [](containedPassed&) {}, true},
      {"another folder", [](containedPassed& p) { p.folderID++; }, false},
      {"another identity", [](containedPassed& p) {
         char& last = p.identity->FileID.back();
         last = last == '0' ? '1' : '0';
       }, false},
      {"another path", [](containedPassed& p) { p.path += "x"; }, false},
      {"another real path", [](containedPassed& p) { p.real += "/x"; }, false},
      {"judged after now", [&](containedPassed& p) { p.cutoff = clock + 1s; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    containedPassed passed = *ahead;
    c.spoil(passed);
    auto snap = preflightChildLifespans(svc, state(), d, "bury", item, &passed);
    if (c.stands) {
      EXPECT_TRUE(snap) << snap.error().Message();
      continue;
    }
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().Message(), fmt::format("holds #{}, which has a later expiry", child.ID));
  }
}

// A watch that has seen nothing.
struct quietWatch final : fs::DirectoryChanges {
  Error Check() override { return Error(); }
  Error Close() override { return Error(); }
  Error WatchDirectory(fs::OpenDirectory&) override { return Error(); }
};

// A long ledger's files are looked up in the folder's inventory in parts: the children, and the
// first that expires later, are those of the items' own order, wherever the parts divide them.
TEST_F(InventoryTest, ALongLedgerIsJudgedInItsOrderWhereverItsPartsDivideIt) {
  constexpr int kItems = 7000;
  constexpr std::uint64_t kSerial = 9;
  const auto fileID = [](int i) { return fmt::format("{:032x}", 0xabc000 + i); };
  ledger::Item folderItem;
  folderItem.ID = 1;
  folderItem.IsDir = true;
  folderItem.Identity = fs::Identity{"/", kSerial, fileID(-1)};
  struct Case {
    const char* name;
    std::vector<int> inside;  // the items the folder holds
    std::vector<int> later;   // those of them that expire after the burial
  };
  const std::vector<Case> cases = {
      {"at the parts' edges", {0, 2047, 2048, 4095, 4096, 6999}, {}},
      {"the first later one in a middle part", {5, 2100, 4100, 6998}, {6998, 2100, 4100}},
      {"the only later one in the last part", {1, 6999}, {6999}},
      {"none inside", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ledger::State st;
    lifespanSnapshot snap;
    snap.expires = clock;
    snap.inventory.emplace();
    snap.changes = std::make_unique<quietWatch>();
    // Inserted out of order, so that the first look-up must sort them.
    for (auto it = c.inside.rbegin(); it != c.inside.rend(); ++it) snap.inventory->insert(fileID(*it));
    snap.inventory->insert(fileID(kItems + 5));  // an untracked file
    for (int i = 0; i < kItems; ++i) {
      ledger::Item item;
      item.ID = 100 + i;
      item.Path = fmt::format("/elsewhere/f{}", i);
      item.Identity = fs::Identity{"/", kSerial, fileID(i)};
      const bool late = std::find(c.later.begin(), c.later.end(), i) != c.later.end();
      item.ExpiresAt = late ? clock + 1h : clock - 1h;
      st.Items.push_back(item);
    }
    fs::KeptHelpers helpers;
    auto children = currentBurialChildren(svc, st, snap, folderItem);
    if (!c.later.empty()) {
      ASSERT_FALSE(children);
      const int first = *std::min_element(c.later.begin(), c.later.end());
      EXPECT_EQ(children.error().Message(),
                fmt::format("holds #{}, which has a later expiry", 100 + first));
      continue;
    }
    ASSERT_TRUE(children) << children.error().Message();
    std::vector<int64_t> ids;
    for (const ledger::Item& child : *children) ids.push_back(child.ID);
    std::vector<int64_t> wanted;
    for (int i : c.inside) wanted.push_back(100 + i);
    EXPECT_EQ(ids, wanted);
  }
}

// A snapshot's close lets go of its watch and inventory at once, and the watch is closed once:
// on this thread, or, while a command keeps its helpers, by the time it lets them go.
TEST(LifespanSnapshot, CloseEndsTheWatchOnceWhetherOrNotHelpersAreKept) {
  struct countedWatch final : fs::DirectoryChanges {
    explicit countedWatch(std::atomic<int>* closes) : closes(closes) {}
    Error Check() override { return Error(); }
    Error Close() override {
      ++*closes;
      return Error();
    }
    Error WatchDirectory(fs::OpenDirectory&) override { return Error(); }
    std::atomic<int>* closes;
  };
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "helpers kept" : "no helpers kept");
    std::atomic<int> closes{0};
    {
      std::optional<fs::KeptHelpers> helpers;
      if (kept) helpers.emplace();
      lifespanSnapshot snap;
      snap.inventory.emplace();
      snap.bytes = 7;
      snap.changes = std::make_unique<countedWatch>(&closes);
      snap.close();
      EXPECT_FALSE(snap.changes);
      EXPECT_FALSE(snap.inventory);
      EXPECT_FALSE(snap.bytes);
      snap.close();
      if (!kept) {
        EXPECT_EQ(closes, 1);
      }
    }
    EXPECT_EQ(closes, 1);
  }
}

}  // namespace
}  // namespace yeld::lifecycle
