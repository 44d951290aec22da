// The Linux forms: systemd user units through a fake systemctl, the autostart entry where no
// user manager runs.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/schedule/schedule.h"
#include "support/temp_dir.h"

namespace yeld::app::schedule {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using yeld::testing::ReadFileBytes;
using yeld::testing::WriteFileBytes;
namespace stdfs = std::filesystem;

// Gives each test its own directory tree and replaces the process-wide ops() hooks, so the code
// under test reads a private environment and its systemctl calls end in a recording lambda. Tests
// steer the fake through manager and enabled_state, then look at the files on disk and at calls.
class LinuxScheduleTest : public ::testing::Test {
 protected:
  yeld::testing::TempDir tmp;
  // Members are initialised in declaration order, so tmp must stay above root, and root above the
  // paths built from it. The path is made canonical so that a symbolic link in the temporary
  // directory cannot make equal paths differ as text.
  std::string root = stdfs::canonical(tmp.path()).string();
  std::string data = root + "/data", config = root + "/config";
  std::string units = root + "/xdg/systemd/user";
  std::string daemon = root + "/bin/yeldd";
  procrun::MapEnv env;
  // One entry for each systemctl call, its arguments joined by spaces and without the program
  // name.
  std::vector<std::string> calls;
  bool manager = true;
  // The fake's answer to is-enabled, whatever unit is asked about and whatever was enabled before.
  std::string enabled_state = "enabled";

  void SetUp() override {
    env.Set("HOME", root + "/home");
    env.Set("XDG_CONFIG_HOME", root + "/xdg");
    env.Set("YELD_CONFIG_DIR", config);
    env.Set("YELD_HOME", data);
    ops().env = &env;
    ops().daemon_path = [this]() -> Result<std::string> { return daemon; };
    ops().self = [this]() -> Result<std::string> { return root + "/bin/yeld"; };
    // The verb is the second argument, after --user. Verbs other than the two handled here succeed
    // with empty output, so daemon-reload and enable leave a trace only in calls.
    ops().run = [this](const std::vector<std::string>& args) {
      std::string line;
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      calls.push_back(line);
      procrun::Output out;
      out.exit_code = 0;
      if (args.size() > 1 && args[1] == "is-system-running") {
        out.out = manager ? "running\n" : "offline\n";
        if (!manager) out.error = Error("exit status 1");
      } else if (args.size() > 1 && args[1] == "is-enabled") {
        out.out = enabled_state + "\n";
      }
      return out;
    };
  }
  // The hooks hold a pointer to env and lambdas that capture this. They must be reset before the
  // fixture is destroyed, or a later test could reach a dead object.
  void TearDown() override { ops() = Ops{}; }

  std::string Unit(std::string_view name) { return ReadFileBytes(units + "/" + std::string(name)); }
  bool Has(std::string_view name) { return stdfs::exists(units + "/" + std::string(name)); }
  std::string Entry() { return root + "/xdg/autostart/" + startupName(data) + ".desktop"; }
};

TEST_F(LinuxScheduleTest, EnableWritesTheUnitsAndDisableRemovesExactlyThem) {
  // An Error is true when something failed, so ASSERT_FALSE here means success. Result values,
  // such as those from PlanAutostart, work the other way round.
  ASSERT_FALSE(InstallSchedule(data));
  EXPECT_EQ(Unit(kRunnerTimer), runnerTimerUnit(std::chrono::minutes(5)));
  EXPECT_EQ(Unit(kRunnerService), runnerServiceUnit(daemon, data, config));
  // The order counts: the reload must follow the writing of the files and precede enable, so that
  // systemd knows the new units. The timer is enabled with --now and starts at once; the resident
  // further down is enabled without it.
  EXPECT_THAT(calls, ElementsAre("--user is-system-running", "--user daemon-reload",
                                 "--user enable --now velmoria-runner.timer"));

  // The sign-in start: the resident's unit; with it the runner turns hourly.
  calls.clear();
  ASSERT_FALSE(SetAutostart(data, true));
  EXPECT_EQ(Unit(residentUnitName(data)), residentServiceUnit(daemon, data, config));
  EXPECT_THAT(calls, ElementsAre("--user is-system-running", "--user daemon-reload",
                                 "--user enable " + residentUnitName(data)));
  // Installing over its own unchanged files is allowed, and the interval is chosen anew: the
  // resident unit now exists, so the timer goes from 5 to 60 minutes.
  ASSERT_FALSE(InstallSchedule(data));
  EXPECT_EQ(Unit(kRunnerTimer), runnerTimerUnit(std::chrono::minutes(60)));
  EXPECT_TRUE(ScheduleInstalled());
  EXPECT_TRUE(ScheduleServes(data));
  EXPECT_FALSE(ScheduleServes(root + "/other"));
  // These lines come back without the quotes that the unit files hold.
  EXPECT_EQ(ScheduleTarget().line, daemon + " --once --home " + data + " --config-dir " + config);
  EXPECT_EQ(Autostart(data), daemon + " --tray=false --home " + data + " --config-dir " + config);
  auto login = installedLoginTask(data, daemon, config);
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->installed);

