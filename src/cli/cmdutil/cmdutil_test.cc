/*
 * Tests the helpers shared by the commands: translated command-line errors, the session of a
 * burial, the start of the daemon, hook command lines and the Explorer check. Variables come from
 * a map rather than the process, so language and session are set by each test. The daemon tests
 * replace the process-wide hooks and put them back afterwards, which keeps them from starting a
 * real daemon.
 */
#include "cli/cmdutil/cmdutil.h"

#include <gtest/gtest.h>

#include "app/daemon.h"
#include "core/fs/fs.h"
#include "errors/quote.h"
#include "support/temp_dir.h"

namespace yeld::cli::cmdutil {
namespace {

// Points configuration, data and home into a temporary folder, so no settings of the user are read
// through these variables. tmp is declared before env because the paths are built from it, and it
// is removed when the struct goes away.
struct Env {
  yeld::testing::TempDir tmp;
  procrun::MapEnv env;
  explicit Env(std::string lang = "en") {
    env.Set("YELD_CONFIG_DIR", (tmp.path() / "config").string());
    env.Set("YELD_HOME", (tmp.path() / "data").string());
    env.Set("YELD_LANG", std::move(lang));
    env.Set("HOME", tmp.str());
  }
};

// A small tree to fail in: errors name the command they happened in.
struct Tree {
  Command root{"yeld"};
  Tree() {
    // Commands are found by the first word of the use string: At("rm") finds "rm [options]
    // <path>...".
    for (const char* use : {"list", "rm [options] <path>...", "watch <directory> <lifespan>"}) {
      auto c = std::make_unique<Command>(use);
      root.AddCommand(std::move(c));
    }
    auto hook = std::make_unique<Command>("hook");
    hook->AddCommand(std::make_unique<Command>("claude"));
    root.AddCommand(std::move(hook));
  }
  // With b given, a must name an existing command, because the result of the first lookup is
  // dereferenced.
  const Command* At(std::string_view a, std::string_view b = {}) const {
    const Command* c = root.Find(a);
    return b.empty() ? c : c->Find(b);
  }
};

// An empty chinese means that the exact wording is not pinned; the test then just requires the
// translation to differ from the English text.
struct ErrorCase {
  std::string name;
  Error err;
  std::string english;
  std::string chinese;
};

TEST(CommandErrorTest, RecognisedParserErrorsAreTranslated) {
  // Some errors are typed and others carry nothing but a message, so both ways of recognising them
  // are covered. "disk full" belongs to no parser and must come out the same in both languages.
  const ErrorCase cases[] = {
      {"unknown flag", Error::Typed(UnknownFlagError{"bogus", "unknown flag: --bogus"}),
       "unknown flag: --bogus", "未知的参数：bogus"},
      {"missing value", Error::Typed(MissingValueError{"n", "flag needs an argument: 'n' in -n"}),
       "flag needs an argument: 'n' in -n", ""},
      {"invalid value",
       Error::Typed(InvalidValueError{"lines", "ten", "invalid argument \"ten\" for \"-n, --lines\" flag"}),
       "invalid argument \"ten\" for \"-n, --lines\" flag", ""},
      {"unknown command", UnknownCommand("bogus", "yeld"), "unknown command \"bogus\" for \"yeld\"",
       "未知的命令：\"bogus\""},
      {"argument count", MinArgs(2, 1), "requires at least 2 arg(s), only received 1", ""},
      {"at most", MaxArgs(1, 2), "accepts at most 1 arg(s), received 2", ""},
      {"required", Error("required flag(s) \"policy\" not set"), "required flag(s) \"policy\" not set",
       ""},
      {"invalid argument", Error("invalid argument \"x\" for \"--age\""),
       "invalid argument \"x\" for \"--age\"", ""},
      {"other", Error("disk full"), "disk full", "disk full"},
  };
  // Every case runs against "list" without --json, a call whose errors may be translated; the
  // command itself plays no part in the expected texts.
  Tree tree;
  Env en("en");
  Env zh("zh-CN");
  for (const auto& c : cases) {
    EXPECT_EQ(CommandError(tree.At("list"), {"list"}, c.err, en.env), c.english) << c.name;
    const std::string translated = CommandError(tree.At("list"), {"list"}, c.err, zh.env);
    if (!c.chinese.empty()) {
      EXPECT_EQ(translated, c.chinese) << c.name;
    } else {
      EXPECT_NE(translated, c.english) << c.name;
    }
  }
}

// Recognition is seen from outside: with Chinese set, a recognised text changes and any other must
// come back byte for byte.
TEST(CommandErrorTest, OnlyTheParsersArgumentCountTextsAreTranslated) {
  struct Case {
    std::string text;
    bool recognised;
  };
  // The accepted shape is "accepts", optionally with "at most" or "between", or "requires at
  // least"; then a number, optionally "and" with a second one, then "arg(s), ", an optional "only
  // ", and "received" with a number. The numbers are not checked for sense: "requires at least 10
  // and 20 arg(s), received 5" passes. The whole text must match, so a leading or trailing space,
  // a final newline or a doubled space rejects it.
  const Case cases[] = {
      {"accepts 1 arg(s), received 2", true},
      {"accepts at most 1 arg(s), received 2", true},
      {"accepts between 1 and 3 arg(s), received 0", true},
      {"requires at least 2 arg(s), only received 1", true},
      {"accepts 0 arg(s), only received 12", true},
      {"requires at least 10 and 20 arg(s), received 5", true},
      {"accepts between 1 arg(s), received 3", true},
      {"accepts 007 arg(s), received 0010", true},
      {"accepts arg(s), received 2", false},
      {"accepts 1 arg(s), received ", false},
      {"accepts 1 arg(s), received 2 ", false},
      {" accepts 1 arg(s), received 2", false},
      {"accepts 1 arg(s), received 2\n", false},
      {"accepts -1 arg(s), received 2", false},
      {"accepts 1 args, received 2", false},
      {"accepts 1 arg(s) received 2", false},
      {"requires at most 1 arg(s), received 2", false},
      {"accepts at least 1 arg(s), received 2", false},
      {"requires 1 arg(s), received 2", false},
      {"accepts 1 and arg(s), received 2", false},
      {"accepts 1 and 2 and 3 arg(s), received 2", false},
      {"accepts \xd9\xa1 arg(s), received 2", false},
      {"accepts 1 arg(s),  received 2", false},
      {"accepts 1 arg(s), only  received 2", false},
      {"accepts 1 arg(s), received 2x", false},
      {"accepts 1  arg(s), received 2", false},
      {"accepts 1 arg(s), received 2 and 3", false},
      {"requires at least 1arg(s), received 2", false},
      {"accepts at most between 1 arg(s), received 2", false},
      {"Accepts 1 arg(s), received 2", false},
      {"", false},
  };
  Tree tree;
  Env zh("zh-CN");
  for (const Case& c : cases) {
    const std::string shown = CommandError(tree.At("list"), {"list"}, Error(c.text), zh.env);
    // Quote makes control characters and stray spaces visible when a case fails.
    EXPECT_EQ(shown != c.text, c.recognised) << Quote(c.text) << " -> " << shown;
  }
}

// Chinese is set throughout, so getting err.Message() back proves that translation was skipped.
// Hook commands and rm skip it without any flag, while list does so when JSON is asked for.
TEST(CommandErrorTest, MachineCallersGetTheParsersOwnText) {
  Tree tree;
  Env zh("zh-CN");
  const Error err = UnknownCommand("x", "yeld hook");
  EXPECT_EQ(CommandError(tree.At("hook", "claude"), {"hook", "claude"}, err, zh.env), err.Message());
  EXPECT_EQ(CommandError(tree.At("rm"), {"rm", "x"}, err, zh.env), err.Message());
  EXPECT_EQ(CommandError(tree.At("list"), {"list", "--json"}, err, zh.env), err.Message());
  EXPECT_EQ(CommandError(tree.At("list"), {"list", "--json=true"}, err, zh.env), err.Message());
  // Only before "--", and --json=false does not count.
  EXPECT_NE(CommandError(tree.At("list"), {"list", "--", "--json"}, err, zh.env), err.Message());
  EXPECT_NE(CommandError(tree.At("list"), {"list", "--json=false"}, err, zh.env), err.Message());

  // A missing required flag in Japanese names the flag in double quotes.
  Env ja("ja");
  const std::string text = CommandError(tree.At("watch"), {"watch", "d", "1h"},
                                        Error("required flag(s) \"policy\" not set"), ja.env);
  EXPECT_NE(text.find("\"policy\""), std::string::npos) << text;
  EXPECT_EQ(text.find("required flag(s)"), std::string::npos) << text;
}

TEST(BurialScopeTest, SessionFromTheFirstVariableSet) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string session;
  };
  // An empty variable counts as unset: with YELD_SESSION_ID empty, the next one gives
  // "claude:abc". A value that is set is taken as it is, spaces included.
  const Case cases[] = {
      {{}, ""},
      {{{"YELD_SESSION_ID", ""}, {"CLAUDE_CODE_SESSION_ID", "abc"}}, "claude:abc"},
      {{{"CODEX_THREAD_ID", "t1"}}, "codex:t1"},
      {{{"YELD_SESSION_ID", "mine"}, {"CLAUDE_CODE_SESSION_ID", "abc"}, {"CODEX_THREAD_ID", "t1"}},
       "mine"},
      {{{"YELD_SESSION_ID", " spaced "}}, " spaced "},
  };
  for (const auto& c : cases) {
    // A new map for each case keeps variables of an earlier case from deciding a later one.
    procrun::MapEnv env;
    for (const auto& [k, v] : c.vars) env.Set(k, v);
    EXPECT_EQ(BurialScope(env).session, c.session);
  }
}

