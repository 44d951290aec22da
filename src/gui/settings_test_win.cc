// The settings page's Explorer menu state as the registry (Wine's, below a disposable test key)
// and this machine report it.
#include <windows.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "errors/utf16.h"
#include "gui/reveal.h"
#include "gui/test_fixture.h"
#include "shellint/classic.h"
#include "shellint/shellint.h"

#include <nlohmann/json.hpp>

namespace yeld::gui {
namespace {

namespace stdfs = std::filesystem;

// The window beside yeld.exe and yeldd.exe, every registry call of the process below a test key.
class GuiSettingsWin : public testing::GuiTest {
 protected:
  void SetUp() override {
    root = "Software\\velmoria-test-gui-" + std::to_string(std::random_device()());
    SetEnvironmentVariableW(L"YELD_TEST_REGISTRY_ROOT", utf16::Widen(root).c_str());
    testing::GuiTest::SetUp();
    bin = tmp.str() + "\\bin";
    stdfs::create_directories(stdfs::path(utf16::Widen(bin)));
    for (const char* p : {"yeld.exe", "yeldd.exe", "yeld-gui.exe"}) {
      yeld::testing::WriteFileBytes(stdfs::path(utf16::Widen(bin + "\\" + p)), "MZ");
    }
    Dependencies deps = api->deps();
    bindings = nullptr;
    api = nullptr;
    deps.Executable = bin + "\\yeld.exe";
    deps.Daemon = bin + "\\yeldd.exe";
    api = std::move(*API::New(std::move(deps)));
    bindings = std::make_unique<Bindings>(*api);
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, utf16::Widen(root).c_str());
    SetEnvironmentVariableW(L"YELD_TEST_REGISTRY_ROOT", nullptr);
  }

  std::string root, bin;

  // The classic menu as init plans it, the keys it writes written as they are (Wine has no kernel
  // transactions); empty after a failure, which the test has already reported.
  std::vector<shellint::classic::Change> InstallClassicMenu() {
    shellint::Options o;
    o.program = bin + "\\yeld.exe";
    o.dataDir = data;
    o.configDir = config;
    auto item = shellint::PlanContextMenu(o);
    EXPECT_TRUE(item.has_value()) << item.error().Message();
    if (!item) return {};
    shellint::classic::WindowsRegistry registry;
    for (const shellint::classic::Change& c : item->registry.menu) {
      if (c.After && registry.WriteTree(c.Path, *c.After)) {
        ADD_FAILURE() << "cannot write " << c.Path;
        return {};
      }
    }
    return item->registry.menu;
  }
};

TEST_F(GuiSettingsWin, TheReplyCarriesTheInspectionOfTheMenuUnderTheTestRoot) {
  auto none = api->Settings();
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->Capabilities.ContextMenu);
  EXPECT_FALSE(none->ContextMenuInstalled);
  EXPECT_EQ(none->ContextMenuMode, "none");
  EXPECT_FALSE(none->ShellExtPresent);
  EXPECT_FALSE(none->LegacyMenuDetected);
  EXPECT_TRUE(none->ContextMenuDetail.starts_with("not installed; yeld init --context-menu --yes\n"))
      << none->ContextMenuDetail;
  // Wine reports Windows 10: the classic menu is the one on offer.
  EXPECT_EQ(none->IsWindows11, none->ContextMenuFallbackReason != "win10");

  // The classic menu installed, and the shell extension beside yeld.exe.
  const std::vector<shellint::classic::Change> menu = InstallClassicMenu();
  ASSERT_FALSE(menu.empty());
  for (const shellint::classic::Change& c : menu) EXPECT_TRUE(c.After.has_value()) << c.Path;
  shellint::classic::WindowsRegistry registry;
  yeld::testing::WriteFileBytes(stdfs::path(utf16::Widen(bin + "\\cairnbox-shell.dll")), "MZ");

  auto shown = api->Settings();
  ASSERT_TRUE(shown.has_value()) << shown.error().Message();
  EXPECT_TRUE(shown->ContextMenuInstalled);
  EXPECT_TRUE(shown->ContextMenuCurrent);
  EXPECT_EQ(shown->ContextMenuMode, "classic");
  EXPECT_TRUE(shown->ShellExtPresent);
  EXPECT_TRUE(shown->ContextMenuDetail.starts_with(shown->IsWindows11 ? "classic context menu active"
                                                                      : "classic context menu installed"))
      << shown->ContextMenuDetail;

