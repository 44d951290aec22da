// A grave is never purged under an object the ledger tracks as live: the check before the purge
// compares a folder grave's inventory with the tracked items, and every deletion step compares
// its entry with the tracked items as they are at that moment.
#include <filesystem>
#include <mutex>
#include <set>

#include "core/lifecycle/purge/purge_test_support.h"

namespace yeld::lifecycle {
namespace {

using testing::Native;
using testing::PurgeFixture;

class PurgeProtectionTest : public PurgeFixture {
 protected:
  // A buried folder tree/{a, sub/b, sub/c}.
  ledger::Burial buryTree() {
    const std::string d = dir("tree");
    file("tree/a", "1");
    file("tree/sub/b", "22");
    file("tree/sub/c", "333");
    return buryOne(d);
  }
  ledger::Item trackWithoutIdentity(const std::string& path) {
    ledger::Item item = track(path, clock + std::chrono::hours(1));
    EXPECT_FALSE(svc.Store.UpdateHot([&](ledger::State& st) {
      st.Items[st.Index(item.ID)].Identity.reset();
      return Error();
    }));
    return item;
  }
};

TEST_F(PurgeProtectionTest, AGraveHoldingALiveItemIsRefused) {
  for (bool automatic : {false, true}) {
    SCOPED_TRACE(automatic ? "automatic" : "by reference");
    const ledger::Burial b = buryTree();
    const ledger::Item live = track(pathutil::Join({b.Grave, "sub", "b"}), clock + std::chrono::hours(1));
    expire();
    PurgeResults r = automatic ? AutoPurge(svc) : PurgeRefs(svc, {std::to_string(b.ID)}, false);
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].Error, fmt::format("protected grave #{}: grave contains protected active item #{}",
                                              b.ID, live.ID));
    EXPECT_EQ(r.results[0].Action, automatic ? "blocked" : "");
    EXPECT_TRUE(exists(pathutil::Join({b.Grave, "sub", "c"})));
    auto kept = burial(b.ID);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->PurgeIntent) << "refused before any intent";
    EXPECT_EQ(kept->PurgeAttempts, 1);
    ASSERT_FALSE(svc.Store.UpdateGraveyard([&](ledger::State& st) {
      st.Items.clear();
      st.Burials.clear();
      return Error();
    }));
  }
}

// Registered while the purge runs: the deletion step meets it under store.lock.
TEST_F(PurgeProtectionTest, AnItemRegisteredMidPurgeStopsTheDeletionAtIt) {
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  const ledger::Burial b = buryTree();
  const std::string keep = pathutil::Join({b.Grave, "sub", "b"});
  struct RegisteringFS : fs::FSWrapper {
    RegisteringFS(fs::FS& target, std::function<void()> once) : FSWrapper(target), once(std::move(once)) {}
    Error PurgeGrave(const std::string& path, const fs::Identity& id, fs::PurgePlan plan) override {
      fs::PurgeGuard inner = plan.Guard;
      plan.Guard = [this, inner](const fs::GuardStep& step) {
        if (once) std::exchange(once, nullptr)();
        return inner(step);
      };
      return FSWrapper::PurgeGrave(path, id, std::move(plan));
    }
    std::function<void()> once;
  };
  ledger::Item live;
  wrap<RegisteringFS>([&] { live = track(keep, clock + std::chrono::hours(1)); });

  PurgeResults r = PurgeRefs(svc, {std::to_string(b.ID)}, false);

  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].Error, fmt::format("#{}: protected or unverifiable grave entry {}: unsafe to recycle",
                                            b.ID, live.Identity->FileID));
  EXPECT_EQ(r.results[0].Action, "") << "a failure in an explicit run has no action";
  EXPECT_TRUE(exists(keep));
  auto kept = burial(b.ID);
  ASSERT_TRUE(kept && kept->PurgeIntent);
  EXPECT_EQ(kept->PurgeIntent->Basis, "explicit selection");
}

