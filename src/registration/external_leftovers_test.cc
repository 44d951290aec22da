// A session's containers: what the engines made during the session and the ledger does not
// know is proposed per project at the session's end, once.
#include <gtest/gtest.h>

#include "core/lifecycle/extres/containers.h"
#include "docker/fake_client_test.h"
#include "docker/provider.h"
#include "registration/test_fixture.h"

namespace yeld::registration {
namespace {

using namespace std::chrono_literals;
using docker::testing::FakeClient;

class SessionContainers : public testing::ProjectTest {
 protected:
  std::shared_ptr<FakeClient> docker = std::make_shared<FakeClient>();

  void SetUp() override {
    ProjectTest::SetUp();
    if (IsSkipped()) return;
    svc.External = lifecycle::ContainerSteps(std::make_shared<docker::ContainerProvider>(docker));
    engine = Fresh();
  }
  // A container made `at`, tied to the repository by its Compose working directory or a bind.
  docker::Container& made(const std::string& name, Time at, bool compose = true) {
    docker::Container& c = docker->Add(name, true);
    c.Id.Created = at;
    if (compose) {
      c.Labels["com.docker.compose.project.working_dir"] = repo;
    } else {
      c.Binds = {In("src")};
    }
    return c;
  }
  std::vector<ledger::Proposal> proposals() {
    std::vector<ledger::Proposal> out;
    EXPECT_FALSE(svc.Store.UpdateGraveyard([&](ledger::State& s) {
      out = s.Proposals;
      return Error();
    }));
    return out;
  }
};

TEST_F(SessionContainers, WhatTheSessionMadeIsProposedOncePerProject) {
  made("before", clock - 1min);
  ASSERT_FALSE(engine.SnapshotSession(outside, "s1"));
  clock += 10min;
  made("web", clock - 5min);
  made("db", clock - 4min, false);
  docker::Container& elsewhere = made("other", clock - 3min);
  elsewhere.Labels["com.docker.compose.project.working_dir"] = "relative/dir";
  Notices got = engine.ExternalLeftovers(outside, "s1");
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(got.notices.size(), 1u);
  const ledger::Proposal& p = got.notices[0].Proposal;
  EXPECT_EQ(p.Kind, "container");
  EXPECT_EQ(p.Project, repo);
  ASSERT_EQ(p.Candidates.size(), 2u);
  EXPECT_EQ(p.Candidates[0].Reason, "compose working_dir");
  EXPECT_EQ(p.Candidates[1].Reason, "bind mount in project");
  EXPECT_EQ(p.Candidates[0].Lifespan, "3d");
  EXPECT_EQ(p.Candidates[0].Path.substr(0, 11), "docker:web ");

  // The next finish finds them pending: nothing new to tell.
  clock += 1min;
  Notices again = engine.ExternalLeftovers(outside, "s1");
  EXPECT_FALSE(again.err);
  EXPECT_EQ(proposals().size(), 1u);
  EXPECT_EQ(proposals()[0].Candidates.size(), 2u);
}

TEST_F(SessionContainers, NothingIsAskedWithoutAWindowOrWithProposalsOff) {
  made("web", clock + 1min);
  // No snapshot of the session's start: its window is unknown.
  clock += 5min;
  EXPECT_TRUE(engine.ExternalLeftovers(repo, "s2").notices.empty());
  ASSERT_FALSE(engine.SnapshotSession(repo, "s3"));
  svc.options.ProposalMode = "off";
  engine = Fresh();
  clock += 5min;
  made("db", clock - 1min);
  EXPECT_TRUE(engine.ExternalLeftovers(repo, "s3").notices.empty());
  EXPECT_TRUE(proposals().empty());
  // An engine that cannot answer is passed over.
  svc.options.ProposalMode = "ask";
  engine = Fresh();
  docker->down = Error("docker unavailable", {docker::ErrDockerUnavailable});
  Notices down = engine.ExternalLeftovers(repo, "s3");
  EXPECT_FALSE(down.err) << down.err.Message();
  EXPECT_TRUE(down.notices.empty());
}

TEST_F(SessionContainers, TrackedAndBuriedContainersAreKnown) {
  ASSERT_FALSE(engine.SnapshotSession(repo, "s4"));
  clock += 10min;
  docker::Container& web = made("web", clock - 5min);
  lifecycle::AddOptions o;
  o.ExpiresAt = clock + 1h;
  auto [item, err] = lifecycle::AddContainer(svc, "web", o);
  ASSERT_TRUE(item) << err.Message();
  (void)web;
  EXPECT_TRUE(engine.ExternalLeftovers(repo, "s4").notices.empty());
  EXPECT_TRUE(proposals().empty());
}

}  // namespace
}  // namespace yeld::registration
