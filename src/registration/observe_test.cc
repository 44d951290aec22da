/*
 * Puts project files through the engine's Observe and ObserveCaptured and checks the decision each
 * path gets, the notices, and what ends up in the ledger. The first fixture swaps engine.propose
 * for a recorder, so its tests see which proposals are asked for without storing them; the second
 * keeps the engine's own propose and reads the stored proposals back through State(). Both rest on
 * ProjectTest for the repository, store and clock, and set trusted rules before anything is
 * observed. Observe takes bare paths, while ObserveCaptured takes observations with a token and a
 * file identity, which is how repeated reports and replaced files come to light. Tests that run
 * several cases reset the ledger between them.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "registration/internal.h"
#include "registration/test_fixture.h"
#include "support/temp_dir.h"

namespace yeld::registration {
namespace {

// The size cases sit on this value: a file of exactly 1073741824 bytes is still registered in ask
// mode, one of 1073741825 bytes is proposed as large.
constexpr int64_t kGiB = int64_t{1} << 30;

// A project whose rule gives the folder bulk/ a day, and a proposal store that records what it
// was asked.
class Observing : public testing::ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the rest
    // would run on a project that was not set up.
    if (IsSkipped()) return;
    TrustRules("bulk/ 1d\n");
    // The function captures the fixture, not the engine, so a copy given to another engine still
    // records into the same kinds.
    engine.propose = [this](const lifecycle::Service&, std::string_view kind,
                            const std::string& project, const std::string& session,
                            const ledger::Observation*,
                            const std::vector<ledger::Candidate>& candidates) {
      ProposeAnswer a;
      // The ID is taken before kinds grows: the first call answers 100, the second 101, so two
      // calls never look like one proposal.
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
    // The result is the folder, so callers add a name to get a path to observe, as in Files(1) +
    // "/f0".
    return In("bulk");
  }
  // Growing an empty file with resize_file gives it the size without writing the data. The result
  // is the file itself, not the folder as with Files.
  std::string Sized(int64_t bytes) {
    const std::string f = File("bulk/big.bin", "");
    std::filesystem::resize_file(Path(f), static_cast<uintmax_t>(bytes));
    return f;
  }

  // The fatal ASSERT macros cannot be used in a function that returns a value, so an empty answer
  // fails the EXPECT and yields a default Decision instead of an access past the end.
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

  // One entry for each call of the recording propose, in call order. Clearing it also starts the
  // proposal IDs at 100 again.
  std::vector<std::string> kinds;
};

// Each row observes a single file, yet the decision is about its unit, the folder bulk/, whose
// total count and size are what the limits apply to.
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
  // The limits are inclusive: 200 files or exactly 1 GiB register with consent, while 201 files or
  // one byte more become a large proposal. Auto mode passes over the file limit and the missing
  // consent, but a declined project is skipped there too.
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
    // Files of the row before would count towards this one: after a row with 201 files, the 1 GiB
    // row would measure 202 files and be proposed as large.
    std::filesystem::remove_all(Path(In("bulk")));
    ASSERT_FALSE(svc.Store.UpdateHot([](ledger::State& st) {
      st.Items.clear();
      st.AutoReceipts.clear();
      // Rows with an empty consent never call SetConsent, so they depend on this to drop the
      // consent an earlier row gave the project.
      st.Projects.clear();
      return Error();
    }));
    kinds.clear();
    svc.options.ProposalMode = c.mode;
    if (!c.consent.empty()) SetConsent(c.consent);
    // Assigning Fresh() replaces the whole engine, the recorder included, so the recorder is
    // copied out first and put back after.
    auto propose = engine.propose;
    engine = Fresh();
    engine.propose = propose;
    const std::string path =
        c.files > 0 ? pathutil::Join({Files(c.files), "f0"}) : Sized(c.bytes);

    Decision d = ObserveOne(path);
    EXPECT_EQ(d.Action, c.action) << d.Reason;
    EXPECT_EQ(d.Path, path);
    if (c.action == "registered") {
      ASSERT_TRUE(d.Item.has_value());
      EXPECT_EQ(d.Item->Path, In("bulk"));
      EXPECT_EQ(ClassOf(d), c.cls);
    }
    // The whole list is compared, so a registered or skipped row also proves that propose was not
    // called at all.
    EXPECT_EQ(kinds, c.kind.empty() ? std::vector<std::string>{}
                                    : std::vector<std::string>{c.kind});
    if (c.action == "skipped") {
      EXPECT_EQ(d.Reason, "automatic registration declined");
    }
  }
}

// With 250 files the count ends at 201, the first value over the limit of 200; the other 49 cannot
// change the answer.
TEST_F(Observing, MeasuringStopsAtTheFirstFileOverALimit) {
  Files(250);
  internal::Size size = internal::Measure(In("bulk"));
  EXPECT_EQ(size.files, 201);
  std::error_code ec;
  // Some systems refuse to make links, so this part comes last and a skip here still leaves the
  // count above checked. The link leads to a folder of 250 files, and 0 shows that Measure does
  // not go through it.
  std::filesystem::create_directory_symlink(Path(In("bulk")), Path(In("link")), ec);
  if (ec) GTEST_SKIP() << "symbolic links cannot be made here: " << ec.message();
  EXPECT_EQ(internal::Measure(In("link")).files, 0);
}

TEST_F(Observing, OffModeReadsNothingAndSkipsEveryPath) {
  // The empty mode is the off mode. It is set before Fresh() so that the new engine starts with
  // it.
  svc.options.ProposalMode = "";
  engine = Fresh();
  // A ledger that cannot be read shows that nothing reads it.
  Write(pathutil::Join({data, "store.json"}), "{broken");
  // One path exists and is covered by a rule, the other does not exist; both must get the same
  // answer, since neither is looked at.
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
  // The identity is that of the file as it stands, so the skip cannot come from a changed object.
  o.Identity = *native->Identify(f);
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& st) {
    // A receipt is found by the token alone. The file lies in bulk/, which has a rule, so only
    // this entry accounts for the skip.
    st.ObservationReceipts[o.Token] = clock;
    return Error();
  }));
  Observed got = engine.ObserveCaptured({o});
  ASSERT_EQ(got.decisions.size(), 1u);
  EXPECT_EQ(got.decisions[0].Action, "skipped");
  EXPECT_EQ(got.decisions[0].Reason, "observation already completed");
  EXPECT_TRUE(kinds.empty());
}

// The rules name only bulk/, so notes.txt has no lifespan to be registered with, and the reason
// must still report the replacement.
TEST_F(Observing, AReplacedObjectThatNoRuleCoversIsLeftUntouched) {
  const std::string f = File("notes.txt");
  ledger::Observation o;
  o.Path = f;
  o.Session = "s1";
  o.Token = "tok-2";
  o.ObservedAt = clock;
  o.Identity = *native->Identify(f);
  // This must come after Identify: the observation then holds the identity of an object that is no
  // longer at the path.
  yeld::testing::ReplaceFileBytes(Path(f), "another");
  Observed got = engine.ObserveCaptured({o});
  ASSERT_EQ(got.decisions.size(), 1u);
  EXPECT_EQ(got.decisions[0].Action, "skipped");
  const std::string replaced = "observed object at " + f + " changed; replacement left untouched";
  // Searching backwards from position 0 can match only at the start, so this checks a prefix and
  // lets the reason go on after it.
  EXPECT_EQ(got.decisions[0].Reason.rfind(replaced, 0), 0u)
      << got.decisions[0].Reason;
}

TEST_F(Observing, NoticesOfOneProposalMerge) {
  // Both units fall into the same proposal: one notice, the later proposal, Created as first.
  int calls = 0;
  // Gathers candidates over the calls as a store would: the first answer carries one and Created
  // true, the second carries two and Created false. The merged notice must hold two candidates and
  // still say Created.
  std::vector<ledger::Candidate> held;
  engine.propose = [&](const lifecycle::Service&, std::string_view kind, const std::string&,
                       const std::string&, const ledger::Observation*,
                       const std::vector<ledger::Candidate>& c) {
    ProposeAnswer a;
    a.Proposal.ID = 7;
    a.Proposal.Kind = std::string(kind);
    held.insert(held.end(), c.begin(), c.end());
    for (const ledger::Candidate& each : held) a.Proposal.Candidates.push_back(each);
    a.Created = ++calls == 1;
    a.Added = static_cast<int>(c.size());
    return a;
  };
  // The second rule makes more/ a unit of its own, so the two paths lead to two propose calls
  // rather than one.
  TrustRules("bulk/ 1d\nmore/ 1d\n");
  Observed got = engine.Observe({Files(1) + "/f0", File("more/x")}, "s1");
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(got.notices.size(), 1u);
  EXPECT_TRUE(got.notices[0].Created);
  EXPECT_EQ(got.notices[0].Proposal.Candidates.size(), 2u);
  for (const Decision& d : got.decisions) EXPECT_EQ(d.Action, kProposed) << d.Path;

  // Two captured observations: the later notice replaces the first wholly.
  calls = 0;
  // With both reset, the captured run gets the same two answers as before, and the notice showing
  // Created false must come from the second.
  held.clear();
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
  Engine e = Fresh();
  // The copied function still refers to this test's calls and held, so the counting goes on across
  // engines.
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
    // Naming the session here is what marks it as told; the decision stays proposed and only the
    // notice falls away.
    a.Proposal.Notified = {session};
    return a;
  };
  got = e.Observe({In("bulk/f0")}, "s1");
  ASSERT_EQ(got.decisions.size(), 1u);
  EXPECT_EQ(got.decisions[0].Action, "proposed");
  EXPECT_TRUE(got.notices.empty());

  // A refused update leaves every unit it held unproposed, each with the store's error.
  e.propose = [](const lifecycle::Service&, std::string_view, const std::string&, const std::string&,
                 const ledger::Observation*, const std::vector<ledger::Candidate>&) {
    ProposeAnswer a;
    a.err = Error("proposal store refused");
    return a;
  };
  got = e.Observe({In("bulk/f0"), In("more/x")}, "s1");
  ASSERT_EQ(got.decisions.size(), 2u);
  for (const Decision& d : got.decisions) {
    EXPECT_NE(d.Action, "proposed") << d.Path;
    // The text is searched for inside the message, so the engine may add words of its own around
    // the store's error.
    EXPECT_NE(d.Err.Message().find("proposal store refused"), std::string::npos) << d.Path;
  }
  EXPECT_TRUE(got.err);
  EXPECT_TRUE(got.notices.empty());
}

// The rule *.out makes every file its own unit, so 40 paths mean 40 decisions and nothing is
// folded into a folder.
TEST_F(Observing, ASessionsLeftoversAskGitAboutTheirWorkTreeTogether) {
  // Registered at once with the project's consent, proposed without it: either way Git is asked
  // about the observed paths of a work tree in one query, not once per path.
  for (const std::string consent : {"approved", ""}) {
    SCOPED_TRACE(consent.empty() ? "no consent" : consent);
    // Each case has files of its own in the one repository (Git's objects are read-only on
    // Windows, so the repository is not made anew).
    const std::string prefix = consent.empty() ? "b" : "a";
    // The first case's files stay on disk, so only the ledger is reset, along with the project's
    // consent.
    ASSERT_FALSE(svc.Store.UpdateHot([](ledger::State& st) {
      st.Items.clear();
      st.AutoReceipts.clear();
      st.Projects.clear();
      return Error();
    }));
    TrustRules("*.out 2h\n");
    if (!consent.empty()) SetConsent(consent);
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) paths.push_back(File(fmt::format("{}{}.out", prefix, i)));
    // Adding to the index is enough for a file to count as tracked; no commit is needed. Two
    // positions inside the list show that the answers of the shared query go back to the right
    // paths.
    RunGit(repo, {"add", prefix + "7.out", prefix + "31.out"});
    kinds.clear();

    // The engine holds only a pointer to this runner, so it is declared first and outlives the
    // engine. The git add above is not counted.
    testing::CountingRunner counting;
    Engine e = Fresh();
    e.Tools.runner = &counting;
    e.propose = engine.propose;
    Observed got = e.Observe(paths, "s1");
    ASSERT_EQ(got.decisions.size(), paths.size());
    const std::string untracked = consent.empty() ? "proposed" : "registered";
    for (size_t i = 0; i < paths.size(); ++i) {
      const bool tracked = i == 7 || i == 31;
      EXPECT_EQ(got.decisions[i].Action, tracked ? "skipped" : untracked) << i;
      if (tracked) {
        EXPECT_EQ(got.decisions[i].Reason, "Git tracks it (or something inside it)");
      }
    }
    // With consent, 40 paths less the 2 tracked ones leave 38 items; without it nothing is
    // registered.
    EXPECT_EQ(State().Items.size(), consent.empty() ? 0u : paths.size() - 2);
    // Asking path by path would take at least 40 runs, so a bound of 2 is enough to prove the
    // shared query.
    EXPECT_LE(counting.runs.load(), 2);
  }
}

}  // namespace
}  // namespace yeld::registration

namespace yeld::registration {
namespace {

// The engine's own propose stays in place here, so proposals reach the ledger and can be read
// back. Two rules with different lifespans make a/ and b/ separate units of one project.
class ObservingWithTheStore : public testing::ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    if (IsSkipped()) return;
    TrustRules("a/ 1d\nb/ 2d\n");
  }
  // The identity is read at the moment of the call, so the file must exist by then, and a later
  // replacement makes the observation out of date. The time is the test clock's; tests that need
  // another one change it afterwards.
  ledger::Observation Observation(const std::string& path, const std::string& token) {
    ledger::Observation o;
    o.Path = path;
    o.Session = "s1";
    o.Token = token;
    o.ObservedAt = clock;
    o.Identity = *native->Identify(path);
    return o;
  }
};

TEST_F(ObservingWithTheStore, UnitsOfOneProjectGoIntoOneOnboardProposal) {
  const std::string a = File("a/x.txt");
  const std::string b = File("b/y.txt");
  Observed got = engine.ObserveCaptured({Observation(a, "t1"), Observation(b, "t2")});
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(got.decisions.size(), 2u);
  EXPECT_EQ(got.decisions[0].Action, "proposed") << got.decisions[0].Reason;
  EXPECT_EQ(got.decisions[1].Action, "proposed") << got.decisions[1].Reason;
  ASSERT_EQ(got.notices.size(), 1u);
  EXPECT_FALSE(got.notices[0].Created);  // the second notice replaced the first wholly
  const ledger::State st = State();
  // The unit b/ joins the proposal that a/ opened instead of starting a second one.
  ASSERT_EQ(st.Proposals.size(), 1u);
  EXPECT_EQ(st.Proposals[0].Kind, "onboard");
  ASSERT_EQ(st.Proposals[0].Candidates.size(), 2u);
  EXPECT_EQ(st.Proposals[0].Candidates[0].Path, In("a"));
  EXPECT_EQ(st.Proposals[0].Candidates[0].Lifespan, "1d");
  // The rule is given as its pattern followed by the rules file and the line it stands on.
  EXPECT_EQ(st.Proposals[0].Candidates[0].Rule, "a/ (.yeldrules:1)");
  EXPECT_TRUE(st.Items.empty());

  // The same observations again: each is already completed.
  got = Fresh().ObserveCaptured({Observation(a, "t1")});
  ASSERT_EQ(got.decisions.size(), 1u);
  EXPECT_EQ(got.decisions[0].Reason, "observation already completed");
}

TEST_F(ObservingWithTheStore, ARegistrationCompletesItsObservationAndChecksItFirst) {
  SetConsent("approved");
  const std::string a = File("a/x.txt");
  Observed got = engine.ObserveCaptured({Observation(a, "t1")});
  ASSERT_EQ(got.decisions.size(), 1u);
  EXPECT_EQ(got.decisions[0].Action, "registered") << got.decisions[0].Reason;
  // Registering also stores the receipt under the observation's token, which is what lets a
  // repeated report be recognised.
  EXPECT_EQ(State().ObservationReceipts.count("t1"), 1u);

  // The object at the written path was replaced after the hook saw it: nothing is registered.
  const std::string b = File("b/y.txt");
  // Captured before the replacement below; the other order would record the new object and find
  // nothing changed.
  const ledger::Observation seen = Observation(b, "t2");
  yeld::testing::ReplaceFileBytes(Path(b), "replacement");
  got = Fresh().ObserveCaptured({seen});
  ASSERT_EQ(got.decisions.size(), 1u);
  EXPECT_EQ(got.decisions[0].Action, "skipped");
  EXPECT_NE(got.decisions[0].Reason.find("changed; replacement left untouched"), std::string::npos)
      << got.decisions[0].Reason;
  // The one item is a/ from the first half.
  EXPECT_EQ(State().Items.size(), 1u);
}

// One batch decides on the ledger it read first; what the batch itself changes in the ledger
// beyond its own registrations is read again before the next path is decided.
TEST_F(ObservingWithTheStore, ARepeatedReportInTheBatchIsAlreadyCompleted) {
  struct Case {
    std::string consent;
    std::string first;  // action of the first report
  };
  for (const Case& c : {Case{"approved", "registered"}, Case{"", "proposed"}}) {
    SCOPED_TRACE(c.consent.empty() ? "no consent" : c.consent);
    ASSERT_FALSE(svc.Store.UpdateHot([](ledger::State& st) {
      st.Items.clear();
      st.AutoReceipts.clear();
      st.Projects.clear();
      st.Proposals.clear();
      return Error();
    }));
    if (!c.consent.empty()) SetConsent(c.consent);
    const std::string a = File("a/x.txt");
    // The reset above leaves ObservationReceipts alone, so each case needs its own token. With a
    // shared one, the second case would find its first report already completed.
    const ledger::Observation o = Observation(a, "t-" + c.first);

    // The same observation stands twice in one batch, so the second can be recognised only if the
    // receipt written for the first is seen within the batch.
    Observed got = Fresh().ObserveCaptured({o, o});

    ASSERT_EQ(got.decisions.size(), 2u);
    EXPECT_EQ(got.decisions[0].Action, c.first) << got.decisions[0].Reason;
    EXPECT_EQ(got.decisions[1].Action, "skipped");
    EXPECT_EQ(got.decisions[1].Reason, "observation already completed");
    EXPECT_EQ(State().Items.size(), c.first == "registered" ? 1u : 0u);
  }
}

TEST_F(ObservingWithTheStore, AWriteEndsAKeptFolderExemptionForTheNextPathOfTheBatch) {
  SetConsent("approved");
  const std::string before = File("a/before.txt");
  const std::string after = File("a/after.txt");
  // The exemption is tied to the folder's identity, since the folder is the unit that was kept,
  // not one file in it.
  const fs::Identity folder = *native->Identify(In("a"));
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& st) {
    ledger::AutoExemption kept;
    kept.Identity = folder;
    kept.KeptAt = clock;
    st.AutoExemptions.push_back(kept);
    return Error();
  }));
  // KeptAt is the clock's time. A write one minute earlier is covered by the exemption, while one
  // a minute later ends it and lets the folder be registered.
  ledger::Observation old_write = Observation(before, "t1");
  old_write.ObservedAt = clock - std::chrono::minutes(1);
  ledger::Observation new_write = Observation(after, "t2");
  new_write.ObservedAt = clock + std::chrono::minutes(1);

  Observed got = engine.ObserveCaptured({old_write, new_write});

  ASSERT_EQ(got.decisions.size(), 2u);
  EXPECT_EQ(got.decisions[0].Action, "skipped");
  EXPECT_EQ(got.decisions[0].Reason, "kept by resurrect or spare until its next write");
  EXPECT_EQ(got.decisions[1].Action, "registered") << got.decisions[1].Reason;
  const ledger::State st = State();
  // The later write must remove the exemption from the ledger, not just pass over it for this
  // batch.
  EXPECT_TRUE(st.AutoExemptions.empty());
  ASSERT_EQ(st.Items.size(), 1u);
  EXPECT_EQ(st.Items[0].Path, In("a"));
}

// Another process registers the second unit after the batch read the ledger: the registration's
// own check under the lock refuses it, and the unit keeps the one record it has.
TEST_F(ObservingWithTheStore, AUnitRegisteredElsewhereAfterTheBatchReadIsNotRegisteredTwice) {
  SetConsent("approved");
  const std::string a = File("a/x.txt");
  const std::string b = File("b/y.txt");
  ledger::Item by_hand;
  // The engine calls this while deciding on a/, after the batch has read the ledger, which makes
  // it the moment to register b/ from outside. The ID check makes that happen once, and the answer
  // false lets both units go on as untracked.
  engine.tracked = [&](const project::Project&, const std::string& unit) {
    if (unit == In("a") && by_hand.ID == 0) by_hand = Track(In("b"));
    return std::pair<bool, Error>{false, Error()};
  };

  Observed got = engine.ObserveCaptured({Observation(a, "t1"), Observation(b, "t2")});

  ASSERT_EQ(got.decisions.size(), 2u);
  EXPECT_EQ(got.decisions[0].Action, "registered") << got.decisions[0].Reason;
  EXPECT_EQ(got.decisions[1].Action, "skipped");
  EXPECT_NE(got.decisions[1].Reason.find("already has a lifespan"), std::string::npos)
      << got.decisions[1].Reason;
  EXPECT_FALSE(got.decisions[1].Item);
  const ledger::State st = State();
  ASSERT_EQ(st.Items.size(), 2u);
  const int b_index = st.Index(by_hand.ID);
  ASSERT_GE(b_index, 0);
  EXPECT_EQ(st.Items[b_index].Path, In("b"));

  // An unchanged revision shows that the refused registration did not write to the existing record
  // either.
  EXPECT_EQ(st.Items[b_index].Rev, by_hand.Rev);
}
}  // namespace
}  // namespace yeld::registration
