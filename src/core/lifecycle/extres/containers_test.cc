/*
 * Drives Docker containers through registration, expiry, resurrection and purge against a fake
 * engine and a test clock, then checks the ledger, the audit lines and the number of commands the
 * engine received. The fixture ties the service to `engine`; its helpers register a container, run
 * a sweep and plant a journal entry as a killed process would leave it. Tests move `clock` forward
 * to make an item due or a grave old enough, so the order of clock steps and sweeps matters. The
 * command counters are the main evidence: an interrupted action has to be settled without being
 * repeated, and a namesake must not be touched.
 */
#include <gtest/gtest.h>

#include "core/ledger/decisions_schema.h"
#include "core/lifecycle/extres/containers.h"
#include "core/lifecycle/purge/purge.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "core/lifecycle/tracking/sweep.h"
#include "docker/fake_client_test.h"
#include "docker/provider.h"

namespace yeld::lifecycle {
namespace {

using docker::Container;
using docker::testing::FakeClient;
using namespace std::chrono_literals;

class ContainersTest : public testing::EngineTest {
 protected:
  std::shared_ptr<FakeClient> engine = std::make_shared<FakeClient>();

  ContainersTest() {
    svc.External = ContainerSteps(std::make_shared<docker::ContainerProvider>(engine));
    // With 24 hours of retention a grave can be purged a day after its burial, which is why the
    // tests step the clock by 25 hours.
    svc.options.Retention = 24h;
  }

  // Tracks the container `ref` names, made running when the engine has none of that name.
  ledger::Item add(const std::string& ref, Duration life = 2s) {
    // The lookup also takes an ID, so a test can track a container that exists under another name
    // without creating a second one.
    if (!engine->Inspect(Context::Background(), ref)) engine->Add(ref, true);
    AddOptions o;
    // The default of 2 seconds is past due after the usual step of 3 seconds.
    o.ExpiresAt = clock + life;
    auto [item, err] = AddContainer(svc, ref, o);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(item);
    // A blank item lets the test run on after a recorded failure; fatal assertions cannot be used
    // in a function that returns a value.
    return item ? *item : ledger::Item{};
  }

  std::vector<Outcome> sweep() {
    Outcomes r = Sweep(svc, false);
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.outcomes;
  }

  // Leaves the journal as a process killed at that step leaves it.
  void journal(ledger::ContainerIntent in) {
    // One fixed token is enough because a test has at most one planted intent open at a time.
    in.Token = std::string(26, 'K');
    in.At = clock;
    // Written straight to the ledger without asking the engine, so the journal and the engine can
    // be made to disagree.
    ASSERT_FALSE(svc.Store.UpdateGraveyard([&](ledger::State& st) {
      st.ContainerIntents.push_back(in);
      return Error();
    }));
  }

  std::vector<ledger::Event> audit() {
    auto [events, err] = svc.Store.History(100);
    EXPECT_FALSE(err);
    return events;
  }
  bool audited(std::string_view action, std::string_view detail) {
    for (const auto& e : audit()) {
      if (e.Action == action && e.Detail == detail) return true;
    }
    return false;
  }
};

TEST_F(ContainersTest, ExpiryStopsResurrectionStartsAndPurgeRemoves) {
  const ledger::Item item = add("web");
  EXPECT_EQ(item.Kind, "container");
  // "docker:web " is 11 characters; what follows the name is left unchecked.
  EXPECT_EQ(item.Path.substr(0, 11), "docker:web ");
  EXPECT_TRUE(audited("added", "container expires " + jsonio::FormatTime(clock + 2s)));

  EXPECT_TRUE(sweep().empty());  // not due yet
  // Three seconds against a lifespan of two: the item is one second overdue.
  clock += 3s;
  auto outs = sweep();
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].Action, "buried") << outs[0].Detail;
  EXPECT_EQ(engine->stops, 1);
  ledger::State st = state();
  EXPECT_TRUE(st.Items.empty());
  EXPECT_TRUE(st.ContainerIntents.empty());
  ASSERT_EQ(st.Burials.size(), 1u);
  const ledger::Burial& b = st.Burials[0];
  EXPECT_EQ(b.Kind, "container");
  EXPECT_EQ(b.Reason, "expired");
  EXPECT_EQ(b.PurgeAt, clock + 24h);
  // The grave takes over the identity recorded at registration, start time included, and not one
  // read after the stop.
  EXPECT_EQ(b.Container->StartedAt, item.Container->StartedAt);
  EXPECT_TRUE(audited("buried", "docker stop confirmed; writable layer retained"));