// Between the steps of a grave's deletion a writer tries store.lock: a file's grave goes in a few
// short steps under one hold of it, so no item can be committed from the check of the tracked set
// to the last step; a folder's grave, which may take long, lets writers in between its steps.
TEST_F(PurgeProtectionTest, NoItemCanBeCommittedBetweenTheStepsOfAFilesGrave) {
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  struct ProbingFS : fs::FSWrapper {
    ProbingFS(fs::FS& target, ledger::Store store) : FSWrapper(target), store(std::move(store)) {}
    Error PurgeGrave(const std::string& path, const fs::Identity& id, fs::PurgePlan plan) override {
      fs::PurgeGuard inner = plan.Guard;
      plan.Guard = [this, inner](const fs::GuardStep& step) {
        const Error busy =
            store.WithDeadline(SystemClock().Now() + std::chrono::milliseconds(200))
                .WithLock(ledger::kStoreLock, true, [] { return Error(); });
        ++(busy ? refused : admitted);
        return inner(step);
      };
      return FSWrapper::PurgeGrave(path, id, std::move(plan));
    }
    ledger::Store store;
    int admitted = 0;
    int refused = 0;
  };
  const ledger::Burial folder = buryTree();
  const ledger::Burial plain = buryOne(file("plain.txt"));
  struct Case {
    const char* name;
    const ledger::Burial& burial;
    bool held;
  };
  for (const Case& c : {Case{"a file", plain, true}, Case{"a folder", folder, false}}) {
    SCOPED_TRACE(c.name);
    ProbingFS& probe = wrap<ProbingFS>(svc.Store);
    PurgeResults r = PurgeRefs(svc, {std::to_string(c.burial.ID)}, false);
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].Error, "");
    EXPECT_FALSE(exists(c.burial.Grave));
    ASSERT_GT(probe.admitted + probe.refused, 0);
    if (c.held) {
      EXPECT_EQ(probe.admitted, 0) << "a writer got in between the steps";
    } else {
      EXPECT_EQ(probe.refused, 0) << "a folder's steps kept writers out between them";
    }
  }
}

// File graves are looked at again one by one and then deleted together: an item registered after
// a grave's reservation, before its deletion, still stops that grave and no other.
TEST_F(PurgeProtectionTest, AnItemRegisteredBeforeTheDeletionOfFileGravesInARunIsProtected) {
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  struct RegisteringFS : fs::FSWrapper {
    RegisteringFS(fs::FS& target, std::function<bool()> reserved, std::string dir,
                  std::function<void()> once)
        : FSWrapper(target), reserved(std::move(reserved)), dir(std::move(dir)), once(std::move(once)) {}
    Result<fs::Inspection> Inspect(const std::string& path) override {
      if (once && path == dir && reserved()) std::exchange(once, nullptr)();
      return FSWrapper::Inspect(path);
    }
    std::function<bool()> reserved;
    std::string dir;
    std::function<void()> once;
  };
  for (bool automatic : {false, true}) {
    SCOPED_TRACE(automatic ? "automatic" : "all");
    const std::vector<ledger::Burial> graves =
        bury({file("a.txt"), file("b.txt"), file("c.txt")});
    ASSERT_EQ(graves.size(), 3u);
    const ledger::Burial& last = graves[2];
    expire();
    ledger::Item live;
    wrap<RegisteringFS>([&] { return burial(last.ID) && burial(last.ID)->PurgeIntent; },
                        graveDirOf(last), [&] { live = track(last.Grave, clock + std::chrono::hours(1)); });

    PurgeResults r = automatic ? AutoPurge(svc) : Purge(svc, true, false);

    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_EQ(r.results.size(), 3u);
    ASSERT_TRUE(live.Identity) << "the item was never registered";
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(r.results[i].Action, "purged") << i;
      EXPECT_FALSE(exists(graves[i].Grave)) << i;
    }
    EXPECT_EQ(r.results[2].Error, fmt::format("#{}: protected or unverifiable grave entry {}: unsafe to recycle",
                                              last.ID, live.Identity->FileID));
    EXPECT_EQ(r.results[2].Action, automatic ? "blocked" : "");
    EXPECT_TRUE(exists(last.Grave));
    ASSERT_FALSE(svc.Store.UpdateGraveyard([&](ledger::State& st) {
      st.Items.clear();
      st.Burials.clear();
      return Error();
    }));
  }
}

