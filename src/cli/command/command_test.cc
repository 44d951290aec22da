#include "cli/command/command.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/help_text.h"

namespace yeld::cli {
namespace {

// A small tree shaped like the program's: commands with positional rules, aliases, flags of
// every type, one with its own argument parsing, one with subcommands only.
struct Tree {
  Command root{"yeld"};
  std::string ran;                // command path of the action that ran
  std::vector<std::string> args;  // its arguments
  int post_runs = 0;
  StringOutput out, err;
  StringInput in;

  Tree() {
    root.short_text = "root description";
    root.args = ArgRule::None();
    root.post_run = [this](Command&) { ++post_runs; };
    auto add = Make("add <path>... <duration>", ArgRule::AtLeast(1));
    add->aliases = {"mark"};
    add->StringFlag("at", 0, "", "expire at a local time");
    add->BoolFlag("json", 0, "print JSON");
    add->StringFlag("note", 0, "", "free-text note");
    root.AddCommand(std::move(add));
    auto list = Make("list", ArgRule::None());
    list->aliases = {"ls"};
    list->BoolFlag("json", 0, "print JSON");
    root.AddCommand(std::move(list));
    root.AddCommand(Make("extend <id|path>... <duration>", ArgRule::AtLeast(2)));
    root.AddCommand(Make("mktemp <lifespan>", ArgRule::Exactly(1)));
    root.AddCommand(Make("trust [rules file]", ArgRule::AtMost(1)));
    auto log = Make("log", ArgRule::None());
    log->IntFlag("lines", 'n', 20, "lines to show");
    log->StringListFlag("agent", 0, {"claude"}, "agents");
    root.AddCommand(std::move(log));
    root.AddCommand(Make("rm [options] <path>...", ArgRule::Own()));
    auto watch = Make("watch <directory> <lifespan>", ArgRule::Exactly(2));
    watch->IntFlag("policy", 0, 0, "policy ID");
    watch->FindFlag("policy")->required = true;
    root.AddCommand(std::move(watch));
    auto daemon = std::make_unique<Command>("daemon");
    daemon->short_text = "Control the background daemon";
    daemon->args = ArgRule::None();
    daemon->AddCommand(Make("start", ArgRule::None()));
    daemon->AddCommand(Make("stop", ArgRule::None()));
    root.AddCommand(std::move(daemon));
  }

  std::unique_ptr<Command> Make(std::string use, ArgRule rule) {
    auto c = std::make_unique<Command>(std::move(use));
    c->short_text = "does " + c->Name();
    c->args = rule;
    c->run = [this](Command& self, const std::vector<std::string>& a) {
      ran = self.CommandPath();
      args = a;
      return Error();
    };
    return c;
  }