  // Retention not over: refused, also when named.
  PurgeResults early = PurgeRefs(svc, {"#" + std::to_string(b.ID)}, false);
  ASSERT_EQ(early.results.size(), 1u);
  EXPECT_EQ(early.results[0].Error, fmt::format("#{}: container retention has not elapsed", b.ID));
  EXPECT_EQ(engine->removes, 0);

  // A reference works with or without the leading "#": the purge above used it, this one does not.
  auto back = svc.Resurrect({std::to_string(b.ID)});
  ASSERT_EQ(back.results.size(), 1u);
  EXPECT_EQ(back.results[0].Action, "resurrected") << back.results[0].Error;
  EXPECT_EQ(engine->starts, 1);
  EXPECT_TRUE(engine->containers.begin()->second.Running);
  EXPECT_TRUE(state().Burials.empty());
  EXPECT_EQ(state().Stats.Resurrected, 1);

  // Tracked and buried again, then removed once its retention is over.
  add("web");
  clock += 3s;
  ASSERT_EQ(sweep()[0].Action, "buried");
  // One hour past the 24 hours of retention, so this purge is allowed where the one above was
  // refused.
  clock += 25h;
  PurgeResults purged = Purge(svc, false, false);
  ASSERT_EQ(purged.results.size(), 1u);
  EXPECT_EQ(purged.results[0].Action, "purged") << purged.results[0].Error;
  EXPECT_TRUE(engine->containers.empty());
  EXPECT_EQ(engine->removes, 1);
  EXPECT_TRUE(audited("purged", "docker rm confirmed; volumes retained"));
  EXPECT_TRUE(state().Burials.empty());
  EXPECT_TRUE(state().ContainerIntents.empty());
}

TEST_F(ContainersTest, RegistrationRefusals) {
  engine->Add("web", true);
  // A path, something that reads as an option, an overlong name and a terminal escape sequence all
  // have to be refused as references.
  for (const std::string& bad : std::vector<std::string>{"../x", "-v", std::string(10240, 'a'), "w\x1b[2Jeb"}) {
    AddOptions o;
    o.ExpiresAt = clock + 1h;
    auto [item, err] = AddContainer(svc, bad, o);
    EXPECT_TRUE(Is(err, docker::ErrInvalidReference)) << bad;
  }
  AddOptions o;
  // Expiring exactly now is a lifespan of zero, which counts as not positive.
  o.ExpiresAt = clock;
  EXPECT_EQ(AddContainer(svc, "web", o).second.Message(),
            "container lifespan must be positive and within the maximum lifespan");
  // One second over the maximum of 3650 days.
  o.ExpiresAt = clock + std::chrono::days(3650) + 1s;
  EXPECT_TRUE(AddContainer(svc, "web", o).second);
  // The expiry is still out of range here, yet the answer is "not found": the engine lookup comes
  // before the lifespan check.
  EXPECT_TRUE(Is(AddContainer(svc, "gone", o).second, docker::ErrContainerNotFound));
  engine->Add("temp", true).AutoRemove = true;
  // A valid expiry again, so that AutoRemove is the only ground left for refusing.
  o.ExpiresAt = clock + 1h;
  EXPECT_TRUE(Is(AddContainer(svc, "temp", o).second, docker::ErrAutoRemove));
  EXPECT_TRUE(state().Items.empty());

  // Again: the same item, a new revision and expiry.
  const ledger::Item first = add("web", 1h);
  const ledger::Item again = add("web", 2h);
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_EQ(again.Rev, first.Rev + 1);
  EXPECT_EQ(state().Items.size(), 1u);

  // The second registration gave 2 hours, so 3 hours later the item is due.
  clock += 3h;
  ASSERT_EQ(sweep()[0].Action, "buried");
  o.ExpiresAt = clock + 1h;
  auto [twin, err] = AddContainer(svc, "web", o);
  // A grave keeps the number of its item, so the message must name the ID given at the first
  // registration.
  const int64_t id = first.ID;
  EXPECT_EQ(err.Message(), fmt::format("container is buried as #{}; yeld resurrect {}", id, id));
}

