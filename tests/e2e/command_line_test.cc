// What the built program does with words, names and files that try to break it: the flag rules
// of the command line, names that hold terminal controls, and a configuration file that is no
// file.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "e2e_support.h"
#include "support/help_text.h"

namespace yeld::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

TEST(CommandLineTest, AnEmptyValueAfterTheEqualsSignIsTheValue) {
  Home h;
  const std::string a = h.File("a");
  const std::string b = h.File("b");
  Ran add = h.Yeld({"add", "--note=", "a", "b", "1h", "--no-daemon"});
  ASSERT_EQ(add.code, 0) << add.err;
  Ran list = h.Yeld({"list", "--json"});
  ASSERT_EQ(list.code, 0) << list.err;
  const Json items = Json::parse(list.out);
  ASSERT_EQ(items.size(), 2u) << list.out;
  EXPECT_EQ(items[0]["path"], a);
  EXPECT_EQ(items[1]["path"], b);
  for (const auto& item : items) EXPECT_FALSE(item.contains("note")) << item.dump();

  Ran json = h.Yeld({"list", "--json="});
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.err,
            "yeld: invalid argument \"\" for \"--json\" flag: strconv.ParseBool: parsing \"\": "
            "invalid syntax\n");
}

TEST(CommandLineTest, EveryWordAfterTheDoubleDashIsAnOperand) {
  Home h;
  const std::string a = h.File("a");
  Ran add = h.Yeld({"add", "a", "--", "1h"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_THAT(add.out, StartsWith("#1 added    " + a + "  expires "));

  // "-m" is a name here, not a flag; it names nothing, so that item fails on its own.
  const std::string m = h.File("b");
  Ran bury = h.Yeld({"bury", "--json", "b", "--", "-m"});
  EXPECT_EQ(bury.code, 1) << bury.err;
  const Json results = Json::parse(bury.out);
  ASSERT_EQ(results.size(), 2u) << bury.out;
  EXPECT_EQ(results[0]["action"], "buried");
  EXPECT_FALSE(h.Exists(m));
  EXPECT_EQ(results[1]["ref"], "-m");
  EXPECT_THAT(results[1]["error"].get<std::string>(), EndsWith("/-m does not exist: not found"));

  Ran list = h.Yeld({"list", "--", "x"});
  EXPECT_EQ(list.code, 1);
  EXPECT_EQ(list.err, "yeld: unknown command \"x\" for \"yeld list\"\n");
}

using testing::ListedCommands;

// The help and the refusals speak of Linux: its paths, no drives; and the --at example of add
// is a time the command accepts whenever it runs.
TEST(CommandLineTest, TextsSpeakOfThisSystemAndTheAtExampleLiesAhead) {
  Home h;
  Ran help = h.Yeld({"add", "--help"});
  ASSERT_EQ(help.code, 0) << help.err;
  EXPECT_THAT(help.out, HasSubstr("  yeld add output/shots 1d12h\n"));
  EXPECT_THAT(help.out, HasSubstr("expire at a local time: YYYY-MM-DD HH:MM, YYYY-MM-DD or HH:MM"));
  EXPECT_THAT(help.out, Not(HasSubstr("\\")));
  EXPECT_THAT(help.out, Not(HasSubstr("2006")));
  std::smatch at;
  ASSERT_TRUE(std::regex_search(help.out, at, std::regex(R"re(--at "([0-9-]+ [0-9:]+)")re"))) << help.out;
  h.File("report.zip");
  Ran added = h.Yeld({"add", "report.zip", "--at", at[1].str(), "--json"});
  EXPECT_EQ(added.code, 0) << added.out << added.err;

  Ran root = h.Yeld({"bury", "/"});
  EXPECT_EQ(root.code, 1);
  EXPECT_THAT(root.out + root.err, HasSubstr("it is the root of a file system (a mount point)"));
  EXPECT_THAT(root.out + root.err, Not(HasSubstr("drive")));
}

TEST(CommandLineTest, HelpForAnUnknownTopicListsTheCommandsByName) {
  Home h;
  Ran r = h.Yeld({"help", "frob"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Unknown help topic [`frob`]\nUsage:\n  yeld [command]\n"));
  const std::vector<std::string> names = ListedCommands(r.out);
  ASSERT_GT(names.size(), 5u) << r.out;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << r.out;
  EXPECT_EQ(names, ListedCommands(h.Yeld({"--help"}).out));
}

// Every command's help, down to the last subcommand, speaks of what Linux has: no Windows-only
// places, drives or backslash paths.
TEST(CommandLineTest, EveryHelpTextSpeaksOfThisSystem) {
  Home h;
  std::vector<std::vector<std::string>> pending = {{}};
  size_t read = 0;
  while (!pending.empty()) {
    const std::vector<std::string> path = pending.back();
    pending.pop_back();
    // `help` rather than --help: the deletion commands parse no flags of their own.
    std::vector<std::string> args = {"help"};
    args.insert(args.end(), path.begin(), path.end());
    Ran r = h.Yeld(args);
    const std::string what = "yeld " + ::testing::PrintToString(path);
    ASSERT_EQ(r.code, 0) << what << ": " << r.err;
    ++read;
    for (const char* foreign : {"Windows", "Explorer", "%LOCALAPPDATA%", "%APPDATA%", "C:\\", "\\"}) {
      EXPECT_THAT(r.out, Not(HasSubstr(foreign))) << what << ":\n" << r.out;
    }
    for (const std::string& name : ListedCommands(r.out)) {
      if (name == "help" || name == "completion") continue;
      std::vector<std::string> next = path;
      next.push_back(name);
      pending.push_back(std::move(next));
    }
  }
  EXPECT_GT(read, 20u);
}

// No byte of the output may reach the terminal as a control, other than the line ends.
void ExpectNoControls(const Ran& r, const std::string& what) {
  for (const std::string* text : {&r.out, &r.err}) {
    const auto control = std::find_if(text->begin(), text->end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return (u < 0x20 && c != '\n') || u == 0x7F;
    });
    EXPECT_EQ(control, text->end()) << what << ":\n" << *text;
  }
}

TEST(CommandLineTest, NamesAndNotesWithTerminalControlsAreShownEscaped) {
  Home h;
  const std::string name = "e\x1b[31mvil\a\r";
  const std::string shown = "e\\x1b[31mvil\\a\\r";
  const std::string path = h.File(name);
  const std::string dir = h.work() + "/";

  Ran add = h.Yeld({"add", name, "1h", "--note", "n\x1b]0;t\a", "--no-daemon"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_THAT(add.out, StartsWith("#1 added    " + dir + shown + "  expires "));
  ExpectNoControls(add, "add");

  Ran list = h.Yeld({"list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr(dir + shown + "  n\\x1b]0;t\\a\n"));
  ExpectNoControls(list, "list");
  // JSON keeps the name as it is, escaped as JSON escapes.
  Ran json = h.Yeld({"list", "--json"});
  EXPECT_EQ(Json::parse(json.out)[0]["path"], path);
  EXPECT_THAT(json.out, HasSubstr("e\\u001b[31mvil\\u0007\\r"));

  Ran bury = h.Yeld({"bury", name});
  ASSERT_EQ(bury.code, 0) << bury.err;
  EXPECT_THAT(bury.out, StartsWith("#1 buried   " + dir + shown + "  ("));
  ExpectNoControls(bury, "bury");
  Ran graves = h.Yeld({"graveyard"});
  EXPECT_THAT(graves.out, HasSubstr("  " + dir + shown + "\n"));
  ExpectNoControls(graves, "graveyard");
  Ran raised = h.Yeld({"resurrect", "1"});
  ASSERT_EQ(raised.code, 0) << raised.err;
  EXPECT_EQ(raised.out, "#1 resurrected  " + dir + shown + "\n");
  ExpectNoControls(raised, "resurrect");

  // Per-item failures, the one-line error of the entry and the help name them escaped too.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"bury", "gone\x1b[2J"}, {"cancel", "gone\x1b[2J"},
        {"--gone\x1b[2J"}, {"extend", "1", "\x1b[2J"}, {"help", "\x1b[2J"}}) {
    Ran r = h.Yeld(args);
    ExpectNoControls(r, ::testing::PrintToString(args));
    EXPECT_THAT(r.out + r.err, HasSubstr("\\x1b[2J")) << ::testing::PrintToString(args);
  }
}

// The configuration directory of the home: beside its data directory.
std::string ConfigFile(const Home& h) {
  return std::filesystem::path(h.data()).parent_path().string() + "/config/config.toml";
}

TEST(CommandLineTest, AConfigurationThatIsNoRegularFileFailsNamingIt) {
  const std::string oversized = "#" + std::string(size_t{1} << 20, 'x') + "\n";
  enum class Kind { kFifo, kDevice, kOversized };
  for (const Kind kind : {Kind::kFifo, Kind::kDevice, Kind::kOversized}) {
    Home h;
    const std::string config = ConfigFile(h);
    std::string want = "yeld: " + config + ": not a regular file\n";
    if (kind == Kind::kFifo) {
      ASSERT_EQ(mkfifo(config.c_str(), 0600), 0);
    } else if (kind == Kind::kDevice) {
      std::filesystem::create_symlink("/dev/zero", config);
    } else {
      h.Config(oversized);
      want = "yeld: " + config + ": larger than 1048576 bytes\n";
    }
    Ran r = h.Yeld({"list"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err, want);
  }
}

TEST(CommandLineTest, AnIntegerFlagSaysWhetherItsValueIsNoNumberOrTooLarge) {
  Home h;
  const struct {
    std::string value;
    std::string reason;
  } cases[] = {
      {"99999999999999999999", "value out of range"},
      {"-99999999999999999999", "value out of range"},
      {"9223372036854775807", ""},
      {"12x", "invalid syntax"},
  };
  for (const auto& c : cases) {
    Ran r = h.Yeld({"log", "--lines", c.value});
    if (c.reason.empty()) {
      EXPECT_EQ(r.code, 0) << c.value << ": " << r.err;
      continue;
    }
    EXPECT_EQ(r.code, 1) << c.value;
    EXPECT_EQ(r.err, "yeld: invalid argument \"" + c.value +
                         "\" for \"-n, --lines\" flag: strconv.ParseInt: parsing \"" + c.value +
                         "\": " + c.reason + "\n");
  }
}

}  // namespace
}  // namespace yeld::e2e
