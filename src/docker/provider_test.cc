/*
 * Runs ContainerProvider against the in-memory engine, from encoding a credential to verifying,
 * burying, purging and diagnosing. The tests keep a handle on the fake that the provider uses, so
 * they can change containers or inject an outage between two calls and watch the verdict change.
 * Credentials are mostly encoded from a copied identity, which stays as recorded while the live
 * container moves on.
 */
#include <gtest/gtest.h>

#include "docker/fake_client_test.h"
#include "docker/provider.h"

namespace yeld::docker {
namespace {

using testing::FakeClient;

// GoogleTest builds a new fixture for each test, so containers and counters start empty. The
// engine must stay declared before the provider, whose initialiser reads it.
struct providerTest : ::testing::Test {
  std::shared_ptr<FakeClient> engine = std::make_shared<FakeClient>();
  ContainerProvider provider{engine};
  Context ctx = Context::Background();
};

TEST_F(providerTest, CredentialsRoundTripAndForeignOnesAreRefused) {
  Container& c = engine->Add("web", true);
  auto cred = provider.Inspect(ctx, "web");
  ASSERT_TRUE(cred) << cred.error().Message();
  EXPECT_EQ(cred->Kind, "container");
  EXPECT_EQ(cred->Display, "docker:web (" + c.Id.ShortID + ")");
  EXPECT_EQ(cred->Key, "docker:unix:///fake.sock/DAEMON-1/" + c.Id.ID);
  auto back = DecodeContainerCredential(*cred);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c.Id);

  extres::Credential empty_kind = *cred;
  empty_kind.Kind.clear();
  // Validate returns an Error, so false here means that the credential without a kind was
  // accepted.
  EXPECT_FALSE(provider.Validate(empty_kind));
  extres::Credential foreign = *cred;
  foreign.Kind = "podman-container";
  EXPECT_TRUE(Is(provider.Validate(foreign), ErrIdentityChanged));
  extres::Credential garbage = *cred;
  garbage.Payload.bytes = "{";
  EXPECT_TRUE(Is(DecodeContainerCredential(garbage).error(), ErrIdentityChanged));