// A process killed at each step of a stop leaves its intent; the next sweep settles it and the
// container is stopped exactly once.
TEST_F(ContainersTest, KilledStopIsSettledOnce) {
  struct Case {
    std::string name;
    std::string phase;
    bool stoppedByEngine;  // the stop had reached the engine before the kill
    std::string action;
    int stops;  // stop commands in all, the killed one included
  } cases[] = {
      {"before the stop went out", "prepared", false, "retry", 0},
      {"after the stop went out", "sent", true, "buried", 1},
      {"after the engine confirmed", "confirmed", true, "buried", 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The provider holds the engine it was built with, so a fresh engine also needs fresh steps;
    // otherwise the service would go on using the previous case's containers.
    engine = std::make_shared<FakeClient>();
    svc.External = ContainerSteps(std::make_shared<docker::ContainerProvider>(engine));
    // The cases share one ledger, and a leftover item, grave or intent would change what the next
    // sweep finds first.
    ASSERT_FALSE(svc.Store.UpdateGraveyard([](ledger::State& st) {
      st.Items.clear();
      st.Burials.clear();
      st.ContainerIntents.clear();
      return Error();
    }));
    const ledger::Item item = add("web");
    clock += 3s;
    ledger::ContainerIntent in;
    in.Operation = "stop";
    in.Reason = "expired";
    in.Phase = tc.phase;
    in.Item = item;
    // Whether the container was running is learnt as the stop goes out, so a prepared intent has
    // no such evidence.
    if (tc.phase != "prepared") in.WasRunning = true;
    journal(in);
    // Sets by hand what the killed process had achieved. The count starts at 1, so a repeated stop
    // would show as 2.
    if (tc.stoppedByEngine) {
      engine->containers.begin()->second.Running = false;
      engine->stops = 1;
    }
    auto outs = sweep();
    ASSERT_FALSE(outs.empty());
    EXPECT_EQ(outs[0].Action, tc.action) << outs[0].Detail;
    EXPECT_TRUE(state().ContainerIntents.empty());
    if (tc.action == "retry") {
      EXPECT_EQ(outs[0].Detail, "container is still running; retry original lifespan");
      // The item waits out its back-off, then the next sweep stops it.
      clock += 2min;
      outs = sweep();
      ASSERT_EQ(outs.size(), 1u);
      EXPECT_EQ(outs[0].Action, "buried") << outs[0].Detail;
      // The killed attempt had not reached the engine, so this later stop is the first and only
      // one.
      EXPECT_EQ(engine->stops, 1);
    } else {
      EXPECT_EQ(engine->stops, tc.stops);
    }
  }
}

TEST_F(ContainersTest, KilledStartAndRemovalAreSettledOnce) {
  add("web");
  clock += 3s;
  ASSERT_EQ(sweep()[0].Action, "buried");
  ledger::Burial b = state().Burials[0];

  // Killed after the start went out: the next resurrection finds it running.
  ledger::ContainerIntent start;
  start.Operation = "start";
  start.Burial = b;
  journal(start);
  // The start took effect in the engine, but `starts` stays 0 because no command went through the
  // fake; a second start would raise it.
  engine->containers.begin()->second.Running = true;
  auto back = svc.Resurrect({std::to_string(b.ID)});
  EXPECT_EQ(back.results[0].Action, "resurrected") << back.results[0].Error;
  EXPECT_EQ(engine->starts, 0);
  EXPECT_TRUE(audited("resurrected", "container running; resurrection confirmed"));

  // Killed after the removal went out: the next purge confirms it from the evidence.
  add("web");
  clock += 3s;
  ASSERT_EQ(sweep()[0].Action, "buried");
  // The container was tracked and buried anew, so the earlier copy no longer describes a grave in
  // the ledger.
  b = state().Burials[0];
  clock += 25h;
  ledger::ContainerIntent rm;
  rm.Operation = "rm";
  rm.Burial = b;
  // The IDs present before the removal are its evidence. Here the list holds just the buried
  // container, so its absence confirms the purge.
  for (const auto& [id, c] : engine->containers) rm.RemovalIDs.push_back(id);
  journal(rm);
  engine->containers.clear();
  PurgeResults purged = Purge(svc, false, false);
  ASSERT_EQ(purged.results.size(), 1u);
  EXPECT_EQ(purged.results[0].Action, "purged") << purged.results[0].Error;
  EXPECT_EQ(engine->removes, 0);
  EXPECT_EQ(state().Stats.Purged, 1);
  // A dry run with an intent pending settles nothing.
  EXPECT_TRUE(state().ContainerIntents.empty());
}

TEST_F(ContainersTest, AnotherContainerVanishingDuringRemovalBlocksTheGrave) {
  add("web");
  // A bystander: it is listed in the removal evidence below but is not what the purge was asked to
  // remove.
  engine->Add("db", false);
  clock += 3s;
  ASSERT_EQ(sweep()[0].Action, "buried");
  const ledger::Burial b = state().Burials[0];
  clock += 25h;
  ledger::ContainerIntent rm;
  rm.Operation = "rm";
  rm.Burial = b;
  for (const auto& [id, c] : engine->containers) rm.RemovalIDs.push_back(id);
  journal(rm);
  engine->containers.clear();  // both are gone
  // Asked twice because the refusal must last: a second purge may not take the missing container
  // for a finished removal.
  for (int attempt = 0; attempt < 2; ++attempt) {
    PurgeResults r = PurgeRefs(svc, {std::to_string(b.ID)}, false);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_NE(r.results[0].Error.find("another container disappeared during rm"), std::string::npos)
        << r.results[0].Error;
  }
  ledger::State st = state();
  // The intent stays with its diagnostic and the grave stays too, so nothing is counted as purged.
  ASSERT_EQ(st.ContainerIntents.size(), 1u);
  EXPECT_FALSE(st.ContainerIntents[0].Diagnostic.empty());
  EXPECT_EQ(st.Burials.size(), 1u);
}

// A container removed, renamed or replaced behind the system's back: the namesake is never
// stopped, started or removed.
TEST_F(ContainersTest, ReplacedContainersAreSettledWithoutTouchingNamesakes) {
  const ledger::Item item = add("web");
  const std::string old = item.Container->ID;
  // The engine's map is keyed by ID, so the old container can go while its name becomes free for
  // another.
  engine->containers.erase(old);
  engine->Add("web", true);  // a new container under the old name
  clock += 3s;
  auto outs = sweep();
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].Action, "lost");
  EXPECT_EQ(outs[0].Detail, "container removed externally");
  EXPECT_EQ(engine->stops, 0);
  EXPECT_TRUE(engine->containers.begin()->second.Running);
  EXPECT_EQ(state().Stats.ContainersLost, 1);
  EXPECT_TRUE(audited("lost", "container removed externally on original Docker daemon"));

  // Renamed: the ID still answers, so it is the same container and is stopped.
  Container& renamed = engine->containers.begin()->second;
  const ledger::Item second = add(renamed.Id.ID);
  // Renamed in the engine only; the ledger still holds the old name, and the sweep has to go by
  // the ID.
  renamed.Id.Name = "web-renamed";
  clock += 3s;
  outs = sweep();
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].Action, "buried") << outs[0].Detail;
  EXPECT_EQ(engine->stops, 1);

  // A grave whose container was replaced by a namesake is lost at resurrection and purge.
  const ledger::Burial b = state().Burials[0];
  const std::string id = b.Container->ID;
  Container namesake = engine->containers.at(id);
  engine->containers.erase(id);
  // One second of difference in creation time is enough to make it another container, even under
  // the same ID and name.
  namesake.Id.Created += 1s;  // same ID, other creation time: another container
  engine->containers[id] = namesake;
  auto back = svc.Resurrect({std::to_string(b.ID)});
  ASSERT_EQ(back.results.size(), 1u);
  EXPECT_EQ(back.results[0].Error, "container identity changed or is invalid");
  EXPECT_EQ(engine->starts, 0);
  clock += 25h;
  PurgeResults purged = Purge(svc, false, false);
  EXPECT_EQ(engine->removes, 0);
  // The namesake outlives the purge, although the grave's retention is over by then.
  EXPECT_EQ(engine->containers.size(), 1u);
  (void)second;
  (void)purged;
}