  // A neighbour in the same directory, to show that removal goes by unit name and does not clear
  // the folder.
  WriteFileBytes(units + "/other.service", "[Service]\n");
  ASSERT_FALSE(RemoveSchedule(data));
  ASSERT_FALSE(SetAutostart(data, false));
  EXPECT_FALSE(Has(kRunnerTimer));
  EXPECT_FALSE(Has(kRunnerService));
  EXPECT_FALSE(Has(residentUnitName(data)));
  EXPECT_TRUE(Has("other.service"));
  EXPECT_EQ(Autostart(data), "");
  EXPECT_FALSE(ScheduleInstalled());
}

// Ownership is judged by the whole file: one added Nice=5 line is enough to refuse, although the
// command is unchanged. Timer and service count as one task, so an edit to the service also keeps
// the untouched timer, and the messages name the timer.
TEST_F(LinuxScheduleTest, EditedOrForeignFilesArePreserved) {
  ASSERT_FALSE(InstallSchedule(data));
  const std::string edited = Unit(kRunnerService) + "Nice=5\n";
  WriteFileBytes(units + "/" + std::string(kRunnerService), edited);
  Error install = InstallSchedule(data);
  ASSERT_TRUE(install);
  EXPECT_THAT(install.Message(), HasSubstr("preserving scheduled task \"velmoria-runner.timer\""));
  Error remove = RemoveSchedule(data);
  ASSERT_TRUE(remove);
  EXPECT_EQ(remove.Message(), "scheduled task \"velmoria-runner.timer\" is not owned by this installation; preserved");
  EXPECT_EQ(Unit(kRunnerService), edited);
  EXPECT_TRUE(Has(kRunnerTimer));
  EXPECT_THAT(PreviewScheduleRemoval(data),
              ::testing::StartsWith("preserve scheduled task \"velmoria-runner.timer\": task belongs to "
                                    "another installation (path, home, config)\n    "));

  // A hand-edited command line is shown escaped.
  WriteFileBytes(units + "/" + std::string(kRunnerService),
                 "[Service]\nExecStart=/x/yeldd --once --home \"" + data + "\x1b[2J\x1b]0;t\a\"\n");
  // The escape and bell characters must come out as visible text, since printing them raw would
  // let a unit file clear the screen or change the title of the terminal showing the preview.
  EXPECT_THAT(PreviewScheduleRemoval(data),
              ::testing::EndsWith("\n    /x/yeldd --once --home " + data + "\\x1b[2J\\x1b]0;t\\a"));

  // Another installation's runner serves another data directory.
  WriteFileBytes(units + "/" + std::string(kRunnerService), runnerServiceUnit("/elsewhere/yeldd", root + "/d2", config));
  // The answer follows the --home value in the unit, not the program's path, so a runner at
  // /elsewhere still serves d2. It also needs the timer to be enabled: with the same files, the
  // disabled state below turns the answer to false.
  EXPECT_FALSE(ScheduleServes(data));
  EXPECT_TRUE(ScheduleServes(root + "/d2"));
  enabled_state = "disabled";
  EXPECT_FALSE(ScheduleServes(root + "/d2"));
  EXPECT_EQ(ScheduleTarget().err.Message(), "scheduled task is disabled");

  WriteFileBytes(units + "/" + residentUnitName(data), "[Service]\nExecStart=/bin/true\n");
  Error login = SetAutostart(data, false);
  ASSERT_TRUE(login);
  EXPECT_THAT(login.Message(), HasSubstr("preserving unverified or edited login task"));
  EXPECT_TRUE(Has(residentUnitName(data)));

  // With the resident unit gone, the refusal that follows can only come from the desktop entry.
  stdfs::remove(units + "/" + residentUnitName(data));
  stdfs::create_directories(stdfs::path(Entry()).parent_path());
  WriteFileBytes(Entry(), "[Desktop Entry]\nExec=/bin/other\n");
  // A user manager is running here, yet a foreign desktop entry still blocks enabling, and no
  // resident unit is left behind. The plan must fail as well, so that a preview does not promise a
  // change that would be refused.
  Error entry = SetAutostart(data, true);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry.Message(), "preserving edited or differently bound autostart entry " + Entry());
  EXPECT_FALSE(Has(residentUnitName(data)));
  auto plan = PlanAutostart(data, true);
  ASSERT_FALSE(plan);
}

