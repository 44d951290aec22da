#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registration/internal.h"
#include "registration/test_fixture.h"

namespace yeld::registration {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

// A project whose rule gives the folder bulk/ a day, and a proposal store that records what it
// was asked.
class Observing : public testing::ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    if (IsSkipped()) return;
    TrustRules("bulk/ 1d\n");
    engine.propose = [this](const lifecycle::Service&, std::string_view kind,
                            const std::string& project, const std::string& session,
                            const ledger::Observation*,
                            const std::vector<ledger::Candidate>& candidates) {
      ProposeAnswer a;
      a.Proposal.ID = 100 + static_cast<int64_t>(kinds.size());
      a.Proposal.Kind = std::string(kind);
      a.Proposal.Project = project;
      a.Proposal.Session = session;
      a.Proposal.Candidates.assign(candidates.begin(), candidates.end());
      a.Created = true;
      a.Added = 1;
      kinds.push_back(std::string(kind));
      return a;
    };
  }

  // bulk/ with n small files, or one sparse file of `bytes`.
  std::string Files(int n) {
    for (int i = 0; i < n; ++i) File("bulk/f" + std::to_string(i));
    return In("bulk");
  }
  std::string Sized(int64_t bytes) {
    const std::string f = File("bulk/big.bin", "");
    std::filesystem::resize_file(Path(f), static_cast<uintmax_t>(bytes));
    return f;
  }

  Decision ObserveOne(const std::string& path) {
    Observed got = engine.Observe({path}, "s1");
    EXPECT_EQ(got.decisions.size(), 1u);
    return got.decisions.empty() ? Decision{} : got.decisions[0];
  }
  std::string ClassOf(const Decision& d) {
    if (!d.Item) return "<none>";
    auto r = State().AutoReceipt(d.Item->ID);
    return r ? r->Class : "";
  }

  std::vector<std::string> kinds;
};

TEST_F(Observing, ModeAndConsentDecideAtTheLimits) {
  struct Case {
    std::string name;
    std::string mode;
    std::string consent;
    int files;         // small files in bulk/, or
    int64_t bytes;     // one file of this size when files is 0
    std::string action;
    std::string kind;  // of the proposal
    std::string cls;   // of the registration's receipt
  };
  const Case cases[] = {
      {"200 files", "ask", "approved", 200, 0, "registered", "", ""},
      {"201 files", "ask", "approved", 201, 0, "proposed", "large", ""},
      {"201 files tiered", "tiered", "approved", 201, 0, "proposed", "large", ""},
      {"201 files auto", "auto", "approved", 201, 0, "registered", "", "auto"},
      {"1 GiB", "ask", "approved", 0, kGiB, "registered", "", ""},
      {"1 GiB and a byte", "ask", "approved", 0, kGiB + 1, "proposed", "large", ""},
      {"no consent ask", "ask", "", 1, 0, "proposed", "onboard", ""},
      {"no consent tiered", "tiered", "", 1, 0, "proposed", "onboard", ""},
      {"no consent auto", "auto", "", 1, 0, "registered", "", "auto"},
      {"declined auto", "auto", "declined", 1, 0, "skipped", "", ""},
      {"declined ask", "ask", "declined", 1, 0, "skipped", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Path(In("bulk")));
    ASSERT_FALSE(svc.Store.UpdateHot([](ledger::State& st) {
      st.Items.clear();
      st.AutoReceipts.clear();
      st.Projects.clear();
      return Error();
    }));
    kinds.clear();
    svc.ProposalMode = c.mode;
    if (!c.consent.empty()) SetConsent(c.consent);
    auto propose = engine.propose;
    engine = Fresh();
    engine.propose = propose;
    const std::string path = c.files > 0 ? Files(c.files) + "/f0" : Sized(c.bytes);

    Decision d = ObserveOne(path);
    EXPECT_EQ(d.Action, c.action) << d.Reason;
    EXPECT_EQ(d.Path, path);
    if (c.action == "registered") {
      ASSERT_TRUE(d.Item.has_value());
      EXPECT_EQ(d.Item->Path, In("bulk"));
      EXPECT_EQ(ClassOf(d), c.cls);
    }
    EXPECT_EQ(kinds, c.kind.empty() ? std::vector<std::string>{}
                                    : std::vector<std::string>{c.kind});
    if (c.action == "skipped") {
      EXPECT_EQ(d.Reason, "automatic registration declined");
    }
  }
}

TEST_F(Observing, MeasuringStopsAtTheFirstFileOverALimit) {
  Files(250);
  internal::Size size = internal::Measure(In("bulk"));
  EXPECT_EQ(size.files, 201);
  std::filesystem::create_directory_symlink(Path(In("bulk")), Path(In("link")));
  EXPECT_EQ(internal::Measure(In("link")).files, 0);
}

