#include "daemon/entry.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/lifecycle/tracking/register.h"
#include "daemon/proposal_log.h"
#include "daemon/test_home.h"
#include "support/temp_dir.h"

namespace yeld::daemon {
namespace {

using ::testing::HasSubstr;

TEST(ParseFlagsTest, FormsOfFlagsAndValues) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
    bool once, tray;
    std::string home, usage;
    std::vector<std::string> positional;
  } cases[] = {
      {{}, -1, "", false, true, "", "", {}},
      {{"--tray=false"}, -1, "", false, false, "", "", {}},
      {{"-tray=0", "-once"}, -1, "", true, false, "", "", {}},
      {{"--home", "d", "--usage-report=2026-01-01T00:00:00Z"}, -1, "", false, true, "d", "2026-01-01T00:00:00Z", {}},
      {{"-home=d", "yeld.exe", "bury", "--once"}, -1, "", false, true, "d", "", {"yeld.exe", "bury", "--once"}},
      {{"--", "--once"}, -1, "", false, true, "", "", {"--once"}},
      {{"--nope"}, 2, "flag provided but not defined: -nope", false, true, "", "", {}},
      {{"--tray=maybe"}, 2, "invalid boolean value \"maybe\" for -tray: parse error", false, true, "", "", {}},
      {{"--home"}, 2, "flag needs an argument: -home", false, true, "", "", {}},
      {{"-h"}, 0, "", false, true, "", "", {}},
      {{"--help"}, 0, "", false, true, "", "", {}},
  };
  for (const auto& c : cases) {
    Flags f;
    std::string message;
    EXPECT_EQ(ParseFlags(c.args, f, message), c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(message, c.message);
    if (c.status != -1) continue;
    EXPECT_EQ(f.once, c.once);
    EXPECT_EQ(f.tray, c.tray);
    EXPECT_EQ(f.home, c.home);
    EXPECT_EQ(f.usage_report, c.usage);
    EXPECT_EQ(f.positional, c.positional);
  }
}

TEST(MainTest, ModesAreChosenInTheirOrder) {
  std::vector<std::string> ran;
  EntryOptions options;
  std::string printed;
  options.print_error = [&](const std::string& t) { printed += t; };
  options.usage_report = [&](const std::string& r) {
    ran.push_back("usage " + r + " home " + std::getenv("YELD_HOME"));
    return Error("sending failed");
  };
  options.explorer = [&](ExplorerMode mode, const std::vector<std::string>& positional) {
    ran.push_back(fmt::format("explorer {} {}", static_cast<int>(mode), positional.size()));
    return Error();
  };
  options.supervise = [&](const std::string&) {
    ran.push_back("supervise");
    return Error("supervisor failed");
  };
  options.managed = [&](const std::string&, const std::function<Error()>&) {
    ran.push_back("managed");
    return Error();
  };
  yeld::testing::TempDir tmp;
  std::filesystem::current_path(tmp.path());
  const std::string abs = (std::filesystem::canonical(tmp.path()) / "rel").string();

  // A usage report ignores every other flag but the directory overrides, made absolute, and ends
  // with 0 whatever happened.
  EXPECT_EQ(Main({"--usage-report=t", "--once", "--supervise", "--home", "rel"}, options), 0);
  EXPECT_EQ(Main({"--context-menu", "--context-menu-stdin", "yeld.exe", "bury"}, options), 0);
  EXPECT_EQ(Main({"--context-menu-server", "--context-menu"}, options), 0);
  EXPECT_EQ(Main({"--managed", "--supervise"}, options), 1);
  EXPECT_EQ(Main({"--managed"}, options), 0);
  EXPECT_THAT(ran, ::testing::ElementsAre("usage t home " + abs, "explorer 0 2", "explorer 1 0",
                                          "supervise", "managed"));
  EXPECT_EQ(printed, "supervisor failed\n");

  printed.clear();
  EXPECT_EQ(Main({"--bogus"}, options), 2);
  EXPECT_THAT(printed, ::testing::StartsWith("flag provided but not defined: -bogus\nUsage of yeldd:\n"));
  EXPECT_THAT(printed, HasSubstr("  -tray\n    \t" + std::string(*FlagHelp("tray")) + " (default true)\n"));

  // The version goes to standard output, as yeld prints its own, and nothing else runs.
  std::string out;
  options.print_out = [&](const std::string& t) { out += t; };
  options.version = "9.8.7";
  printed.clear();
  ran.clear();
  EXPECT_EQ(Main({"--version"}, options), 0);
  EXPECT_EQ(out, "yeldd version 9.8.7\n");
  EXPECT_EQ(printed, "");
  EXPECT_THAT(ran, ::testing::IsEmpty());
}

TEST(MainTest, ModesOfOtherComponentsReportThatTheyAreNotBuilt) {
  EntryOptions options;
  std::string printed;
  options.print_error = [&](const std::string& t) { printed += t; };
  EXPECT_EQ(Main({"--supervise"}, options), 1);
  EXPECT_EQ(printed, "the supervisor is not built into this yeldd\n");
}

// The one-shot round fails for what the tick returns, never for one project's proposal failure,
// which only the proposal log reports.
TEST(RunOnceTest, OnlyErrorsTheTickReturnsFailTheRound) {
  testing::TestHome h;
  lifecycle::Service service = h.Service();
  Log log(h.Path("yeldd.log"));
  TickOptions options;
  options.env = &h.env;
  options.refresh_proposals = [](const lifecycle::Service&) {
    return Error::Typed(ProposalProjectError{"/proj", Error("git status failed")});
  };
  EXPECT_TRUE(RunOnce(service, log, options));
  std::string text = yeld::testing::ReadFileBytes(h.Path("yeldd.log"));
  EXPECT_THAT(text, HasSubstr(" proposal project \"/proj\": git status failed\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("one-shot failed")));

  options.reconcile = [](const lifecycle::Service&) { return Error("watch reconcile failed"); };
  EXPECT_FALSE(RunOnce(service, log, options));
  text = yeld::testing::ReadFileBytes(h.Path("yeldd.log"));
  EXPECT_THAT(text, HasSubstr(" once: watch reconcile failed\n"));
  EXPECT_THAT(text, ::testing::EndsWith(" yeldd one-shot failed\n"));
}

// Errors of a round name the children of watched folders, whose names anybody may choose: a
// line break in one is written escaped, so it cannot start a log line of its own.
TEST(RunOnceTest, NamesInTheRoundsErrorsCannotStartLogLines) {
  testing::TestHome h;
  lifecycle::Service service = h.Service();
  Log log(h.Path("yeldd.log"));
  TickOptions options;
  options.env = &h.env;
  options.reconcile = [](const lifecycle::Service&) {
    return Join({Wrapf(Error("folder stability observation exceeds 4096 objects"), "watch {}",
                       "big\n2027/01/01 00:00:00 yeldd stopped normally"),
                 Error("watch other: failed")});
  };
  EXPECT_FALSE(RunOnce(service, log, options));
  const std::string text = yeld::testing::ReadFileBytes(h.Path("yeldd.log"));
  EXPECT_THAT(text, HasSubstr(" once: watch big\\n2027/01/01 00:00:00 yeldd stopped normally: "
                              "folder stability observation exceeds 4096 objects\nwatch other: failed\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\n2027/01/01 00:00:00 yeldd stopped")));
}

}  // namespace
}  // namespace yeld::daemon
