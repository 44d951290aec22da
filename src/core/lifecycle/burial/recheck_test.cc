/*
 * Checks how Git ownership decides the fate of an automatic item, from the bare verdict up to a
 * full sweep. The first tests call the verdict, budget and batch functions directly, with
 * hand-filled maps in place of real queries. They share the rule that an item is sent to a refresh
 * once and after that gets the floor budget or a retry. The last test runs a sweep with a fake
 * OwnerBatch, so that prefetching, verification under the lock and the move work together.
 */
#include "core/lifecycle/burial/recheck.h"

#include <gtest/gtest.h>

#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "core/lifecycle/tracking/sweep.h"

namespace yeld::lifecycle::testing {
namespace {

using std::chrono::milliseconds;

TEST(AutomaticOwnerVerdict, DecidesFromTheAnswer) {
  ledger::Item item;
  item.Project = "/work/proj";
  struct Case {
    std::string root;
    bool tracked;
    // The row with an error uses a matching root and no tracking, so that nothing but the error
    // can cause its retry.
    Error err;
    std::string action;
    std::string detail;
  } cases[] = {
      {"/work/proj", false, Error(), "", ""},
      {"/work/proj", true, Error(), "refused",
       "Git tracks it now; it was committed after it got a lifespan"},
      {"/work/other", false, Error(), "refused",
       "it is no longer inside /work/proj; automatic lifespans stay within their project"},
      {"", false, Error(), "refused",
       "it is no longer inside /work/proj; automatic lifespans stay within their project"},
      {"/work/proj", false, Error("git is missing"), "retry",
       "could not ask Git whether it is tracked: git is missing"},
  };
  for (const auto& c : cases) {
    auto [action, detail] = automaticOwnerVerdict(item, c.root, c.tracked, c.err);
    EXPECT_EQ(action, c.action) << c.root;
    EXPECT_EQ(detail, c.detail) << c.root;
  }
}

// A watched folder outside every Git project registers its children with no project; they stay
// movable while they are still outside one, and not once they are inside one.
TEST(AutomaticOwnerVerdict, AWatchItemOutsideAnyProjectStaysOutside) {
  // Project stays empty, which matches only an empty root; any real root means that the item has
  // come under a project.
  ledger::Item item;
  item.Source = "watch";
  EXPECT_EQ(automaticOwnerVerdict(item, "", false, Error()).first, "");
  EXPECT_EQ(automaticOwnerVerdict(item, "/work/proj", false, Error()).first, "refused");
}

// The budget is twice the slowest time, held between 250 and 2000 milliseconds: 100 doubles to 200
// and is raised, 3000 is capped to 1000 and then doubled.
TEST(VerificationBudget, FollowsTheSlowestSingleGroupQuery) {
  Service s;
  ledger::Item item;
  item.ID = 7;
  struct Case {
    std::optional<Duration> slowest;
    Duration want;
  } cases[] = {
      {std::nullopt, milliseconds(250)},
      {milliseconds(100), milliseconds(250)},
      {milliseconds(400), milliseconds(800)},
      {milliseconds(3000), milliseconds(2000)},
  };
  for (const auto& c : cases) {
    auto batch = std::make_shared<ownershipBatch>();
    // The budget is found in two steps, from path to group and from group to time, so both maps
    // need an entry.
    batch->groups["/p/a"] = "/p";
    if (c.slowest) batch->elapsed["/p"] = *c.slowest;
    auto budget = verificationBudget(s, "/p/a", batch, item);
    ASSERT_TRUE(budget) << Text(budget);
    EXPECT_EQ(*budget, c.want);
  }
  // Without a batch there is no measured time, which leaves the floor.
  EXPECT_EQ(*verificationBudget(s, "/p/a", nullptr, item), milliseconds(250));

  // A changed work tree sends the item to one refresh outside the lock.
  auto batch = std::make_shared<ownershipBatch>();
  batch->groups["/p/a"] = "/p";
  // The time must lift the budget above the floor, here to 800 milliseconds, or the work tree
  // would not be checked at all.
  batch->elapsed["/p"] = milliseconds(400);
  Ownership moved;
  moved.CurrentRoot = [](const Context&) { return std::pair{false, Error()}; };
  batch->answers["/p/a"] = moved;
  auto refreshed = verificationBudget(s, "/p/a", batch, item);
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(Is(refreshed.error(), errOwnerSnapshotRefresh));
  EXPECT_EQ(batch->refresh, "/p/a");
  // Once refreshed, the item gets the floor.
  EXPECT_EQ(*verificationBudget(s, "/p/a", batch, item), milliseconds(250));
}

TEST(OwnershipBatch, AsksAtMost128PathsOfOneGroupTogether) {
  ownershipBatch batch;
  for (int64_t id = 1; id <= 300; ++id) {
    std::string path = "/p/f" + std::to_string(id);
    batch.paths[id] = path;
    batch.groups[path] = "/p";
    batch.pending["/p"].push_back(id);
  }
  // Item 2 is settled and must be passed over, which is why f3 comes second. The query then ends
  // at f129: f1 plus the 127 paths from f3 on.
  batch.done.insert(2);
  std::vector<std::string> asked = batch.batchPaths("/p/f1");
  ASSERT_EQ(asked.size(), 128u);
  EXPECT_EQ(asked[0], "/p/f1");
  EXPECT_EQ(asked[1], "/p/f3");
  // f1 is pending in its own group as well, so the list could name it twice if batchPaths did not
  // skip it.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/p/f1"), 1);
}

TEST(OwnershipBatch, AnAnswerNoLongerCurrentIsRefreshedOnceThenRetried) {
  ownershipBatch batch;
  Ownership stale;
  stale.Root = "/p";
  // Reports a change without an error. The empty time is never compared, because lookup asks for a
  // refresh before it looks at the age.
  stale.Current = [](const Context&) {
    return std::tuple{false, Time{}, Error()};
  };
  batch.answers["/p/a"] = stale;
  Ownership first = batch.lookup(Context::Background(), 7, "/p/a");
  EXPECT_TRUE(Is(first.Err, errOwnerSnapshotRefresh)) << Text(first.Err);
  EXPECT_EQ(batch.refresh, "/p/a");
  // The answer is left stale on purpose, as if the refresh had not helped. ID 7 is already marked,
  // so the error changes and no second refresh is requested.
  Ownership second = batch.lookup(Context::Background(), 7, "/p/a");
  EXPECT_EQ(Text(second.Err), "repository snapshot changed again after refresh");
  // A failed answer reads as tracked, although the stored one did not say so.
  EXPECT_TRUE(second.Tracked);
}

class AutomaticSweepTest : public EngineTest {};

// The sweep asks Git about an expired automatic item just before it moves, in one batch query.
TEST_F(AutomaticSweepTest, AFileGitTracksNowIsRefusedAndTheOthersAreBuried) {
  const std::string project = work;
  std::string tracked = file("tracked.txt");
  std::string loose = file("loose.txt");
  for (const auto& path : {tracked, loose}) {
    // The lifespan ended an hour ago, so both files are due when the sweep runs.
    trackFor(path, -std::chrono::hours(1), "rule");
  }
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& state) {
    // The project must equal the root reported below; otherwise both files would be refused for
    // having left their project.
    for (auto& item : state.Items) item.Project = project;
    return Error();
  }));
  int queries = 0;
  svc.OwnerBatch = [&](const Context&, const std::vector<std::string>& paths) {
    ++queries;
    std::vector<Ownership> out;
    for (const auto& p : paths) {
      Ownership o;
      o.Root = project;
      o.Tracked = p.ends_with("tracked.txt");
      o.CheckedAt = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
      // Gives the present time at each call, because lookup rejects a check older than 10
      // milliseconds.
      o.Current = [](const Context&) {
        return std::tuple{true,
                          std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()),
                          Error()};
      };
      out.push_back(o);
    }
    return out;
  };

  Outcomes r = Sweep(svc, false);

  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.outcomes.size(), 2u);
  // The outcomes come in the order in which the files were registered, so the tracked file is
  // first.
  EXPECT_EQ(r.outcomes[0].Action, "refused");
  EXPECT_EQ(r.outcomes[0].Detail, "Git tracks it now; it was committed after it got a lifespan");
  EXPECT_EQ(r.outcomes[1].Action, "buried") << r.outcomes[1].Detail;
  EXPECT_TRUE(exists(tracked));
  EXPECT_FALSE(exists(loose));
  // Both files belong to one group, so the query made for the first also answers for the second;
  // verifying under the lock uses Current and asks nothing more.
  EXPECT_EQ(queries, 1);
}

}  // namespace
}  // namespace yeld::lifecycle::testing
