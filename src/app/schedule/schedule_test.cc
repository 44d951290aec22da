/*
 * Compares the texts that register a background program with Windows Task Scheduler, systemd and
 * desktop autostart against complete expected strings, so a changed space, element or line break
 * fails a test. The builders are called with literal paths, accounts and times, and no test here
 * registers a task or writes a unit. Both Windows definitions share one expected settings block,
 * and a helper assembles the rest of the interval form. Quoting, interval texts and names are also
 * checked alone, which helps to tell a wrong helper from a wrong template when a whole-text
 * comparison fails.
 */
#include "app/schedule/schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace yeld::app::schedule {
namespace {

using namespace std::chrono_literals;

// Stops before the closing Settings tag because the two definitions continue it differently: the
// interval task adds a 30 minute limit, the login task PT0S, which Task Scheduler reads as no
// limit, and a restart rule. A change here alters the expected text of both.
constexpr std::string_view kSettingsHead =
    "  <Settings>\n"
    "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
    "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
    "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
    "    <AllowHardTerminate>true</AllowHardTerminate>\n"
    "    <StartWhenAvailable>true</StartWhenAvailable>\n"
    "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
    "    <IdleSettings>\n"
    "      <StopOnIdleEnd>false</StopOnIdleEnd>\n"
    "      <RestartOnIdle>false</RestartOnIdle>\n"
    "    </IdleSettings>\n"
    "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
    "    <Enabled>true</Enabled>\n"
    "    <Hidden>true</Hidden>\n"
    "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
    "    <WakeToRun>false</WakeToRun>\n";

// Values go in exactly as given, with no XML escaping, so callers must pass them in the escaped
// form the result should contain. The minutes and interval arguments state the same duration
// twice, once for the description and once in ISO 8601 form, such as "5" and "PT5M". The account
// fills both the logon trigger and the principal.
std::string Runner(std::string_view minutes, std::string_view interval, std::string_view boundary,
                   std::string_view account, std::string_view command, std::string_view arguments) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
             "<Task version=\"1.4\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
             "  <RegistrationInfo>\n"
             "    <Description>Velmoria: buries items whose lifespan ran out and purges the "
             "graveyard. Runs hidden every ") +
         std::string(minutes) +
         " minutes.</Description>\n"
         "    <URI>\\Velmoria Runner</URI>\n"
         "  </RegistrationInfo>\n"
         "  <Triggers>\n"
         "    <TimeTrigger>\n"
         "      <Repetition>\n"
         "        <Interval>" + std::string(interval) + "</Interval>\n"
         "        <StopAtDurationEnd>false</StopAtDurationEnd>\n"
         "      </Repetition>\n"
         "      <StartBoundary>" + std::string(boundary) + "</StartBoundary>\n"
         "      <Enabled>true</Enabled>\n"
         "    </TimeTrigger>\n"
         "    <LogonTrigger>\n"
         "      <Enabled>true</Enabled>\n"
         "      <UserId>" + std::string(account) + "</UserId>\n"
         "    </LogonTrigger>\n"
         "  </Triggers>\n"
         "  <Principals>\n"
         "    <Principal id=\"Author\">\n"
         "      <UserId>" + std::string(account) + "</UserId>\n"
         "      <LogonType>InteractiveToken</LogonType>\n"
         "      <RunLevel>LeastPrivilege</RunLevel>\n"
         "    </Principal>\n"
         "  </Principals>\n" +
         std::string(kSettingsHead) +
         "    <ExecutionTimeLimit>PT30M</ExecutionTimeLimit>\n"
         "    <Priority>7</Priority>\n"
         "  </Settings>\n"
         "  <Actions Context=\"Author\">\n"
         "    <Exec>\n"
         "      <Command>" + std::string(command) + "</Command>\n"
         "      <Arguments>" + std::string(arguments) + "</Arguments>\n"
         "    </Exec>\n"
         "  </Actions>\n"
         "</Task>\n";
}

