// hook.log: lines, turnover, the lock, input and event errors, and which lines are errors.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fileio/fileio.h"
#include "errors/quote.h"
#include "errors/syserror.h"
#include "hook/discovery.h"
#include "hook/log.h"
#include "hook/quoted.h"
#include "support/temp_dir.h"

namespace yeld::hook {
namespace {

namespace stdfs = std::filesystem;

// Gives each test its own data directory and reads the logs back from it.
struct logFixture : ::testing::Test {
  yeld::testing::TempDir tmp;
  // Uses tmp, so it has to be declared after it. The folder does not exist yet; a test that puts
  // files there first creates it, and the others leave that to the logger.
  std::string home = tmp.str() + "/data";

  std::string read(const std::string& name = "hook.log") const {
    std::error_code ec;
    // A log that was never created reads as empty, so a test can check for a dropped line without
    // caring whether the file exists.
    if (!stdfs::exists(home + "/" + name, ec)) return "";
    return yeld::testing::ReadFileBytes(home + "/" + name);
  }
  // The messages of hook.log, without their times.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    const std::string text = read();
    for (size_t start = 0; start < text.size();) {
      const size_t nl = text.find('\n', start);
      const std::string line = text.substr(start, nl - start);
      // Cuts at the first blank only, since the time has none: "T finish s1: x" gives "finish s1:
      // x".
      out.push_back(line.substr(line.find(' ') + 1));
      start = nl + 1;
    }
    return out;
  }
};

TEST_F(logFixture, LinesCarryTheLocalTime) {
  Logf(home, "finish {}: {}", "s1", "no such file");
  const std::string text = read();
  ASSERT_FALSE(text.empty());
  // "2026-01-02T03:04:05+01:00 " or "...Z ".
  const size_t blank = text.find(' ');
  ASSERT_NE(blank, std::string::npos);
  const std::string stamp = text.substr(0, blank);
  // The date takes ten characters, so the "T" is at index 10.
  EXPECT_EQ(stamp[10], 'T') << stamp;
  // An offset such as "+01:00" has its colon third from the end.
  EXPECT_TRUE(stamp.back() == 'Z' || stamp[stamp.size() - 3] == ':') << stamp;
  EXPECT_EQ(text.substr(blank + 1), "finish s1: no such file\n");
}

TEST_F(logFixture, TurnsOverPastHalfAMebibyte) {
  stdfs::create_directories(home);
  // Exactly at the limit, which still counts as not grown past it.
  const std::string full(kLogTurnover, 'x');
  yeld::testing::WriteFileBytes(home + "/hook.log", full);
  yeld::testing::WriteFileBytes(home + "/hook.log.1", "older");
  Logf(home, "kept");
  EXPECT_TRUE(read().starts_with(full));
  EXPECT_TRUE(read().ends_with(" kept\n"));
  EXPECT_EQ(read("hook.log.1"), "older") << "a log of exactly 512 KiB is appended to";

  // The "kept" line has pushed the log over the limit, so this call moves it to ".1" and starts a
  // new file.
  Logf(home, "turned");
  const std::string before = read("hook.log.1");
  EXPECT_TRUE(before.starts_with(full)) << "the earlier .1 is replaced";
  EXPECT_TRUE(before.ends_with(" kept\n"));
  EXPECT_EQ(messages(), std::vector<std::string>{"turned"});
}

TEST_F(logFixture, ALineIsDroppedWhileTheLockIsHeld) {
  stdfs::create_directories(home);
  // Stands in for another writer by holding the lock file that appendLine asks for.
  auto held = fileio::TryLockExclusive(home + "/hook.log.lock");
  ASSERT_TRUE(held && held->acquired);
  Logf(home, "dropped");
  // The lock comes before the log is opened, so the log has not even been created.
  EXPECT_EQ(read(), "");
  held->release();
  Logf(home, "written");
  EXPECT_EQ(messages(), std::vector<std::string>{"written"});
}

TEST_F(logFixture, AFolderInPlaceOfTheLogDropsTheLine) {
  stdfs::create_directories(home + "/hook.log");
  Logf(home, "dropped");
  // Turnover needs a log that opened and gave its size, so the folder stays where it is and no
  // ".1" appears.
  EXPECT_TRUE(stdfs::is_directory(home + "/hook.log"));
  EXPECT_FALSE(stdfs::exists(home + "/hook.log.1"));
}

TEST(SwitchTest, OnlyOneTrueAndYesInAnyCase) {
  // The value is compared whole: " yes" with its leading blank stays off, and so does "2".
  const struct {
    std::string value;
    bool on;
  } cases[] = {{"1", true}, {"true", true}, {"TRUE", true}, {"Yes", true}, {"on", false},
               {"2", false}, {"", false}, {" yes", false}, {"no", false}};
  for (const auto& c : cases) {
    procrun::MapEnv env{{"YELD_DISABLED", c.value}, {"YELD_HOOK_AUDIT", c.value}};
    EXPECT_EQ(Disabled(env), c.on) << c.value;
    EXPECT_EQ(Auditing(env), c.on) << c.value;
  }
  // A variable that is not set leaves the switch off.
  EXPECT_FALSE(Disabled(procrun::MapEnv{}));
}

TEST(MaskTest, UserFolderNames) {
  // In the JSON row the doubled backslashes count as one run of separators. "/homework" stays
  // because no separator follows "home", "/users" because no name follows it, and "home/frank"
  // because no separator comes before it.
  const struct {
    std::string in, want;
  } cases[] = {
      {R"(C:\Users\alice\x)", R"(C:\Users\<user>\x)"},
      {R"({"cwd":"C:\\Users\\alice\\src"})", R"({"cwd":"C:\\Users\\<user>\\src"})"},
      {"/home/bob/.ssh and /HOME//carol", "/home/<user>/.ssh and /HOME//<user>"},
      {R"("/home/dave")", R"("/home/<user>")"},
      {"/homework/x /users", "/homework/x /users"},
      {"C:/USERS/eve\r\n", "C:/USERS/<user>\r\n"},
      {"home/frank", "home/frank"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskUserFolders(c.in), c.want) << c.in;
}

TEST_F(logFixture, InputErrors) {
  const Error invalid("invalid character 'o' in literal null");
  LogInputError(home, "claude", "", R"(no json C:\Users\alice\secret and more)", invalid);
  // The event flag wins over the name in the payload, and the logged prefix starts at "x", after
  // the byte order mark.
  LogInputError(home, "claude", "Stop", "\xEF\xBB\xBF" R"(x "hook_event_name" : "PreToolUse")", invalid);
  // The payload is valid JSON, so the line has no input_prefix.
  LogInputError(home, "claude", "", R"({"hook_event_name":"SessionStart"})", Error("refused"));
  // 5 MiB is past the input limit, so the line has no input_prefix although the payload is not
  // JSON.
  LogInputError(home, "claude", "", std::string(5 << 20, '{'), invalid);
  // Empty text is not valid JSON, so the prefix is present but empty.
  LogInputError(home, "claude", "", "", Error("hook input exceeds 4194304 bytes"));
  // The hint of 100 bytes is cut to 80.
  LogInputError(home, "claude", std::string(100, 'e'), "[", invalid);
  // 101 bytes, of which the log keeps the brace and 79 letters.
  const std::string long_prefix = "{" + std::string(100, 'p');
  LogInputError(home, "claude", "", long_prefix, invalid);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                R"(claude: input: "invalid character 'o' in literal null"; event_hint="unknown" input_prefix="no json C:\\Users\\<user>\\secret and more")",
                R"(claude: input: "invalid character 'o' in literal null"; event_hint="Stop" input_prefix="x \"hook_event_name\" : \"PreToolUse\"")",
                R"(claude: input: "refused"; event_hint="SessionStart")",
                R"(claude: input: "invalid character 'o' in literal null"; event_hint="unknown")",
                R"(claude: input: "hook input exceeds 4194304 bytes"; event_hint="unknown" input_prefix="")",
                R"(claude: input: "invalid character 'o' in literal null"; event_hint=")" + std::string(80, 'e') + R"(" input_prefix="[")",
                R"(claude: input: "invalid character 'o' in literal null"; event_hint="unknown" input_prefix=")" + long_prefix.substr(0, 80) + "\"",
            }));
  // The first mention is inside a string, where a backslash stands before its closing quote, so it
  // does not match the key. The second one matches, and its escape is decoded.
  EXPECT_EQ(eventHint("", R"({"a":"\"hook_event_name\": 1", "hook_event_name" : "Sess\u0069onEnd"})"), "SessionEnd");
}