// hooks() is shared by the whole process, so SetUp keeps a copy and TearDown restores it, even
// after a failed expectation. Without that, the fake functions, which may capture this fixture,
// would outlive it.
class EnsureDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { saved = hooks(); }
  void TearDown() override { hooks() = saved; }
  // The returned IO points into the fixture, so text from several calls gathers in the same err
  // until it is cleared.
  IO io() {
    IO i;
    i.out = &out;
    i.err = &err;
    i.env = &env.env;
    return i;
  }
  Hooks saved;
  Env env;
  StringOutput out, err;
  int starts = 0;
};

// Walks through the checks in the order EnsureDaemon makes them. Hooks set in one step stay in
// force for the next, so each step replaces just what it changes.
TEST_F(EnsureDaemonTest, StartsOnlyWhenNothingServesTheDataDirectory) {
  hooks().start = [this](const std::string&) {
    ++starts;
    return Error();
  };
  // A running daemon ends the call at once, so neither the schedule nor the start hook is
  // consulted.
  hooks().running = [](const std::string&) { return true; };
  EXPECT_FALSE(EnsureDaemon("/data", false, io()));
  hooks().running = [](const std::string&) { return false; };
  hooks().schedule_serves = [](const std::string&) { return true; };
  EXPECT_FALSE(EnsureDaemon("/data", false, io()));
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(err.str(), "");

  // running still returns false from the step above; with no schedule either, the start hook is
  // finally called and starts becomes 1.
  hooks().schedule_serves = [](const std::string&) { return false; };
  hooks().autostart = [](const std::string&) { return std::string(); };
  EXPECT_FALSE(EnsureDaemon("/data", false, io()));
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(err.str(),
            "started a daemon for now; `yeld daemon enable` sets up a persistent runner (hourly "
            "with tray supervision, every 5 minutes otherwise)\n");
  err.clear();
  // With a sign-in start configured, the daemon is started again but the hint about a persistent
  // runner is left out.
  hooks().autostart = [](const std::string&) { return std::string("yeldd --tray"); };
  EXPECT_FALSE(EnsureDaemon("/data", false, io()));
  EXPECT_EQ(err.str(), "");
}