// File graves in one graveyard folder may be deleted on several threads at once; each is still
// reached in order, the time left is asked before each one is begun, and each keeps its own
// checks: a tracked object and an object replaced in its grave are refused, the others go.
TEST_F(PurgeProtectionTest, FileGravesDeletedTogetherKeepTheirOrderTheirChecksAndTheTimeLeft) {
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  constexpr std::size_t kGraves = 40, kTimeUp = 30, kTracked = 7, kReplaced = 19;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < kGraves; ++i) paths.push_back(file("many/f" + std::to_string(i)));
  const std::vector<ledger::Burial> graves = bury(paths);
  ASSERT_EQ(graves.size(), kGraves);
  const ledger::Item live = track(graves[kTracked].Grave, clock + std::chrono::hours(1));
  ASSERT_TRUE(live.Identity);
  // Made beside the object before it replaces it, so that it cannot take the object's file ID.
  const std::string replacement = file("replacement", "another");
  std::filesystem::rename(Native(replacement), Native(graves[kReplaced].Grave));

  std::vector<const ledger::Burial*> burials;
  for (const ledger::Burial& b : graves) burials.push_back(&b);
  std::vector<std::size_t> asked;
  internal::purgeGuards guards;
  const std::vector<Error> errs = internal::purgeVerifiedFiles(
      svc, burials, guards, [&](std::size_t i) {
        asked.push_back(i);
        return i < kTimeUp;
      });

  ASSERT_EQ(errs.size(), kTimeUp);
  std::vector<std::size_t> inOrder;
  for (std::size_t i = 0; i <= kTimeUp; ++i) inOrder.push_back(i);
  EXPECT_EQ(asked, inOrder);
  for (std::size_t i = 0; i < kGraves; ++i) {
    SCOPED_TRACE(i);
    if (i == kTracked) {
      EXPECT_EQ(errs[i].Message(), fmt::format("protected or unverifiable grave entry {}: unsafe to recycle",
                                               live.Identity->FileID));
    } else if (i == kReplaced) {
      EXPECT_TRUE(Is(errs[i], fs::ErrUnsafeToRecycle)) << errs[i].Message();
      EXPECT_EQ(read(graves[i].Grave), "another");
    } else if (i < kTimeUp) {
      EXPECT_FALSE(errs[i]) << errs[i].Message();
      EXPECT_FALSE(exists(graveDirOf(graves[i])));
      continue;
    }
    EXPECT_TRUE(exists(graves[i].Grave));
  }
}

// The looks at many file graves are shared out as their deletions are: each grave is asked once
// and answered at its index, and the threads that share the looks know the graveyard root the
// run resolved (resolved first, here, where no grave's look had yet).
TEST_F(PurgeProtectionTest, FileGravesLookedAtTogetherAreEachAnsweredAtTheirIndex) {
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  constexpr std::size_t kGraves = 24, kReplaced = 13;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < kGraves; ++i) paths.push_back(file("looked/f" + std::to_string(i)));
  const std::vector<ledger::Burial> graves = bury(paths);
  ASSERT_EQ(graves.size(), kGraves);
  yeld::testing::ReplaceFileBytes(Native(graves[kReplaced].Grave), "impostor");
  std::vector<const ledger::Burial*> burials;
  for (const ledger::Burial& b : graves) burials.push_back(&b);

  internal::graveRootsScope roots;
  std::mutex mu;
  std::multiset<int64_t> asked;
  const std::vector<char> plain =
      internal::lookAtFiles(svc, burials, [&](const ledger::Burial& b) {
        {
          std::lock_guard lock(mu);
          asked.insert(b.ID);
        }
        return internal::plainGraveReady(svc, b);
      });

  ASSERT_EQ(plain.size(), kGraves);
  for (std::size_t i = 0; i < kGraves; ++i) {
    EXPECT_EQ(plain[i] != 0, i != kReplaced) << i;
    EXPECT_EQ(asked.count(graves[i].ID), 1u) << i;
  }
}

