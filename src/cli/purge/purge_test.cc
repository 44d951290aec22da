/*
 * Tests Execute with a scripted runner in place of the ledger, and the line and argument helpers
 * directly. Session supplies the streams, the environment and the typed answer, records the
 * arguments of each run and returns prepared results. The tests then compare the recorded calls
 * with the text on both outputs, which shows whether a real run followed the preview and with
 * which limit.
 */
#include "cli/purge/purge.h"

#include <gtest/gtest.h>

#include "cli/cmdutil/cmdutil.h"
#include "support/temp_dir.h"

namespace yeld::cli::purge {
namespace {

// Shared ending of the two refusals that advise --yes: the one for a missing terminal and the one
// for an unread answer.
const std::string kRefusal =
    "purge deletes permanently; re-run with --yes to confirm (agents: ask the user first)";

// Makes a result with a burial whose path follows from the ID: Grave(7, "purged") has path /w/f7.
// The default size of 2048 bytes prints as 2.0 KiB in the expected lines.
lifecycle::GraveResult Grave(int64_t id, std::string action, int64_t size = 2048) {
  lifecycle::GraveResult r;
  r.Ref = "#" + std::to_string(id);
  r.Action = std::move(action);
  r.Burial = ledger::Burial{};
  r.Burial->ID = id;
  r.Burial->Path = "/w/f" + std::to_string(id);
  r.Burial->Size = size;
  return r;
}

// A terminal or a pipe with the answer typed, and the runs the command asked for.
struct Session {
  yeld::testing::TempDir tmp;
  procrun::MapEnv env;
  StringOutput out, err;
  StringInput in;
  struct Call {
    bool dryRun;
    // A copy, since the runner gets only a pointer; no value stands for null, which differs from
    // an empty set.
    std::optional<std::set<int64_t>> previewed;
  };
  std::vector<Call> calls;
  // What each run finds: the preview and the real run may differ.
  std::vector<lifecycle::PurgeResults> answers;