// A runner serves a data directory only when its arguments are nothing but the runner's own.
TEST(RunnerHomeTest, OnlyTheRunnersOwnArgumentsNameAHome) {
  struct Case {
    std::vector<std::string> args;
    // Empty means that the arguments name no home, whatever the reason.
    std::string home;
  };
  // One or two dashes are accepted, and a value may follow a space or an equals sign. A foreign
  // flag such as --tray empties the result even though a valid --home comes after it, and so does
  // a --home with no value. The last row has not even a program name to skip.
  const Case cases[] = {
      {{"yeldd", "--once", "--home", "/d", "--config-dir", "/c"}, "/d"},
      {{"yeldd", "-once", "--home=/d"}, "/d"},
      {{"yeldd", "--once", "--config-dir=/c"}, ""},
      {{"yeldd", "--once", "--home"}, ""},
      {{"yeldd", "--once", "--tray", "--home", "/d"}, ""},
      {{"yeldd", "--home", "/d", "extra"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runnerHome(c.args), c.home) << ::testing::PrintToString(c.args);
  }
}

TEST(TaskXMLTest, RunnerDefinitionsByteForByte) {
  // The single-digit month, day, hour and minute show the zero padding: the boundary must read
  // 2026-03-01T09:05:00, with no zone suffix.
  const Civil start{2026, 3, 1, 9, 5, 0};
  // The expected arguments have quotes round each path even where it holds no space, as in C:\d,
  // and the quotes themselves appear as character references because they stand inside XML.
  const struct {
    std::string daemon, data, config, account;
    std::chrono::minutes interval;
    std::string expected;
  } cases[] = {
      {"C:\\Program Files\\Cairnbox\\yeldd.exe", "C:\\Users\\me\\AppData\\Local\\velmoria",
       "C:\\Users\\me\\AppData\\Roaming\\velmoria", "PC\\me", 5min,
       Runner("5", "PT5M", "2026-03-01T09:05:00", "PC\\me",
              "C:\\Program Files\\Cairnbox\\yeldd.exe",
              "--once --home &#34;C:\\Users\\me\\AppData\\Local\\velmoria&#34; --config-dir "
              "&#34;C:\\Users\\me\\AppData\\Roaming\\velmoria&#34;")},
      {"C:\\y\\yeldd.exe", "C:\\d", "C:\\c", "PC\\me", 60min,
       Runner("60", "PT1H", "2026-03-01T09:05:00", "PC\\me", "C:\\y\\yeldd.exe",
              "--once --home &#34;C:\\d&#34; --config-dir &#34;C:\\c&#34;")},
      // Every inserted value is escaped; without a configuration directory only --home follows.
      {"C:\\a&b\\yeldd.exe", "C:\\<d>", "", "PC\\o'neil", 5min,
       Runner("5", "PT5M", "2026-03-01T09:05:00", "PC\\o&#39;neil", "C:\\a&amp;b\\yeldd.exe",
              "--once --home &#34;C:\\&lt;d&gt;&#34;")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(taskXMLInterval(c.daemon, c.data, c.config, c.account, start, c.interval), c.expected);
  }
}

TEST(TaskXMLTest, LoginDefinitionByteForByte) {
  // The space in this path matters: the login command line quotes it but leaves C:\c bare, whereas
  // the interval definition quotes both directories.
  const std::string data = "C:\\Users\\me\\App Data\\velmoria";
  const std::string xml = loginTaskXML("C:\\y\\yeldd.exe", data, "C:\\c", "S-1-5-21-1-2-3-1001");
  // The URI is built with LoginTaskName itself, so this comparison pins where the name goes, not
  // how it is formed; StartupNameTest covers the form.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.4\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo>\n"
      "    <URI>\\" + LoginTaskName(data) + "</URI>\n"
      "  </RegistrationInfo>\n"
      "  <Triggers>\n"
      "    <LogonTrigger>\n"
      "      <UserId>S-1-5-21-1-2-3-1001</UserId>\n"
      "    </LogonTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\">\n"
      "      <UserId>S-1-5-21-1-2-3-1001</UserId>\n"
      "      <LogonType>InteractiveToken</LogonType>\n"
      "      <RunLevel>LeastPrivilege</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n" +
      std::string(kSettingsHead) +
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
      "    <Priority>7</Priority>\n"
      "    <RestartOnFailure>\n"
      "      <Interval>PT1M</Interval>\n"
      "      <Count>3</Count>\n"
      "    </RestartOnFailure>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>C:\\y\\yeldd.exe</Command>\n"
      "      <Arguments>--supervise --home &#34;C:\\Users\\me\\App Data\\velmoria&#34; "
      "--config-dir C:\\c</Arguments>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>\n";
  EXPECT_EQ(xml, expected);
  // A login definition has only a logon trigger, so there is no boundary to read and the result is
  // empty. The check after it feeds a built interval definition back to the reader, and its 58
  // seconds show that nothing is rounded to the minute.
  EXPECT_EQ(taskStartBoundary(xml), "");
  EXPECT_EQ(taskStartBoundary(taskXMLInterval("d", "h", "c", "a", Civil{2026, 12, 31, 23, 59, 58}, 5min)),
            "2026-12-31T23:59:58");
}

// At 60 minutes the text changes from minutes to hours. 120 minutes is expected to give PT1H too,
// so the text cannot be turned back into the interval it came from.
TEST(TaskXMLTest, IntervalTexts) {
  EXPECT_EQ(taskIntervalText(5min), "PT5M");
  EXPECT_EQ(taskIntervalText(59min), "PT59M");
  EXPECT_EQ(taskIntervalText(60min), "PT1H");
  EXPECT_EQ(taskIntervalText(120min), "PT1H");
  // The ampersand has to be replaced first or in the same pass as the rest, or the ampersands of
  // the other replacements would be escaped again. Tab and line breaks become references because
  // an XML parser may otherwise normalise them.
  EXPECT_EQ(xmlText("a&<>\"'\t\n\r"), "a&amp;&lt;&gt;&#34;&#39;&#x9;&#xA;&#xD;");
}

TEST(StartupNameTest, OneNamePerDataDirectory) {
  const std::string a = startupName("/home/me/data");
  // The prefix has 9 characters and 32 hexadecimal digits follow, which makes 41. The size is
  // asserted first because the digit search from index 9 would also find nothing wrong in a name
  // that is too short.
  ASSERT_EQ(a.size(), 41u);
  EXPECT_TRUE(a.starts_with("Velmoria-"));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 9), std::string::npos) << a;
  // Other spellings of one path must give the same name, or a single directory could end up with
  // two startup registrations.
  EXPECT_EQ(startupName("/home/me//data/"), a);
  EXPECT_EQ(startupName("/home/me/./x/../data"), a);
  EXPECT_NE(startupName("/home/me/other"), a);
  EXPECT_EQ(LoginTaskName("/home/me/data"), a + " Resident");
}