// The error is returned in both modes, and quiet suppresses just the printed warning.
TEST_F(EnsureDaemonTest, FailuresArePrintedUnlessQuiet) {
  hooks().running = [](const std::string&) { return false; };
  hooks().schedule_serves = [](const std::string&) { return false; };
  hooks().start = [](const std::string&) { return Error("yeldd not found next to /bin/yeld"); };
  EXPECT_TRUE(EnsureDaemon("/data", true, io()));
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(EnsureDaemon("/data", false, io()));
  EXPECT_EQ(err.str(),
            "warning: could not start the daemon (yeldd not found next to /bin/yeld); run `yeld "
            "reap` or `yeld daemon enable`\n");
  err.clear();
  // The daemon's error may name the data directory, which is the user's to name.
  hooks().start = [](const std::string&) { return Error("lock /d\x1b]0;x\a: busy"); };
  EXPECT_TRUE(EnsureDaemon("/data", false, io()));
  EXPECT_EQ(err.str(),
            "warning: could not start the daemon (lock /d\\x1b]0;x\\a: busy); run `yeld reap` or "
            "`yeld daemon enable`\n");
  err.clear();
  // The sentinel is wrapped to show that it is found through the added context. It leads to a note
  // in place of the warning.
  hooks().start = [](const std::string&) { return Wrap(fs::ErrUnsupported, "start"); };
  EXPECT_TRUE(EnsureDaemon("/data", false, io()));
  // rfind with position 0 can match at the start alone, so this is a prefix test and the rest of
  // the note may change.
  EXPECT_EQ(err.str().rfind("note: no background timer serves this data directory", 0), 0u);
}

