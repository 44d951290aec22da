// The digest's timing against the local calendar day (TZ=UTC here), and the Linux notifier's
// call of the session bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "jsonio/timefmt.h"
#include "notify/notify.h"
#include "support/temp_dir.h"

namespace yeld::notify {
namespace {

// The text must be a valid time, as the parsed result is dereferenced unchecked.
Time at(std::string_view text) { return *jsonio::ParseTime(text); }

TEST(NotifyPosixTest, TheDigestIsDueAfterADayOrAfter18HoursOnANewDay) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The first two cases differ by one second around 18 hours on a new day. In the fourth, 18 hours
  // have passed but the day is the same; in the fifth, 23.5 hours are enough because midnight has
  // come. A time before the last digest is not due, and year 1 stands for never told.
  const struct {
    std::string last, now;
    bool due;
  } cases[] = {
      {"2026-03-01T20:00:00Z", "2026-03-02T14:00:00Z", true},
      {"2026-03-01T20:00:00Z", "2026-03-02T13:59:59Z", false},
      {"2026-03-01T20:00:00Z", "2026-03-01T23:59:00Z", false},
      {"2026-03-01T00:30:00Z", "2026-03-01T18:30:00Z", false},
      {"2026-03-01T00:30:00Z", "2026-03-02T00:00:00Z", true},
      {"2026-03-01T12:00:00Z", "2026-03-01T11:00:00Z", false},
      {"0001-01-01T00:00:00Z", "2026-03-01T11:00:00Z", true},
  };
  for (const auto& c : cases) EXPECT_EQ(upcomingDigestDue(at(c.last), at(c.now)), c.due) << c.last << " " << c.now;
}

TEST(NotifyPosixTest, AStateFileThatIsALinkIsNeitherReadNorWrittenThrough) {
  testing::TempDir tmp;
  const auto data = tmp / "data";
  std::filesystem::create_directories(data);
  const auto elsewhere = tmp / "elsewhere.json";
  // Holds a seen fingerprint that the saved state lacks, so both reading and writing through the
  // link would show.
  const std::string planted = R"({"version":1,"seenAttention":{"stuck:1":1},"milestoneInitialized":true,"milestoneBaselineBytes":0})";
  testing::WriteFileBytes(elsewhere, planted);
  std::filesystem::create_symlink(elsewhere, data / "notification-state.json");
  EXPECT_TRUE(loadNotificationState(data.string()).state.SeenAttention.empty());
  State s;
  s.MilestoneInitialized = true;
  ASSERT_FALSE(saveNotificationState(data.string(), s));
  // Saving puts a regular file in the link's place.
  EXPECT_FALSE(std::filesystem::is_symlink(data / "notification-state.json"));
  EXPECT_EQ(testing::ReadFileBytes(elsewhere), planted);
}

// Starts no program. It notes each command and returns a default Output, which the notifier takes
// as success. The list is mutable because Run is const.
class recordingRunner : public procrun::Runner {
 public:
  mutable std::vector<procrun::Command> ran;
  procrun::Output Run(const Context&, const procrun::Command& cmd) const override {
    ran.push_back(cmd);
    return procrun::Output{};
  }
};

TEST(NotifyPosixTest, TheLinuxNotifierCallsTheSessionBus) {
  recordingRunner runner;
  procrun::MapEnv env{{"PATH", "/usr/bin:/bin"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/bus"}};
  auto notifier = DesktopNotifier(runner, env);
  ASSERT_FALSE(notifier->Notify({"attention", "Cairnbox · \"Needs\" attention", "1 <item> & more", "decisions"}));
  ASSERT_EQ(runner.ran.size(), 1u);
  const procrun::Command& cmd = runner.ran[0];
  // Which program is found on the PATH depends on the machine, so the exact arguments are checked
  // for gdbus only.
  if (cmd.path.ends_with("/gdbus")) {
    // Quotes in the title are backslash-escaped inside the quoted argument, and the body's markup
    // characters become entities. The \"--\" ends the options, so the final -1 is not read as one.
    EXPECT_EQ(cmd.args, (std::vector<std::string>{
                            "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                            "/org/freedesktop/Notifications", "--method", "org.freedesktop.Notifications.Notify", "--",
                            "\"Cairnbox\"", "0", "\"\"", "\"Cairnbox · \\\"Needs\\\" attention\"",
                            "\"1 &lt;item&gt; &amp; more\"", "[]", "{}", "-1"}));
  } else {
    EXPECT_TRUE(cmd.path.ends_with("/notify-send")) << cmd.path;
  }
  EXPECT_NE(std::find(cmd.env.begin(), cmd.env.end(), "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/bus"), cmd.env.end());

  procrun::MapEnv bare{{"PATH", "/nowhere"}};
  // With neither program on the PATH, Notify returns an error.
  EXPECT_TRUE(DesktopNotifier(runner, bare)->Notify({"attention", "t", "b", "decisions"}));
}

}  // namespace
}  // namespace yeld::notify