  Outcome Run(std::vector<std::string> argv) {
    IO io;
    io.out = &out;
    io.err = &err;
    io.in = &in;
    io.env = &procrun::ProcessEnv();
    return Execute(root, argv, io, RootOptions{"2.4.0"});
  }
};

struct ParseCase {
  std::vector<std::string> argv;
  std::string ran;                // empty: nothing ran
  std::vector<std::string> args;  // the action's arguments
  std::string error;              // exact error text, empty for success
  std::string failing;            // command path the outcome names
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.argv); }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, DispatchesOrFailsInTheParsersForms) {
  const ParseCase& c = GetParam();
  Tree tree;
  Outcome o = tree.Run(c.argv);
  EXPECT_EQ(o.err.Message(), c.error);
  EXPECT_EQ(tree.ran, c.ran);
  if (!c.ran.empty()) {
    EXPECT_EQ(tree.args, c.args);
  }
  if (!c.failing.empty()) {
    ASSERT_NE(o.command, nullptr);
    EXPECT_EQ(o.command->CommandPath(), c.failing);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    ::testing::Values(
        ParseCase{{"add", "a", "b", "2h"}, "yeld add", {"a", "b", "2h"}, "", ""},
        // Flags may stand anywhere; a positional that names a sibling command stays a word.
        ParseCase{{"add", "list", "--note", "n", "2h"}, "yeld add", {"list", "2h"}, "", ""},
        ParseCase{{"mark", "x", "1h"}, "yeld add", {"x", "1h"}, "", ""},
        ParseCase{{"add", "--", "--json", "x"}, "yeld add", {"--json", "x"}, "", ""},
        // After "--" every word is an operand, wherever the "--" stands.
        ParseCase{{"add", "a", "--", "1h"}, "yeld add", {"a", "1h"}, "", ""},
        // A word that begins with "/" is a path, never a flag, on every system.
        ParseCase{{"add", "/note", "//?/C:/x", "/json", "1h"},
                  "yeld add",
                  {"/note", "//?/C:/x", "/json", "1h"},
                  "",
                  ""},
        ParseCase{{"log", "/n", "3"}, "", {}, "unknown command \"/n\" for \"yeld log\"",
                  "yeld log"},
        ParseCase{{"add", "a", "--", "-m", "--json", "--", "list"},
                  "yeld add",
                  {"a", "-m", "--json", "--", "list"},
                  "",
                  ""},
        ParseCase{{"add", "--note", "--", "a", "1h"}, "yeld add", {"a", "1h"}, "", ""},
        ParseCase{{"list", "--", "x"}, "", {}, "unknown command \"x\" for \"yeld list\"",
                  "yeld list"},
        ParseCase{{"daemon", "--", "start"}, "", {}, "unknown command \"start\" for \"yeld daemon\"",
                  "yeld daemon"},
        ParseCase{{"rm", "-rf", "x", "--json"}, "yeld rm", {"-rf", "x", "--json"}, "", ""},
        ParseCase{{"rm", "--", "-x", "--note="}, "yeld rm", {"--", "-x", "--note="}, "", ""},
        ParseCase{{"rm", "a", "--", "-x"}, "yeld rm", {"a", "--", "-x"}, "", ""},
        // An empty value after "=" is the value; the next word stays a word.
        ParseCase{{"add", "--note=", "a", "b", "1h"}, "yeld add", {"a", "b", "1h"}, "", ""},
        ParseCase{{"add", "--at=", "a"}, "yeld add", {"a"}, "", ""},
        ParseCase{{"log", "--lines="},
                  "",
                  {},
                  "invalid argument \"\" for \"-n, --lines\" flag: strconv.ParseInt: parsing "
                  "\"\": invalid syntax",
                  "yeld log"},
        ParseCase{{"list", "--json="},
                  "",
                  {},
                  "invalid argument \"\" for \"--json\" flag: strconv.ParseBool: parsing \"\": "
                  "invalid syntax",
                  "yeld list"},
        ParseCase{{"add", "x", "--bogus=", "1h"}, "", {}, "unknown flag: --bogus", "yeld add"},
        ParseCase{{"daemon", "start"}, "yeld daemon start", {}, "", ""},
        ParseCase{{"bogus"}, "", {}, "unknown command \"bogus\" for \"yeld\"", "yeld"},
        ParseCase{{"list", "extra"}, "", {}, "unknown command \"extra\" for \"yeld list\"",
                  "yeld list"},
        ParseCase{{"daemon", "nope"}, "", {}, "unknown command \"nope\" for \"yeld daemon\"",
                  "yeld daemon"},
        ParseCase{{"add", "x", "--bogus=1"}, "", {}, "unknown flag: --bogus", "yeld add"},
        ParseCase{{"list", "-x"}, "", {}, "unknown shorthand flag: 'x' in -x", "yeld list"},
        ParseCase{{"add", "x", "--note"}, "", {}, "flag needs an argument: --note", "yeld add"},
        ParseCase{{"log", "-n"}, "", {}, "flag needs an argument: 'n' in -n", "yeld log"},
        ParseCase{{"log", "--lines", "ten"},
                  "",
                  {},
                  "invalid argument \"ten\" for \"-n, --lines\" flag: strconv.ParseInt: parsing "
                  "\"ten\": invalid syntax",
                  "yeld log"},
        ParseCase{{"list", "--json=maybe"},
                  "",
                  {},
                  "invalid argument \"maybe\" for \"--json\" flag: strconv.ParseBool: parsing "
                  "\"maybe\": invalid syntax",
                  "yeld list"},
        ParseCase{{"extend", "3"}, "", {}, "requires at least 2 arg(s), only received 1",
                  "yeld extend"},
        ParseCase{{"mktemp"}, "", {}, "accepts 1 arg(s), received 0", "yeld mktemp"},
        ParseCase{{"trust", "a", "b"}, "", {}, "accepts at most 1 arg(s), received 2", "yeld trust"},
        ParseCase{{"watch", "d", "1h"}, "", {}, "required flag(s) \"policy\" not set", "yeld watch"},
        ParseCase{{"watch", "d", "1h", "--policy", "3"}, "yeld watch", {"d", "1h"}, "", ""}));

TEST(ExecuteTest, FlagValuesReachTheAction) {
  Tree tree;
  bool json = false;
  std::string note;
  int64_t lines = 0;
  std::vector<std::string> agents;
  tree.root.Find("add")->run = [&](Command& c, const std::vector<std::string>&) {
    json = c.GetBool("json");
    note = c.GetString("note");
    return Error();
  };
  tree.root.Find("log")->run = [&](Command& c, const std::vector<std::string>&) {
    lines = c.GetInt("lines");
    agents = c.GetStringList("agent");
    return Error();
  };
  ASSERT_FALSE(tree.Run({"add", "x", "--json", "--note=a b", "1h"}).err);
  EXPECT_TRUE(json);
  EXPECT_EQ(note, "a b");
  ASSERT_FALSE(tree.Run({"add", "x", "--json=false", "1h"}).err);
  EXPECT_FALSE(json);
  ASSERT_FALSE(tree.Run({"add", "--note=", "a", "1h"}).err);
  EXPECT_EQ(note, "");
  ASSERT_FALSE(tree.Run({"add", "--note", "--", "a", "1h"}).err);
  EXPECT_EQ(note, "--");
  ASSERT_FALSE(tree.Run({"add", "a", "--", "--note=x", "1h"}).err);
  EXPECT_EQ(note, "");

  // Defaults, then values given once, repeated and comma-separated.
  ASSERT_FALSE(tree.Run({"log"}).err);
  EXPECT_EQ(lines, 20);
  EXPECT_EQ(agents, std::vector<std::string>{"claude"});
  ASSERT_FALSE(tree.Run({"log", "-n", "5", "--agent", "a,b", "--agent", "c"}).err);
  EXPECT_EQ(lines, 5);
  EXPECT_EQ(agents, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_FALSE(tree.Run({"log", "--lines", "1", "--lines", "2"}).err);
  EXPECT_EQ(lines, 2);
  ASSERT_FALSE(tree.Run({"log", "--agent="}).err);
  EXPECT_EQ(agents, std::vector<std::string>{});
}

// A long list of positionals, which the parser is spared, reaches the action as a short one
// does: in its order among the flags and their values, after "--" as it stands, a flag's value
// taken as the flag's; a word the parser may take for a flag leaves the whole list to it.
TEST(ExecuteTest, ManyPositionalsReachTheActionAsFewDo) {
  struct Case {
    std::vector<std::string> argv;  // "{names}" stands for the names
    std::vector<std::string> args;  // the action's arguments, likewise
    bool json;
    std::string note;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"add", "{names}", "1h"}, {"{names}", "1h"}, false, "", ""},
      {{"mark", "a", "--json", "{names}", "--note", "x y", "1h"},
       {"a", "{names}", "1h"}, true, "x y", ""},
      {{"add", "{names}", "--note=v", "b", "1h"}, {"{names}", "b", "1h"}, false, "v", ""},
      {{"add", "{names}", "-5", "list", "1h"}, {"{names}", "-5", "list", "1h"}, false, "", ""},
      {{"add", "{names}", "--", "--note=x", "1h"}, {"{names}", "--note=x", "1h"}, false, "", ""},
      {{"add", "{names}", "--bogus", "1h"}, {}, false, "", "unknown flag: --bogus"},
  };
  for (const std::size_t count : {std::size_t{3}, std::size_t{300}}) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back(fmt::format("f{}", i));
    auto expand = [&](const std::vector<std::string>& words) {
      std::vector<std::string> out;
      for (const std::string& w : words) {
        if (w == "{names}") {
          out.insert(out.end(), names.begin(), names.end());
        } else {
          out.push_back(w);
        }
      }
      return out;
    };
    for (const Case& c : cases) {
      Tree tree;
      bool json = false;
      std::string note;
      std::vector<std::string> got;
      tree.root.Find("add")->run = [&](Command& cmd, const std::vector<std::string>& a) {
        json = cmd.GetBool("json");
        note = cmd.GetString("note");
        got = a;
        return Error();
      };
      const Outcome o = tree.Run(expand(c.argv));
      const std::string name = fmt::format("{} with {}", ::testing::PrintToString(c.argv), count);
      EXPECT_EQ(o.err ? o.err.Message() : "", c.error) << name;
      if (!c.error.empty()) continue;
      EXPECT_EQ(got, expand(c.args)) << name;
      EXPECT_EQ(json, c.json) << name;
      EXPECT_EQ(note, c.note) << name;
    }
  }
}