TEST_F(logFixture, EventErrorsAndTheAccessDiagnostic) {
  Event e;
  e.Name = "PostToolUse";
  // The quote in the session shows that values are escaped in the line.
  e.Session = "s\"1";
  e.Cwd = "/w";
  LogEventError(home, "claude", Error("open service: config.toml: line 1"), e);
  // 13 means access denied on POSIX but something else on Windows, where 5 does, so the platform's
  // own check picks the code.
  const int code = platform::IsPermissionCode(13) ? 13 : 5;  // EACCES, ERROR_ACCESS_DENIED
  const Error denied = Error::Typed(PathError{"open", "rel/store.json", SystemErrorOf(code)});
  // The permission failure must still be recognised beneath the added "record" context.
  LogEventError(home, "claude", Wrap(denied, "record"), e);
  const std::vector<std::string> lines = messages();
  ASSERT_EQ(lines.size(), 2u);
  const std::string head = R"(claude PostToolUse: "open service: config.toml: line 1"; session="s\"1" cwd="/w" home=)" + Quote(home) + " user=";
  EXPECT_TRUE(lines[0].starts_with(head)) << lines[0];
  // An error that is no permission failure gets neither advice nor diagnostic.
  EXPECT_EQ(lines[0].find("permission_diagnostic"), std::string::npos);
  const size_t marker = lines[1].find("; The hook continues without blocking the agent; affected work is skipped or deferred. yeld doctor under the same account diagnoses access. A writable YELD_HOME must be explicitly configured and uses a separate ledger; no automatic fallback is created.; permission_diagnostic={\"user\":");
  ASSERT_NE(marker, std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"operation\":\"open\",\"path\":"), std::string::npos) << lines[1];
}

TEST(UnquoteTest, ReadsWhatQuoteWrote) {
  for (std::string text : {std::string("plain"), std::string("a \"b\" \\c\\"), std::string("tab\tline\n\x01\x7f"),
                           std::string("bad \xff byte"), std::string("雪 \u2028"), std::string()}) {
    const std::string quoted = Quote(text);
    // The tail shows that reading stops at the closing quote; the length counts both quotes but
    // nothing after them.
    auto back = Unquote(quoted + " tail");
    ASSERT_TRUE(back) << quoted;
    EXPECT_EQ(back->text, text) << quoted;
    EXPECT_EQ(back->length, quoted.size()) << quoted;
  }
  // In order: nothing at all, no opening quote, no closing quote, an unknown escape, and \x with
  // one digit instead of two.
  for (std::string_view bad : {"", "plain", "\"open", "\"bad \\q\"", "\"\\x4\""}) EXPECT_FALSE(Unquote(bad)) << bad;
}

}  // namespace
}  // namespace yeld::hook
