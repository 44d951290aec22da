// Approving container and resource candidates: the engine's verdict decides, nothing is written
// before it and the lifespan both pass, and a container already tracked keeps its item.
#include <gtest/gtest.h>

#include "core/lifecycle/extres/containers.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "docker/fake_client_test.h"
#include "docker/provider.h"

namespace yeld::lifecycle {
namespace {

using docker::testing::FakeClient;
using namespace std::chrono_literals;

// Shared by the scripted provider and by external(), so that the service's lookup by kind finds
// this provider for the candidates below.
constexpr std::string_view kKind = "test-resource";

// A provider of one resource kind whose verdict the test sets.
class scriptedProvider : public extres::Provider {
 public:
  // Present with no error is the approving answer; a test changes only what it wants refused or
  // updated.
  extres::Verdict verdict = extres::Verdict::Present;
  Error fails;
  std::optional<extres::Credential> updated;
  // Mutable because Verify is const. The count lets a test show that a refused credential did not
  // reach verification.
  mutable int verifies = 0;

  std::pair<extres::GraveArtifact, Error> Bury(const Context&, const extres::Credential&,
                                               const extres::MutateHooks&) const override {
    // Approving has no business burying, purging or resurrecting, so these calls answer with an
    // error instead of quietly succeeding.
    return {{}, Error("not used")};
  }
  Result<extres::Credential> Inspect(const Context&, const std::string&) const override {
    return Fail(Error("not used"));
  }
  std::string Kind() const override { return std::string(kKind); }
  Error Purge(const Context&, const extres::Credential&, const extres::GraveArtifact&,
              const extres::MutateHooks&) const override {
    return Error("not used");
  }
  Error Resurrect(const Context&, const extres::Credential&, const extres::GraveArtifact&,
                  const extres::MutateHooks&) const override {
    return Error("not used");
  }
  Error Validate(const extres::Credential& c) const override {
    // Two exact payloads pass: the plain one and the same id with a start time. A payload such as
    // {"id":"r2"} is answered with the identity error.
    return c.Payload.bytes == R"({"id":"r1"})" || c.Payload.bytes == R"({"id":"r1","started":2})"
               ? Error()
               : extres::ErrResourceIdentityChanged;
  }
  std::pair<extres::Observation, Error> Verify(const Context&, const extres::Credential&) const override {
    ++verifies;
    extres::Observation o;
    // Read from the members on every call, so a test can change the answer between two approvals
    // without building a new provider.
    o.Verdict = verdict;
    o.Updated = updated;
    return {o, fails};
  }
};

// Key and display stay "test:r1" whatever the payload, so the forged and the updated credential
// below differ from the original in payload alone.
extres::Credential resource(std::string payload = R"({"id":"r1"})") {
  return extres::Credential{std::string(kKind), "test:r1", "test:r1", jsonio::Raw{std::move(payload)}};
}

class ApproveTest : public testing::EngineTest {
 protected:
  std::shared_ptr<FakeClient> engine = std::make_shared<FakeClient>();
  std::shared_ptr<scriptedProvider> other = std::make_shared<scriptedProvider>();
  ledger::Proposal proposal;

