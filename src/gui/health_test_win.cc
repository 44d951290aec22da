// The health view's Windows probes as Windows (here Wine) answers them: the vault's access and
// free-space queries, the tray's window search, and the summary over the real hooks.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "errors/utf16.h"
#include "gui/health.h"
#include "gui/test_fixture.h"
#include "jsonio/value.h"

namespace yeld::gui {
namespace {

namespace stdfs = std::filesystem;

class GuiHealthWin : public testing::GuiTest {};

TEST_F(GuiHealthWin, TheVaultProbeOpensTheFoldersItReportsOn) {
  const std::string graveyard = data + "\\graveyard";
  // No graveyard yet: the data directory is probed and reported.
  VaultHealth v = defaultProbeVault(data, graveyard);
  EXPECT_TRUE(v.Writable) << v.Error;
  EXPECT_EQ(v.Path, data);
  EXPECT_GT(v.TotalBytes, 0u);
  EXPECT_GT(v.FreeBytes, 0u);
  EXPECT_LE(v.FreeBytes, v.TotalBytes);

  stdfs::create_directories(graveyard);
  v = defaultProbeVault(data, graveyard);
  EXPECT_TRUE(v.Writable) << v.Error;
  EXPECT_EQ(v.Path, graveyard);

  // Neither folder: the nearest one that exists is probed, the data directory reported.
  const std::string deep = tmp.str() + "\\no\\such\\data";
  v = defaultProbeVault(deep, deep + "\\graveyard");
  EXPECT_TRUE(v.Writable) << v.Error;
  EXPECT_EQ(v.Path, deep);
}

TEST_F(GuiHealthWin, ALockFileHeldWithoutSharingMakesTheVaultUnwritable) {
  const std::string lock = data + "\\store.lock";
  HANDLE held = CreateFileW(utf16::Widen(lock).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const VaultHealth v = defaultProbeVault(data, data + "\\graveyard");
  CloseHandle(held);
  EXPECT_FALSE(v.Writable);
  EXPECT_EQ(v.Error.rfind("check vault access " + lock + ": ", 0), 0u) << v.Error;

  yeld::testing::WriteFileBytes(stdfs::path(data) / "graveyard", "not a folder");
  const VaultHealth file = defaultProbeVault(data, data + "\\graveyard");
  EXPECT_FALSE(file.Writable);
  EXPECT_EQ(file.Error, "graveyard path is not a directory");
}

// Without a resident daemon there is no tray to find; the summary over the window's own hooks
// says the daemon is stopped and reports the vault it probed.
TEST_F(GuiHealthWin, TheSummaryOverTheRealHooksFindsNoDaemon) {
  EXPECT_TRUE(defaultDesktopSession());
  EXPECT_FALSE(defaultTrayRunning(data));
  auto summary = api->HealthSummary();
  ASSERT_TRUE(summary.has_value()) << summary.error().Message();
  EXPECT_FALSE(summary->DaemonRunning);
  EXPECT_FALSE(summary->TrayRunning);
  EXPECT_EQ(summary->VaultPath, data);
  ASSERT_FALSE(summary->Issues.empty());
  EXPECT_EQ(summary->Issues.front().ID, "daemon_stopped");
  for (const HealthIssue& i : summary->Issues) EXPECT_NE(i.ID, "vault_warning") << i.Detail;
}

}  // namespace
}  // namespace yeld::gui
