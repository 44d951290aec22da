// The desktop items on Windows: Explorer's classic menu and the Run value in the registry (below a
// disposable test key), the shortcuts as shell links in a private home.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/schedule/schedule.h"
#include "errors/utf16.h"
#include "procrun/procrun.h"
#include "shellint/regtxn/regtxn.h"
#include "shellint/shellint.h"
#include "shellint/menumode.h"
#include "shellint/shortcut.h"
#include "shellint/sparse.h"
#include "support/temp_dir.h"

namespace yeld::shellint {
namespace {

namespace stdfs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

class WindowsDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root = "Software\\velmoria-test-shellint-" + std::to_string(rd());
    bin = tmp.str() + "\\inst bin";
    stdfs::create_directories(stdfs::path(utf16::Widen(bin)));
    for (const char* p : {"yeld.exe", "yeldd.exe", "yeld-gui.exe"}) {
      std::ofstream(stdfs::path(utf16::Widen(bin + "\\" + p)), std::ios::binary) << "MZ";
    }
    env.Set("YELD_TEST_REGISTRY_ROOT", root);
    env.Set("YELD_USER_HOME", tmp.str() + "\\home");
    env.Set("LOCALAPPDATA", tmp.str() + "\\local");
    env.Set("APPDATA", tmp.str() + "\\roaming");
    env.Set("USERPROFILE", tmp.str() + "\\home");
    for (const char* d : {"\\home\\Desktop", "\\home\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs",
                          "\\local", "\\roaming", "\\data"}) {
      stdfs::create_directories(stdfs::path(utf16::Widen(tmp.str() + d)));
    }
    o.program = bin + "\\yeld.exe";
    o.dataDir = tmp.str() + "\\data";
    o.configDir = tmp.str() + "\\roaming\\velmoria";
    o.env = &env;
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, utf16::Widen(root).c_str()); }

  // Stands for an applied installation where the kernel transaction is missing (Wine): the
  // planned trees written as they are.
  void WriteMenu(const ItemPlan& item) {
    classic::WindowsRegistry registry(&env);
    for (const classic::Change& c : item.registry.menu) {
      ASSERT_TRUE(c.After.has_value());
      ASSERT_FALSE(registry.WriteTree(c.Path, *c.After)) << c.Path;
    }
  }

  yeld::testing::TempDir tmp;
  procrun::MapEnv env;
  std::string root, bin;
  Options o;
};

TEST_F(WindowsDesktop, MenuIsPlannedAsTheRegistrationAndReadsBackEqual) {
  auto item = PlanContextMenu(o);
  ASSERT_TRUE(item.has_value()) << item.error().Message();
  ASSERT_EQ(item->registry.menu.size(), 16u);
  EXPECT_TRUE(item->changes.empty());
  for (const classic::Change& c : item->registry.menu) EXPECT_FALSE(c.Before.has_value()) << c.Path;
  EXPECT_THAT(item->lines, Contains(HasSubstr("HKCU\\" + root + "\\Classes\\*\\shell\\Cairnbox.Bury")));

  auto status = Inspect(o);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->front().state, "not installed");

  // Applied: committed whole where the kernel transaction works, nothing written where it does not.
  Error applied = item->Apply();
  classic::WindowsRegistry registry(&env);
  if (applied) {
    EXPECT_FALSE(regtxn::Probe().ok()) << applied.Message();
    for (const classic::Change& c : item->registry.menu) EXPECT_EQ(registry.ReadTree(c.Path).value(), classic::Tree()) << c.Path;
    WriteMenu(*item);
  }
  // The registry holds exactly the plan's trees.
  for (const classic::Change& c : item->registry.menu) EXPECT_EQ(registry.ReadTree(c.Path).value(), c.After) << c.Path;
  auto again = PlanContextMenu(o);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_TRUE(again->registry.menu.empty());
  status = Inspect(o);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->front().state, "installed, current");
  EXPECT_EQ(status->front().paths.size(), 16u);

  // The toast identity is among the keys.
  EXPECT_EQ(registry.ReadTree("AppUserModelId\\Cairnbox.ContextMenu").value()->at("").at("DisplayName"), "Cairnbox");
  // The drop-target classes start the daemon's server with the verb.
  const std::string server =
      registry.ReadTree("CLSID\\{BF07A7ED-0FE1-468B-A4D7-0E2A145C1000}").value()->at("LocalServer32").at("");
  EXPECT_EQ(server, procrun::WindowsCommandLine(bin + "\\yeldd.exe", {"--context-menu-server", o.program, "bury"}));

  // Removal plans every key away.
  Options off = o;
  off.uninstall = true;
  auto removal = PlanContextMenu(off);
  ASSERT_TRUE(removal.has_value()) << removal.error().Message();
  EXPECT_EQ(removal->registry.menu.size(), 16u);
  for (const classic::Change& c : removal->registry.menu) EXPECT_FALSE(c.After.has_value()) << c.Path;
}

