/*
 * Checks the text and the blocked notes of proposals on values built in memory, without a ledger,
 * a configuration file or a command run. The text tests call Text with a fixed time and path, so
 * the expected strings can be written out in full. The last test calls ProposalViews alone.
 */
#include "cli/proposals/proposals.h"

#include <gtest/gtest.h>

namespace yeld::cli::proposals {
namespace {

// A fixed time keeps the expiry text independent of the clock.
const Time kNow = FromUnix(1798192800);

TEST(ProposalsTextTest, EachModeSaysWhatItDoesAndHowToChangeIt) {
  const auto en = i18n::NewLocalizer(i18n::English);
  struct Case {
    std::string mode;
    std::string want;
  } cases[] = {
      {"", "\nproposal mode off: nothing goes in by itself; agents use yeld mark / mktemp / bury, "
           "and you the context menu.\nTo turn automatic registration on, set [proposals] mode = "
           "\"tiered\" (or \"ask\", \"auto\") in /c/config.toml, or switch it on the window's "
           "Decisions page.\n"},
      {"tiered", "\nproposal mode tiered: files the agent created in its session and session "
                 "containers go in without asking; the rest waits here.\nTo let agents' artefacts "
                 "in without asking, set [proposals] mode = \"auto\" in /c/config.toml, or switch "
                 "it on the window's Decisions page.\n"},
      {"ask", "\nproposal mode ask: every automatic registration waits here first.\nTo let "
              "agents' artefacts in without asking, set [proposals] mode = \"auto\" in "
              "/c/config.toml, or switch it on the window's Decisions page.\n"},
      {"auto", "\nproposal mode auto: everything automatic registration finds goes in without "
               "asking.\nTo be asked again, set [proposals] mode = \"tiered\" (or \"ask\") in "
               "/c/config.toml, or switch it on the window's Decisions page.\n"},
  };
  for (const auto& c : cases) {
    // With nothing open and nothing handled, the output is the first line and the mode lines only,
    // so the whole text is compared. Each want starts with the line feed that makes the blank line
    // between them.
    EXPECT_EQ(Text(en, {}, {}, kNow, c.mode, "/c/config.toml"), "no pending proposals\n" + c.want)
        << c.mode;
  }
  const std::string zh = Text(i18n::NewLocalizer(i18n::SimplifiedChinese), {}, {}, kNow, "ask",
                              "/c/config.toml");
  // rfind with position 0 can only match at the start, so this is a prefix check on the translated
  // text.
  EXPECT_EQ(zh.rfind("没有待处理的提议\n\n提议模式 ", 0), 0u) << zh;
}

TEST(ProposalsTextTest, ProposalsListTheirCandidatesAndHandledItemsTheirExpiry) {
  ledger::Proposal p;
  p.ID = 5;
  p.Kind = "large";
  p.Project = "/w/proj";
  ledger::Candidate a;
  a.Path = "/w/proj/big.iso";
  a.Lifespan = std::string("7d");
  a.Size = 2048;
  a.Rule = "size > 1 GB";
  // The copy keeps the lifespan of 7d. Clearing the rule lets the reason show, as a rule would
  // hide it.
  ledger::Candidate b = a;
  b.Path = "/w/proj/\x1b[2Jx";
  b.Rule.clear();
  b.Reason = "left behind";
  // The sizes add up to 2058 bytes, which the heading still rounds to 2.0 KiB.
  b.Size = 10;
  p.Candidates = {a, b};
  ledger::AutoHandled h;
  h.Item.ID = 12;
  h.Item.Path = "/w/proj/out.log";
  // Three hours after kNow is what the listing prints as "expires in 3h".
  h.Item.ExpiresAt = kNow + std::chrono::hours(3);
  h.Class = "created";
  const std::string text = Text(i18n::NewLocalizer(i18n::English), {p}, {h}, kNow, "tiered", "c");
  const std::string want =
      "#5 large  /w/proj  2 items, 2.0 KiB\n"
      "    7d      2.0 KiB  /w/proj/big.iso  by size > 1 GB\n"
      "    7d         10 B  /w/proj/\\x1b[2Jx  left behind\n"
      "\nyeld approve <id> approves the displayed action (expired folders are buried); yeld "
      "reject <id> declines it (expired folders are spared).\n"
      "\nregistered without asking:\n"
      "    #12    created     expires in 3h      /w/proj/out.log\n"
      "yeld spare <id> undoes one (the file stays, without a lifespan); yeld extend <id> "
      "<lifespan> keeps it longer; once buried, yeld resurrect <id> brings it back.\n";
  // Only the start is compared, since the mode lines that follow are covered by the first test.
  EXPECT_EQ(text.substr(0, want.size()), want);
}

TEST(ProposalViewsTest, ProposalsWithExternalCandidatesSayWhyTheyAreBlocked) {
  ledger::Proposal files;
  // A candidate with no kind set counts as a file, so this proposal stays unblocked.
  files.Candidates = {ledger::Candidate{}};
  ledger::Proposal containers;
  ledger::Candidate c;
  c.Kind = "container";
  containers.Candidates = {c};
  auto views = ProposalViews({files, containers});
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].Blocked, "");
  EXPECT_EQ(views[1].Blocked, "container candidates cannot be approved by this version");
}

}  // namespace
}  // namespace yeld::cli::proposals