  engine->Add("temp", true).AutoRemove = true;
  EXPECT_TRUE(Is(provider.Inspect(ctx, "temp").error(), ErrAutoRemove));
}

TEST_F(providerTest, VerifyTellsPresentReclaimedGoneAndDown) {
  Container& c = engine->Add("web", false);
  // This has to be a copy: c refers to the live entry, and the record must keep the old start
  // time.
  Identity rec = c.Id;
  auto cred = EncodeContainerCredential(rec);
  auto [o, err] = provider.Verify(ctx, cred);
  EXPECT_EQ(o.Verdict, extres::Verdict::Present);
  EXPECT_FALSE(err);

  // Either change would be enough for Reclaimed; a real restart brings both.
  engine->containers[rec.ID].Running = true;
  engine->containers[rec.ID].Id.StartedAt = engine->nextStart();
  std::tie(o, err) = provider.Verify(ctx, cred);
  EXPECT_EQ(o.Verdict, extres::Verdict::Reclaimed);
  EXPECT_TRUE(o.Active);
  EXPECT_EQ(o.Detail, "container was restarted since burial; kept");
  ASSERT_TRUE(o.Updated);
  EXPECT_EQ(DecodeContainerCredential(*o.Updated)->StartedAt,
            engine->containers[rec.ID].Id.StartedAt);

  // Without a recorded start time a running container is present, never reclaimed.
  Identity no_start = rec;
  no_start.StartedAt.clear();
  EXPECT_EQ(provider.Verify(ctx, EncodeContainerCredential(no_start)).first.Verdict,
            extres::Verdict::Present);

  engine->down = ErrDockerUnavailable;
  std::tie(o, err) = provider.Verify(ctx, cred);
  EXPECT_EQ(o.Verdict, extres::Verdict::Unavailable);
  EXPECT_TRUE(Is(err, ErrDockerUnavailable));
  // The outage must be lifted first, because the fake reports it before it looks for a container.
  engine->down = Error();

  engine->containers.clear();
  std::tie(o, err) = provider.Verify(ctx, cred);
  EXPECT_EQ(o.Verdict, extres::Verdict::NotFound);
  EXPECT_FALSE(err);

  // A namesake made after the recorded one was removed is another container.
  Container& again = engine->Add("web", true);
  // The namesake takes over the recorded ID so that the lookup finds it, which leaves the creation
  // time, 5 s later, as the difference that must give Identity.
  again.Id.ID = rec.ID;
  again.Id.Created = rec.Created + std::chrono::seconds(5);
  // Add filed the container under its own generated ID, so the map is rebuilt with the recorded ID
  // as key. The list copies the container before the old map goes; the reference must not be used
  // afterwards.
  engine->containers = {{rec.ID, again}};
  std::tie(o, err) = provider.Verify(ctx, cred);
  EXPECT_EQ(o.Verdict, extres::Verdict::Identity);
  EXPECT_TRUE(Is(err, ErrIdentityChanged));
}

TEST_F(providerTest, EvidenceGoesOutBeforeTheActions) {
  Container& c = engine->Add("web", true);
  c.StopTimeout = 4;
  const Identity rec = c.Id;
  auto cred = EncodeContainerCredential(rec);
  std::string phase, evidence;
  int sent = 0;
  extres::MutateHooks hooks;
  hooks.BeforeSend = [&](std::string_view p, std::string_view e) {
    phase = p;
    evidence = e;
    // Shows that the hook runs before the action. At the stop no action has been counted and sent
    // is 0; at the removal the one stop has been counted and sent is 1.
    EXPECT_EQ(engine->stops + engine->removes, sent++);
    return Error();
  };
  EXPECT_FALSE(provider.Bury(ctx, cred, hooks).second);
  EXPECT_EQ(phase, "stop");
  EXPECT_EQ(evidence, R"({"startedAt":")" + rec.StartedAt + R"(","running":true,"stopTimeout":4})");
  // The credential from before the burial still works: stopping kept the start time, so the
  // container does not count as reclaimed.
  EXPECT_FALSE(provider.Purge(ctx, cred, {}, hooks));
  EXPECT_EQ(phase, "rm");
  EXPECT_EQ(evidence, R"({"ids":[")" + rec.ID + R"("]})");
  EXPECT_TRUE(engine->containers.empty());
}

TEST_F(providerTest, PurgeOfATakenBackContainerKeepsIt) {
  Container& c = engine->Add("web", false);
  Identity rec = c.Id;
  // The start time stays the same, so this shows that running again is enough by itself to stop
  // the purge.
  c.Running = true;
  EXPECT_TRUE(Is(provider.Purge(ctx, EncodeContainerCredential(rec), {}, {}), ErrRestarted));
  EXPECT_EQ(engine->containers.size(), 1u);
}

TEST_F(providerTest, DoctorReportsTargetsAndTheEngine) {
  Container& c = engine->Add("web", false);
  Identity legacy = c.Id;
  legacy.Target.reset();
  extres::DiagnoseRequest req;
  // Only the first record lacks a target, so the count must be 1 although both are containers.
  req.Records = {{"item", 1, "container", "", EncodeContainerCredential(legacy)},
                 {"burial", 2, "container", "", EncodeContainerCredential(c.Id)}};
  auto checks = provider.Diagnose(ctx, req);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].Summary, "docker-targets-legacy");
  EXPECT_EQ(checks[0].Detail,
            "1 legacy v14 container references have no Docker endpoint or daemon identity");
  EXPECT_EQ(checks[0].Data.at("count"), "1");
  EXPECT_EQ(checks[1].Status, "PASS");
  EXPECT_EQ(checks[1].Summary, "docker-available");

  // The sentinel is attached as a cause, so Available can match it although the message has text
  // of its own around it.
  engine->down = Error("docker info: docker unavailable: refused", {ErrDockerUnavailable});
  // The legacy record is still in the request, so this also checks that a store error outranks it.
  req.StoreError = "ledger unreadable";
  checks = provider.Diagnose(ctx, req);
  EXPECT_EQ(checks[0].Summary, "store-error");
  EXPECT_EQ(checks[1].Status, "INFO");
  EXPECT_EQ(checks[1].Detail,
            "Docker unavailable; container discovery skipped: docker info: docker unavailable: "
            "refused; Start Docker Desktop or the Docker daemon and check the selected endpoint.");
  EXPECT_EQ(provider.Available(ctx).first, "docker-unavailable");
  // A provider without a client must answer with an error and not dereference the null pointer.
  ContainerProvider none(nullptr);
  auto [code, err] = none.Available(ctx);
  EXPECT_EQ(code, "docker-unavailable");
  EXPECT_TRUE(Is(err, ErrDockerUnavailable));
}

}  // namespace
}  // namespace yeld::docker