// The plan listing shows every key with the entries it holds: those planned on install, those
// the registry holds on removal.
TEST_F(WindowsDesktop, ThePlanListsEachKeyWithWhatItsEntriesDo) {
  auto item = PlanContextMenu(o);
  ASSERT_TRUE(item.has_value()) << item.error().Message();
  const std::string classes = "HKCU\\" + root + "\\Classes\\";
  const std::string daemon = bin + "\\yeldd.exe";
  const std::vector<std::string>& lines = item->lines;
  auto at = std::find(lines.begin(), lines.end(), "  create    " + classes + "*\\shell\\Cairnbox.Mark");
  ASSERT_NE(at, lines.end());
  ASSERT_GE(lines.end() - at, 3);
  EXPECT_EQ(at[1], "    Add to Cairnbox");
  EXPECT_EQ(at[2], "      shared submenu: Cairnbox.ContextMenu");
  EXPECT_THAT(lines, Contains("      " + procrun::WindowsCommandLine(daemon, {"--context-menu-server", o.program, "bury"})));
  EXPECT_THAT(lines, Contains("      " + procrun::WindowsCommandLine(daemon, {"--context-menu", o.program, "resurrect"}) +
                              " \"%1\""));
  EXPECT_THAT(lines, Contains("      application identity (no command)"));

  // Removal lists what the registry holds, read back through the same store.
  WriteMenu(*item);
  Options off = o;
  off.uninstall = true;
  auto removal = PlanContextMenu(off);
  ASSERT_TRUE(removal.has_value()) << removal.error().Message();
  classic::WindowsRegistry registry(&env);
  std::vector<std::string> want = {"context-menu:"};
  const auto plain = [](std::string_view a) { return fmt::format("{:<9}", a); };
  for (const classic::Change& c : removal->registry.menu) {
    auto held = registry.ReadTree(c.Path);
    ASSERT_TRUE(held.has_value() && held->has_value()) << c.Path;
    std::vector<std::string> of = classic::ChangeLines({c.Path, *held, classic::Tree()}, root + "\\Classes", plain, nullptr);
    want.insert(want.end(), of.begin(), of.end());
  }
  EXPECT_EQ(removal->lines, want);
  EXPECT_THAT(removal->lines, Contains("  remove    " + classes + "CLSID\\" + classic::VerbCLSID("spare")));
}

TEST_F(WindowsDesktop, AKeyEditedByHandStopsThePlanAndReadsOutdated) {
  auto item = PlanContextMenu(o);
  ASSERT_TRUE(item.has_value()) << item.error().Message();
  WriteMenu(*item);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, utf16::Widen(root + "\\Classes\\*\\shell\\Cairnbox.Bury").c_str(), 0,
                          KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  const std::wstring icon = L"C:\\mine.ico";
  RegSetValueExW(key, L"Icon", 0, REG_SZ, reinterpret_cast<const BYTE*>(icon.c_str()),
                 static_cast<DWORD>((icon.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  auto again = PlanContextMenu(o);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "preserved *\\shell\\Cairnbox.Bury: not owned by Cairnbox or changed since installation");
  auto status = Inspect(o);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->front().state, "installed, outdated");
  EXPECT_THAT(status->front().stale, Contains("HKCU\\" + root + "\\Classes\\*\\shell\\Cairnbox.Bury"));
}

TEST_F(WindowsDesktop, TrayStartsFromItsRunValue) {
  auto item = PlanAutostart(o);
  ASSERT_TRUE(item.has_value()) << item.error().Message();
  ASSERT_TRUE(item->registry.run.has_value());
  const std::string name = app::schedule::startupName(o.dataDir);
  EXPECT_EQ(item->registry.run->name, name);
  EXPECT_FALSE(item->registry.run->before.Exists);
  EXPECT_EQ(item->registry.run->after.Text,
            procrun::WindowsCommandLine(bin + "\\yeldd.exe", {"--tray", "--home", o.dataDir, "--config-dir", o.configDir}));
  // What an applied plan leaves, written directly where the transaction is missing.
  if (Error err = item->Apply()) {
    auto direct = regtxn::Direct();
    ASSERT_FALSE(regtxn::runkey::CompareAndSwapIn(*direct, root + "\\Run", name, {}, item->registry.run->after));
  }
  auto status = Inspect(o);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->back().item, "tray-startup");
  EXPECT_EQ(status->back().state, "installed, current");
  auto again = PlanAutostart(o);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->Pending());

  // Another command under this data directory's name is not taken over.
  auto direct = regtxn::Direct();
  ASSERT_FALSE(regtxn::runkey::CompareAndSwapIn(*direct, root + "\\Run", name, item->registry.run->after,
                                                {"C:\\elsewhere\\yeldd.exe --tray", true, regtxn::kRegSz}));
  auto refused = PlanAutostart(o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "preserving unowned Run value " + name + ": command differs from this installation");
}