TEST(ExecuteTest, TypedErrorsCarryTheNameAsWritten) {
  Tree tree;
  Outcome o = tree.Run({"add", "x", "--no-such=1"});
  const auto* unknown = As<UnknownFlagError>(o.err);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->name, "no-such");

  o = tree.Run({"log", "-n"});
  const auto* missing = As<MissingValueError>(o.err);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->name, "n");

  o = tree.Run({"log", "--lines=x"});
  const auto* invalid = As<InvalidValueError>(o.err);
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->flag, "lines");
  EXPECT_EQ(invalid->value, "x");
}

TEST(ExecuteTest, HelpVersionAndTheRootWithoutArguments) {
  Tree tree;
  ASSERT_FALSE(tree.Run({}).err);
  EXPECT_NE(tree.out.str().find("root description"), std::string::npos);
  EXPECT_NE(tree.out.str().find("Available Commands:"), std::string::npos);
  EXPECT_EQ(tree.post_runs, 0);

  tree.out.clear();
  ASSERT_FALSE(tree.Run({"--version"}).err);
  EXPECT_EQ(tree.out.str(), "yeld version 2.4.0\n");
  tree.out.clear();
  ASSERT_FALSE(tree.Run({"-v"}).err);
  EXPECT_EQ(tree.out.str(), "yeld version 2.4.0\n");

  // --help wins over the argument rule and does not run the action.
  tree.out.clear();
  ASSERT_FALSE(tree.Run({"mktemp", "--help"}).err);
  EXPECT_EQ(tree.ran, "");
  EXPECT_NE(tree.out.str().find("Usage:\n  yeld mktemp <lifespan> [flags]"), std::string::npos);

  tree.out.clear();
  ASSERT_FALSE(tree.Run({"help", "add"}).err);
  const std::string& help = tree.out.str();
  EXPECT_NE(help.find("Aliases:\n  add, mark"), std::string::npos);
  EXPECT_NE(help.find("      --at string     expire at a local time"), std::string::npos) << help;
  EXPECT_NE(help.find("  -h, --help          help for add"), std::string::npos);

  tree.out.clear();
  ASSERT_FALSE(tree.Run({"log", "-h"}).err);
  EXPECT_NE(tree.out.str().find("(default 20)"), std::string::npos);
  EXPECT_NE(tree.out.str().find("(default [claude])"), std::string::npos);

  // A command with subcommands only shows its help.
  tree.out.clear();
  ASSERT_FALSE(tree.Run({"daemon"}).err);
  EXPECT_NE(tree.out.str().find("yeld daemon [command]"), std::string::npos);
}

