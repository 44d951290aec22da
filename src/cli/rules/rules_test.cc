/*
 * Runs the rules, trust and untrust commands inside a Git project and checks their output, the
 * ledger and the stored trust. The fixture swaps process-wide hooks so that commands use its own
 * service and see a daemon as already running, and it makes the project the working directory.
 * Each run builds a new command tree, so what one run leaves for the next lives in the files, the
 * ledger and the trust records.
 */
#include "cli/rules/rules_command.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cmdutil/cmdutil.h"
#include "cli/command/run_for_test.h"
#include "i18n/localizer.h"
#include "registration/test_fixture.h"

namespace yeld::cli::rules {
namespace {

using Ran = TestRun;

// The commands run as the program runs them, in a Git project that is the working directory.
class RulesCommands : public registration::testing::ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    // When the base set-up skips the test, the hooks and the working directory stay as they were.
    if (IsSkipped()) return;
    env.Set("YELD_LANG", "en");
    env.Set("YELD_CONFIG_DIR", pathutil::Join({base, "config"}));
    saved_ = cmdutil::hooks();
    // Commands get the fixture's own service, so State() and engine see what a command wrote.
    cmdutil::hooks().open = [this](const procrun::Env&) -> Result<lifecycle::Service> {
      return svc;
    };
    // Answering true keeps any real daemon from being started, while the counter shows whether a
    // command asked for one.
    cmdutil::hooks().running = [this](const std::string&) {
      ++daemon_checks;
      return true;
    };
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(Path(repo));
  }
  void TearDown() override {
    if (IsSkipped()) return;
    std::filesystem::current_path(previous_);
    cmdutil::hooks() = saved_;
  }

  // The tree is built anew for each call so that no flag value carries over. input is what the
  // command reads, and terminal says whether that input counts as a terminal.
  Ran Run(std::vector<std::string> args, const std::string& input = "", bool terminal = false) {
    Command root("yeld");
    root.AddCommand(NewCmd());
    root.AddCommand(NewTrustCmd());
    root.AddCommand(NewUntrustCmd());
    return RunForTest(root, args, env, input, terminal);
  }

  int daemon_checks = 0;

 private:
  cmdutil::Hooks saved_;
  std::filesystem::path previous_;
};