  // A key of the 1.x menu is reported as legacy.
  ASSERT_FALSE(registry.WriteTree("Velmoria.ContextMenu", {{"", {{"MUIVerb", "Velmoria"}}}}));
  auto legacy = api->Settings();
  ASSERT_TRUE(legacy.has_value()) << legacy.error().Message();
  EXPECT_TRUE(legacy->LegacyMenuDetected);
  EXPECT_FALSE(legacy->ContextMenuCurrent);
}

// The menu switch as the page makes it, against the registry below the test key: the classic
// menu's keys as rows named by where they lie, and the receipt naming them in that order, as
// applied or (Wine has no kernel transactions: the commit fails closed) as remaining.
TEST_F(GuiSettingsWin, TheMenuSwitchShowsTheClassicKeysAndReportsThemInOrder) {
  WriteConfig("[ui]\nlanguage = \"en\"\n");
  const auto parse = [this](const std::string& method, const std::string& args) {
    const std::string got = Call(method, args);
    EXPECT_FALSE(got.starts_with("error: ")) << method << ": " << got;
    return got.starts_with("error: ") ? nlohmann::json() : nlohmann::json::parse(got);
  };
  const auto keys = [](const nlohmann::json& plan) {
    std::vector<std::string> out;
    for (const auto& row : plan["changes"]) out.push_back(row["key"].get<std::string>());
    return out;
  };
  // The receipt's keys, applied then remaining, are the rows' keys in order.
  const auto checkReceipt = [&](const nlohmann::json& plan) {
    const nlohmann::json receipt = parse("ApplyPlan", nlohmann::json::array({plan["id"]}).dump());
    std::vector<std::string> reported = receipt["applied"].get<std::vector<std::string>>();
    for (const auto& k : receipt["remaining"]) reported.push_back(k.get<std::string>());
    EXPECT_EQ(reported, keys(plan)) << receipt.dump();
    if (!receipt["remaining"].empty()) {
      EXPECT_FALSE(receipt.value("error", "").empty()) << receipt.dump();
    }
    return receipt;
  };

  const nlohmann::json on = parse("PlanContextMenu", "[true]");
  ASSERT_GT(on["changes"].size(), 1u) << on.dump();
  bool mark = false;
  for (const auto& row : on["changes"]) {
    if (row["key"] == "*\\shell\\Cairnbox.Mark") {
      mark = true;
      EXPECT_EQ(row["target"], "File right-click menu");
      EXPECT_EQ(row["after"], "Add to Cairnbox");
    }
    // The classic menu is all there is under Wine: no package step.
    EXPECT_NE(row["key"], "Appx:Cairnbox.ShellExtension");
    EXPECT_NE(row["target"], row["key"]) << row.dump();
  }
  EXPECT_TRUE(mark) << on.dump();
  checkReceipt(on);

  // Installed as init writes it, the switch off shows each key's labels going.
  const std::vector<shellint::classic::Change> menu = InstallClassicMenu();
  ASSERT_FALSE(menu.empty());
  const nlohmann::json off = parse("PlanContextMenu", "[false]");
  ASSERT_EQ(keys(off).size(), menu.size()) << off.dump();
  for (const auto& row : off["changes"]) {
    EXPECT_NE(row["before"], "") << row.dump();
    EXPECT_EQ(row["after"], "") << row.dump();
  }
  checkReceipt(off);
}

// Only the developer settings can be opened; another settings page is refused before the shell
// is asked.
TEST_F(GuiSettingsWin, OnlyTheDeveloperSettingsAreOpened) {
  for (const char* uri : {"ms-settings:privacy", "ms-settings:developers ", "MS-SETTINGS:DEVELOPERS", "file:///C:/x"}) {
    EXPECT_EQ(openAllowlistedSettingsURI(uri).Message(), fmt::format("settings URI \"{}\" is not allowed", uri));
  }
}

}  // namespace
}  // namespace yeld::gui