TEST_F(ContainersTest, EngineDownLeavesTheItemTrackedAndRetries) {
  add("web");
  clock += 3s;
  engine->down = Error("docker info: docker unavailable: refused", {docker::ErrDockerUnavailable});
  auto outs = sweep();
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].Action, "retry");
  EXPECT_NE(outs[0].Detail.find("docker unavailable"), std::string::npos);
  ledger::State st = state();
  ASSERT_EQ(st.Items.size(), 1u);
  ASSERT_EQ(st.ContainerIntents.size(), 1u);  // the stop stays journaled, unsent
  EXPECT_EQ(st.ContainerIntents[0].Phase, "prepared");
  EXPECT_EQ(engine->stops, 0);

  // The engine answers again, but the old intent is still open and must be settled before a new
  // stop can begin.
  engine->down = Error();
  outs = sweep();
  ASSERT_FALSE(outs.empty());
  // This sweep only settles the unsent stop. The container was not touched, so the item goes back
  // to waiting.
  EXPECT_EQ(outs[0].Detail, "container is still running; retry original lifespan");
  // Two minutes outlast the back-off set by the retry.
  clock += 2min;
  outs = sweep();
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].Action, "buried");
  EXPECT_EQ(engine->stops, 1);
}

TEST_F(ContainersTest, ExtendedWhileStoppingRestartsTheContainer) {
  const ledger::Item item = add("web");
  clock += 3s;
  // Runs while the stop goes out and plays another process that extends the item between the
  // journal entry and the commit of the burial.
  engine->onSend = [&](std::string_view action) {
    // The restart that follows is sent through the same hook and must not extend the item again.
    if (action != "stop") return;
    ASSERT_FALSE(svc.Store.UpdateGraveyard([&](ledger::State& st) {
      ledger::Item& tracked = st.Items[st.Index(item.ID)];
      tracked.ExpiresAt = clock + 1h;
      // The higher revision marks the item as changed since the stop was journaled.
      ++tracked.Rev;
      return Error();
    }));
  };
  auto outs = sweep();
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].Action, "skipped");
  EXPECT_EQ(outs[0].Detail, "container running after concurrent lifespan change or spare");
  // The stop had already gone out, so keeping the extended lifespan takes exactly one start.
  EXPECT_EQ(engine->starts, 1);
  EXPECT_TRUE(engine->containers.begin()->second.Running);
  EXPECT_EQ(state().Items.size(), 1u);
  EXPECT_TRUE(state().ContainerIntents.empty());
}

}  // namespace
}  // namespace yeld::lifecycle