  // The configuration folder lies in the temporary directory, so settings of the user running the
  // tests stay out, and the fixed language lets the tests compare English text.
  explicit Session(std::string typed = "", bool terminal = true) : in(std::move(typed), terminal) {
    env.Set("YELD_CONFIG_DIR", (tmp.path() / "config").string());
    env.Set("YELD_LANG", "en");
  }
  // The returned IO only points into the session, so the session must outlive each command that
  // uses it.
  IO io() {
    IO i;
    i.out = &out;
    i.err = &err;
    i.in = &in;
    i.env = &env;
    return i;
  }
  Runner runner() {
    return [this](bool dryRun, const std::set<int64_t>* previewed) {
      calls.push_back({dryRun, previewed ? std::optional(*previewed) : std::nullopt});
      // The last answer serves all later calls too: with one answer, the second call computes
      // min(2, 1) - 1 = 0 and gets the first again. At least one answer must be set, or the index
      // wraps and at() throws.
      const std::size_t i = std::min(calls.size(), answers.size()) - 1;
      return answers.at(i);
    };
  }
};

TEST(PurgeConfirmTest, TheAnswerDecides) {
  // Case and surrounding blanks do not matter and a missing newline is fine, but the whole word
  // must match, so "yess" is a no. Empty input is end of file, not an empty line, and has its own
  // error.
  const struct {
    std::string typed;
    std::string err;  // the command's error; empty when it proceeded
  } cases[] = {
      {"Y  \n", ""},
      {"YES\n", ""},
      {"y", ""},
      {"no\n", "nothing purged"},
      {"yess\n", "nothing purged"},
      {"\n", "nothing purged"},
      {"", "confirmation not read (EOF): " + kRefusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Session s(c.typed);
    s.answers = {{{Grave(7, "purged")}, Error()}};
    Error err = Execute({.all = true}, s.runner(), s.io());
    EXPECT_EQ(err.Message(), c.err);
    // The preview line appears for each answer, since it is printed before the question; the
    // second line shows up only when the real run took place.
    EXPECT_EQ(s.out.str(), "#7 would be purged  /w/f7  (2.0 KiB)\n" +
                               std::string(c.err.empty() ? "#7 purged  /w/f7  (2.0 KiB)\n" : ""));
    EXPECT_EQ(s.err.str(), "Permanently delete the selected burials? [y/N] ");
    ASSERT_EQ(s.calls.size(), c.err.empty() ? 2u : 1u);
    EXPECT_TRUE(s.calls[0].dryRun);
    EXPECT_FALSE(s.calls[0].previewed);
  }
}

// The real run may only touch what the preview listed, whatever became selectable meanwhile.
TEST(PurgeConfirmTest, TheConfirmedRunIsLimitedToThePreview) {
  Session s("y\n");
  // Left without a burial, as for a reference that matches nothing, so it can add no ID to the
  // limit.
  lifecycle::GraveResult unresolved;
  unresolved.Ref = "999";
  unresolved.Error = "burial 999 was not found; for a filename use ./999 or an absolute path";
  lifecycle::GraveResult late = Grave(9, "skipped");
  late.Detail = std::string(lifecycle::kNotPreviewed);
  s.answers = {{{Grave(3, "purged"), Grave(5, "blocked"), unresolved}, Error()},
               {{Grave(3, "purged"), late}, Error()}};
  // This makes the preview report failed items, which must not prevent the question or the real
  // run.
  s.answers[0].results[1].Error = "refusing to purge: busy";

  Error err = Execute({.refs = true}, s.runner(), s.io());

  // The error comes from the real run alone: neither of its two results carries one, so the
  // failures in the preview leave no trace here.
  EXPECT_FALSE(err) << err.Message();
  ASSERT_EQ(s.calls.size(), 2u);
  EXPECT_FALSE(s.calls[1].dryRun);
  ASSERT_TRUE(s.calls[1].previewed);
  // The blocked grave 5 was shown and is therefore allowed, while reference 999 had no burial.
  // Grave 9 first appears in the real run and is missing from the set.
  EXPECT_EQ(*s.calls[1].previewed, (std::set<int64_t>{3, 5}));
  EXPECT_EQ(s.out.str(),
            "#3 would be purged  /w/f3  (2.0 KiB)\n"
            "#3 purged  /w/f3  (2.0 KiB)\n"
            "#9 was not in the preview; nothing purged  /w/f9\n");
}

TEST(PurgeConfirmTest, WhenNoQuestionIsAsked) {
  const struct {
    const char* name;
    Options opts;
    bool terminal;
    std::vector<bool> runs;  // dry-run flag of each run
    std::string err;
  } cases[] = {
      {"not a terminal", {.all = true}, false, {true}, "not a terminal: " + kRefusal},
      {"--yes", {.yes = true, .refs = true}, false, {false}, ""},
      {"--dry-run", {.all = true, .dryRun = true}, false, {true}, ""},
      {"due graves only", {}, false, {false}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A "y" is waiting in each case, so a question asked by mistake would be answered and show up
    // as an extra run or a prompt.
    Session s("y\n", c.terminal);
    s.answers = {{{Grave(7, "purged")}, Error()}};
    EXPECT_EQ(Execute(c.opts, s.runner(), s.io()).Message(), c.err);
    ASSERT_EQ(s.calls.size(), c.runs.size());
    for (std::size_t i = 0; i < c.runs.size(); ++i) EXPECT_EQ(s.calls[i].dryRun, c.runs[i]);
    // Even the refusal outside a terminal comes without a prompt, because the terminal is tested
    // first.
    EXPECT_EQ(s.err.str().find("[y/N]"), std::string::npos);
  }
}

TEST(PurgeConfirmTest, NothingToPurgeAsksNothing) {
  Session s("y\n");
  s.answers = {{{}, Error()}};
  // The empty preview is itself reported and ends the command without error, although a "y" is
  // ready to be read.
  EXPECT_FALSE(Execute({.all = true}, s.runner(), s.io()));
  EXPECT_EQ(s.out.str(), "nothing to purge\n");
  EXPECT_EQ(s.err.str(), "");
  EXPECT_EQ(s.calls.size(), 1u);
}

TEST(PurgeConfirmTest, JsonPrintsOnlyTheRealRunAndFailsWhenAGraveFailed) {
  Session s("y\n");
  // The same answer serves both runs. In the preview the failed grave does not stop the command,
  // and in the real run it makes the command fail.
  lifecycle::GraveResult refused = Grave(8, "");
  refused.Error = "protected grave #8: grave contains protected active item #12";
  s.answers = {{{Grave(7, "purged"), refused}, Error()}};
  Error err = Execute({.all = true, .json = true}, s.runner(), s.io());
  EXPECT_TRUE(Is(err, cmdutil::ErrItemsFailed)) << err.Message();
  // With --json the preview stays silent, so the output holds one JSON result; the question goes
  // to the error stream instead.
  EXPECT_EQ(s.out.str().find("would be"), std::string::npos);
  EXPECT_NE(s.out.str().find("\"error\": \"protected grave #8: grave contains protected active item #12\""),
            std::string::npos)
      << s.out.str();
  EXPECT_EQ(s.err.str(), "Permanently delete the selected burials? [y/N] ");
}

TEST(PurgeLineTest, ActionsInEveryForm) {
  const i18n::Localizer en = i18n::NewLocalizer(i18n::English);
  lifecycle::GraveResult raised = Grave(4, "resurrected");
  // Differs from the burial's own path, so the two lines below prove that a confirmed resurrection
  // prints the path of the result.
  raised.Path = "/w/f4 (resurrected)";
  EXPECT_EQ(ResultLine(raised, en, true), "#4 would confirm an already completed resurrection  /w/f4 (resurrected)");
  EXPECT_EQ(ResultLine(raised, en, false), "#4 resurrected  /w/f4 (resurrected) (confirmed)");
  EXPECT_EQ(ResultLine(Grave(5, "lost", 100), en, false), "#5 lost  /w/f5  (100 B)");
  lifecycle::GraveResult odd = Grave(6, "purged");
  // The escape byte must come out as the visible text \x1b, or a file name could control the
  // terminal.
  odd.Burial->Path = "/w/\x1b[2Jx";
  EXPECT_EQ(ResultLine(odd, en, false), "#6 purged  /w/\\x1b[2Jx  (2.0 KiB)");
  EXPECT_EQ(ResultLine(Grave(5, "purged"), i18n::NewLocalizer(i18n::Japanese), true),
            "#5 予定：永久削除済み  /w/f5  (2.0 KiB)");
}

TEST(PurgeArgsTest, AllAndReferencesDoNotMix) {
  const i18n::Localizer en = i18n::NewLocalizer(i18n::English);
  EXPECT_EQ(checkArgs(true, {"3"}, en).Message(),
            "--all cannot be combined with explicit burial references");
  // Either side alone is valid: --all without references, and references without --all.
  EXPECT_FALSE(checkArgs(true, {}, en));
  EXPECT_FALSE(checkArgs(false, {"3", "4"}, en));
}

}  // namespace
}  // namespace yeld::cli::purge