using testing::ListedCommands;

TEST(ExecuteTest, HelpListsSubcommandsByName) {
  const std::vector<std::string> sorted = {"add",   "completion", "daemon", "extend", "help",
                                           "list",  "log",        "mktemp", "rm",     "trust",
                                           "watch"};
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"--help"}, {"help"}, {"help", "bogus"}, {}}) {
    Tree tree;
    ASSERT_FALSE(tree.Run(argv).err) << ::testing::PrintToString(argv);
    EXPECT_EQ(ListedCommands(tree.out.str()), sorted) << tree.out.str();
  }
  Tree tree;
  ASSERT_FALSE(tree.Run({"help", "bogus"}).err);
  EXPECT_TRUE(tree.out.str().starts_with("Unknown help topic [`bogus`]\nUsage:\n  yeld [command]\n"))
      << tree.out.str();
  tree.out.clear();
  ASSERT_FALSE(tree.Run({"help", "\x1b[2Jbogus\r"}).err);
  EXPECT_TRUE(tree.out.str().starts_with("Unknown help topic [`\\x1b[2Jbogus\\r`]\n")) << tree.out.str();
}

TEST(ExecuteTest, HelpFunctionsCanBeWrapped) {
  Tree tree;
  Command& list = *tree.root.Find("list");
  list.SetHelpFunc([](Command& c) {
    c.short_text = "localised";
    return c.io().out->Write(c.HelpText());
  });
  ASSERT_FALSE(tree.Run({"list", "--help"}).err);
  EXPECT_EQ(tree.out.str().rfind("localised", 0), 0u);
}