  ApproveTest() {
    // The Docker provider shares `engine` with the fixture, so containers added, cleared or made
    // unreachable by a test are what the service sees.
    svc.External = ContainerSteps(std::make_shared<docker::ContainerProvider>(engine), {other});
    proposal.ID = 7;
    proposal.Project = "/w/proj";
    // Far longer than what is stored: the first test expects "sha256:" and 64 more characters, 71
    // in all, instead of these 5000.
    proposal.Session = std::string(5000, 's');
  }
  // Adds the container to the engine as well, so the candidate's identity is one the engine
  // confirms until the test changes something.
  ledger::Candidate container(const std::string& name, bool running = false) {
    ledger::Candidate c;
    c.Kind = "container";
    c.Container = engine->Add(name, running).Id;
    c.Path = docker::Display(*c.Container);
    c.Lifespan = "1d";
    return c;
  }
  ledger::Candidate external() {
    ledger::Candidate c;
    c.Kind = std::string(kKind);
    c.External = resource();
    c.Path = "test:r1";
    c.Lifespan = "2h";
    return c;
  }
};

TEST_F(ApproveTest, AContainerIsCheckedThenRegisteredWithTheSuggestedLifespan) {
  ledger::Candidate c = container("web", true);  // running: reclaimed, approved like a stopped one
  CandidateApproval a = ApproveContainer(svc, proposal, c, "tiered");
  ASSERT_FALSE(a.failed) << a.err.Message();
  ASSERT_EQ(a.results.size(), 1u);
  EXPECT_EQ(a.results[0].Ref, c.Path);
  ASSERT_TRUE(a.results[0].Item);
  const ledger::Item item = *a.results[0].Item;
  // "1d" counts from the moment of approval by the test clock, hence 24 hours.
  EXPECT_EQ(item.ExpiresAt, clock + 24h);
  EXPECT_EQ(item.Note, "auto-approved #7 (tiered)");
  EXPECT_EQ(item.Source, "proposal");
  EXPECT_EQ(item.Project, "/w/proj");
  EXPECT_EQ(item.Session.substr(0, 7), "sha256:");
  EXPECT_EQ(item.Session.size(), 7u + 64u);

  // Approved again: the tracked item as it is, and no new audit line.
  const auto [before, e1] = svc.Store.History(100);
  // Moving the clock makes a renewal visible: a lifespan counted anew would end an hour later and
  // the items would differ.
  clock += 1h;
  CandidateApproval again = ApproveContainer(svc, proposal, c, "");
  ASSERT_FALSE(again.failed) << again.err.Message();
  EXPECT_EQ(*again.results[0].Item, item);
  EXPECT_EQ(svc.Store.History(100).first.size(), before.size());
}

TEST_F(ApproveTest, WhatTheEngineSaysStopsAnApprovalBeforeAnythingIsWritten) {
  ledger::Candidate gone = container("gone");
  // Cleared after the first candidate took its identity and before the other two are added, so
  // that only "gone" is missing from the engine.
  engine->containers.clear();
  ledger::Candidate badLife = container("web");
  badLife.Lifespan = "forever";
  ledger::Candidate noRecord = container("db");
  noRecord.Container.reset();
  const struct {
    std::string name;
    ledger::Candidate c;
    std::string error;
  } cases[] = {
      {"removed since it was proposed", gone, "container not found"},
      {"a lifespan that does not parse", badLife, "invalid duration"},
      {"no identity on record", noRecord, "container identity changed or is invalid"},
  };
  for (const auto& k : cases) {
    CandidateApproval a = ApproveContainer(svc, proposal, k.c, "");
    EXPECT_TRUE(a.failed) << k.name;
    ASSERT_EQ(a.results.size(), 1u);
    EXPECT_EQ(a.results[0].Ref, k.c.Path);
    EXPECT_FALSE(a.results[0].Item);
    EXPECT_NE(a.results[0].Error.find(k.error), std::string::npos) << k.name << ": " << a.results[0].Error;
    // The text in the result and the returned error must agree, since callers may read either.
    EXPECT_EQ(a.results[0].Error, a.err.Message());
  }
  // One check after the loop covers all three refusals: any of them writing an item would leave it
  // here.
  EXPECT_TRUE(state().Items.empty());
  engine->down = Error("docker unavailable: dial unix /var/run/docker.sock", {docker::ErrDockerUnavailable});
  CandidateApproval down = ApproveContainer(svc, proposal, container("api"), "");
  // The sentinel must survive the approval, not just its text, so that a caller can tell an
  // unreachable engine from a refused candidate.
  EXPECT_TRUE(Is(down.err, docker::ErrDockerUnavailable)) << down.err.Message();
}

TEST_F(ApproveTest, AResourceFollowsItsProvidersVerdict) {
  const struct {
    extres::Verdict verdict;
    std::string error;  // empty: approved
  } cases[] = {
      {extres::Verdict::NotFound, "external resource not found"},
      {extres::Verdict::Identity, "external resource identity changed or is invalid"},
      {extres::Verdict::Busy, "external resource unavailable"},
      {extres::Verdict::Unavailable, "external resource unavailable"},
      {extres::Verdict::Present, ""},
  };
  for (const auto& k : cases) {
    // Present comes last in the table because each refusal asserts an empty ledger, which an
    // earlier approval would break.
    other->verdict = k.verdict;
    CandidateApproval a = ApproveExternal(svc, proposal, external(), "");
    EXPECT_EQ(a.failed, !k.error.empty()) << k.error;
    if (!k.error.empty()) {
      EXPECT_EQ(a.results[0].Error, k.error);
      EXPECT_TRUE(state().Items.empty());
    }
  }
  // The approved item carries the credential the engine gave back when it is valid.
  ledger::State st = state();
  ASSERT_EQ(st.Items.size(), 1u);
  EXPECT_EQ(st.Items[0].Note, "approved #7");
  EXPECT_EQ(st.Items[0].ExpiresAt, clock + 2h);

  // Without this the resource would still be tracked under its key, and Items[0] could be the
  // earlier item with the old payload.
  ASSERT_FALSE(svc.Store.UpdateGraveyard([](ledger::State& s) {
    s.Items.clear();
    return Error();
  }));
  // Reclaimed is approved as well, and the stored payload must be the updated one, not the one the
  // candidate proposed.
  other->verdict = extres::Verdict::Reclaimed;
  other->updated = resource(R"({"id":"r1","started":2})");
  ASSERT_FALSE(ApproveExternal(svc, proposal, external(), "").failed);
  EXPECT_EQ(state().Items[0].External->Payload.bytes, R"({"id":"r1","started":2})");

  // A credential the provider refuses is not even verified; an error of the engine stands.
  const int asked = other->verifies;
  ledger::Candidate forged = external();
  forged.External = resource(R"({"id":"r2"})");
  EXPECT_TRUE(Is(ApproveExternal(svc, proposal, forged, "").err, extres::ErrResourceIdentityChanged));
  // An unchanged count proves that the refusal came from Validate, before the engine was asked.
  EXPECT_EQ(other->verifies, asked);
  // The verdict is still the approving Reclaimed, so the refusal can come from this error alone.
  other->fails = Error("resource has AutoRemove enabled");
  EXPECT_EQ(ApproveExternal(svc, proposal, external(), "").err.Message(), "resource has AutoRemove enabled");
  ledger::Candidate unknown = external();
  unknown.Kind = "other-kind";
  // Both kinds change together, so the refusal is about a kind without a provider and not about a
  // candidate that disagrees with its own credential.
  unknown.External->Kind = "other-kind";
  EXPECT_TRUE(Is(ApproveExternal(svc, proposal, unknown, "").err, extres::ErrResourceUnavailable));
}

}  // namespace
}  // namespace yeld::lifecycle
