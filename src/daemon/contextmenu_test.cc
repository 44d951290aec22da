#include "daemon/contextmenu.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "i18n/native.h"
#include "support/temp_dir.h"

namespace yeld::daemon::contextmenu {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// yeld's absolute path in this platform's form.
const std::string kYeld = IsYeldProgram("/opt/c/yeld") ? "/opt/c/yeld" : "C:\\c\\yeld.exe";

// A receiver whose yeld runs are recorded and scripted by path, whose toasts are recorded and
// whose data directory is a temporary folder.
struct Fake {
  yeld::testing::TempDir tmp;
  std::vector<Args> runs;
  std::map<std::string, std::pair<std::string, std::string>> outcome;  // last argument -> output, error
  std::vector<std::pair<std::string, std::string>> toasts;
  std::string input;
  Error stdin_error;
  std::string language = "en";

  Deps deps() {
    Deps d;
    d.run = [this](const std::string& program, const Args& args) -> std::pair<std::string, Error> {
      EXPECT_EQ(program, kYeld);
      runs.push_back(args);
      auto it = outcome.find(args.empty() ? "" : args.back());
      if (it == outcome.end()) return {"ok\n", Error()};
      return {it->second.first, it->second.second.empty() ? Error() : Error(it->second.second)};
    };
    d.notify = [this](std::string_view title, std::string_view body) {
      toasts.emplace_back(title, body);
      return Error();
    };
    d.language = [this] { return i18n::Language(language); };
    d.data_dir = [this]() -> Result<std::string> { return tmp.str(); };
    d.read_stdin = [this](size_t limit) -> Result<std::string> {
      if (stdin_error) return std::unexpected(stdin_error);
      return input.substr(0, limit);
    };
    return d;
  }
  std::string result() const {
    std::ifstream f(tmp / "context-menu" / "last-result.txt", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

TEST(MenuCommand, VerbsBecomeYeldArguments) {
  struct Case {
    Args args;
    Args want;
  } cases[] = {
      {{kYeld, "1h", "-a", "b"}, {"mark", "--", "-a", "b", "1h"}},
      {{kYeld, "30d", "a"}, {"mark", "--", "a", "30d"}},
      {{kYeld, "bury", "a", "b"}, {"bury", "--", "a", "b"}},
      {{kYeld, "spare", "a"}, {"context-menu", "spare", "--", "a"}},
      {{kYeld, "policy", "d/."}, {"context-menu", "policy", "--", "d/."}},
      {{kYeld, "resurrect", "x"}, {"context-menu", "resurrect", "--", "x"}},
  };
  for (const Case& c : cases) {
    auto got = menuCommand(c.args);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.args[1];
  }
}

TEST(MenuCommand, RefusesBadArguments) {
  const std::string relative = "yeld";
  const std::string other = std::filesystem::path(kYeld).replace_filename("yeldd").string();
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{kYeld, "bury"}, "context menu requires an executable, action and path"},
      {{relative, "bury", "a"}, std::string(YeldProgramRequirement())},
      {{other, "bury", "a"}, std::string(YeldProgramRequirement())},
      {{kYeld, "shred", "a"}, "unknown context menu action \"shred\""},
      {{kYeld, "bury\n", "a"}, "unknown context menu action \"bury\\n\""},
  };
  for (const Case& c : cases) {
    auto got = menuCommand(c.args);
    ASSERT_FALSE(got) << c.args[1];
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ContextMenuRun, PerPathVerbRunsEachPathAndReportsFailures) {
  Fake f;
  f.outcome["b"] = {"yeld: b is locked\n", "exit status 1"};
  Error err = contextmenu::Run({kYeld, "bury", "a", "b", "c"}, f.deps());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("b: exit status 1"));
  EXPECT_THAT(f.runs, ElementsAre(Args{"bury", "--", "a"}, Args{"bury", "--", "b"}, Args{"bury", "--", "c"}));
  const std::string file = (f.tmp / "context-menu" / "last-result.txt").string();
  ASSERT_EQ(f.toasts.size(), 1u);
  EXPECT_EQ(f.toasts[0].first, "Cairnbox: operation not completed");
  EXPECT_EQ(f.toasts[0].second, "Buried 2 items; 1 failed.\nDetails: " + file);
  EXPECT_EQ(f.result(),
            "Buried 2 items; 1 failed.\n\na\nok\nb\nyeld: b is locked\nexit status 1\nc\nok\n");
}

TEST(ContextMenuRun, SummariesAndTitlesByVerb) {
  struct Case {
    std::string verb, lang;
    bool fail;
    std::string title, summary;
  } cases[] = {
      {"spare", "en", false, "Cairnbox: operation completed", "Spared 2 items: will no longer be cleaned up automatically."},
      {"spare", "en", true, "Cairnbox: operation not completed", "Spared 1 items (kept forever); 1 failed."},
      {"1h", "en", false, "Cairnbox: operation completed", "Added 2 items to Cairnbox; burial in 1 hour; 0 failed."},
      {"7d", "ja", false, i18n::Language("ja").Text(i18n::ToastCompleted), ""},
  };
  for (const Case& c : cases) {
    Fake f;
    f.language = c.lang;
    if (c.fail) f.outcome["y"] = {"", "exit status 2"};
    (void)contextmenu::Run({kYeld, c.verb, "x", "y"}, f.deps());
    ASSERT_EQ(f.toasts.size(), 1u) << c.verb;
    EXPECT_EQ(f.toasts[0].first, c.title) << c.verb;
    const std::string summary = c.summary.empty() ? selectionSummary(c.lang, c.verb, 2, 0) : c.summary;
    EXPECT_EQ(f.toasts[0].second.substr(0, f.toasts[0].second.find('\n')), summary) << c.verb;
    EXPECT_EQ(f.result().substr(0, summary.size() + 2), summary + "\n\n");
  }
}

TEST(ContextMenuRun, ResultFileThatCannotBeWrittenIsInTheToast) {
  Fake f;
  std::ofstream(f.tmp / "context-menu") << "a file where the folder goes";
  Error err = contextmenu::Run({kYeld, "bury", "a"}, f.deps());
  ASSERT_TRUE(err);
  ASSERT_EQ(f.toasts.size(), 1u);
  EXPECT_EQ(f.toasts[0].first, "Cairnbox: operation not completed");
  EXPECT_THAT(f.toasts[0].second, HasSubstr("Buried 1 items; 0 failed.\n"));
  EXPECT_THAT(f.toasts[0].second, ::testing::Not(HasSubstr("Details:")));
}

TEST(ContextMenuRun, OneRunVerbsShowTheOutput) {
  struct Case {
    std::string output, error, title, body;
  } cases[] = {
      {"  Resurrected notes\n", "", "Cairnbox: operation completed", "Resurrected notes"},
      {"", "", "Cairnbox: operation completed", "Operation completed."},
      {"", "exit status 1", "Cairnbox: operation not completed", "exit status 1"},
      {"no grave\n", "exit status 1", "Cairnbox: operation not completed", "no grave"},
  };
  for (const Case& c : cases) {
    Fake f;
    f.outcome["b"] = {c.output, c.error};
    Error err = contextmenu::Run({kYeld, "resurrect", "a", "b"}, f.deps());
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty());
    EXPECT_THAT(f.runs, ElementsAre(Args{"context-menu", "resurrect", "--", "a", "b"}));
    ASSERT_EQ(f.toasts.size(), 1u);
    EXPECT_EQ(f.toasts[0], std::make_pair(c.title, c.body));
    EXPECT_FALSE(std::filesystem::exists(f.tmp / "context-menu"));
  }
}

TEST(ContextMenuStdin, SelectionIsSplitAtNULs) {
  Fake f;
  f.input = std::string("a b\0\0-c\0", 8);
  EXPECT_FALSE(RunFromStdin({kYeld, "bury"}, f.deps()));
  EXPECT_THAT(f.runs, ElementsAre(Args{"bury", "--", "a b"}, Args{"bury", "--", "-c"}));

  Fake empty;
  EXPECT_FALSE(RunFromStdin({kYeld, "resurrect"}, empty.deps()));
  EXPECT_THAT(empty.runs, ElementsAre(Args{"context-menu", "resurrect", "--", "."}));
}

TEST(ContextMenuStdin, BadSelectionsAreRefusedWithoutRunOrToast) {
  const std::string limit(kStdinLimit, 'a');
  struct Case {
    Args args;
    std::string input;
    std::string want;
  } cases[] = {
      {{kYeld}, "a", "context menu stdin requires an executable and action"},
      {{kYeld, "bury", "a"}, "a", "context menu stdin requires an executable and action"},
      {{"yeld", "bury"}, "a", std::string(YeldProgramRequirement())},
      {{kYeld, "1h"}, "a", "unknown context menu action \"1h\""},
      {{kYeld, "bury"}, "", "context menu selection is empty"},
      {{kYeld, "bury"}, std::string("\0\0", 2), "context menu selection is empty"},
      {{kYeld, "bury"}, std::string("good\0bad\xff", 9), "context menu stdin contains invalid UTF-8 path"},
      {{kYeld, "bury"}, limit + "b", "context menu stdin selection exceeds 67108864 bytes"},
  };
  for (const Case& c : cases) {
    Fake f;
    f.input = c.input;
    Error err = RunFromStdin(c.args, f.deps());
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(f.runs.empty());
    EXPECT_TRUE(f.toasts.empty());
  }
  Fake exact;
  exact.input = limit;
  EXPECT_FALSE(RunFromStdin({kYeld, "bury"}, exact.deps()));
  EXPECT_EQ(exact.runs.size(), 1u);

  Fake stalled;
  stalled.stdin_error = Error("no end of input within 60 seconds");
  EXPECT_EQ(RunFromStdin({kYeld, "bury"}, stalled.deps()).Message(),
            "read context menu stdin: no end of input within 60 seconds");
}

// The drop server: only the five drop-target verbs, each with its class; a drop's paths run as a
// per-path action, a drop that carried no paths is told in a toast, and the server's own errors
// (nothing delivered) come back as they are.
TEST(DropServer, TheDropsSelectionRunsTheVerb) {
  for (const auto& [verb, cls] : std::vector<std::pair<std::string, std::string>>{
           {"1d", "{BF07A7ED-0FE1-468B-A4D7-0E2A145C1001}"}, {"7d", "{BF07A7ED-0FE1-468B-A4D7-0E2A145C1007}"},
           {"30d", "{BF07A7ED-0FE1-468B-A4D7-0E2A145C1030}"}, {"bury", "{BF07A7ED-0FE1-468B-A4D7-0E2A145C1000}"},
           {"spare", "{BF07A7ED-0FE1-468B-A4D7-0E2A145C1002}"}}) {
    EXPECT_EQ(dropTargetClass(verb), cls);
  }
  EXPECT_EQ(dropTargetClass("1h"), "");
  EXPECT_EQ(dropTargetClass("resurrect"), "");

  Fake f;
  Deps d = f.deps();
  std::string served;
  DropSelection selection{{"a", "b"}, Error()};
  Error waits;
  d.serve_drop = [&](const std::string& cls, const std::function<Error(const DropSelection&)>& handle) {
    served = cls;
    return Join({handle(selection), waits});
  };
  for (const Args& bad : {Args{kYeld}, Args{kYeld, "1h"}, Args{kYeld, "resurrect"}, Args{kYeld, "policy"}}) {
    EXPECT_EQ(RunDropServer(bad, d).Message(), "context menu server requires an executable and action");
  }
  EXPECT_EQ(RunDropServer({"yeld", "7d"}, d).Message(), std::string(YeldProgramRequirement()));
  EXPECT_TRUE(served.empty()) << "nothing is served for bad arguments";

  ASSERT_FALSE(RunDropServer({kYeld, "7d"}, d));
  EXPECT_EQ(served, "{BF07A7ED-0FE1-468B-A4D7-0E2A145C1007}");
  EXPECT_THAT(f.runs, ElementsAre(Args{"mark", "--", "a", "7d"}, Args{"mark", "--", "b", "7d"}));
  ASSERT_EQ(f.toasts.size(), 1u);
  EXPECT_THAT(f.result(), HasSubstr("a\nok\nb\nok\n"));

  f.runs.clear();
  f.toasts.clear();
  selection = DropSelection{{}, Error("read selected path: HRESULT 0x80004005")};
  EXPECT_EQ(RunDropServer({kYeld, "bury"}, d).Message(), "read selected path: HRESULT 0x80004005");
  EXPECT_TRUE(f.runs.empty());
  ASSERT_EQ(f.toasts.size(), 1u);
  EXPECT_EQ(f.toasts[0].first, "Cairnbox: operation not completed");
  EXPECT_EQ(f.toasts[0].second, "read selected path: HRESULT 0x80004005");

  d.serve_drop = [](const std::string&, const std::function<Error(const DropSelection&)>&) {
    return Error("explorer did not deliver a selection");
  };
  EXPECT_EQ(RunDropServer({kYeld, "spare"}, d).Message(), "explorer did not deliver a selection");
}

}  // namespace
}  // namespace yeld::daemon::contextmenu