TEST_F(WindowsDesktop, ShortcutsAreShellLinksWithReceipts) {
  auto item = PlanStartMenu(o);
  ASSERT_TRUE(item.has_value()) << item.error().Message();
  ASSERT_FALSE(item->unavailable);
  ASSERT_FALSE(item->Apply()) << "apply";
  auto found = FindShortcuts(o, "start-menu");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_FALSE(found->empty());
  EXPECT_TRUE(SameProgram(found->front().target, WindowPath(o.program))) << found->front().target;
  EXPECT_FALSE(CheckShortcutReceipt(o, found->front().path)) << found->front().path;
  auto status = Inspect(o);
  ASSERT_TRUE(status.has_value());
  for (const ItemStatus& st : *status) {
    if (st.item == "start-menu") {
      EXPECT_EQ(st.state, "installed, current");
    }
  }
  Options off = o;
  off.uninstall = true;
  auto removal = PlanStartMenu(off);
  ASSERT_TRUE(removal.has_value()) << removal.error().Message();
  ASSERT_FALSE(removal->Apply());
  EXPECT_FALSE(stdfs::exists(stdfs::path(utf16::Widen(found->front().path))));
}

TEST_F(WindowsDesktop, TheMenuFallsBackToClassicWithItsReasonAndInspectsInstalled) {
  // Wine is not Windows 11 and no shell extension lies beside the programs.
  auto reg = std::make_shared<classic::WindowsRegistry>(&env);
  auto plan = menumode::PlanWindowsMenu(reg, o.program, false, "en", o.dataDir, &env);
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  EXPECT_EQ(plan->TargetMode, "classic");
  EXPECT_THAT((std::vector<std::string>{"win10", "missing_dll"}), Contains(plan->FallbackReason));
  EXPECT_EQ(plan->FallbackReason, sparse::IsWindows11() ? "missing_dll" : "win10");
  EXPECT_EQ(plan->SparseAction, "");
  EXPECT_EQ(plan->RegistryChanges.size(), 16u);

  auto [none, nerr] = menumode::InspectWindowsMenuDisplay(*reg, o.program, "en", nullptr, o.dataDir, &env);
  ASSERT_FALSE(nerr) << nerr.Message();
  EXPECT_EQ(none.Mode, "none");
  EXPECT_FALSE(none.Installed);

  for (const classic::Change& c : plan->RegistryChanges) ASSERT_FALSE(reg->WriteTree(c.Path, *c.After)) << c.Path;
  auto [d, err] = menumode::InspectWindowsMenuDisplay(*reg, o.program, "en", nullptr, o.dataDir, &env);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(d.Mode, "classic");
  EXPECT_TRUE(d.Installed);
  EXPECT_FALSE(d.PackageRegistered);
  EXPECT_EQ(d.FallbackReason, plan->FallbackReason);
  EXPECT_TRUE(d.Detail.starts_with("classic context menu installed; commands use current executable: " + o.program + "\n"))
      << d.Detail;
  EXPECT_THAT(d.Detail, HasSubstr("PASS *\\shell\\Cairnbox.Bury [] Bury now (recoverable)"));

  // Through the program's own status: the report's headline.
  auto status = Inspect(o);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->front().state, "installed, current");
  EXPECT_EQ(status->front().detail, d.Detail);
}

TEST_F(WindowsDesktop, TheStagingFolderIsWrittenAndReadBack) {
  const std::string dir = sparse::SparseDir(tmp.str() + "\\data \u77f3");
  auto staged = sparse::stageSparseAssets(dir, "2.4.0", "amd64");
  ASSERT_TRUE(staged.has_value()) << staged.error().Message();
  std::ifstream in(stdfs::path(utf16::Widen(staged->first)), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  EXPECT_EQ(bytes, sparse::renderSparseManifest("2.4.0", "amd64"));
  const sparse::SparseReceipt r{"Cairnbox.ShellExtension", "full", "family", bin, "2.4.0.0", "x64", staged->second};
  ASSERT_FALSE(sparse::writeSparseReceipt(dir, r));
  auto back = sparse::readSparseReceipt(dir);
  EXPECT_TRUE(back.found);
  EXPECT_FALSE(back.err);
  EXPECT_EQ(back.receipt, r);
  ASSERT_FALSE(sparse::cleanupSparseDir(dir));
  EXPECT_FALSE(stdfs::exists(stdfs::path(utf16::Widen(dir))));
}

TEST_F(WindowsDesktop, TheMenuLanguageValueUnderTheTestRoot) {
  auto empty = sparse::ReadShellLanguage(&env);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(sparse::SyncShellLanguage("ja", &env));  // nothing stored: nothing written
  EXPECT_EQ(sparse::ReadShellLanguage(&env).value_or("?"), "");
  ASSERT_FALSE(sparse::WriteShellLanguage("en", &env));
  EXPECT_EQ(sparse::ReadShellLanguage(&env).value_or("?"), "en");
  ASSERT_FALSE(sparse::SyncShellLanguage("ja", &env));
  EXPECT_EQ(sparse::ReadShellLanguage(&env).value_or("?"), "ja");
  EXPECT_TRUE(sparse::SyncShellLanguage("fr", &env));
  ASSERT_FALSE(sparse::DeleteShellLanguage(&env));
  EXPECT_EQ(sparse::ReadShellLanguage(&env).value_or("?"), "");
  EXPECT_FALSE(sparse::DeleteShellLanguage(&env));
  // The test root itself stays: only the real layout's parent key goes with it.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, utf16::Widen(root).c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace
}  // namespace yeld::shellint