TEST_F(Observing, OffModeReadsNothingAndSkipsEveryPath) {
  svc.ProposalMode = "";
  engine = Fresh();
  // A ledger that cannot be read shows that nothing reads it.
  Write(pathutil::Join({data, "store.json"}), "{broken");
  Observed got = engine.Observe({Files(1), In("nowhere")}, "s1");
  ASSERT_EQ(got.decisions.size(), 2u);
  for (const Decision& d : got.decisions) {
    EXPECT_EQ(d.Action, "skipped");
    EXPECT_EQ(d.Reason, "automatic registration is off");
  }
  EXPECT_FALSE(got.err);
  EXPECT_TRUE(kinds.empty());
}

TEST_F(Observing, ObservationsAlreadyCompletedAreSkipped) {
  const std::string f = Files(1) + "/f0";
  ledger::Observation o;
  o.Path = f;
  o.Session = "s1";
  o.Token = "tok-1";
  o.ObservedAt = clock;
  o.Identity = *native->Identify(f);
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& st) {
    st.ObservationReceipts[o.Token] = clock;
    return Error();
  }));
  Observed got = engine.ObserveCaptured({o});
  ASSERT_EQ(got.decisions.size(), 1u);
  EXPECT_EQ(got.decisions[0].Action, "skipped");
  EXPECT_EQ(got.decisions[0].Reason, "observation already completed");
  EXPECT_TRUE(kinds.empty());
}

TEST_F(Observing, AReplacedObjectThatNoRuleCoversIsLeftUntouched) {
  const std::string f = File("notes.txt");
  ledger::Observation o;
  o.Path = f;
  o.Session = "s1";
  o.Token = "tok-2";
  o.ObservedAt = clock;
  o.Identity = *native->Identify(f);
  std::filesystem::remove(Path(f));
  File("notes.txt", "another");
  Observed got = engine.ObserveCaptured({o});
  ASSERT_EQ(got.decisions.size(), 1u);
  EXPECT_EQ(got.decisions[0].Action, "skipped");
  EXPECT_EQ(got.decisions[0].Reason.rfind("observed object at " + f + " changed; replacement left untouched", 0), 0u)
      << got.decisions[0].Reason;
}

TEST_F(Observing, NoticesOfOneProposalMerge) {
  // Both units fall into the same proposal: one notice, the later proposal, Created as first.
  int calls = 0;
  engine.propose = [&](const lifecycle::Service&, std::string_view kind, const std::string&,
                       const std::string&, const ledger::Observation*,
                       const std::vector<ledger::Candidate>& c) {
    ProposeAnswer a;
    a.Proposal.ID = 7;
    a.Proposal.Kind = std::string(kind);
    a.Proposal.Candidates.assign(static_cast<size_t>(++calls), c.front());
    a.Created = calls == 1;
    a.Added = 1;
    return a;
  };
  TrustRules("bulk/ 1d\nmore/ 1d\n");
  Observed got = engine.Observe({Files(1) + "/f0", File("more/x")}, "s1");
  ASSERT_EQ(got.notices.size(), 1u);
  EXPECT_TRUE(got.notices[0].Created);
  EXPECT_EQ(got.notices[0].Proposal.Candidates.size(), 2u);

  // Two captured observations: the later notice replaces the first wholly.
  calls = 0;
  std::vector<ledger::Observation> obs;
  for (const std::string& p : {In("bulk/f0"), In("more/x")}) {
    ledger::Observation o;
    o.Path = p;
    o.Session = "s1";
    o.Token = "t-" + p;
    o.ObservedAt = clock;
    o.Identity = *native->Identify(p);
    obs.push_back(o);
  }
  got = Fresh().ObserveCaptured(obs);
  Engine e = Fresh();
  e.propose = engine.propose;
  got = e.ObserveCaptured(obs);
  ASSERT_EQ(got.notices.size(), 1u);
  EXPECT_FALSE(got.notices[0].Created);

  // Already told to this session and nothing new: proposed, but no notice.
  e.propose = [](const lifecycle::Service&, std::string_view, const std::string&,
                 const std::string& session, const ledger::Observation*,
                 const std::vector<ledger::Candidate>&) {
    ProposeAnswer a;
    a.Proposal.ID = 7;
    a.Proposal.Notified = {session};
    return a;
  };
  got = e.Observe({In("bulk/f0")}, "s1");
  ASSERT_EQ(got.decisions.size(), 1u);
  EXPECT_EQ(got.decisions[0].Action, "proposed");
  EXPECT_TRUE(got.notices.empty());
}

}  // namespace
}  // namespace yeld::registration