TEST(ExecuteTest, PostRunOnlyAfterASuccessfulAction) {
  Tree tree;
  ASSERT_FALSE(tree.Run({"list"}).err);
  EXPECT_EQ(tree.post_runs, 1);
  tree.root.Find("list")->run = [](Command&, const std::vector<std::string>&) {
    return Error("boom");
  };
  EXPECT_EQ(tree.Run({"list"}).err.Message(), "boom");
  EXPECT_EQ(tree.post_runs, 1);
  EXPECT_TRUE(tree.Run({"list", "x"}).err);
  EXPECT_EQ(tree.post_runs, 1);
}

TEST(CompletionTest, OffersCommandsFlagsAndFiles) {
  Tree tree;
  ASSERT_FALSE(tree.Run({"__complete", "l"}).err);
  EXPECT_EQ(tree.out.str(), "list\tdoes list\nlog\tdoes log\n:4\n");
  EXPECT_EQ(tree.err.str(), "Completion ended with directive: ShellCompDirectiveNoFileComp\n");

  tree.out.clear();
  ASSERT_FALSE(tree.Run({"__completeNoDesc", "add", "--n"}).err);
  EXPECT_EQ(tree.out.str(), "--note\n:4\n");

  // Positional arguments of a command that takes paths fall back to file names.
  tree.out.clear();
  ASSERT_FALSE(tree.Run({"__complete", "add", "some"}).err);
  EXPECT_EQ(tree.out.str(), ":0\n");

  tree.out.clear();
  ASSERT_FALSE(tree.Run({"__complete", "daemon", ""}).err);
  EXPECT_EQ(tree.out.str(), "start\tdoes start\nstop\tdoes stop\n:4\n");
}

TEST(CompletionTest, ScriptsForEveryShellCallBackIntoTheProgram) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    Tree tree;
    ASSERT_FALSE(tree.Run({"completion", shell}).err) << shell;
    EXPECT_NE(tree.out.str().find("__complete "), std::string::npos) << shell;
    EXPECT_NE(tree.out.str().find("yeld"), std::string::npos) << shell;
    tree.out.clear();
    ASSERT_FALSE(tree.Run({"completion", shell, "--no-descriptions"}).err) << shell;
    EXPECT_NE(tree.out.str().find("__completeNoDesc "), std::string::npos) << shell;
  }
  Tree tree;
  EXPECT_EQ(tree.Run({"completion", "tcsh"}).err.Message(),
            "unknown command \"tcsh\" for \"yeld completion\"");
}

}  // namespace
}  // namespace yeld::cli