// Backslashes become slashes in both forms. For WSL the drive is mapped too, "C:\Program Files"
// giving "/mnt/c/Program Files", and the quotes are single. A network share has no drive to map
// and a failed path lookup has no program to name, so both give an empty string.
TEST(ExecutableTest, HookCommandLines) {
  Executable exe{[] { return Result<std::string>("C:\\Program Files\\Cairnbox\\yeld.exe"); }};
  EXPECT_EQ(exe.HookCommand("claude"), "\"C:/Program Files/Cairnbox/yeld.exe\" hook claude");
  EXPECT_EQ(exe.WSLHookCommand("codex"), "'/mnt/c/Program Files/Cairnbox/yeld.exe' hook codex");
  Executable share{[] { return Result<std::string>("\\\\server\\tools\\yeld.exe"); }};
  EXPECT_EQ(share.WSLHookCommand("codex"), "");
  Executable broken{[] { return Result<std::string>(Fail(Error("gone"))); }};
  EXPECT_EQ(broken.HookCommand("claude"), "");
}

// The double-click notice is for Explorer alone, however the image path spells its name.
TEST(ExecutableTest, ExplorerIsKnownByItsImageNameInAnyCase) {
  // The last path component is compared as a whole, after either kind of separator:
  // "notexplorer.exe" and "explorer.exe.bak" contain the name but do not match.
  const struct {
    std::string image;
    bool explorer;
  } cases[] = {
      {"C:\\Windows\\explorer.exe", true},
      {"C:\\WINDOWS\\Explorer.EXE", true},
      {"explorer.exe", true},
      {"/mnt/c/Windows/explorer.exe", true},
      {"C:\\Windows\\System32\\cmd.exe", false},
      {"C:\\tools\\notexplorer.exe", false},
      {"C:\\Windows\\explorer.exe.bak", false},
      {"/usr/bin/bash", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsExplorerImage(c.image), c.explorer) << c.image;
}

}  // namespace
}  // namespace yeld::cli::cmdutil
