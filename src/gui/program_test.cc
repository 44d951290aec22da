/*
 * Runs the argument parser, the page scan and Run against tables of arguments and expected text.
 * The parser's result is flattened into one comma-separated string, or replaced by its error
 * message, so that one comparison covers the whole case. The Run cases pass a window function that
 * only records being called, and a data directory under a temporary folder, to show that a refusal
 * touches neither.
 */
#include "gui/program.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "procrun/env.h"
#include "support/temp_dir.h"

namespace yeld::gui {
namespace {

// The case with "extra" shows parsing end at the first non-flag: "-smoke" after it stays
// positional and smoke remains 0.
TEST(GuiFlags, OneOrTwoDashesValuesAfterEqualsOrApart) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // smoke,width,height,page,positional or the error
  } cases[] = {
      {{}, "0,1040,700,,"},
      {{"--smoke"}, "1,1040,700,,"},
      {{"-smoke=false", "-width", "800"}, "0,800,700,,"},
      {{"--height=500", "--page", "Settings"}, "0,1040,500,Settings,"},
      {{"--page=radar", "extra", "-smoke"}, "0,1040,700,radar,extra -smoke"},
      {{"--", "--smoke"}, "0,1040,700,,--smoke"},
      {{"--width"}, "flag needs an argument: -width"},
      {{"--width=wide"}, "invalid value \"wide\" for flag -width: parse error"},
      {{"--smoke=maybe"}, "invalid boolean value \"maybe\" for -smoke: parse error"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"---smoke"}, "bad flag syntax: ---smoke"},
  };
  for (const auto& c : cases) {
    Parsed p = ParseFlags(c.args);
    std::string got;
    if (p.err) {
      got = p.err.Message();
    } else {
      std::string rest;
      for (const auto& a : p.flags.Positional) rest += (rest.empty() ? "" : " ") + a;
      got = fmt::format("{},{},{},{},{}", p.flags.Smoke ? 1 : 0, p.flags.Width, p.flags.Height,
                        p.flags.Page, rest);
    }
    EXPECT_EQ(got, c.want) << fmt::format("{}", fmt::join(c.args, " "));
  }
  EXPECT_TRUE(ParseFlags({"-h"}).help);
  EXPECT_TRUE(ParseFlags({"--help"}).help);
}

// In the case with two page options the unknown first value gives an empty page; the valid second
// one isn't tried.
TEST(GuiFlags, PageOfALaterLaunch) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--page", "radar"}, "radar"},
      {{"-page=Settings "}, "settings"},
      {{"--page=unknown", "--page", "radar"}, ""},
      {{"--smoke", "-page", "GRAVEYARD"}, "graveyard"},
      {{"--page"}, ""},
      {{"--", "--page", "radar"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageFromArgs(c.args), c.want) << fmt::format("{}", fmt::join(c.args, " "));
  }
}

TEST(GuiRun, RefusesBeforeOpeningAnything) {
  yeld::testing::TempDir tmp;
  procrun::MapEnv env;
  env.Set("HOME", tmp.str());
  env.Set("YELD_HOME", (tmp / "data").string());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--smoke", "--width=500"}, "window must be at least 600x400\n"},
      {{"--height", "399"}, "window must be at least 600x400\n"},
      {{"a", "b"}, "unexpected arguments: [a b]\n"},
  };
  bool opened = false;
  const WindowRunner window = [&](API&, const Flags&, const procrun::Env&) {
    opened = true;
    return Error();
  };
  for (const auto& c : cases) {
    std::string out, err;
    // Each refusal must return 1, write only to err and leave out empty.
    EXPECT_EQ(gui::Run(c.args, env, &out, &err, window), 1);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out, "");
  }
  std::string out, err;
  // Asking for help also returns 1, with the usage text in err.
  EXPECT_EQ(gui::Run({"--help"}, env, &out, &err, window), 1);
  EXPECT_NE(err.find("-smoke\n    \tprint backend Summary as JSON without opening a window"),
            std::string::npos)
      << err;
  EXPECT_FALSE(opened);
  // YELD_HOME names this directory, so its absence shows that no run got as far as creating data.
  EXPECT_FALSE(std::filesystem::exists(tmp / "data"));
}

}  // namespace
}  // namespace yeld::gui