// Takes one rules file through untrusted, trusted, edited, reviewed again and untrusted. Each step
// builds on the state left by the one before, so their order matters.
TEST_F(RulesCommands, ARulesFileAppliesOnlyWhileItsReviewedContentIsTrusted) {
  Write(RulesFile(), "scratch/ 36h\n!keep/\n");
  const std::string a = File("scratch/a.txt");

  Ran shown = Run({"rules"});
  ASSERT_FALSE(shown.err) << shown.err.Message();
  EXPECT_NE(shown.out.find("rules    " + RulesFile() + " (untrusted)\n"), std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("not applied until you review them: yeld trust"), std::string::npos);
  // A path that no rule in force covers is a skipped decision, not an error, so the command still
  // succeeds.
  Ran untrusted = Run({"rules", "apply", a});
  ASSERT_FALSE(untrusted.err) << untrusted.err.Message();
  EXPECT_EQ(untrusted.out, "skipped        " + a + "  (no rule gives it a lifespan)\n");

  // Outside a terminal the review is printed and nothing is trusted.
  Ran asked = Run({"trust"});
  EXPECT_EQ(asked.err.Message(),
            "not a terminal: review the rules above and re-run with --yes (agents: ask the user "
            "first)");
  const std::string dashes(60, '-');
  EXPECT_EQ(asked.out, RulesFile() + "\n" + dashes + "\nscratch/ 36h\n!keep/\n" + dashes + "\n");

  Ran trusted = Run({"trust", "--yes"});
  ASSERT_FALSE(trusted.err) << trusted.err.Message();
  EXPECT_NE(trusted.out.find("trusted (sha256 "), std::string::npos);
  // The ellipsis takes three bytes in UTF-8, which with the bracket and the newline makes five.
  EXPECT_EQ(trusted.out.substr(trusted.out.size() - 5), "\u2026)\n");

  Ran shown_trusted = Run({"rules"});
  EXPECT_NE(shown_trusted.out.find("(trusted)"), std::string::npos);
  // The negated second line of the file is listed with `off` in place of a lifespan, and with its
  // own line number.
  const std::string keep_line = "  keep/                    off    " + RulesFile() + ":2\n";
  EXPECT_NE(shown_trusted.out.find(keep_line), std::string::npos)
      << shown_trusted.out;
  EXPECT_EQ(shown_trusted.out.find("not applied"), std::string::npos);

  Ran applied = Run({"rules", "apply", "--session", "s9", a});
  ASSERT_FALSE(applied.err) << applied.err.Message();
  // Only a.txt was named, but the rule matches its directory, so the whole of scratch is
  // registered as one item.
  EXPECT_EQ(applied.out, "registered     " + In("scratch") + "  36h by scratch/ (.yeldrules:1)\n");
  ledger::State st = State();
  ASSERT_EQ(st.Items.size(), 1u);
  EXPECT_EQ(st.Items[0].Note, "rule scratch/ (.yeldrules:1)");
  EXPECT_EQ(st.Items[0].Source, "rule");
  EXPECT_EQ(st.Items[0].Session, "s9");

  // An edit pauses registration until the new content is reviewed.
  Write(RulesFile(), "scratch/ 36h\nmore/ 1d\n");
  const std::string b = File("more/b.txt");
  Ran edited = Run({"rules", "apply", b});
  // A changed file gives a retry decision rather than a failure, and the ledger keeps its single
  // item.
  ASSERT_FALSE(edited.err);
  EXPECT_EQ(edited.out.rfind("retry", 0), 0u) << edited.out;
  EXPECT_NE(edited.out.find(".yeldrules changed; automatic registration paused"),
            std::string::npos)
      << edited.out;
  EXPECT_EQ(State().Items.size(), 1u);

  ASSERT_FALSE(Run({"trust", "--yes"}).err);
  ASSERT_FALSE(Run({"rules", "apply", b}).err);
  // The new content is in force after the second review, so more/ joins scratch/.
  EXPECT_EQ(State().Items.size(), 2u);

  Ran dropped = Run({"untrust"});
  ASSERT_FALSE(dropped.err) << dropped.err.Message();
  EXPECT_EQ(dropped.out, "no longer trusted: " + RulesFile() + "\n");
  const std::string c = File("more/c.txt");
  Ran after = Run({"rules", "check", c});
  EXPECT_EQ(after.out, "skipped        " + c + "  (no rule gives it a lifespan)\n");
  EXPECT_EQ(Run({"untrust"}).out, "was not trusted: " + RulesFile() + "\n");
}

// The four paths reach four outcomes: a would be registered, b falls under the same scratch unit,
// dep is refused although a trusted rule names node_modules/, and loose lies outside the work
// tree.
TEST_F(RulesCommands, CheckPrintsTheDecisionsAsJSONAndNeverStartsTheDaemon) {
  TrustRules("scratch/ 1d\nnode_modules/ 1d\n");
  const std::string a = File("scratch/a.txt");
  const std::string b = File("scratch/b.txt");
  const std::string dep = File("node_modules/x/index.js");
  const std::string loose = Write(pathutil::Join({outside, "f.txt"}));
  Ran checked = Run({"rules", "check", "--json", a, b, dep, loose});
  ASSERT_FALSE(checked.err) << checked.err.Message();
  const std::string out = checked.out;
  for (const std::string& text :
       {std::string("\"action\": \"would-register\""),
        std::string("\"reason\": \"already handled in this batch\""),
        std::string("\"reason\": \"not inside a Git work tree\""),
        "never registered automatically (" + In("node_modules") + ")"}) {
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  }
  // The dry run neither asked for the daemon nor wrote to the ledger.
  EXPECT_EQ(daemon_checks, 0);
  EXPECT_TRUE(State().Items.empty());

  ASSERT_FALSE(Run({"rules", "apply", a, b}).err);
  // Two paths in one command lead to one daemon check, not one per path.
  EXPECT_EQ(daemon_checks, 1);
  ASSERT_FALSE(Run({"rules", "apply", a}).err);  // nothing new: no daemon
  EXPECT_EQ(daemon_checks, 1);
  EXPECT_EQ(Run({"rules", "check"}).err.Message(),
            "requires at least 1 arg(s), only received 0");
}

