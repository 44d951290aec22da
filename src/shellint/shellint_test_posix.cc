#include "shellint/shellint.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/schedule/schedule.h"
#include "procrun/procrun.h"
#include "support/temp_dir.h"

namespace yeld::shellint {
namespace {

namespace stdfs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// A private home: the programs in bin, the data and configuration directories, the XDG folders.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = tmp.str() + "/inst bin";
    stdfs::create_directories(bin);
    for (const char* p : {"yeld", "yeldd", "yeld-gui"}) Program(p);
    env.Set("HOME", tmp.str() + "/home");
    env.Set("XDG_DATA_HOME", tmp.str() + "/home/.local/share");
    env.Set("XDG_CONFIG_HOME", tmp.str() + "/home/.config");
    stdfs::create_directories(tmp.str() + "/home/Desktop");
    o.program = bin + "/yeld";
    o.dataDir = tmp.str() + "/data";
    o.configDir = tmp.str() + "/home/.config/velmoria";
    o.env = &env;
    stdfs::create_directories(o.dataDir);
  }
  void Program(const std::string& name) {
    WriteFileBytes(bin + "/" + name, "#!/bin/sh\n");
    stdfs::permissions(bin + "/" + name, stdfs::perms::owner_all);
  }
  std::string share(const std::string& rel) const { return tmp.str() + "/home/.local/share/" + rel; }
  DesktopPlan Planned(bool uninstall = false) {
    o.uninstall = uninstall;
    auto plan = PlanDesktop(o);
    EXPECT_TRUE(plan.has_value()) << plan.error().Message();
    return plan ? *plan : DesktopPlan{};
  }
  static int Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  // Every regular file below the home, relative to it.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(tmp.str() + "/home")) {
      if (e.is_regular_file()) out.push_back(stdfs::relative(e.path(), tmp.str() + "/home").string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir tmp;
  std::string bin;
  procrun::MapEnv env;
  Options o;
};

TEST_F(Desktop, InstallWritesEveryItemAndRemovalTakesExactlyThem) {
  const std::vector<std::string> before = Files();
  DesktopPlan plan = Planned();
  ASSERT_TRUE(plan.Pending());
  EXPECT_EQ(plan.lines.front(), "context-menu:");
  EXPECT_THAT(plan.lines, Contains("start-menu:"));
  EXPECT_THAT(plan.lines, Contains("desktop:"));
  EXPECT_THAT(plan.lines, Contains("tray-startup:"));
  EXPECT_THAT(plan.lines, Contains("  create    " + share("applications/石冢匣子 Cairnbox.desktop")));
  ASSERT_FALSE(plan.Apply()) << plan.Apply().Message();

  const std::string script = share("nautilus/scripts/Cairnbox/Add to Cairnbox: 7 days");
  EXPECT_EQ(ReadFileBytes(script), nautilusScript(bin + "/yeldd", bin + "/yeld", "7d", "Add to Cairnbox: 7 days"));
  EXPECT_EQ(Mode(script), 0755);
  EXPECT_EQ(Mode(share("kio/servicemenus/cairnbox.desktop")), 0755);
  EXPECT_EQ(Mode(share("nemo/actions/cairnbox-bury.nemo_action")), 0644);
  EXPECT_EQ(Mode(tmp.str() + "/home/Desktop/石冢匣子 Cairnbox.desktop"), 0755);
  const std::string autostart =
      tmp.str() + "/home/.config/autostart/" + app::schedule::startupName(o.dataDir) + ".desktop";
  EXPECT_EQ(ReadFileBytes(autostart), app::schedule::autostartEntry(bin + "/yeldd", o.dataDir, o.configDir));
  EXPECT_TRUE(stdfs::is_directory(o.dataDir + "/shortcut-receipts"));
  EXPECT_TRUE(stdfs::is_directory(o.dataDir + "/context-menu-receipts"));

  // A second run changes nothing and reports each item current.
  EXPECT_FALSE(Planned().Pending());
  o.uninstall = false;
  auto status = Inspect(o);
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->size(), 4u);
  for (const ItemStatus& s : *status) EXPECT_EQ(s.state, "installed, current") << s.item;