TEST(UnitTextTest, ArgumentsCannotEscapeTheirQuotes) {
  // Both formats double the percent sign, but they differ on the dollar: systemd doubles it, while
  // a desktop entry puts a backslash before it and before each backtick. So $HOME becomes $$HOME
  // in the one and \$HOME in the other, and neither is expanded.
  const struct {
    std::string arg, systemd, desktop;
  } cases[] = {
      {"/home/me/data", "\"/home/me/data\"", "\"/home/me/data\""},
      {"/a b/\"c\"", "\"/a b/\\\"c\\\"\"", "\"/a b/\\\"c\\\"\""},
      {"/100%/$HOME/`x`\\y", "\"/100%%/$$HOME/`x`\\\\y\"", "\"/100%%/\\$HOME/\\`x\\`\\\\y\""},
      {"/line\nExecStart=/bin/evil", "\"/line\\nExecStart=/bin/evil\"",
       "\"/line\\nExecStart=/bin/evil\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(systemdQuote(c.arg), c.systemd) << c.arg;
    EXPECT_EQ(desktopQuote(c.arg), c.desktop) << c.arg;
  }
  // A data directory with a line break stays inside one ExecStart line.
  const std::string unit = residentServiceUnit("/opt/y/yeldd", "/d\n[Service]\nExecStart=/bin/evil", "/c");
  // The unit has 13 lines of its own, blank ones included. Two raw line breaks from the data path
  // would make it 15.
  EXPECT_EQ(std::count(unit.begin(), unit.end(), '\n'), 13);
  EXPECT_THAT(unit, ::testing::Not(::testing::HasSubstr("\nExecStart=/bin/evil")));
}

TEST(UnitTextTest, UnitsAndAutostartEntry) {
  EXPECT_EQ(runnerServiceUnit("/opt/y/yeldd", "/h/d", "/h/c"),
            "# Written by yeld daemon enable; yeld daemon disable removes it.\n"
            "[Unit]\n"
            "Description=Velmoria runner: one round of burying and purging\n"
            "\n"
            "[Service]\n"
            "Type=oneshot\n"
            "ExecStart=\"/opt/y/yeldd\" --once --home \"/h/d\" --config-dir \"/h/c\"\n");
  // OnUnitActiveSec counts from the last activation of the service, so it needs a first run to
  // count from; OnStartupSec supplies that one minute after the user manager starts.
  EXPECT_EQ(runnerTimerUnit(60min),
            "# Written by yeld daemon enable; yeld daemon disable removes it.\n"
            "[Unit]\n"
            "Description=Velmoria: buries items whose lifespan ran out and purges the graveyard. "
            "Runs hidden every 60 minutes.\n"
            "\n"
            "[Timer]\n"
            "OnStartupSec=1min\n"
            "OnUnitActiveSec=60min\n"
            "Unit=velmoria-runner.service\n"
            "\n"
            "[Install]\n"
            "WantedBy=timers.target\n");
  // The limits work together: a daemon that fails at once is started at about 0, 60 and 120
  // seconds, and the next start is refused because three already fall within 900 seconds. A longer
  // RestartSec could spread the starts so far that the limit never applies.
  EXPECT_EQ(residentServiceUnit("/opt/y/yeldd", "/h/d", "/h/c"),
            "# Written by yeld daemon enable; yeld daemon disable removes it.\n"
            "[Unit]\n"
            "Description=Velmoria resident daemon\n"
            "StartLimitIntervalSec=900\n"
            "StartLimitBurst=3\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/opt/y/yeldd\" --tray=false --home \"/h/d\" --config-dir \"/h/c\"\n"
            "Restart=on-failure\n"
            "RestartSec=60\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  // The desktop form passes --tray where the systemd unit passes --tray=false, and it carries no
  // restart rule.
  EXPECT_EQ(autostartEntry("/opt/y/yeldd", "/h/d", "/h/c"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Cairnbox daemon\n"
            "Comment=Buries items whose lifespan ran out\n"
            "Exec=\"/opt/y/yeldd\" --tray --home \"/h/d\" --config-dir \"/h/c\"\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
}

}  // namespace
}  // namespace yeld::app::schedule
