/*
 * Writes logs into the fixture's data directory and checks what api->Logs makes of them. A
 * LogsQuery is filled by position here: source, number of lines, text to find, from, to and level.
 * Texts reduces a page to the text of its lines, so most checks compare plain lists, and a refused
 * query shows up as a single "error: " element.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gui/test_fixture.h"
#include "jsonio/timefmt.h"

namespace yeld::gui {
namespace {

namespace stdfs = std::filesystem;

class GuiLogs : public testing::GuiTest {
 protected:
  void Log(const std::string& name, const std::string& text) {
    yeld::testing::WriteFileBytes(stdfs::path(data) / name, text);
  }
  // The texts of the lines the query returns, or "error: " and its text.
  std::vector<std::string> Texts(LogsQuery q, bool* truncated = nullptr) {
    auto page = api->Logs(q);
    // On a failed query truncated is left as the caller had it.
    if (!page) return {"error: " + page.error().Message()};
    if (truncated != nullptr) *truncated = page->Truncated;
    std::vector<std::string> out;
    for (const auto& l : page->Lines) out.push_back(l.Text);
    return out;
  }
};

TEST_F(GuiLogs, QueriesAreCheckedInOrder) {
  struct Case {
    LogsQuery q;
    std::string want;
  } cases[] = {
      {{"store.json", 0, "", "", "", ""}, "unknown log source"},
      {{"../audit.jsonl", 0, "", "", "", ""}, "unknown log source"},
      {{"audit.jsonl", -1, "", "", "", ""}, "lines must be between 0 and 20000"},
      {{"audit.jsonl", 20001, "", "", "", ""}, "lines must be between 0 and 20000"},
      {{"audit.jsonl", 0, "", "", "", "trace"}, "unknown log level"},
      {{"audit.jsonl", 0, "", "2026-12-26T00:00:00Z", "2026-12-25T00:00:00Z", ""},
       "from must not be after to"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(c.q), std::vector<std::string>{"error: " + c.want}) << c.q.Source;
  }
  // These limits are still accepted: 20000 lines, from equal to to, and a level in capitals. No
  // audit.jsonl has been written, so the accepted query gives no lines.
  EXPECT_EQ(Texts({"audit.jsonl", 20000, "", "2026-12-25T00:00:00Z", "2026-12-25T00:00:00Z",
                   "WARN"}),
            std::vector<std::string>{});
  EXPECT_EQ(Texts({"audit.jsonl", 0, "", "yesterday", "", ""}).front().substr(0, 7), "error: ");
}

TEST_F(GuiLogs, TheTailIsCutAtWholeLines) {
  Log("hook-audit.log", "one\r\ntwo\r\nthree");
  // Starts as true, so the first check below proves that the query cleared it.
  bool truncated = true;
  EXPECT_EQ(Texts({"hook-audit.log", 3, "", "", "", ""}, &truncated),
            (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_FALSE(truncated);
  // Asking for two of three lines keeps the last two in file order and reports the cut.
  EXPECT_EQ(Texts({"hook-audit.log", 2, "", "", "", ""}, &truncated),
            (std::vector<std::string>{"two", "three"}));
  EXPECT_TRUE(truncated);
  // More than 8 MiB with few line feeds: the partial first line of the window is dropped.
  std::string big(9 * 1024 * 1024, 'x');
  big += "\nlast\n";
  Log("yeldd.log", big);
  // Ten lines are asked for and the file has only two, yet the page is truncated: the window
  // starts inside the run of x, and that line is left out rather than shown in part.
  EXPECT_EQ(Texts({"yeldd.log", 10, "", "", "", ""}, &truncated),
            (std::vector<std::string>{"last"}));
  EXPECT_TRUE(truncated);
  // A missing log is an empty page.
  auto empty = api->Logs({"hook.log", 0, "", "", "", ""});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Lines.empty());
  EXPECT_EQ(empty->ScannedLines, 0);
}

TEST_F(GuiLogs, LinesGetTheirTimeLevelAndEvent) {
  Log("audit.jsonl",
      "{\"time\":\"2026-12-25T10:00:00Z\",\"action\":\"skipped\",\"level\":\"info\",\"id\":7,"
      "\"path\":\"/w/a\"}\n{\"at\":\"2026-12-25T11:00:00Z\",\"action\":\"buried\"}\nplain\n");
  auto audit = api->Logs({"audit.jsonl", 0, "", "", "", ""});
  ASSERT_TRUE(audit.has_value());
  ASSERT_EQ(audit->Lines.size(), 3u);
  // The line itself says info, but its skipped action makes it a warning.
  EXPECT_EQ(audit->Lines[0].Level, "warn");
  EXPECT_EQ(audit->Lines[0].ID, 7);
  // The second line has its time under "at" instead of "time", and both are read.
  EXPECT_EQ(audit->Lines[1].At, *jsonio::ParseTime("2026-12-25T11:00:00Z"));
  EXPECT_EQ(audit->Lines[1].Level, "info");
  EXPECT_TRUE(IsZero(audit->Lines[2].At));
  // A zero time and a missing id are left out of the JSON, and scannedLines counts the one line
  // taken, not the three in the file.
  EXPECT_EQ(Call("Logs", R"([{"source":"audit.jsonl","lines":1}])"),
            R"({"lines":[{"text":"plain","level":"info"}],"truncated":true,"scannedLines":1})");

  Log("hook.log", "2026-12-25T10:00:00.5Z denied\n2026-12-25T10:00:01Z [WARN] slow\n");
  auto hook = api->Logs({"hook.log", 0, "", "", "", ""});
  ASSERT_TRUE(hook.has_value());
  EXPECT_EQ(hook->Lines[0].Level, "error");
  EXPECT_EQ(hook->Lines[1].Level, "warn");
  // The level filter is an exact match: the error line, though more severe, does not pass "warn".
  EXPECT_EQ(Texts({"hook.log", 0, "", "", "", "warn"}),
            std::vector<std::string>{"2026-12-25T10:00:01Z [WARN] slow"});

  Log("yeldd.log", "2026/12/25 10:00:00 started\nno time here\n");
  auto daemon = api->Logs({"yeldd.log", 0, "", "", "", ""});
  ASSERT_TRUE(daemon.has_value());
  EXPECT_FALSE(IsZero(daemon->Lines[0].At));
  // A line without a time never passes a time filter.
  EXPECT_EQ(Texts({"yeldd.log", 0, "", "2000-01-01T00:00:00Z", "", ""}),
            std::vector<std::string>{"2026/12/25 10:00:00 started"});
  // Without time bounds a line that has no time is returned like the others.
  EXPECT_EQ(Texts({"yeldd.log", 0, "time", "", "", ""}),
            std::vector<std::string>{"no time here"});
}

}  // namespace
}  // namespace yeld::gui