  DesktopPlan removal = Planned(true);
  ASSERT_TRUE(removal.Pending());
  ASSERT_FALSE(removal.Apply());
  EXPECT_EQ(Files(), before);
  for (const auto& e : stdfs::recursive_directory_iterator(o.dataDir)) {
    EXPECT_FALSE(e.path().string().ends_with(".velmoria-asset")) << e.path();
  }
  auto after = Inspect(o);
  ASSERT_TRUE(after.has_value());
  for (const ItemStatus& s : *after) EXPECT_EQ(s.state, "not installed") << s.item;
}

TEST_F(Desktop, FilesTheUserChangedOrOwnsAreLeftAlone) {
  ASSERT_FALSE(Planned().Apply());
  const std::string nemo = share("nemo/actions/cairnbox-spare.nemo_action");
  WriteFileBytes(nemo, ReadFileBytes(nemo) + "Icon-Name=edit\n");
  const std::string edited = ReadFileBytes(nemo);
  const std::string bury = share("nemo/actions/cairnbox-bury.nemo_action");
  stdfs::remove(bury);
  // A reinstallation lists the edited file as preserved and puts back the one that went; a
  // removal keeps the edited one too.
  o.uninstall = false;
  auto again = PlanContextMenu(o);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_THAT(again->lines, Contains(HasSubstr("  preserve  " + nemo)));
  EXPECT_THAT(again->lines, Contains("  create    " + bury));
  DesktopPlan refreshed = Planned();
  ASSERT_FALSE(refreshed.Apply());
  EXPECT_EQ(ReadFileBytes(nemo), edited);
  EXPECT_TRUE(stdfs::exists(bury));
  DesktopPlan removal = Planned(true);
  ASSERT_FALSE(removal.Apply());
  EXPECT_TRUE(stdfs::exists(nemo));
  EXPECT_FALSE(stdfs::exists(share("nemo/actions/cairnbox-bury.nemo_action")));

  // Someone else's autostart entry of the same name is never taken over.
  const std::string autostart =
      tmp.str() + "/home/.config/autostart/" + app::schedule::startupName(o.dataDir) + ".desktop";
  WriteFileBytes(autostart, "[Desktop Entry]\nExec=/other/yeldd --tray\n");
  o.uninstall = false;
  auto start = PlanAutostart(o);
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().Message(),
            "preserving unowned autostart entry " + autostart + ": command differs from this installation");
}

TEST_F(Desktop, MissingCompanionsMakeTheirItemsUnavailable) {
  stdfs::remove(bin + "/yeldd");
  stdfs::remove(bin + "/yeld-gui");
  DesktopPlan plan = Planned();
  EXPECT_EQ(plan.lines, (std::vector<std::string>{
                            "context-menu:", "  unavailable: yeldd is missing",
                            "start-menu:", "  unavailable: yeld-gui is missing",
                            "desktop:", "  unavailable: yeld-gui is missing",
                            "tray-startup:",
                            "  tray startup unavailable: yeldd is missing next to yeld; install the companion and rerun init"}));
  EXPECT_TRUE(plan.changes.empty());
  // A daemon that is a folder is an error, not a missing companion.
  stdfs::create_directory(bin + "/yeldd");
  auto menu = PlanContextMenu(o);
  ASSERT_FALSE(menu.has_value());
  EXPECT_EQ(menu.error().Message(), "context menu companion is not a regular file: " + bin + "/yeldd");
}

TEST_F(Desktop, ProgramPathsThatCannotBeQuotedAreRefused) {
  for (const std::string bad : {"/a\"b/yeld", "/a'b/yeld", "/a$b/yeld", "/a`b/yeld", "/a\\b/yeld", "/a%b/yeld",
                                "/a\nb/yeld", "relative/yeld"}) {
    o.program = bad;
    EXPECT_FALSE(PlanContextMenu(o).has_value()) << bad;
    EXPECT_FALSE(PlanStartMenu(o).has_value()) << bad;
  }
  EXPECT_FALSE(CheckProgramPath("/opt/石冢 box/yeld"));
}

