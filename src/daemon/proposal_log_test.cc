/*
 * Runs ProposalLogErrors and JoinTickErrors against a real log and a JSON state file in a
 * temporary folder. Failures bound to a project should end up in the log and the state, while
 * other errors come back to the caller. The state file outlives each call, so within a test every
 * Run builds on what the earlier ones stored.
 */
#include "daemon/proposal_log.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace yeld::daemon {
namespace {

using ::testing::HasSubstr;
using yeld::testing::ReadFileBytes;
using yeld::testing::WriteFileBytes;

// The typed wrapper ties the message to a project; a plain Error names none, so it is handed back
// rather than logged.
Error Project(const std::string& project, const std::string& message) {
  return Error::Typed(ProposalProjectError{project, Error(message)});
}

class ProposalLogTest : public ::testing::Test {
 protected:
  // Declared first because home and log take their paths from it; it is therefore destroyed last.
  yeld::testing::TempDir tmp;
  std::string home = (tmp / "data").string();
  Log log{(tmp / "yeldd.log").string()};

  std::string Logged() {
    std::error_code ec;
    if (!std::filesystem::exists(tmp / "yeldd.log", ec)) return "";
    return ReadFileBytes(tmp / "yeldd.log");
  }
  std::string Stored() { return ReadFileBytes(tmp / "data" / "proposal-log.json"); }
  // A false result means that every failure passed in was absorbed by the log.
  Error Run(const Error& proposals, std::vector<Error> others = {}) {
    return ProposalLogErrors(home, log, JoinTickErrors(proposals, others));
  }
};

TEST_F(ProposalLogTest, AProjectsFailureIsLoggedWhenItStartsChangesAndClearsAndNeverReturned) {
  EXPECT_FALSE(Run(Project("/p", "git failed\nexit 128")));
  EXPECT_THAT(Logged(), HasSubstr("proposal project \"/p\": git failed; exit 128\n"));
  EXPECT_EQ(Stored(), R"({"/p":"git failed; exit 128"})");

  // The same failure again must add no line: the stored text already matches it.
  const std::string before = Logged();
  EXPECT_FALSE(Run(Project("/p", "git failed\nexit 128")));
  EXPECT_EQ(Logged(), before);

  // Projects are tracked separately: /p changes its text while /q starts.
  EXPECT_FALSE(Run(Join({Project("/p", "other"), Project("/q", "q failed")})));
  EXPECT_THAT(Logged(), HasSubstr("proposal project \"/p\": other\n"));
  EXPECT_EQ(Stored(), R"({"/p":"other","/q":"q failed"})");

  // /p succeeds while every remaining failure is bound to a project: /p is declared clear.
  EXPECT_FALSE(Run(Project("/q", "q failed")));
  EXPECT_THAT(Logged(), HasSubstr("proposal project \"/p\": refresh available again or no pending candidates\n"));
  EXPECT_EQ(Stored(), R"({"/q":"q failed"})");
}

TEST_F(ProposalLogTest, FailuresOfNoProjectAndOtherStepsGoBackAndClearNothing) {
  ASSERT_FALSE(Run(Project("/p", "broken")));
  // An error without a project leaves open whether /p recovered, so its entry must survive.
  Error back = Run(Error("refresh unavailable"), {Error("sweep failed")});
  ASSERT_TRUE(back);
  EXPECT_EQ(back.Message(), "sweep failed\nrefresh unavailable");
  EXPECT_EQ(Stored(), R"({"/p":"broken"})");
  EXPECT_THAT(Logged(), ::testing::Not(HasSubstr("refresh available again")));
  // A tick error that is not a tick record at all passes through the same way.
  EXPECT_EQ(ProposalLogErrors(home, log, Error("plain")).Message(), "plain");
}

TEST_F(ProposalLogTest, PausedOrUnreadableStateReturnsTheTickErrorWhole) {
  std::filesystem::create_directories(home);
  WriteFileBytes(tmp / "data" / "yeldd.paused", "");
  Error paused = Run(Project("/p", "broken"));
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused.Message(), "broken");
  EXPECT_FALSE(std::filesystem::exists(tmp / "data" / "proposal-log.json"));

  // The pause marker has to go first, or the paused case would hide the unreadable state.
  std::filesystem::remove(tmp / "data" / "yeldd.paused");
  WriteFileBytes(tmp / "data" / "proposal-log.json", "{not json");
  Error corrupt = Run(Project("/p", "broken"));
  ASSERT_TRUE(corrupt);
  EXPECT_THAT(corrupt.Message(), ::testing::StartsWith("broken\nproposal log state: "));
  // The unreadable file is kept as it was, not overwritten.
  EXPECT_EQ(Stored(), "{not json");
}

TEST(JoinTickErrorsTest, OthersInOrderThenTheProposalError) {
  EXPECT_FALSE(JoinTickErrors(Error(), {Error(), Error()}));
  Error joined = JoinTickErrors(Error("proposals"), {Error("migration"), Error(), Error("prune")});
  EXPECT_EQ(joined.Message(), "migration\nprune\nproposals");
  // Beyond the joined text, both halves stay separately readable, with the empty error dropped.
  const auto* t = As<TickErrors>(joined);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->proposals.Message(), "proposals");
  EXPECT_EQ(t->other.Message(), "migration\nprune");
}

}  // namespace
}  // namespace yeld::daemon
