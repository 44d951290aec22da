// The entry of `yeld`: help, version and the one line it prints for an error of the command line.
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace yeld::e2e {
namespace {

TEST(EntryTest, VersionAndRootHelp) {
  Home h;
  for (const char* flag : {"--version", "-v"}) {
    Ran v = h.Yeld({flag});
    EXPECT_EQ(v.code, 0) << flag;
    EXPECT_EQ(v.out, "yeld version 2.4.0\n") << flag;
    EXPECT_EQ(v.err, "") << flag;
  }
  // Without arguments the program prints its help on stdout and succeeds; it is not treated as a
  // usage error.
  Ran bare = h.Yeld({});
  EXPECT_EQ(bare.code, 0) << bare.err;
  EXPECT_EQ(bare.err, "");
  EXPECT_TRUE(bare.out.starts_with(
      "Cairnbox (石冢匣子), the trash bin & lifespan guard for AI coding agents: give files a "
      "lifespan; when it runs out they are buried in a graveyard you can resurrect from (CLI: "
      "yeld)\n\nUsage:\n  yeld [command]\n"))
      << bare.out;
  // The commands are listed by name.
  const size_t add = bare.out.find("\n  add ");
  // The newline and two spaces in each search pin the match to the start of a line in the command
  // list, so the same word inside a description does not count.
  const size_t bury = bare.out.find("\n  bury ");
  const size_t stats = bare.out.find("\n  stats ");
  ASSERT_NE(add, std::string::npos) << bare.out;
  EXPECT_LT(add, bury);
  EXPECT_LT(bury, stats);
  // Both spellings must give the bare call's text byte for byte, so the checks above cover them
  // too.
  EXPECT_EQ(h.Yeld({"help"}).out, bare.out);
  EXPECT_EQ(h.Yeld({"--help"}).out, bare.out);
}

TEST(EntryTest, EveryCommandHasHelp) {
  Home h;
  for (const char* name : {"add", "list", "extend", "cancel", "sweep", "bury", "resurrect",
                           "graveyard", "stats"}) {
    // Help has to win over the argument count: extend and cancel fail without arguments, yet exit
    // 0 here.
    Ran r = h.Yeld({name, "--help"});
    EXPECT_EQ(r.code, 0) << name << ": " << r.err;
    EXPECT_NE(r.out.find("Usage:\n  yeld " + std::string(name)), std::string::npos)
        << name << ":\n" << r.out;
  }
}

// Each row pins the whole of stderr, and stdout must stay empty. The zh-CN rows show when the text
// is translated: --json gives the parser's English, while --json=false and the unparsable
// --json=maybe give the translated line.
TEST(EntryTest, CommandLineErrorsPrintOneLineAndExitOne) {
  const struct {
    std::string lang;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"en", {"--bogus"}, "yeld: unknown flag: --bogus\n"},
      {"en", {"frob"}, "yeld: unknown command \"frob\" for \"yeld\"\n"},
      {"en", {"list", "extra"}, "yeld: unknown command \"extra\" for \"yeld list\"\n"},
      {"en", {"add", "--at"}, "yeld: flag needs an argument: --at\n"},
      {"en", {"list", "--json=maybe"},
       "yeld: invalid argument \"maybe\" for \"--json\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax\n"},
      {"en", {"extend", "3"}, "yeld: requires at least 2 arg(s), only received 1\n"},
      {"en", {"cancel"}, "yeld: requires at least 1 arg(s), only received 0\n"},
      {"zh-CN", {"--bogus"}, "yeld: 未知的参数：bogus\n"},
      {"zh-CN", {"frob"}, "yeld: 未知的命令：\"frob\"\n"},
      {"zh-CN", {"extend", "3"}, "yeld: 参数个数不对：requires at least 2 arg(s), only received 1\n"},
      {"zh-CN", {"list", "--json=maybe"}, "yeld: 参数值无效：json=\"maybe\"\n"},
      {"zh-CN", {"add", "--at"}, "yeld: 此参数需要一个值：at\n"},
      {"ja", {"--bogus"}, "yeld: 不明なフラグ：bogus\n"},
      {"ja", {"extend", "1"}, "yeld: 引数の数が正しくありません：requires at least 2 arg(s), only received 1\n"},
      // A machine caller gets the parser's own text in every language.
      {"zh-CN", {"extend", "3", "--json"}, "yeld: requires at least 2 arg(s), only received 1\n"},
      {"zh-CN", {"list", "--json", "--bogus"}, "yeld: unknown flag: --bogus\n"},
      // ...but --json=false is no machine call.
      {"zh-CN", {"list", "--json=false", "--bogus"}, "yeld: 未知的参数：bogus\n"},
  };
  for (const auto& c : cases) {
    Home h;
    // Overrides the "en" that the constructor put in the environment; the home is new for each
    // row, so nothing carries over from the row before.
    h.Set("YELD_LANG", c.lang);
    Ran r = h.Yeld(c.args);
    // Labels a failure with its language and arguments, since all rows share the same three
    // checks.
    const std::string what = c.lang + " " + ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

TEST(EntryTest, CompletionScripts) {
  Home h;
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    Ran r = h.Yeld({"completion", shell});
    EXPECT_EQ(r.code, 0) << shell << ": " << r.err;
    // The scripts are not compared as a whole; finding the program's name shows that something was
    // generated for that shell.
    EXPECT_NE(r.out.find("yeld"), std::string::npos) << shell;
  }
  // This is the call a completion script makes for a half-typed word. Each answer is a candidate,
  // a tab and its description; the test pins the first one and leaves whatever follows open.
  Ran r = h.Yeld({"__complete", "gr"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("graveyard\tList what lies in the graveyard")) << r.out;
}

}  // namespace
}  // namespace yeld::e2e