TEST_F(Desktop, ShortcutEntryIsValidAndNamesTheWindow) {
  const std::string entry = shortcutEntry(bin + "/yeld-gui");
  EXPECT_EQ(shortcutTarget(entry), bin + "/yeld-gui");
  if (!stdfs::exists("/usr/bin/desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is not installed";
  const std::string path = tmp.str() + "/石冢匣子 Cairnbox.desktop";
  WriteFileBytes(path, entry);
  procrun::Command cmd;
  cmd.path = "/usr/bin/desktop-file-validate";
  cmd.args = {path};
  cmd.timeout = std::chrono::seconds(30);
  procrun::Output out = procrun::RealRunner().Run(Context::Background(), cmd);
  EXPECT_FALSE(out.error) << out.out << out.err;
  EXPECT_EQ(out.out + out.err, "");
}

TEST_F(Desktop, ShortcutsAlreadyThereAndLegacyOnes) {
  const std::string apps = share("applications");
  stdfs::create_directories(apps);
  const std::string window = bin + "/yeld-gui";
  const struct {
    std::string name, content;
    bool removed;  // by the installing plan
  } legacy[] = {
      {"Velmoria.desktop", "[Desktop Entry]\nExec=\"" + window + "\"\nComment=Velmoria installer shortcut\n", true},
      {"维墨 Velmoria.desktop", "[Desktop Entry]\nExec=\"" + window + "\"\nComment=my own\n", false},
  };
  for (const auto& l : legacy) WriteFileBytes(apps + "/" + l.name, l.content);
  o.shortcuts = true;
  auto plan = PlanStartMenu(o);
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  EXPECT_THAT(plan->lines, Contains("  remove    " + apps + "/Velmoria.desktop remove legacy 1.x shortcut"));
  ASSERT_FALSE(integrate::Apply(plan->changes));
  for (const auto& l : legacy) EXPECT_EQ(stdfs::exists(apps + "/" + l.name), !l.removed) << l.name;
  EXPECT_TRUE(stdfs::exists(apps + "/石冢匣子 Cairnbox.desktop"));

  // A "Cairnbox.desktop" of the user's that opens this window already: nothing new is made.
  stdfs::remove(apps + "/石冢匣子 Cairnbox.desktop");
  WriteFileBytes(apps + "/Cairnbox.desktop", "[Desktop Entry]\nExec=\"" + window + "\" %U\n");
  auto second = PlanStartMenu(o);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(integrate::Pending(second->changes));
  // The primary shortcut without a receipt is left alone by a removal.
  WriteFileBytes(tmp.str() + "/home/Desktop/石冢匣子 Cairnbox.desktop", shortcutEntry(window));
  o.uninstall = true;
  auto removal = PlanDesktopShortcut(o);
  ASSERT_TRUE(removal.has_value()) << removal.error().Message();
  EXPECT_THAT(removal->lines, Contains(HasSubstr("  preserve  " + tmp.str() + "/home/Desktop/石冢匣子 Cairnbox.desktop")));
  EXPECT_THAT(removal->lines, Not(Contains(HasSubstr("  remove"))));
}

TEST_F(Desktop, MenuTextsNameTheReceiverAndTheLanguage) {
  auto files = menuFiles(o);
  ASSERT_TRUE(files.has_value());
  std::map<std::string, std::string> byName;
  for (const OwnedFile& f : files->files) byName[stdfs::path(f.path).filename().string()] = f.content;
  const std::string dolphin = byName.at("cairnbox.desktop");
  EXPECT_THAT(dolphin, HasSubstr("Actions=cairnbox1d;cairnbox7d;cairnbox30d;cairnboxbury;cairnboxspare;cairnboxresurrect;\n"));
  EXPECT_THAT(dolphin, HasSubstr("Exec=\"" + bin + "/yeldd\" --context-menu \"" + bin + "/yeld\" 30d %F\n"));
  EXPECT_THAT(dolphin, HasSubstr("Name[zh_CN]=现在埋掉（可恢复）\n"));
  EXPECT_THAT(byName.at("cairnbox-folder.desktop"), HasSubstr("MimeType=inode/directory;\nX-KDE-ServiceTypes"));
  EXPECT_THAT(byName.at("cairnbox-policy.nemo_action"), HasSubstr("Extensions=dir;\n"));
  EXPECT_THAT(byName.at("cairnbox-resurrect.nemo_action"),
              HasSubstr("Exec=\"" + bin + "/yeldd\" --context-menu \"" + bin + "/yeld\" resurrect %F\n"));
  EXPECT_EQ(byName.count("Spare (Keep forever)"), 1u);
  // Another language's script names are removed when the language changes.
  EXPECT_THAT(files->stale, Contains(share("nautilus/scripts/Cairnbox/饶命（永久保留）")));
  o.language = "ja";
  auto ja = menuFiles(o);
  ASSERT_TRUE(ja.has_value());
  EXPECT_THAT(ja->stale, Contains(share("nautilus/scripts/Cairnbox/Spare (Keep forever)")));
}

}  // namespace
}  // namespace yeld::shellint
