/*
 * Drives the engine that turns a rules file into one decision per path, and checks the action,
 * unit, reason and rule it reports. The tests share the fixture's repository, clock, ledger and
 * engine. A typical test writes or trusts a rules file, creates files, calls Apply and then
 * compares decisions by index, because they come back in input order. Dry runs exercise the
 * judging alone, while real runs also check what reached the ledger. RecheckRules and a direct
 * lifecycle Add cover the checks made outside Apply.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "registration/schema.h"
#include "registration/test_fixture.h"

namespace yeld::registration {
namespace {

using testing::CountingRunner;
using testing::ProjectTest;

class RuleDecisions : public ProjectTest {};

TEST_F(RuleDecisions, CheckGivesEachPathItsDecisionAndRegistersNothing) {
  // The order of these lines matters: the expected rule texts end in the line number, so "kept.txt
  // 1d" on the third line is reported as "kept.txt (.yeldrules:3)".
  TrustRules("scratch/ 36h\nnode_modules/ 1d\nkept.txt 1d\n*.out 2h\n");
  const std::string a = File("scratch/a.txt");
  const std::string b = File("scratch/B.txt");
  const std::string plain = File("src/main.cc");
  const std::string dep = File("web/node_modules/left-pad/index.js");
  const std::string kept = File("kept.txt");
  // Staging is enough for Git to count the file as tracked; no commit is needed. Since rule 3
  // matches kept.txt, only Git's answer can turn it down.
  RunGit(repo, {"add", "kept.txt"});
  // The name matches "*.out", so the skip comes from the file's place outside the repository and
  // not from a lack of rules.
  const std::string away = Write(pathutil::Join({outside, "x.out"}));
  const std::string gone = In("gone.out");

  Options check;
  check.DryRun = true;
  Decisions got = engine.Apply({a, b, plain, dep, kept, away, gone}, check);
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(got.decisions.size(), 7u);

  struct Want {
    std::string action, unit, reason, rule;
  };
  // Same order as the arguments to Apply. Only six of the seven decisions are listed: the last
  // one's reason is matched by a fragment further down.
  const Want want[] = {
      {"would-register", In("scratch"), "", "scratch/ (.yeldrules:1)"},
      {"skipped", In("scratch"), "already handled in this batch", "scratch/ (.yeldrules:1)"},
      {"skipped", plain, "no rule gives it a lifespan", ""},
      {"skipped", In("web/node_modules"),
       "dependencies, build output and caches are never registered automatically (" +
           In("web/node_modules") + ")",
       "node_modules/ (.yeldrules:2)"},
      {"skipped", kept, "Git tracks it (or something inside it)", "kept.txt (.yeldrules:3)"},
      {"skipped", "", "not inside a Git work tree", ""},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    const Decision& d = got.decisions[i];
    EXPECT_EQ(d.Action, want[i].action) << i << ": " << d.Reason;
    EXPECT_EQ(d.Unit, want[i].unit) << i;
    EXPECT_EQ(d.Reason, want[i].reason) << i;
    EXPECT_EQ(d.Rule, want[i].rule) << i;
  }
  EXPECT_EQ(got.decisions[0].Lifespan, "36h");
  EXPECT_EQ(got.decisions[6].Action, "skipped");
  EXPECT_NE(got.decisions[6].Reason.find("no such file"), std::string::npos);
  // The first decision said would-register, yet a dry run must leave the ledger empty.
  EXPECT_TRUE(State().Items.empty());

  // Pins the key order and the absence of the reason key when the reason is empty. Both paths go
  // through Marshal in the expected text too, so any escaping in them agrees on both sides.
  auto json = jsonio::Marshal(got.decisions[0]);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, "{\"path\":" + *jsonio::Marshal(a) + ",\"unit\":" +
                       *jsonio::Marshal(In("scratch")) +
                       ",\"lifespan\":\"36h\",\"rule\":\"scratch/ (.yeldrules:1)\","
                       "\"action\":\"would-register\"}");
}

TEST_F(RuleDecisions, ApplyRegistersTheUnitOnceWithTheRuleAsNote) {
  TrustRules("scratch/ 36h\n");
  const std::string a = File("scratch/a.txt");
  const std::string b = File("scratch/b.txt");
  Decisions got = engine.Apply({a, b}, Options{});
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(got.decisions.size(), 2u);
  ASSERT_EQ(got.decisions[0].Action, "registered") << got.decisions[0].Reason;
  ASSERT_TRUE(got.decisions[0].Item.has_value());
  // Copied out because the id is needed again below, to match the reason given by the second
  // Apply.
  const ledger::Item item = *got.decisions[0].Item;
  EXPECT_EQ(item.Path, In("scratch"));
  EXPECT_EQ(item.Note, "rule scratch/ (.yeldrules:1)");
  EXPECT_EQ(item.Source, "rule");
  EXPECT_EQ(item.Project, repo);
  // Exact equality holds only if the 36h of the rule are counted from the fixture's clock and not
  // from the real time.
  EXPECT_EQ(item.ExpiresAt, clock + std::chrono::hours(36));
  EXPECT_EQ(got.decisions[1].Reason, "already handled in this batch");
  EXPECT_EQ(State().Items.size(), 1u);

  // A later call sees the item by its identity.
  Decisions again = Fresh().Apply({a}, Options{});
  ASSERT_EQ(again.decisions.size(), 1u);
  EXPECT_EQ(again.decisions[0].Action, "skipped");
  EXPECT_EQ(again.decisions[0].Reason, "already has a lifespan (#" + std::to_string(item.ID) + ")");
}

TEST_F(RuleDecisions, ApplyAsksGitAboutTheWholeBatchTogether) {
  TrustRules("*.out 2h\n");
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) paths.push_back(File(fmt::format("f{}.out", i)));
  // The loop below relies on file f<i>.out sitting at index i, so these two names must stay in
  // step with the indexes 7 and 31 there.
  RunGit(repo, {"add", "f7.out", "f31.out"});

  CountingRunner counting;
  Engine e = Fresh();
  // Must be set before Apply, so that the Git call made for the batch goes through the counter.
  e.Tools.runner = &counting;
  Decisions got = e.Apply(paths, Options{});
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(got.decisions.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const bool tracked = i == 7 || i == 31;
    EXPECT_EQ(got.decisions[i].Action, tracked ? "skipped" : "registered") << i;
    if (tracked) {
      EXPECT_EQ(got.decisions[i].Reason, "Git tracks it (or something inside it)");
    }
  }
  EXPECT_EQ(State().Items.size(), paths.size() - 2);
  // Whether the paths are tracked is one question for all of them, not a git process per path.
  EXPECT_EQ(counting.runs.load(), 1);
}

TEST_F(RuleDecisions, AUnitOverlappingATrackedItemIsSkipped) {
  // With "box/" the unit is the folder, not the file. So box/other.txt is judged as box, which
  // holds the tracked box/held.txt, while area/f.out is its own unit and lies inside the tracked
  // area. The two paths cover both directions of overlap.
  TrustRules("box/ 1d\n*.out 2h\n");
  const ledger::Item held = Track(File("box/held.txt"));
  const ledger::Item area = Track(Dir("area"));
  const std::string inside = File("area/f.out");
  const std::string holder = File("box/other.txt");
  Options check;
  check.DryRun = true;
  Decisions got = engine.Apply({inside, holder}, check);
  ASSERT_EQ(got.decisions.size(), 2u);
  EXPECT_EQ(got.decisions[0].Reason,
            "lies inside #" + std::to_string(area.ID) + ", which already has a lifespan");
  EXPECT_EQ(got.decisions[1].Reason,
            "holds #" + std::to_string(held.ID) + ", which has its own lifespan");
}

// A tracked object is judged where it is now, not only by the path it was recorded at: a file
// whose own identity is tracked under another name, and a folder recorded through a link that
// now holds the file, both still stop it, in the rule's vetting and in the registration itself.
TEST_F(RuleDecisions, AFileIsJudgedByWhereTrackedObjectsAreNow) {
  TrustRules("*.out 2h\n");
  struct Case {
    std::string name;
    std::string path;     // the new file
    std::string recorded; // the record's path, rewritten after tracking
    std::string vetted;   // the rule's reason, with N for the record's id
  };
  // The error-code overload keeps a system that refuses links from throwing; the result decides
  // how many cases run and whether the test ends as skipped.
  std::error_code linkErr;
  std::filesystem::create_directory_symlink(Path(Dir("real")), Path(In("link")), linkErr);
  const Case cases[] = {
      {"same file, recorded under another name", File("renamed.out"), In("before.out"),
       "already has a lifespan (#N)"},
      {"folder recorded through a link", File("real/area/f.out"), In("link/area"),
       "lies inside #N, which already has a lifespan"},
  };
  // The object really tracked for the case at the same index. The folder real/area exists only
  // because the table above created a file in it, so this must come after the table.
  const std::string tracked[] = {cases[0].path, In("real/area")};
  // Without a link only the first case can be made.
  const size_t runnable = linkErr ? 1 : std::size(cases);
  for (size_t i = 0; i < runnable; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const ledger::Item item = Track(tracked[i]);
    // Changes the recorded path and nothing else, so the record still carries the identity of the
    // object it was made for. From here on, comparing path text alone would no longer find the
    // conflict.
    Error err = svc.Store.UpdateHot([&](ledger::State& st) {
      for (auto& it : st.Items) {
        if (it.ID == item.ID) it.Path = c.recorded;
      }
      return Error();
    });
    ASSERT_FALSE(err) << err.Message();
    const std::string id = std::to_string(item.ID);
    std::string vetted = c.vetted;
    // Swaps the only capital N for the id: with id 4, "lies inside #N, ..." becomes "lies inside
    // #4, ...". A reason without an N would make replace throw.
    vetted.replace(vetted.find('N'), 1, id);

    Options check;
    check.DryRun = true;
    Decisions got = Fresh().Apply({c.path}, check);
    ASSERT_EQ(got.decisions.size(), 1u);
    EXPECT_EQ(got.decisions[0].Reason, vetted);

    lifecycle::AddOptions add;
    add.ExpiresAt = clock + std::chrono::hours(2);
    add.OnlyNew = true;
    // Goes straight to registration with no rule involved. Here both cases give the same conflict
    // text, although the rule's vetting words them differently.
    auto added = lifecycle::Add(svc, {c.path}, add);
    ASSERT_EQ(added.results.size(), 1u) << added.err.Message();
    EXPECT_EQ(added.results[0].Error,
              "refusing " + c.path + ": conflicts with #" + id + ", which already has a lifespan");

    // Drops this case's record so that the next case meets only its own.
    err = svc.Store.UpdateHot([&](ledger::State& st) {
      std::erase_if(st.Items, [&](const ledger::Item& it) { return it.ID == item.ID; });
      return Error();
    });
    ASSERT_FALSE(err) << err.Message();
  }
  // Comes last so that the first case has already run; a failure recorded there still fails the
  // test despite the skip.
  if (linkErr) {
    GTEST_SKIP() << "symbolic links cannot be made here, so the folder recorded through a link "
                    "went untested: "
                 << linkErr.message();
  }
}

TEST_F(RuleDecisions, OnlyTheExactTrustedContentGivesLifespans) {
  const std::string f = File("notes.scratch");
  Write(RulesFile(), "*.scratch 1d\n");
  Options check;
  check.DryRun = true;
  // Judges the same file against whatever the rules file and the trust store hold at the moment of
  // the call. An empty Decision stands in when none came back, so a wrong count shows as a failed
  // expectation and not as a read past the end.
  const auto decide = [&] {
    Decisions got = Fresh().Apply({f}, check);
    EXPECT_EQ(got.decisions.size(), 1u);
    return got.decisions.empty() ? Decision{} : got.decisions[0];
  };
  EXPECT_EQ(decide().Reason, "no rule gives it a lifespan");  // untrusted: built-ins only

  ASSERT_FALSE(engine.Trust.Trust(RulesFile(), "").err);
  EXPECT_EQ(decide().Action, "would-register");

  // Only the content changes, from 1d to 2d, and the pattern still matches. The outcome is retry
  // and not skipped: edited rules put the decision on hold instead of falling back to the
  // built-ins.
  Write(RulesFile(), "*.scratch 2d\n");
  Decision edited = decide();
  EXPECT_EQ(edited.Action, "retry");
  EXPECT_EQ(edited.Reason.rfind("rules: ", 0), 0u) << edited.Reason;
  EXPECT_NE(edited.Reason.find("paused"), std::string::npos) << edited.Reason;

  // Once trust is withdrawn, the edited file counts as never trusted, so the answer returns to the
  // one from the start of the test.
  ASSERT_TRUE(engine.Trust.Untrust(RulesFile()).has_value());
  EXPECT_EQ(decide().Reason, "no rule gives it a lifespan");
}

TEST_F(RuleDecisions, RecheckAnswersProtectionByIdentityAndNamesLoadFailures) {
  TrustRules("!keep/\n*.out 1d\n");
  const std::string kept = File("keep/a.out");
  const std::string other = File("b.out");
  // The path matches both "!keep/" and "*.out", and the protection wins. It is compared through
  // SameAs, so callers need not depend on the message text.
  EXPECT_TRUE(engine.RecheckRules(repo, kept, false).SameAs(ErrRuleProtects()));
  EXPECT_FALSE(engine.RecheckRules(repo, other, false));

  // Rewritten without being trusted again, so loading fails even though "*.out" still matches
  // b.out. That error must stay distinct from the one for protection.
  Write(RulesFile(), "*.out 2d\n");
  Error err = engine.RecheckRules(repo, other, false);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.SameAs(ErrRuleProtects()));
  EXPECT_EQ(err.Message().rfind("could not load the project's rules: ", 0), 0u) << err.Message();
}

TEST_F(RuleDecisions, ARulesFileWarningRidesOnItsFirstDecisionOfTheCall) {
  const std::string other = pathutil::Join({base, "other"});
  std::filesystem::create_directories(Path(other));
  RunGit(other, {"init", "-q"});
  Write(RulesFile(), "*.scratch 1d\n");
  Write(pathutil::Join({other, ".yeldrules"}), "*.scratch 1d\n");
  Write(engine.Trust.Path, "{\"trusted\":{}}");  // the first format: its records no longer hold
  const std::string a = File("a.log");
  const std::string b = File("b.log");
  const std::string c = Write(pathutil::Join({other, "c.log"}));
  Options check;
  check.DryRun = true;
  // The second round uses the same engine and expects the same warnings: they are given once per
  // rules file in each call, not once per engine. So a and c, the first paths of their
  // repositories, carry one and b does not.
  for (int call = 0; call < 2; ++call) {
    Decisions got = engine.Apply({a, b, c}, check);
    ASSERT_EQ(got.decisions.size(), 3u);
    const std::string upgraded =
        "trust store format was upgraded; review the rules and run yeld trust again";
    EXPECT_EQ(got.decisions[0].Warning, upgraded);
    EXPECT_EQ(got.decisions[1].Warning, "");
    EXPECT_EQ(got.decisions[2].Warning, upgraded);
    EXPECT_EQ(got.decisions[0].Action, "would-register");  // the built-in *.log rule still applies
  }
}

}  // namespace
}  // namespace yeld::registration
