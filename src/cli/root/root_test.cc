#include "cli/root/root.h"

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

// A hook call builds the hook command alone, so no other command's constructor runs for it; the
// rest of the tree stays out of its help and its parsing.
TEST(RootTest, AHookCallBuildsOnlyTheHookCommand) {
  procrun::MapEnv env;
  auto hook = newRoot({"hook", "claude"}, env);
  ASSERT_EQ(hook->children().size(), 1u);
  EXPECT_EQ(hook->children()[0]->Name(), "hook");
  auto full = newRoot({"list"}, env);
  EXPECT_NE(full->Find("bury"), nullptr);
  EXPECT_NE(full->Find("hook"), nullptr);

  const Ran unknown = RunIn("en", {"hook", "frob"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err.rfind("yeld: ", 0), 0u) << unknown.err;
  EXPECT_NE(unknown.err.find("frob"), std::string::npos) << unknown.err;
}

}  // namespace
}  // namespace yeld::cli::root
