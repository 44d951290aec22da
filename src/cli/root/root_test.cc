#include "cli/root/root.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "i18n/localizer.h"
#include "support/temp_dir.h"

namespace yeld::cli::root {
namespace {

struct Ran {
  int status;
  std::string out, err;
};

Ran RunIn(const std::string& language, const std::vector<std::string>& args) {
  yeld::testing::TempDir tmp;
  procrun::MapEnv env{{"YELD_CONFIG_DIR", (tmp / "config").string()}, {"YELD_LANG", language}};
  StringOutput out, err;
  IO io;
  io.out = &out;
  io.err = &err;
  io.env = &env;
  const int status = Run(args, io);
  return {status, out.str(), err.str()};
}

// The commands' texts are looked up only when something shows them, and then in the language of
// the command's own environment.
TEST(RootTest, TextsAreShownInTheLanguageOfTheCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // what precedes the text in the output
    std::string id;    // the text's message id
  };
  const Case cases[] = {
      {{"--help"}, "\n  resurrect   ", "cli.resurrect.short"},
      {{"--help"}, "\n  bury        ", "cli.bury.short"},
      {{}, "\n  list        ", "cli.list.short"},
      {{"help", "frob"}, "\n  resurrect   ", "cli.resurrect.short"},
      {{"help", "resurrect"}, "      --last   ", "cli.resurrect.last"},
      {{"raise", "--help"}, "", "cli.resurrect.short"},
      {{"resurrect", "--help"}, "", "cli.resurrect.short"},
      {{"list", "--help"}, "", "cli.list.short"},
      {{"__complete", "res"}, "resurrect\t", "cli.resurrect.short"},
      {{"__complete", "resurrect", "--"}, "--last\t", "cli.resurrect.last"},
      {{"__complete", "resurrect", "--"}, "--json\t", "cli.resurrect.json"},
  };
  for (const char* language : {"ja", "en"}) {
    const i18n::Localizer loc = i18n::NewLocalizer(language);
    for (const auto& c : cases) {
      const Ran r = RunIn(language, c.args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find(c.line + loc.Text(c.id) + "\n"), std::string::npos)
          << language << " " << ::testing::PrintToString(c.args) << ":\n"
          << r.out;
    }
  }
}

// Only what the words can reach is built, so no other command's constructor runs for them: a
// command named first alone, a hook call its host's subcommand alone, `--version` no command.
// An alias, help, completion or a flag first see the whole tree.
TEST(RootTest, OnlyTheCommandTheWordsNameIsBuilt) {
  const std::vector<std::string> defaults = {"__complete", "__completeNoDesc", "completion", "help"};
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> top;  // the root's children, sorted; empty for the whole tree
  } cases[] = {
      {{"hook", "claude"}, {"hook"}},
      {{"hook"}, {"hook"}},
      {{"list"}, {"__complete", "__completeNoDesc", "completion", "help", "list"}},
      {{"git-clean", "-n"}, {"__complete", "__completeNoDesc", "completion", "git-clean", "help"}},
      {{"--version"}, defaults},
      {{"-v"}, defaults},
      {{"ls"}, {}},
      {{"--help"}, {}},
      {{"help", "list"}, {}},
      {{"__complete", "li"}, {}},
      {{}, {}},
  };
  procrun::MapEnv env;
  for (const auto& c : cases) {
    auto root = newRoot(c.args, env);
    std::vector<std::string> names;
    for (const auto& child : root->children()) names.push_back(child->Name());
    std::sort(names.begin(), names.end());
    if (c.top.empty()) {
      EXPECT_GT(names.size(), 25u) << ::testing::PrintToString(c.args);
      EXPECT_NE(root->Find("bury"), nullptr) << ::testing::PrintToString(c.args);
      EXPECT_NE(root->Find("hook"), nullptr) << ::testing::PrintToString(c.args);
    } else {
      EXPECT_EQ(names, c.top) << ::testing::PrintToString(c.args);
    }
  }

  // A host's call builds its own subcommand; the bare hook command lists every host.
  auto hosts = [&](const std::vector<std::string>& args) {
    auto root = newRoot(args, env);
    std::vector<std::string> names;
    for (const auto& child : root->Find("hook")->children()) names.push_back(child->Name());
    return names;
  };
  EXPECT_EQ(hosts({"hook", "claude"}), (std::vector<std::string>{"claude", "finish", "audit"}));
  EXPECT_GT(hosts({"hook"}).size(), 20u);
  EXPECT_EQ(hosts({"hook", "frob"}), hosts({"hook"}));

  // What the words then run works as with the whole tree.
  for (const char* flag : {"--version", "-v"}) {
    const Ran version = RunIn("en", {flag});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, "yeld version " + std::string(kVersion) + "\n") << flag;
    EXPECT_EQ(version.err, "") << flag;
  }
  {
    // A version line that cannot be written fails as any command's output does.
    struct brokenOutput : Output {
      Error Write(std::string_view) override { return Error("write standard output: broken pipe"); }
    } broken;
    procrun::MapEnv quiet{{"YELD_LANG", "en"}};
    StringOutput err;
    IO io;
    io.out = &broken;
    io.err = &err;
    io.env = &quiet;
    EXPECT_EQ(root::Run({"--version"}, io), 1);
    EXPECT_EQ(err.str(), "yeld: write standard output: broken pipe\n");
  }
  const Ran unknown = RunIn("en", {"hook", "frob"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err.rfind("yeld: ", 0), 0u) << unknown.err;
  EXPECT_NE(unknown.err.find("frob"), std::string::npos) << unknown.err;
  const Ran typo = RunIn("en", {"lst"});
  EXPECT_EQ(typo.status, 1);
  EXPECT_EQ(typo.err, "yeld: unknown command \"lst\" for \"yeld\"\n");
}

}  // namespace
}  // namespace yeld::cli::root