TEST_F(PurgeProtectionTest, AnItemWithoutIdentityRefusesEveryPurge) {
  const ledger::Burial folder = buryTree();
  const ledger::Burial plain = buryOne(file("plain.txt"));
  const ledger::Item blind = trackWithoutIdentity(file("elsewhere.txt"));
  const std::string why = fmt::format("cannot exclude active item #{} without an identity", blind.ID);

  PurgeResults r = PurgeRefs(svc, {std::to_string(folder.ID), std::to_string(plain.ID)}, false);

  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0].Error, fmt::format("protected grave #{}: {}", folder.ID, why));
  EXPECT_EQ(r.results[1].Error, fmt::format("#{}: {}", plain.ID, why));
  EXPECT_TRUE(exists(folder.Grave));
  EXPECT_TRUE(exists(plain.Grave));
}

TEST_F(PurgeProtectionTest, TheGraveObjectItselfTrackedAgain) {
  const ledger::Burial folder = buryTree();
  const ledger::Burial plain = buryOne(file("plain.txt"));
  const ledger::Item f = track(folder.Grave, clock + std::chrono::hours(1));
  const ledger::Item p = track(plain.Grave, clock + std::chrono::hours(1));

  PurgeResults r = PurgeRefs(svc, {std::to_string(folder.ID), std::to_string(plain.ID)}, false);

  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0].Error,
            fmt::format("protected grave #{}: grave contains protected active item #{}", folder.ID, f.ID));
  // A file grave has no tree to check: the deletion's first look refuses it.
  EXPECT_EQ(r.results[1].Error, fmt::format("#{}: protected or unverifiable grave entry {}: unsafe to recycle",
                                            plain.ID, p.Identity->FileID));
  EXPECT_TRUE(exists(folder.Grave));
  EXPECT_TRUE(exists(plain.Grave));
}

TEST_F(PurgeProtectionTest, TheCheckTrustsOnlyATreeThatStayedAsInventoried) {
  const ledger::Burial b = buryTree();
  ledger::State st = state();
  ASSERT_TRUE(st.Items.empty());

  // Inspected while nothing was tracked: no walk, and any new item on the volume refuses.
  auto bare = inspectPurgeTree(svc, b, st);
  ASSERT_TRUE(bare && *bare) << (bare ? "" : bare.error().Message());
  EXPECT_FALSE((*bare)->snapshot);
  ledger::Item elsewhere = track(file("other.txt"), clock + std::chrono::hours(1));
  EXPECT_EQ(protect(&**bare, {elsewhere}).Message(),
            "active lifespans changed; retry directory inspection");
  ledger::Item onOtherVolume = elsewhere;
  onOtherVolume.Identity->Serial += 1;
  ledger::Item container = elsewhere;
  container.Kind = "container";
  container.Identity.reset();
  EXPECT_FALSE(protect(&**bare, {onOtherVolume, container}));

  // Inspected with an item tracked: the walk's watch sees a file dropped into the grave.
  st = state();
  auto watched = inspectPurgeTree(svc, b, st);
  ASSERT_TRUE(watched && *watched) << (watched ? "" : watched.error().Message());
  ASSERT_TRUE((*watched)->snapshot);
  EXPECT_FALSE(protect(&**watched, st.Items));
  yeld::testing::WriteFileBytes(Native(pathutil::Join({b.Grave, "sub", "dropped"})), "new");
  EXPECT_EQ(protect(&**watched, st.Items).Message(), "burial directory changed during inspection");
  (*watched)->close();

  // The grave's object must still be the one buried.
  ledger::Burial other = b;
  other.Identity = native().Identify(work).value();
  auto refused = inspectPurgeTree(svc, other, st);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), fs::ErrUnsafeToRecycle));
}

}  // namespace
}  // namespace yeld::lifecycle
