// The Windows forms through a fake schtasks: the exact arguments and task XML, the receipts that
// prove a task is this installation's, and what is preserved.
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/schedule/schedule.h"
#include "errors/utf16.h"
#include "procrun/procrun.h"
#include "support/temp_dir.h"

namespace yeld::app::schedule {
namespace {

using ::testing::ElementsAre;
namespace stdfs = std::filesystem;

constexpr int kNotFound = static_cast<int>(0x80070002u);

class WindowsScheduleTest : public ::testing::Test {
 protected:
  yeld::testing::TempDir tmp;
  std::string root = stdfs::canonical(tmp.path()).string();
  std::string data = root + "\\data", config = root + "\\config";
  std::string daemon = root + "\\bin\\yeldd.exe";
  procrun::MapEnv env;
  std::vector<std::string> calls;
  std::map<std::string, std::string> tasks;  // name -> registered definition
  std::string created_bytes;

  void SetUp() override {
    env.Set("YELD_CONFIG_DIR", config);
    env.Set("YELD_HOME", data);
    ops().env = &env;
    ops().daemon_path = [this]() -> Result<std::string> { return daemon; };
    ops().self = [this]() -> Result<std::string> { return root + "\\bin\\yeld.exe"; };
    ops().account = []() -> Result<std::string> { return std::string("PC\\me"); };
    ops().sid = []() -> Result<std::string> { return std::string("S-1-5-21-7"); };
    ops().now = [] { return Location::Local().Date(2026, 3, 1, 9, 4, 0); };
    ops().run = [this](const std::vector<std::string>& args) {
      std::string line;
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      procrun::Output out;
      out.exit_code = 0;
      const std::string name = args.size() > 2 ? args[2] : "";
      if (args[0] == "/Create") {
        std::ifstream f(stdfs::path(utf16::Widen(args[4])), std::ios::binary);
        created_bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        const std::wstring wide(reinterpret_cast<const wchar_t*>(created_bytes.data() + 2),
                                (created_bytes.size() - 2) / 2);
        tasks[name] = utf16::Narrow(wide);
        line = "/Create /TN " + name + " /XML <file>" + (args.size() > 5 ? " " + args[5] : "");
      } else if (args[0] == "/Delete") {
        tasks.erase(name);
      } else if (args[0] == "/Query") {
        auto it = tasks.find(name);
        if (it == tasks.end()) {
          out.exit_code = kNotFound;
          out.error = Error("exit status");
        } else if (args.size() > 3) {
          out.out = it->second;
        }
      }
      calls.push_back(line);
      return out;
    };
  }
  void TearDown() override { ops() = Ops{}; }
};

TEST_F(WindowsScheduleTest, TheRunnerIsRegisteredWithItsDefinitionAndRemovedWhenOwned) {
  Error installed = InstallSchedule(data);
  ASSERT_FALSE(installed) << installed.Message();
  const std::string expected = taskXMLInterval(daemon, data, config, "PC\\me",
                                               Civil{2026, 3, 1, 9, 5, 0}, std::chrono::minutes(5));
  EXPECT_EQ(created_bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(tasks["Velmoria Runner"], expected);
  EXPECT_THAT(calls, ElementsAre("/Query /TN Velmoria-" + startupName(data).substr(9) +
                                     " Resident /XML /HRESULT",
                                 "/Query /TN Velmoria Runner /XML /HRESULT",
                                 "/Create /TN Velmoria Runner /XML <file>",
                                 "/Query /TN Velmoria Runner /XML /HRESULT"));
  EXPECT_TRUE(ScheduleInstalled());
  EXPECT_TRUE(ScheduleServes(data));
  EXPECT_FALSE(ScheduleServes(root + "\\other"));

  // An edited runner is another installation's: preserved.
  tasks["Velmoria Runner"] += "<!-- edited -->";
  EXPECT_EQ(RemoveSchedule(data).Message(),
            "scheduled task \"Velmoria Runner\" is not owned by this installation; preserved");
  EXPECT_TRUE(tasks.count("Velmoria Runner"));
  tasks["Velmoria Runner"] = expected;
  calls.clear();
  ASSERT_FALSE(RemoveSchedule(data));
  EXPECT_THAT(calls, ElementsAre("/Query /TN Velmoria Runner /XML /HRESULT",
                                 "/Delete /TN Velmoria Runner /F /HRESULT",
                                 "/Query /TN Velmoria Runner /XML /HRESULT"));
  EXPECT_FALSE(tasks.count("Velmoria Runner"));
}

TEST_F(WindowsScheduleTest, ALoginTaskIsOwnedOnlyThroughItsReceipt) {
  const std::string name = LoginTaskName(data);
  auto absent = installedLoginTask(data, daemon, config);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->installed);
  tasks[name] = loginTaskXML(daemon, data, config, "S-1-5-21-7");
  auto unverified = installedLoginTask(data, daemon, config);
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().Message(), "preserving unverified or edited login task \"" + name + "\"");
  stdfs::create_directories(stdfs::path(utf16::Widen(data)));
  std::ofstream(stdfs::path(utf16::Widen(data + "\\yeldd.login-task.xml")), std::ios::binary)
      << tasks[name].substr(0, tasks[name].size() - 1);  // as schtasks prints it, trimmed
  auto owned = installedLoginTask(data, daemon, config);
  ASSERT_TRUE(owned);
  EXPECT_TRUE(owned->installed);
  // With the login task the runner is registered hourly.
  Error installed = InstallSchedule(data);
  ASSERT_FALSE(installed) << installed.Message();
  EXPECT_THAT(tasks["Velmoria Runner"], ::testing::HasSubstr("<Interval>PT1H</Interval>"));
}

// Wine's schtasks exits 0 and prints nothing: that is no task, and nothing waits on it.
TEST_F(WindowsScheduleTest, AQueryThatPrintsNoDefinitionFindsNoTask) {
  ops().run = [this](const std::vector<std::string>& args) {
    calls.push_back(args[0]);
    procrun::Output out;
    out.exit_code = 0;
    return out;
  };
  EXPECT_FALSE(ScheduleInstalled());
  EXPECT_TRUE(ScheduleTarget().err);
  auto login = installedLoginTask(data, daemon, config);
  ASSERT_TRUE(login) << login.error().Message();
  EXPECT_FALSE(login->installed);
  EXPECT_THAT(PreviewScheduleRemoval(data), ::testing::HasSubstr("(absent)"));
}

// With the test root set, the Run value is read and removed below it, never under the real key.
TEST_F(WindowsScheduleTest, TheRunValueFollowsTheTestRoot) {
  const std::string key = "Software\\velmoria-test-schedule-" + std::to_string(std::random_device()());
  env.Set("YELD_TEST_REGISTRY_ROOT", key);
  const std::wstring run = utf16::Widen(key + "\\Run");
  const std::string name = startupName(data);
  EXPECT_EQ(Autostart(data), "");
  auto none = PlanAutostart(data, true);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_EQ(none->before, "");

  const std::string ours =
      procrun::WindowsCommandLine(daemon, {"--tray", "--home", data, "--config-dir", config});
  const std::wstring text = utf16::Widen(ours);
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, run.c_str(), utf16::Widen(name).c_str(), REG_SZ, text.c_str(),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  EXPECT_EQ(Autostart(data), ours);
  auto plan = PlanAutostart(data, false);
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  EXPECT_EQ(plan->before, ours);
  EXPECT_TRUE(plan->pending);

  Error removed = SetAutostart(data, false);
  EXPECT_FALSE(removed) << removed.Message();
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, run.c_str(), utf16::Widen(name).c_str(), RRF_RT_ANY, nullptr, nullptr,
                         nullptr),
            ERROR_FILE_NOT_FOUND);
  RegDeleteTreeW(HKEY_CURRENT_USER, utf16::Widen(key).c_str());
}

TEST(SchtasksText, DecodesWhatSchtasksWrites) {
  const std::string utf16_bom("\xFF\xFE<\0T\0>\0\xE9\0", 10);
  const std::string utf16_plain("o\0k\0", 4);
  const struct {
    std::string in, want;
  } cases[] = {
      {utf16_bom, "<T>\u00e9"},
      {utf16_plain, "ok"},
      {"caf\u00e9 \u4e2d", "caf\u00e9 \u4e2d"},
      // 0x82 is \u00e9 in the OEM code pages of Western consoles (437, 850).
      {"caf\x82", "caf\u00e9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(schtasksText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace yeld::app::schedule