TEST_F(RulesCommands, TrustAsksAtATerminalAndTakesOnlyYes) {
  Write(RulesFile(), "*.tmp 1h\n");
  struct Case {
    std::string answer;
    bool trusted;
  };
  // " YES \n" passes because the answer is trimmed and lowered; "yess" fails because the whole
  // word must match, and an empty answer means no.
  const Case cases[] = {{"y", true}, {" YES \n", true}, {"n", false}, {"", false}, {"yess", false}};
  for (const Case& c : cases) {
    (void)engine.Trust.Untrust(RulesFile());
    Ran r = Run({"trust"}, c.answer, true);
    EXPECT_EQ(!r.err, c.trusted) << c.answer << ": " << r.err.Message();
    EXPECT_NE(r.out.find("Trust them? [y/N] "), std::string::npos);
    if (!c.trusted) {
      EXPECT_EQ(r.err.Message(), "not trusted");
    }
    EXPECT_EQ(engine.Trust.Check(RulesFile()).State.Status, c.trusted ? "trusted" : "untrusted");
  }
  // A missing file is reported even with --yes, since its absence is found before anything is
  // reviewed or trusted.
  EXPECT_EQ(Run({"trust", In("none/.yeldrules"), "--yes"}).err.Message(),
            In("none/.yeldrules") + " does not exist");
  EXPECT_EQ(Run({"trust", "a", "b"}).err.Message(), "accepts at most 1 arg(s), received 2");
}

// Sent raw to a terminal, ESC[1A moves the cursor up a line and ESC[2K erases that line, so the
// `ok.tmp` rule would vanish from view. The content also lacks a final newline, which the review
// adds.
TEST_F(RulesCommands, TheReviewShowsControlCharactersInsteadOfObeyingThem) {
  Write(RulesFile(), "ok.tmp 1h\n\x1b[1A\x1b[2Khidden/ 1d");
  // Without a terminal the command ends in an error, but the review is already in the output.
  Ran r = Run({"trust"});
  EXPECT_NE(r.out.find("\\x1b[1A\\x1b[2Khidden/ 1d\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

// With no file named, all three commands must find a project first, so they fail alike outside
// one.
TEST_F(RulesCommands, OutsideAProjectRulesAndTrustSayWhy) {
  std::filesystem::current_path(Path(outside));
  EXPECT_EQ(Run({"rules"}).err.Message(), "not inside a Git work tree");
  EXPECT_EQ(Run({"trust"}).err.Message(), "not inside a Git work tree");
  EXPECT_EQ(Run({"untrust"}).err.Message(), "not inside a Git work tree");
}

TEST_F(RulesCommands, RulesAsJSONSurvivesAProjectPathThatIsNotUTF8) {
  // On Linux a name is bytes: a project whose path is not UTF-8 still prints.
  if (pathutil::Separator() != '/') GTEST_SKIP() << "Windows names cannot hold such bytes";
  // The byte 0xff never occurs in UTF-8, so a strict JSON dump of this path would throw.
  const std::string odd = pathutil::Join({base, "pro\xff"});
  std::filesystem::create_directories(Path(odd));
  RunGit(odd, {"init", "-q"});
  std::filesystem::current_path(Path(odd));
  Ran shown = Run({"rules", "--json"});
  ASSERT_FALSE(shown.err) << shown.err.Message();
  // This project has no .yeldrules, hence the absent status, yet built-in rules such as `*.log`
  // are still listed.
  EXPECT_NE(shown.out.find("\"status\": \"absent\""), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\"pattern\": \"*.log\""), std::string::npos);
}

}  // namespace
}  // namespace yeld::cli::rules
