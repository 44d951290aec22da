/*
 * Checks that facts about the machine become the right status and wording, and that a list of
 * checks comes out correctly as terminal text, JSON and an HTML page. The tests of single checks
 * pass hand-made facts, or small log files in a temporary folder, straight to one function, with a
 * fixed time where age matters, so neither the clock nor the real set-up decides the outcome. The
 * output tests build their checks with Make and compare the text, often whole, so changed wording,
 * spacing or order shows up. The report tests write real files and then look at what stayed on
 * disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "doctor/check.h"
#include "doctor/checks.h"
#include "doctor/platform.h"
#include "doctor/report.h"
#include "doctor/summary.h"
#include "i18n/localizer.h"
#include "jsonio/timefmt.h"
#include "support/temp_dir.h"

namespace yeld::doctor {
namespace {

// The language is fixed to English so that expected texts can be written out as literals. The
// isHost answer comes from two fixed names, so the agents installed on the machine running the
// tests have no say in it.
Diagnostics English() {
  Diagnostics d{.loc = i18n::NewLocalizer(i18n::Language("en"))};
  d.isHost = [](std::string_view n) { return n == "claude" || n == "codex"; };
  return d;
}

// The parse result is dereferenced at once, so the argument must be a well-formed RFC 3339 time.
Time At(std::string_view rfc3339) { return *jsonio::ParseTime(rfc3339); }

// Explorer's classic menu is reported in the registry's words, in the user's language.
TEST(DoctorChecks, RegistryMenuStates) {
  // The path and the key go both into the facts and into the expected details, so the two sides
  // cannot drift apart.
  const std::string exe = "C:\\Program Files\\Cairnbox\\yeld.exe";
  const std::string key = "HKCU\\Software\\Classes\\*\\shell\\Cairnbox.Bury";
  // The state text picks the status: current gives PASS, outdated WARN, absent or unavailable
  // INFO, and a state about a preserved key FAIL. That last text must come through word for word
  // as the detail.
  const struct {
    std::string language, state, status, detail;
  } cases[] = {
      {"en", "installed, current", "PASS", "classic context menu installed; commands use current executable: " + exe},
      {"en", "installed, outdated", "WARN",
       "incomplete, modified or commands do not use current executable (" + exe + "): " + key + "; "},
      {"en", "not installed", "INFO", "not installed; yeld init --context-menu --yes"},
      {"en", "preserved *\\shell\\Cairnbox.Bury: not owned by Cairnbox or changed since installation", "FAIL",
       "preserved *\\shell\\Cairnbox.Bury: not owned by Cairnbox or changed since installation"},
      {"ja", "not installed", "INFO", i18n::NewLocalizer(i18n::Language("ja")).Text("cli.host.registry.not")},
      {"en", "unavailable", "INFO", "unavailable: yeldd.exe is missing"},
      {"zh-CN", "unavailable", "INFO", "不可用：缺少 yeldd.exe"},
  };
  for (const auto& c : cases) {
    // Each row gets its own localizer. The Japanese row takes its expected text from the message
    // table, while the Chinese one spells it out and so also pins the translation.
    Diagnostics d{.loc = i18n::NewLocalizer(i18n::Language(c.language))};
    MenuFacts f;
    f.state = c.state;
    f.registry = true;
    f.executable = exe;
    // Only the outdated state lists stale keys. The key is followed by "; " in the expected
    // detail, so the separator stays even after the last entry.
    if (c.state == "installed, outdated") f.stale = {key};
    const Check check = CheckContextMenu(d, f);
    EXPECT_EQ(check.Status, c.status) << c.state;
    EXPECT_EQ(check.Detail, c.detail) << c.state;
  }
}

// On Windows the menu's report decides: which menu, whether it is current, and why not.
TEST(DoctorChecks, WindowsMenuReportStates) {
  // The rows show which flag wins. A label language mismatch gives INFO and fills the installation
  // field, although the menu is not current. With devOff set, an installed and current menu gets
  // INFO instead of PASS. Installed but not current, with neither flag, is the row that warns.
  const struct {
    bool installed, current, mismatch, devOff;
    const char *status, *installation;
  } cases[] = {
      {false, false, false, false, "INFO", ""},
      {true, false, true, false, "INFO", "label-language-mismatch"},
      {true, true, false, true, "INFO", ""},
      {true, true, false, false, "PASS", ""},
      {true, false, false, false, "WARN", ""},
  };
  for (const auto& c : cases) {
    MenuFacts f;
    f.registry = true;
    f.state = "installed, current";  // the registry's own words give way to the report
    // The report text has two lines, and the detail must carry both unchanged.
    f.windows = MenuFacts::WindowsMenu{c.installed, c.current, c.mismatch, c.devOff, "headline\nPASS detail"};
    const Check check = CheckContextMenu(English(), f);
    // The four flags are streamed as digits, so a failure with 1010 points to the mismatch row.
    EXPECT_EQ(check.Status, c.status) << c.installed << c.current << c.mismatch << c.devOff;
    EXPECT_EQ(check.Installation, c.installation);
    EXPECT_EQ(check.Detail, "headline\nPASS detail");
  }
}

// Category and fix are looked up by the check's name alone; no Check is built here. An empty fix
// means there is no advice to show.
TEST(DoctorSummary, CategoriesAndFixesFollowTheNameTables) {
  const Diagnostics d = English();
  // The name "claude-guard-rm" is an agent's name plus a suffix, and its fix gains the matching
  // option. "-guard-rm" has the suffix but no agent before it, so it falls to "other" just like an
  // unknown name. A known category does not promise a fix, as the docker-volume-recovery row
  // shows.
  struct Row {
    std::string name, category, fix;
  } rows[] = {
      {"path", "install", "put the folder of the yeld you want first on PATH, then open a new terminal"},
      {"runner", "background", "yeld daemon enable"},
      {"claude", "agents", "yeld init -g --agent claude"},
      {"claude-guard-rm", "agents", "yeld init -g --agent claude --guard-rm"},
      {"-guard-rm", "other", ""},
      {"nosuchcheck", "other", ""},
      {"docker-volume-recovery", "docker", ""},
      {"podman-targets", "podman", "yeld podman list"},
      {"graveyard-recovery", "data", "yeld graveyard"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(CategoryOf(d, r.name), r.category) << r.name;
    EXPECT_EQ(FixFor(d, r.name), r.fix) << r.name;
  }
}

// Reason takes the width in columns first, then the text. Spaces around the clause are dropped,
// and a clause may end at a semicolon, at the full-width semicolon (the three bytes EF BC 9B) or
// at a line break.
TEST(DoctorSummary, ReasonCutsAtTheFirstClauseAndTheWidth) {
  EXPECT_EQ(Reason(40, "  first clause ; second"), "first clause");
  EXPECT_EQ(Reason(40, "one\xEF\xBC\x9Btwo"), "one");
  EXPECT_EQ(Reason(40, "line\nnext"), "line");
  const std::string long_text(200, 'x');
  // The ellipsis counts towards the width: 82 letters and one column for the ellipsis make 83.
  EXPECT_EQ(Reason(83, long_text), std::string(82, 'x') + "\xE2\x80\xA6");
  // A text that fits exactly is not cut: ten letters in ten columns keep their last letter and get
  // no ellipsis.
  EXPECT_EQ(Reason(10, std::string(10, 'y')), std::string(10, 'y'));
  // Wide characters count two columns: four of them fill eight, the fifth would reach ten.
  EXPECT_EQ(Reason(9, "数据数据数据"), "数据数据\xE2\x80\xA6");
  // An empty detail gives an empty reason, not a lone ellipsis.
  EXPECT_EQ(Reason(20, ""), "");
}

// The whole summary is compared, blank lines and indentation included. The third argument is the
// path of the saved report; when it is empty, the fourth gives the reason why nothing was saved.
TEST(DoctorSummary, TheSummaryShowsEachCategoryWithItsFirstProblem) {
  const Diagnostics d = English();
  // An INFO check is counted among the checks but is not a problem, so the headline still says
  // that everything looks fine.
  std::vector<Check> ok = {Make("path", kPass, "fine"), Make("update", kInfo, "check=true")};
  EXPECT_EQ(Summary(d, ok, "/data/reports/doctor-1.html", ""),
            "Everything looks fine (2 checks).\n\n"
            "PASS  Installation\n\n"
            "Full report (removed after 1 day): /data/reports/doctor-1.html\n"
            "Open it in your browser: yeld doctor --open    Full text here: yeld doctor --verbose\n");
  // The order of this list is deliberate. The yeldd check comes last, yet its category is printed
  // first, so categories do not follow the input order. Within Hooks the warning comes before the
  // failure, yet the failure is the one shown, so the worse status wins over the earlier place.
  std::vector<Check> broken = {
      Make("hook-log", kWarn, "2 error lines; more"),
      Make("slow-git", kFail, "broken audit"),
      Make("yeldd", kFail, "/bin/yeldd is not a regular file"),
  };
  // The number of problems is printed for Hooks, which has two, and left out for Installation,
  // which has one. The fix line appears for yeldd and is absent for slow-git.
  EXPECT_EQ(Summary(d, broken, "", "the data directory does not exist yet"),
            "Found 3 problems (3 checks).\n\n"
            "FAIL  Installation\n"
            "       yeldd: /bin/yeldd is not a regular file\n"
            "         fix: keep yeld and yeldd in one folder, or run the installer again\n"
            "FAIL  Hooks \xC2\xB7 2 problems\n"
            "       slow-git: broken audit\n\n"
            "Full report not saved: the data directory does not exist yet\n"
            "Full text here: yeld doctor --verbose\n");
  // The word "problem" follows the number of problems, while "checks" stays plural even for one.
  EXPECT_EQ(Headline(d, {Make("data", kWarn, "x")}), "Found 1 problem (1 checks).");
}

// Japanese labels may take two columns a character, so padding by bytes or characters would shift
// the names. The label is read from the localizer rather than written out, so a new translation
// does not break the test.
TEST(DoctorSummary, OtherLanguagesPadLabelsByDisplayColumns) {
  Diagnostics d = English();
  d.loc = i18n::NewLocalizer(i18n::Language("ja"));
  const std::string line = Verbose(d, {Make("path", kPass, "x")});
  const std::string label = d.loc.Label("PASS");
  EXPECT_EQ(line.substr(0, label.size()), label);
  // The name must still be padded to the same column as in English, with one space between the
  // padded label and the name.
  EXPECT_NE(line.find(" path         x"), std::string::npos) << line;
}

// Details can hold file names with raw control bytes, which a terminal would obey. Escape becomes
// the four characters \x1b and bell becomes \a, while a line break stays a line break in the
// verbose text.
TEST(DoctorSummary, TerminalOutputEscapesControlCharactersOfDetails) {
  const Diagnostics d = English();
  const std::vector<Check> checks = {Make("data", kWarn, "folder /tmp/\x1b[31mred\x07; more\nnext line")};
  EXPECT_EQ(Verbose(d, checks), "WARN data         folder /tmp/\\x1b[31mred\\a; more\nnext line\n");
  // The summary shows the same detail cut at the semicolon, and it must be escaped there too. The
  // \n at the end of the expected text proves that nothing follows the cut.
  EXPECT_NE(Summary(d, checks, "/r.html", "").find("       data: folder /tmp/\\x1b[31mred\\a\n"), std::string::npos);
}

// The first check has an installation but no queue, the second a queue but no installation, so
// each shows that the other's key is left out rather than written as empty or null.
TEST(DoctorJSON, RecordsLeaveOutEmptyPartsAndEscapeMarkup) {
  Check c = Make("claude", kWarn, "<hook> & more");
  c.Installation = "outdated";
  Check q = Make("hook-queue", kPass, "fine");
  // Counters inside a queue are written even when zero. The oldest time is not set here and does
  // not appear.
  q.Queue = ledger::ObservationQueueStatus{.Pending = 1};
  auto text = ChecksJSON({c, q});
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "[\n"
            "  {\n"
            "    \"name\": \"claude\",\n"
            "    \"status\": \"WARN\",\n"
            "    \"detail\": \"\\u003chook\\u003e \\u0026 more\",\n"
            "    \"installation\": \"outdated\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"hook-queue\",\n"
            "    \"status\": \"PASS\",\n"
            "    \"detail\": \"fine\",\n"
            "    \"queue\": {\n"
            "      \"pending\": 1,\n"
            "      \"dead\": 0,\n"
            "      \"partial\": 0,\n"
            "      \"invalid\": 0\n"
            "    }\n"
            "  }\n"
            "]\n");
}

// Markup is put into a detail and into the executable path, because the two reach the page by
// different ways: one through the table of checks, the other through the list of facts at the top.
TEST(DoctorReport, ThePageEscapesEveryValueAndLoadsNothing) {
  const Diagnostics d = English();
  std::vector<Check> checks = {Make("path", kPass, "fine"),
                               Make("watch", kWarn, "folder <script>alert(1)</script> & \"x\"")};
  ReportMeta meta{.generated = At("2026-12-29T18:04:05Z"), .version = "2.4.0", .system = "linux/amd64",
                  .executable = "/opt/<b>/yeld", .dataDir = "/data"};
  // A fixed offset of 3600 seconds makes the expected time independent of the machine's zone:
  // 18:04:05 UTC becomes 19:04:05 +01:00.
  const std::string page = RenderReport(d, checks, meta, Location::Fixed(3600));
  // The page has no script of its own, so even the start of a script tag would have to come from a
  // value that was not escaped.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("folder &lt;script&gt;alert(1)&lt;/script&gt; &amp; &#34;x&#34;"), std::string::npos);
  EXPECT_NE(page.find("/opt/&lt;b&gt;/yeld"), std::string::npos);
  EXPECT_NE(page.find("2026-12-29 19:04:05 +01:00"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"fix\">fix: yeld watch --list</p>"), std::string::npos);
  // With no src, href or @import in it, the page shows fully from a local file and fetches nothing
  // over the network.
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("href="), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
  // Only the category with a problem is expanded.
  EXPECT_NE(page.find("<details open>"), std::string::npos);
  // The plain tag without "open" belongs to the category of the passing path check.
  EXPECT_NE(page.find("<details>"), std::string::npos);
}

// The same base name is asked for again and again, as if reports were saved within one second. The
// first file gets the bare name, the second ends in -2 and the last in -20.
TEST(DoctorReport, NamesTakenWithinOneSecondGetNumbersUpToTwenty) {
  testing::TempDir dir;
  for (int n = 1; n <= 20; ++n) {
    auto path = WriteNewFile(dir.str(), "doctor-20261229-180405", "page");
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(std::filesystem::path(*path).filename().string(),
              n == 1 ? "doctor-20261229-180405.html" : "doctor-20261229-180405-" + std::to_string(n) + ".html");
  }
  // The twenty-first call finds all the names taken. Its message starts with "create " and ends
  // with the reason; the path between them depends on the temporary folder, so only the two ends
  // are compared.
  auto full = WriteNewFile(dir.str(), "doctor-20261229-180405", "page");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Message().starts_with("create ")) << full.error().Message();
  EXPECT_TRUE(full.error().Message().ends_with("file already exists")) << full.error().Message();
}

// SaveReport is tried three times on one folder: with a callback that fails, with a data directory
// that does not exist, and with success. The order matters, since the first part expects that no
// reports folder is left, and the last one creates it.
TEST(DoctorReport, AFailedLifespanLeavesNoFileAndNoNewFolder) {
  testing::TempDir dir;
  const Time t = At("2026-12-29T18:04:05Z");
  auto saved = SaveReport(dir.str(), "page", t, Location::UTC(),
                          [](const std::string&, Time) { return Error("ledger is locked"); });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "ledger is locked");
  // The folder did not exist before the call, so the undo has to take it away along with the file.
  EXPECT_FALSE(std::filesystem::exists(dir / "reports"));
  auto missing = SaveReport((dir / "absent").string(), "page", t, Location::UTC(),
                            [](const std::string&, Time) { return Error(); });
  ASSERT_FALSE(missing);
  // The error is compared by identity and not by its text. The data directory itself must not be
  // created as a side effect.
  EXPECT_TRUE(Is(missing.error(), ErrMissingDataDirectory));
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
  Time given{};
  // The callback must receive the same time that names the file, not the moment of saving;
  // otherwise the lifespan and the name would disagree.
  auto ok = SaveReport(dir.str(), "page", t, Location::UTC(), [&](const std::string&, Time at) {
    given = at;
    return Error();
  });
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(std::filesystem::path(*ok).filename().string(), "doctor-20261229-180405.html");
  EXPECT_EQ(given, t);
}

// The two error lines that count are "boom" in the rotated file and "failed" in the current one. A
// skip line is no error, a line without a readable time is ignored, and so is one dated a second
// after now.
TEST(DoctorChecks, HookLogCountsErrorLinesOfTheLastDayInBothFiles) {
  testing::TempDir dir;
  const Time now = At("2026-12-29T18:00:00Z");
  testing::WriteFileBytes(dir / "hook.log.1",
                          "2026-12-28T18:00:00Z claude PreToolUse: \"boom\"\n"   // exactly 24 h: counts
                          "2026-12-28T17:59:59Z claude PreToolUse: \"old\"\n"    // a second earlier
                          "not-a-time claude: \"x\"\n");
  testing::WriteFileBytes(dir / "hook.log",
                          "2026-12-29T10:00:00Z skip: nothing to do\n"
                          "2026-12-29T18:00:01Z claude Stop: \"future\"\n"
                          "2026-12-29T12:00:00Z codex Stop: \"failed\"\n");
  Check c = CheckHookLog(English(), dir.str(), now);
  EXPECT_EQ(c.Status, kWarn);
  EXPECT_EQ(c.Errors, 2);
  EXPECT_EQ(c.Detail, "2 error lines in the last 24 hours (including rotated hook.log)");
  std::filesystem::remove(dir / "hook.log.1");
  std::filesystem::remove(dir / "hook.log");
  // A folder in the log's place exists but cannot be read as a file. That gives FAIL, so
  // unreadable is told apart from quiet.
  std::filesystem::create_directory(dir / "hook.log");
  EXPECT_EQ(CheckHookLog(English(), dir.str(), now).Status, kFail);
}

// Timeouts are counted by distinct record, not by line: two stay PASS and the third makes it WARN.
TEST(DoctorChecks, SlowGitWarnsFromTheThirdDistinctTimeout) {
  testing::TempDir dir;
  const Time now = At("2026-12-29T18:00:00Z");
  // The doubled braces are how fmt writes a literal brace, so the result is one JSON object per
  // line.
  auto line = [](int id, std::string_view time, std::string_view detail) {
    return fmt::format("{{\"time\":\"{}\",\"action\":\"retry\",\"id\":{},\"path\":\"/p\",\"detail\":\"{}\"}}\n",
                       time, id, detail);
  };
  const std::string tracked = "could not ask Git whether it is tracked: context deadline exceeded";
  // This record lies exactly 24 hours before now and still counts. It is written to both files, as
  // may happen around a rotation, and must count once.
  const std::string first = line(1, "2026-12-28T18:00:00Z", tracked);
  // Record 9 also ends in the deadline message, but it begins with another text and therefore does
  // not count.
  testing::WriteFileBytes(dir / "audit.jsonl.1", first + line(9, "2026-12-29T01:00:00Z", "other: context deadline exceeded"));
  testing::WriteFileBytes(dir / "audit.jsonl", first + line(2, "2026-12-29T02:00:00Z", tracked));
  Check two = CheckSlowGit(English(), dir.str(), now);
  EXPECT_EQ(two.Status, kPass);
  EXPECT_EQ(two.Errors, 2);
  // Record 3 has the second wording that counts as a Git timeout. With records 1 and 2 it makes
  // three.
  testing::WriteFileBytes(dir / "audit.jsonl",
                          first + line(2, "2026-12-29T02:00:00Z", tracked) +
                              line(3, "2026-12-29T03:00:00Z",
                                   "final Git verification budget exhausted: context deadline exceeded"));
  Check three = CheckSlowGit(English(), dir.str(), now);
  EXPECT_EQ(three.Status, kWarn);
  EXPECT_EQ(three.Errors, 3);
  // The detail names the newest record by its id together with its text.
  EXPECT_NE(three.Detail.find("latest #3: final Git verification budget exhausted"), std::string::npos) << three.Detail;
}

TEST(DoctorChecks, HookQueueWarnsForOldOrBrokenObservations) {
  const Diagnostics d = English();
  const Time now = At("2026-12-29T18:00:00Z");
  // The age limit is 60 seconds and includes the limit itself: 59 passes, 60 warns. A single
  // partial file warns with nothing pending, and an empty queue passes.
  struct Row {
    ledger::ObservationQueueStatus q;
    std::string_view status;
  } rows[] = {
      {{.Pending = 1, .Oldest = now - std::chrono::seconds(59)}, kPass},
      {{.Pending = 1, .Oldest = now - std::chrono::seconds(60)}, kWarn},
      {{.Partial = 1}, kWarn},
      {{}, kPass},
  };
  for (const Row& r : rows) EXPECT_EQ(CheckHookQueue(d, r.q, Error(), now).Status, r.status);
  // Ninety seconds are written as 1m30s, and the numbers that are zero are still listed.
  EXPECT_EQ(CheckHookQueue(d, {.Pending = 2, .Oldest = now - std::chrono::seconds(90)}, Error(), now).Detail,
            "2 pending observations; oldest 1m30s; 0 dead; 0 invalid; 0 incomplete temporary files");
}

// The facts are filled in by hand, so neither a scheduler nor the sign-in settings are touched.
// The runner cases come first, then the start at sign-in.
TEST(DoctorChecks, RunnerAndSignInStart) {
  const Diagnostics d = English();
  RunnerFacts none{.timer = true};
  EXPECT_EQ(CheckRunner(d, none).Detail, "no user timer serves this data directory; yeld daemon enable installs one");
  // A daemon that is already running is enough for PASS, even with no timer installed.
  none.running = true;
  EXPECT_EQ(CheckRunner(d, none).Status, kPass);
  // The scheduled command serves another directory. Since a daemon runs for this one, the result
  // is WARN, and the detail says both things.
  RunnerFacts other{.running = true, .installed = true, .line = "/opt/yeldd --once --home /elsewhere", .timer = true};
  Check softened = CheckRunner(d, other);
  EXPECT_EQ(softened.Status, kWarn);
  EXPECT_EQ(softened.Detail, "scheduled task does not serve this data directory: /opt/yeldd --once --home /elsewhere; "
                             "a resident daemon currently serves this directory");
  // A disabled task gives FAIL even though a daemon is running, so running does not soften this
  // case.
  RunnerFacts disabled{.running = true, .installed = true, .line = "x", .disabled = true};
  EXPECT_EQ(CheckRunner(d, disabled).Status, kFail);

  StartupFacts absent{.wanted = std::string("yeldd --tray"), .daemonEnable = true};
  EXPECT_EQ(CheckStartup(d, absent).Detail, "tray login startup is absent; enable it with yeld daemon enable");
  StartupFacts same{.login = "yeldd --tray", .wanted = std::string("yeldd --tray")};
  EXPECT_EQ(CheckStartup(d, same).Status, kPass);
  // The two commands are compared as text. Quotes around the program name make them differ,
  // although a shell would run the same thing.
  StartupFacts quoted{.login = "\"yeldd\" --tray", .wanted = std::string("yeldd --tray")};
  EXPECT_EQ(CheckStartup(d, quoted).Status, kWarn);
}

// Covers checks built from a list of agents, and checks translated from what a provider reports.
TEST(DoctorChecks, ExtensionsAndProviders) {
  const Diagnostics d = English();
  Check mcp = CheckExtension(d, "mcp", std::string("/bin/yeld"),
                             {{.agent = "claude", .installed = true, .current = true, .status = "installed, current"},
                              {.agent = "codex", .status = "not installed"}});
  // An agent without the extension does not spoil the PASS. The install hint names just that
  // agent, codex, and not the one that is already set up.
  EXPECT_EQ(mcp.Status, kPass);
  EXPECT_EQ(mcp.Detail, "claude global: installed, current; codex global: not installed; install with yeld init -g "
                        "--agent codex --mcp");
  Check outdated = CheckExtension(d, "mcp", std::string("/bin/yeld"),
                                  {{.agent = "claude", .installed = true, .status = "installed, outdated"}});
  EXPECT_EQ(outdated.Status, kWarn);
  // A summary code without a known message is shown as it came, so new codes stay readable.
  extres::DoctorCheck unknown{.Code = "docker", .Status = "INFO", .Summary = "something-new"};
  EXPECT_EQ(ProviderCheck(d, unknown).Detail, "something-new");
  // The count is no number, so it is shown as 0 and the message still comes out whole.
  extres::DoctorCheck legacy{.Code = "docker-targets", .Status = "WARN", .Summary = "docker-targets-legacy",
                             .Data = {{"count", "x3"}}};
  EXPECT_TRUE(ProviderCheck(d, legacy).Detail.starts_with("0 legacy v14")) << ProviderCheck(d, legacy).Detail;
}

// Quotes keep a space inside one argument and are themselves removed, while \" inside quotes
// yields a real quote. A quote that is never closed gives no result at all instead of a guessed
// split.
TEST(DoctorChecks, SplitCommandLineReadsQuotedArguments) {
  auto args = SplitCommandLine(R"("/opt/my yeld/yeldd" --once --home "/data \"x\"")");
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"/opt/my yeld/yeldd", "--once", "--home", "/data \"x\""}));
  EXPECT_FALSE(SplitCommandLine("\"open"));
}

}  // namespace
}  // namespace yeld::doctor

namespace yeld::doctor {
namespace {

// A labelled folder named in two lines of explorer.log is a repeated failure, one named once is
// not; the first such folder in the recorded order is the one named.
TEST(DoctorExplorer, FoldersNamedTwiceInTheLogAreRepeatedFailures) {
  testing::TempDir dir;
  // The second target begins with the whole first one followed by ": ", the same characters that
  // separate a path from its message in the log. Splitting the line at the first colon would
  // therefore miss it.
  const std::vector<std::string> targets = {"/home/u/a", "/home/u/a: b", "/home/u/c", "/home/u/d"};
  testing::WriteFileBytes(dir.path() / "explorer.log",
                          "2026-12-01T00:00:00Z Explorer labels: /home/u/c: permission denied\n"
                          "/home/u/a: b: permission denied\n"
                          "2026-12-01T00:01:00Z Explorer labels: /home/u/c: permission denied\n"
                          "/home/u/d: permission denied\n"
                          "/home/u/a: b: again\n"
                          "unrelated line /home/u/d: x\n");
  config::Loaded config;
  // The counts are 2 for a, 2 for "a: b", 2 for c and 1 for d. The last log line mentions d in the
  // middle of other text and does not count, so three of the four targets are repeated.
  const Check c = CheckExplorer(English(), config, targets, dir.str());
  EXPECT_EQ(c.Status, kWarn);
  // "/home/u/a: b: ..." names both "/home/u/a" and "/home/u/a: b", twice each.
  EXPECT_EQ(c.Detail,
            "labels enabled=true; scope=Downloads, Desktop and watched folders; include Git=false; 4 retained "
            "cleanup targets, 3 with repeated errors in explorer.log; configure [explorer] in config.toml; "
            "first: /home/u/a" + English().loc.Text(LabelFixID()));

  // The shift binds tighter than the bit-or, so this is 1048576 + 1 bytes, one more than 1 MiB. A
  // log of that size is reported as FAIL rather than read in part.
  testing::WriteFileBytes(dir.path() / "explorer.log", std::string(int64_t{1} << 20 | 1, 'x'));
  const Check broken = CheckExplorer(English(), config, targets, dir.str());
  EXPECT_EQ(broken.Status, kFail);
  EXPECT_TRUE(broken.Detail.ends_with("; inspect explorer.json and explorer.log")) << broken.Detail;
  // A directory that does not exist has no log and no targets, which is a normal state and not an
  // error.
  const Check none = CheckExplorer(English(), config, std::vector<std::string>{}, (dir.path() / "none").string());
  EXPECT_EQ(none.Status, kPass);
}

}  // namespace
}  // namespace yeld::doctor
