/*
 * Checks how the path of an executable and the receipt beside it become a channel, a source and an
 * upgrade command. The pure decision runs on literal paths in one table, while the receipt cases
 * write real files into a temporary folder, because `installation` and `DetectSource` work from
 * what is on disk. The command tests compare whole strings, since a user pastes them into a shell.
 * The last test prepares a command under a search path that leads nowhere and expects an error.
 */
#include "update/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/temp_dir.h"

namespace yeld::update {
namespace {

// The rows work as contrasts. The same Scoop path with and without a receipt shows that the path
// wins over the receipt. The winget rows need a known package folder below the packages root,
// matched in any letter case, so the executable directly in that root is "other".
TEST(ChannelTest, ThePathAndTheReceiptDecide) {
  const struct {
    const char *exe, *packages;
    bool receipt;
    const char* channel;
  } cases[] = {
      {"C:\\Users\\a\\scoop\\apps\\velmoria\\2.4.0\\yeld.exe", "", false, "scoop"},
      {"C:\\Users\\a\\scoop\\apps\\velmoria\\2.4.0\\yeld.exe", "", true, "scoop"},
      {"/opt/homebrew/Caskroom/velmoria/2.4.0/yeld", "", false, "homebrew"},
      {"C:\\W\\Packages\\quorvane.Velmoria_x\\yeld.exe", "C:\\W\\Packages", false, "winget"},
      {"C:\\W\\Packages\\QUORVANE.CAIRNBOX_x\\yeld.exe", "C:\\W\\Packages", false, "winget"},
      {"C:\\W\\Packages\\yeld.exe", "C:\\W\\Packages", false, "other"},
      {"C:\\W\\Packages\\other_x\\yeld.exe", "C:\\W\\Packages", false, "other"},
      {"/home/a/.local/bin/yeld", "", true, "script"},
      {"/Applications/Cairnbox.app/Contents/MacOS/yeld", "", false, "appbundle"},
      {"C:\\x\\velmoria.APP\\contents\\yeld.exe", "", false, "appbundle"},
      {"/Applications/Other.app/Contents/MacOS/yeld", "", false, "other"},
      {"/home/a/bin/yeld", "", false, "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(Channel(c.exe, c.packages, c.receipt), c.channel) << c.exe;
}

// A path that names neither package still gets an ID, the Cairnbox one.
TEST(ChannelTest, WinGetPackageIDs) {
  EXPECT_EQ(wingetPackageID("C:\\W\\Packages\\quorvane.Velmoria_x\\yeld.exe"), "quorvane.Velmoria");
  EXPECT_EQ(wingetPackageID("C:\\W\\Packages\\quorvane.Cairnbox_x\\yeld.exe"), "quorvane.Cairnbox");
  EXPECT_EQ(wingetPackageID("/home/a/bin/yeld"), "quorvane.Cairnbox");
}

// In the first path the "//?/" prefix goes, then "." and "b/.." cancel out, then the letters are
// lowered.
TEST(ChannelTest, CleanPathIsTheComparisonForm) {
  EXPECT_EQ(cleanPath("\\\\?\\C:\\A\\.\\b\\..\\Yeld.exe"), "c:/a/yeld.exe");
  EXPECT_EQ(cleanPath("/x//y/"), "/x/y");
}

// `tmp` must stay declared before `exe`, whose initializer uses it.
struct installDir {
  yeld::testing::TempDir tmp;
  std::string exe = (tmp / "yeld").string();
  installDir() { yeld::testing::WriteFileBytes(exe, "#!/bin/sh\n"); }
  void receipt(const std::string& json) { yeld::testing::WriteFileBytes(tmp / ".velmoria-install.json", json); }
};

TEST(ChannelTest, TheReceiptMakesAScriptOrInstallerInstallation) {
  procrun::MapEnv env;
  installDir plain;
  EXPECT_EQ(installation(plain.exe, env).channel, "other");

  // The key is written "OWNER" to show that letter case in the receipt's keys does not matter.
  installDir script;
  script.receipt(R"({"OWNER":"velmoria-install-sh-v1","source":"mirror"})");
  EXPECT_EQ(installation(script.exe, env).channel, "script");
  EXPECT_EQ(DetectSource(script.exe), "mirror");

  installDir setup;
  setup.receipt(R"({"Installer":"inno-setup"})");
  EXPECT_EQ(installation(setup.exe, env).channel, "installer");
  EXPECT_EQ(DetectSource(setup.exe), "github");

  installDir folder;
  std::filesystem::create_directory(folder.tmp / ".velmoria-install.json");
  EXPECT_EQ(installation(folder.exe, env).channel, "other") << "a receipt that is a folder does not count";

  // The receipt's presence alone makes this "script"; its unreadable content only costs the
  // source, which falls back to "github".
  installDir broken;
  broken.receipt("{");
  EXPECT_EQ(installation(broken.exe, env).channel, "script");
  EXPECT_EQ(DetectSource(broken.exe), "github");
}

TEST(ChannelTest, UpgradeCommands) {
  installDir script;
  script.receipt(R"({"Owner":"velmoria-install-sh-v1"})");
  installDir mirror;
  mirror.receipt(R"({"Owner":"velmoria-install-sh-v1","Source":"mirror"})");
  std::string folder = script.tmp.str();
  // The command prints the folder with forward slashes, so the expected text needs the same form
  // where the temporary path has backslashes.
  std::replace(folder.begin(), folder.end(), '\\', '/');
  EXPECT_EQ(Command("scoop", "2.5.0", "x"), "scoop update velmoria");
  EXPECT_EQ(Command("homebrew", "v2.5.0", "x"), "brew upgrade --cask velmoria");
  EXPECT_EQ(Command("winget", "2.5.0", "C:\\W\\quorvane.Velmoria_1\\yeld.exe"), "winget upgrade quorvane.Velmoria");
  EXPECT_EQ(Command("installer", "2.5.0", "x"), "yeld update --apply");
  EXPECT_EQ(Command("script", "v2.5.0", script.exe),
            "curl -fsSL https://raw.githubusercontent.com/quorvane/velmoria/main/install.sh -o install.sh && bash "
            "install.sh --version 2.5.0 --install-dir '" + folder + "'");
  EXPECT_TRUE(Command("script", "2.5.0", mirror.exe).ends_with(" --mirror cn"));
  EXPECT_EQ(Command("other", "2.5.0", "x"), "");
  EXPECT_EQ(Command("manual", "2.5.0", "x"), "");
  // These channels all have a command for a stable version, so an empty result here comes from the
  // "-rc.1" alone.
  for (const char* ch : {"scoop", "homebrew", "winget", "installer", "script"}) {
    EXPECT_EQ(Command(ch, "2.6.0-rc.1", script.exe), "") << ch;
  }
}

// PowerShell doubles a quote inside single quotes; a POSIX shell has to close the string, add an
// escaped quote and open it again.
TEST(ChannelTest, ScriptFormsQuoteTheFolder) {
  EXPECT_EQ(powershellCommand("2.5.0", "C:/O'Neil/velmoria", false),
            "irm https://raw.githubusercontent.com/quorvane/velmoria/main/packaging/install.ps1 -OutFile install.ps1; "
            ".\\install.ps1 -Version 2.5.0 -InstallDir 'C:/O''Neil/velmoria'");
  EXPECT_TRUE(shellCommand("2.5.0", "/home/o'neil", true).find("--install-dir '/home/o'\\''neil' --mirror cn") !=
              std::string::npos);
}

TEST(ChannelTest, ScoopNeedsItsShim) {
  procrun::MapEnv env{{"PATH", "/nonexistent"}};
  auto cmd = updateCommand({"scoop", "update", "velmoria"}, env);
  ASSERT_FALSE(cmd);
  EXPECT_TRUE(cmd.error().Message().starts_with("find Scoop PowerShell shim: ")) << cmd.error().Message();
}

}  // namespace
}  // namespace yeld::update