TEST_F(LinuxScheduleTest, WithoutAUserManagerTheAutostartEntryStartsTheDaemon) {
  // From here the fake answers is-system-running with "offline" and an error.
  manager = false;
  EXPECT_TRUE(Is(InstallSchedule(data), ErrNoUserManager));
  EXPECT_FALSE(Has(kRunnerTimer));
  auto plan = PlanAutostart(data, true);
  ASSERT_TRUE(plan);
  // Pending says whether applying the plan would change anything: true before the entry is
  // written, false once it matches.
  EXPECT_TRUE(plan->pending);
  ASSERT_FALSE(SetAutostart(data, true));
  EXPECT_EQ(ReadFileBytes(Entry()), autostartEntry(daemon, data, config));
  // Unlike the line read from a systemd unit, the desktop entry's command keeps its quotes.
  EXPECT_EQ(Autostart(data), "\"" + daemon + "\" --tray --home \"" + data + "\" --config-dir \"" + config + "\"");
  plan = PlanAutostart(data, true);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->pending);
  ASSERT_FALSE(SetAutostart(data, false));
  EXPECT_FALSE(stdfs::exists(Entry()));
  EXPECT_EQ(PreviewScheduleRemoval(data), "unchanged scheduled task \"velmoria-runner.timer\" (absent)");
}

// The program is looked up before anything else happens. The empty call list shows that not even
// the user manager was probed, and no unit directory was created.
TEST_F(LinuxScheduleTest, EnablingNeedsTheDaemonProgram) {
  ops().daemon_path = []() -> Result<std::string> { return Fail(Error("yeldd not found next to /bin/yeld")); };
  EXPECT_EQ(SetAutostart(data, true).Message(), "yeldd not found next to /bin/yeld");
  EXPECT_EQ(InstallSchedule(data).Message(), "yeldd not found next to /bin/yeld");
  EXPECT_FALSE(stdfs::exists(units));
  EXPECT_TRUE(calls.empty());
}

// A unit or desktop entry is UTF-8 text; one naming a path that is not would be written and
// reported enabled, yet systemd drops the line and a desktop session the entry. Such a path is
// refused before anything is written, with or without a user manager.
TEST_F(LinuxScheduleTest, PathsThatAreNotUTF8AreRefusedBeforeAnythingIsWritten) {
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, so it is invalid at the end of a path or
  // before a slash, the two places where the cases put it.
  const std::string latin1 = "caf\xe9";
  const std::string programs = root + "/" + latin1;
  // Only one path is bad in each row, so the message proves which one was checked. For the
  // programs' folder, the refused path is that of the daemon inside it.
  const struct {
    std::string what, data, config, programs, refused;
  } cases[] = {
      {"the data directory", data + "/" + latin1, config, root + "/bin", data + "/" + latin1},
      {"the configuration", data, config + "/" + latin1, root + "/bin", config + "/" + latin1},
      {"the programs' folder", data, config, programs, programs + "/yeldd"},
  };
  for (const auto& c : cases) {
    for (const bool with_manager : {true, false}) {
      SCOPED_TRACE(c.what + (with_manager ? " with a user manager" : " without one"));
      manager = with_manager;
      env.Set("YELD_HOME", c.data);
      env.Set("YELD_CONFIG_DIR", c.config);
      // Both lambdas refer to the current row, so they are set again on each pass and must not be
      // called once the test body has ended.
      ops().daemon_path = [&]() -> Result<std::string> { return c.programs + "/yeldd"; };
      ops().self = [&]() -> Result<std::string> { return c.programs + "/yeld"; };
      // Rebuilds the refused path with the bad byte spelled as the four characters \xe9. For the
      // programs' folder the tail is /yeldd; for the other rows it is empty.
      const std::string want = "cannot start the daemon at sign-in or on a schedule for \"" +
                               c.refused.substr(0, c.refused.find(latin1)) + "caf\\xe9" +
                               c.refused.substr(c.refused.find(latin1) + latin1.size()) +
                               "\": systemd units and desktop entries hold only UTF-8 text";
      EXPECT_EQ(InstallSchedule(c.data).Message(), want);
      EXPECT_EQ(SetAutostart(c.data, true).Message(), want);
      auto plan = PlanAutostart(c.data, true);
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().Message(), want);
      // All six passes share one root, so a directory created by any of them would still be there
      // and fail the later ones too.
      EXPECT_FALSE(stdfs::exists(units));
      EXPECT_FALSE(stdfs::exists(root + "/xdg/autostart"));
    }
  }
}

}  // namespace
}  // namespace yeld::app::schedule
