/*
 * Tests planning, applying and inspecting the Explorer menu against a pretend machine. Machine
 * supplies the platform's functions from plain fields, with FakeBackend as package manager and a
 * registry held in memory, while staging files go to a real temporary directory. A typical test
 * plans, applies, changes one fact and then plans or inspects again to see what that fact alone
 * causes. The changes carry over because backend, registry and stored language belong to the
 * Machine and not to a plan.
 */
#include "shellint/menumode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/quote.h"
#include "pathutil/pathutil.h"
#include "shellint/sparse.h"
#include "shellint/testing_registry.h"
#include "support/temp_dir.h"

namespace yeld::shellint::menumode {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using classic::testing::MemoryRegistry;

// The package manager as a list of installed packages.
class FakeBackend : public winrt::SparseBackend {
 public:
  // Ignores the name and publisher asked for, so whatever is in the list counts as the menu's
  // package.
  Result<std::vector<winrt::SparsePackageInfo>> Find(const std::string&, const std::string&) override {
    return installed;
  }
  // A set registerError fails the call before anything is recorded, so manifests counts successful
  // registrations only. Success replaces the list, leaving one package that carries the location
  // it was given.
  Result<winrt::SparsePackageInfo> Register(const std::string& manifest, const std::string& location) override {
    if (registerError) return Fail(registerError);
    manifests.push_back(manifest);
    winrt::SparsePackageInfo p{"Cairnbox.ShellExtension", "CN=Cairnbox", "Cairnbox.ShellExtension_1.2.3.0_x64__k",
                               "Cairnbox.ShellExtension_k", "C:\\Program Files\\WindowsApps\\x", location};
    installed = {p};
    return p;
  }
  // Empties the list whatever name is passed; the names are kept in removed so that a test can
  // check them.
  Error Remove(const std::string& fullName) override {
    removed.push_back(fullName);
    installed.clear();
    return Error();
  }
  std::vector<winrt::SparsePackageInfo> installed;
  std::vector<std::string> manifests, removed;
  Error registerError;
};

// One machine: its platform facts, the stored menu language, a data directory and the programs'
// folder.
struct Machine {
  ::yeld::testing::TempDir tmp;
  // The defaults meet each condition of the top-level menu, so a test turns off just the fact it
  // is about.
  bool win11 = true, dev = true, dll = true;
  // Unset means the value does not exist; readShellLang then reports an empty string. Tests use
  // has_value to see that the value was deleted and not blanked.
  std::optional<std::string> shellLang;
  // The configured setting is separate from the language passed to plan and inspect, so a test
  // about another interface language may have to change both.
  std::string setting = "en";
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<MemoryRegistry> reg = std::make_shared<MemoryRegistry>();
  // Changing this moves the program to another folder, which is how tests simulate a relocated
  // installation. The space makes the paths need correct quoting.
  std::string programs = "Cairn box";

  std::string dir() const { return pathutil::Join({tmp.str(), programs}); }
  // A path only: no file is created, and a test that needs the program on disk has to write it.
  std::string exe() const { return pathutil::Join({dir(), "yeld.exe"}); }
  std::string sparseDir() const { return pathutil::Join({tmp.str(), "data", "win11-shell"}); }
  // The functions capture this, so a platform or plan must not outlive its Machine. They read the
  // fields when called: a changed field is seen by platforms made earlier too.
  windowsPlatform platform() {
    windowsPlatform p;
    p.isWin11 = [this] { return win11; };
    p.devMode = [this] { return dev; };
    p.shellExt = [this](const std::string& exe) {
      // Whether the DLL is present comes from the flag, not from the disk; the path follows the
      // executable it is asked about.
      return std::make_pair(pathutil::Join({pathutil::Dir(exe), "cairnbox-shell.dll"}), dll);
    };
    p.sparseDir = [this]() -> Result<std::string> { return sparseDir(); };
    p.backend = backend;
    p.readShellLang = [this]() -> Result<std::string> { return shellLang.value_or(""); };
    p.writeShellLang = [this](std::string_view l) {
      shellLang = std::string(l);
      return Error();
    };
    p.deleteShellLang = [this] {
      shellLang.reset();
      return Error();
    };
    p.uiLangSetting = [this] { return setting; };
    p.version = "1.2.3";
    p.arch = "amd64";
    return p;
  }
  WindowsMenuPlan plan(bool uninstall = false, const char* lang = "en") {
    auto p = planWindowsMenuWith(platform(), reg, exe(), uninstall, i18n::Language(lang));
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    // After a failed expectation an empty plan is returned, which lets the test run on instead of
    // reading a value that is not there.
    return p.value_or(WindowsMenuPlan{});
  }
  // ASSERT_FALSE leaves just this helper when it fails; the calling test goes on.
  void apply(const WindowsMenuPlan& p) {
    auto [receipt, err] = p.Apply();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(receipt.Remaining.empty());
  }
  WindowsMenuDisplay inspect(const char* lang = "en", const i18n::Localizer* loc = nullptr) {
    auto [d, err] = inspectWindowsMenuWith(platform(), *reg, exe(), i18n::Language(lang), loc);
    EXPECT_FALSE(err) << err.Message();
    return d;
  }
};

// Splits at line breaks; a text that ends in one gives a final empty line. For "a\nb" the first
// round stores "a" and moves to 2; the second finds no break, and substr cuts the oversized length
// at the end of the text, giving "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) return out;
    at = nl + 1;
  }
}

// Covers the decision and the two small helpers. The table's second row has developer mode on and
// the DLL absent, so the reason has to come from the DLL.
TEST(MenuModeDecision, FactsInOrder) {
  const struct {
    bool win11, dll, dev;
    const char *mode, *reason;
  } cases[] = {
      {false, true, true, "classic", "win10"},
      {true, false, true, "classic", "missing_dll"},
      {true, true, true, "win11_top_level", ""},
      {true, true, false, "classic", "developer_mode_off"},
  };
  for (const auto& c : cases) {
    auto [mode, reason] = decideWindowsMode(c.win11, c.dll, c.dev);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(reason, c.reason);
  }
  // Both sides clean to the same path: slashes are unified, "." is dropped, "x" is taken back by
  // "..", the trailing separator goes, and case is folded.
  EXPECT_TRUE(sameWindowsPath("C:\\Program Files\\Cairnbox", "c:/program files/./x/../cairnbox\\"));
  // The leading pair of separators survives cleaning while the doubled one inside the path
  // collapses.
  EXPECT_TRUE(sameWindowsPath("\\\\srv\\share\\a", "//SRV/share//a"));
  EXPECT_FALSE(sameWindowsPath("C:\\a", "C:\\b"));
  EXPECT_FALSE(sameWindowsPath("", ""));
  EXPECT_EQ(desiredShellLanguage("auto", "ja"), "auto");
  EXPECT_EQ(desiredShellLanguage("ja", "ja"), "ja");
  EXPECT_EQ(desiredShellLanguage("en", "fr"), "auto");
}

TEST(MenuModePlan, Windows10GetsTheClassicMenuAndDropsAStagedPackage) {
  Machine m;
  m.win11 = false;
  WindowsMenuPlan p = m.plan();
  EXPECT_EQ(p.TargetMode, "classic");
  EXPECT_EQ(p.FallbackReason, "win10");
  EXPECT_EQ(p.SparseAction, "");
  EXPECT_EQ(p.ShellLanguage, "");
  EXPECT_FALSE(p.RemoveShellLang);
  // Five classes, eight verbs, the folder policy, the submenu and the application identity make 16
  // keys.
  EXPECT_EQ(p.RegistryChanges.size(), 16u);
  EXPECT_EQ(p.ExternalLocation, m.dir());

  // Stages the files without registering a package. The folder alone must lead to a "remove" step,
  // with no package names to remove.
  ASSERT_TRUE(sparse::stageSparseAssets(m.sparseDir(), "1.2.3", "amd64").has_value());
  p = m.plan();
  EXPECT_EQ(p.SparseAction, "remove");
  EXPECT_TRUE(p.RemoveShellLang);
  m.apply(p);
  EXPECT_FALSE(std::filesystem::exists(m.sparseDir()));
  // Planning again after a complete apply finds nothing to do, which shows that planning and
  // applying agree on the finished state.
  EXPECT_FALSE(m.plan().Pending());
}

TEST(MenuModePlan, Windows11RegistersThenIsCurrentAndReRegistersWhenMoved) {
  Machine m;
  WindowsMenuPlan p = m.plan();
  EXPECT_EQ(p.TargetMode, "win11_top_level");
  EXPECT_EQ(p.FallbackReason, "");
  EXPECT_EQ(p.SparseAction, "register");
  EXPECT_EQ(p.ShellLanguage, "en");
  ASSERT_EQ(p.RegistryChanges.size(), 1u);
  EXPECT_EQ(p.RegistryChanges[0].Path, "AppUserModelId\\Cairnbox.ContextMenu");
  // Fixes the order of the steps, on which the receipt depends: package, language value, registry
  // key.
  EXPECT_THAT(p.plannedKeys(), ElementsAre("Appx:Cairnbox.ShellExtension", "HKCU\\Software\\Cairnbox\\Shell\\Language",
                                           "AppUserModelId\\Cairnbox.ContextMenu"));
  m.apply(p);
  ASSERT_EQ(m.backend->manifests.size(), 1u);
  EXPECT_EQ(m.backend->manifests[0], pathutil::Join({m.sparseDir(), "AppxManifest.xml"}));
  auto receipt = sparse::readSparseReceipt(m.sparseDir());
  ASSERT_TRUE(receipt.found);
  EXPECT_EQ(receipt.receipt.ExternalLocation, m.dir());
  // The receipt stores the package's spelling: "1.2.3" gains a fourth part and "amd64" is written
  // as "x64".
  EXPECT_EQ(receipt.receipt.Version, "1.2.3.0");
  EXPECT_EQ(receipt.receipt.Arch, "x64");
  EXPECT_EQ(receipt.receipt.PackageFullName, "Cairnbox.ShellExtension_1.2.3.0_x64__k");
  EXPECT_EQ(m.shellLang, "en");
  EXPECT_FALSE(m.plan().Pending());

  // A deleted logo, a new version or another folder each register again.
  std::filesystem::remove(pathutil::Join({m.sparseDir(), "Square44x44Logo.png"}));
  // The package is still installed and its receipt still fits; the deleted file alone triggers the
  // registration.
  EXPECT_EQ(m.plan().SparseAction, "register");
  m.apply(m.plan());
  // The executable's folder no longer equals the package's location, so a new registration is due.
  // The registry stays as it is because the identity key does not name the program.
  m.programs = "Moved";
  p = m.plan();
  EXPECT_EQ(p.SparseAction, "register");
  EXPECT_TRUE(p.RegistryChanges.empty());
  m.apply(p);
  EXPECT_EQ(m.backend->installed.at(0).ExternalLocation, m.dir());
}

TEST(MenuModePlan, ConfiguredAutoLanguageIsStoredAsAuto) {
  Machine m;
  m.setting = "auto";
  // Nothing is stored yet, so "auto" has to be written, and it is written as such and not as the
  // resolved "ja". Once stored, the second plan leaves ShellLanguage empty.
  EXPECT_EQ(m.plan(false, "ja").ShellLanguage, "auto");
  m.shellLang = "auto";
  EXPECT_EQ(m.plan(false, "ja").ShellLanguage, "");
}

TEST(MenuModePlan, DeveloperModeOffFallsBackToClassicAndTakesThePackageAway) {
  Machine m;
  m.apply(m.plan());
  m.dev = false;
  WindowsMenuPlan p = m.plan();
  EXPECT_EQ(p.TargetMode, "classic");
  EXPECT_EQ(p.FallbackReason, "developer_mode_off");
  EXPECT_EQ(p.SparseAction, "remove");
  EXPECT_THAT(p.RemovePackages, ElementsAre("Cairnbox.ShellExtension_1.2.3.0_x64__k"));
  EXPECT_TRUE(p.RemoveShellLang);
  // Of the 16 classic keys, the identity was written by the top-level menu before, which leaves 15
  // to add.
  EXPECT_EQ(p.RegistryChanges.size(), 15u);  // the application identity already holds its tree
  for (const auto& c : p.RegistryChanges) EXPECT_NE(c.Path, "AppUserModelId\\Cairnbox.ContextMenu");
  m.apply(p);
  EXPECT_THAT(m.backend->removed, ElementsAre("Cairnbox.ShellExtension_1.2.3.0_x64__k"));
  EXPECT_FALSE(std::filesystem::exists(m.sparseDir()));
  EXPECT_FALSE(m.shellLang.has_value());

  // Back on: the classic keys go again, after the package is registered.
  m.dev = true;
  p = m.plan();
  EXPECT_EQ(p.SparseAction, "register");
  // The same 15 keys are now removals, each with an empty After, while the identity key is right
  // for both forms and drops out of the plan.
  EXPECT_EQ(p.RegistryChanges.size(), 15u);
  for (const auto& c : p.RegistryChanges) EXPECT_FALSE(c.After.has_value()) << c.Path;
}

// Moves the program under an installed classic menu. 16 keys less the two that do not hold its
// path leaves 14 changes.
TEST(MenuModePlan, MovedProgramsChangeTheClassicKeysThatNameThem) {
  Machine m;
  m.win11 = false;
  m.apply(m.plan());
  m.programs = "Elsewhere";
  WindowsMenuPlan p = m.plan();
  // The five classes, eight verbs and the folder policy name the programs; the submenu and the
  // application identity do not.
  EXPECT_EQ(p.RegistryChanges.size(), 14u);
  for (const auto& c : p.RegistryChanges) {
    EXPECT_NE(c.Path, "Cairnbox.ContextMenu");
    EXPECT_NE(c.Path, "AppUserModelId\\Cairnbox.ContextMenu");
  }
}

TEST(MenuModePlan, UninstallTakesEitherFormAway) {
  Machine clean;
  // With no package, staging folder, stored language or keys, an uninstall has nothing to do.
  EXPECT_FALSE(clean.plan(true).Pending());

  Machine m;
  m.apply(m.plan());
  WindowsMenuPlan p = m.plan(true);
  EXPECT_EQ(p.TargetMode, "none");
  EXPECT_EQ(p.SparseAction, "remove");
  EXPECT_TRUE(p.RemoveShellLang);
  // The top-level menu wrote a single registry key, so a single one has to go.
  ASSERT_EQ(p.RegistryChanges.size(), 1u);
  EXPECT_EQ(p.RegistryChanges[0].Path, "AppUserModelId\\Cairnbox.ContextMenu");
  m.apply(p);
  EXPECT_TRUE(m.reg->keys.empty());
  EXPECT_FALSE(std::filesystem::exists(m.sparseDir()));
  EXPECT_FALSE(m.plan(true).Pending());
}

TEST(MenuModePlan, AKeyEditedByHandStopsEveryPlanThatTouchesIt) {
  Machine m;
  m.win11 = false;
  m.apply(m.plan());
  // One altered value is enough for the key to fail the ownership check.
  m.reg->keys["*\\shell\\Cairnbox.Bury"][""]["Icon"] = "C:\\evil.ico,0";
  // Runs the four combinations of Windows version and direction, since classic planning and the
  // top-level menu's removals reach the edited key by different calls and must refuse it alike.
  for (bool win11 : {false, true}) {
    m.win11 = win11;
    for (bool uninstall : {false, true}) {
      auto p = planWindowsMenuWith(m.platform(), m.reg, m.exe(), uninstall, "en");
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Message(), "preserved *\\shell\\Cairnbox.Bury: not owned by Cairnbox or changed since installation");
    }
  }
  auto quoted = planWindowsMenuWith(m.platform(), m.reg, "C:\\a\"b\\yeld.exe", false, "en");
  ASSERT_FALSE(quoted.has_value());
}

// A language switch's plan: the Windows 11 menu's value and notification name only, the
// classic menu's labels, refusals of a bad setting and of a key that is not ours.
TEST(MenuModeLanguage, TheSwitchPlansOnlyTheLanguageOfTheInstalledMenu) {
  Machine m;
  // Neither a package nor classic keys exist, so the plan is empty and still a success.
  auto none = planWindowsLanguageWith(m.platform(), m.reg, m.exe(), "ja", i18n::Language("ja"));
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_EQ(none->TargetMode, "none");
  EXPECT_FALSE(none->Pending());
  // The resolved language is valid here; it is the setting itself that is refused.
  auto bad = planWindowsLanguageWith(m.platform(), m.reg, m.exe(), "fr", i18n::Language("en"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid language \"fr\"");

  m.apply(m.plan());
  ASSERT_EQ(m.shellLang, "en");
  auto zh = planWindowsLanguageWith(m.platform(), m.reg, m.exe(), "zh-CN", i18n::Language("zh-CN"));
  ASSERT_TRUE(zh.has_value()) << zh.error().Message();
  EXPECT_EQ(zh->TargetMode, "win11_top_level");
  EXPECT_EQ(zh->SparseAction, "");
  EXPECT_FALSE(zh->RemoveShellLang);
  EXPECT_EQ(zh->ShellLanguage, "zh-CN");
  // Two steps and no package among them: a language switch does not register again.
  EXPECT_THAT(zh->plannedKeys(), ElementsAre(std::string(kLanguageStep), std::string(classic::kAppUserModelPath)));

  // Replaces the identity key with a tree that lacks the ownership marks, so the switch has to
  // refuse it.
  m.reg->keys[std::string(classic::kAppUserModelPath)] = {{"", {{"DisplayName", "someone else"}}}};
  auto refused = planWindowsLanguageWith(m.platform(), m.reg, m.exe(), "ja", i18n::Language("ja"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), StartsWith("preserved AppUserModelId\\Cairnbox.ContextMenu"));

  Machine classicMachine;
  // On Windows 10 no package is ever reported, so the plan takes the classic path.
  classicMachine.win11 = false;
  classicMachine.apply(classicMachine.plan());
  auto relabel = planWindowsLanguageWith(classicMachine.platform(), classicMachine.reg, classicMachine.exe(), "ja",
                                         i18n::Language("ja"));
  ASSERT_TRUE(relabel.has_value()) << relabel.error().Message();
  EXPECT_EQ(relabel->TargetMode, "classic");
  EXPECT_TRUE(relabel->ShellLanguage.empty());
  EXPECT_FALSE(relabel->RegistryChanges.empty());
  // A tree on both sides of each change means that existing keys are relabelled, with none added
  // or removed.
  for (const classic::Change& c : relabel->RegistryChanges) EXPECT_TRUE(c.Before && c.After) << c.Path;
}

TEST(MenuModeApply, AFailedRegistrationLeavesEveryStepRemaining) {
  Machine m;
  m.backend->registerError = Error("register sparse package: 0x80073cff: developer license");
  WindowsMenuPlan p = m.plan();
  auto [receipt, err] = p.Apply();
  EXPECT_EQ(err.Message(), "register sparse package: 0x80073cff: developer license");
  // The registration fails inside the first step, so no step counts as applied and the later ones
  // are not attempted: no language is stored and the registry stays empty.
  EXPECT_TRUE(receipt.Applied.empty());
  EXPECT_EQ(receipt.Remaining, p.plannedKeys());
  EXPECT_EQ(receipt.Remaining.front(), "Appx:Cairnbox.ShellExtension");
  EXPECT_FALSE(m.shellLang.has_value());
  EXPECT_TRUE(m.reg->keys.empty());

  // A key changed after planning stops the registry part, the receipt saying how far it got.
  m.backend->registerError = Error();
  p = m.plan();
  // The new tree is a properly owned one in another language. It is refused all the same, because
  // it differs from the state recorded during planning.
  m.reg->keys["AppUserModelId\\Cairnbox.ContextMenu"] = classic::appUserModelTree("ja");
  auto [r2, err2] = p.Apply();
  EXPECT_EQ(err2.Message(), "preserved AppUserModelId\\Cairnbox.ContextMenu: registry changed after planning");
  // The package and language steps stay applied; the failure in the registry part does not undo
  // them.
  EXPECT_THAT(r2.Applied, ElementsAre("Appx:Cairnbox.ShellExtension", "HKCU\\Software\\Cairnbox\\Shell\\Language"));
  EXPECT_THAT(r2.Remaining, ElementsAre("AppUserModelId\\Cairnbox.ContextMenu"));
}

TEST(MenuInspection, NothingInstalledOnWindows10) {
  Machine m;
  m.win11 = false;
  WindowsMenuDisplay d = m.inspect();
  EXPECT_EQ(d.Mode, "none");
  // The reason is given although nothing is installed, as it tells which form an installation
  // would get.
  EXPECT_EQ(d.FallbackReason, "win10");
  EXPECT_FALSE(d.Installed);
  EXPECT_FALSE(d.Current);
  EXPECT_EQ(d.DeveloperSettingsURI, "ms-settings:developers");
  auto l = lines(d.Detail);
  // One headline and 18 detail lines.
  ASSERT_EQ(l.size(), 19u);
  EXPECT_EQ(l[0], "not installed; yeld init --context-menu --yes");
  for (std::size_t i = 1; i < l.size(); ++i) EXPECT_THAT(l[i], StartsWith("INFO (missing) ")) << l[i];
}

TEST(MenuInspection, Windows11MenuActiveThenNeedingRepair) {
  Machine m;
  m.apply(m.plan());
  WindowsMenuDisplay d = m.inspect();
  EXPECT_EQ(d.Mode, "win11_top_level");
  EXPECT_TRUE(d.Installed && d.Current && d.PackageRegistered);
  EXPECT_EQ(d.Detail, "Win11 top-level menu active (Sparse Package, developer mode); pointing to " + m.dir());

  const i18n::Localizer ja = i18n::NewLocalizer(i18n::Language("ja"));
  d = m.inspect("en", &ja);
  // The translated wording is left open; what counts is that the folder was filled into it.
  EXPECT_THAT(d.Detail, HasSubstr(m.dir()));

  auto classicKeys = classic::registration(m.exe(), "en");
  ASSERT_TRUE(classicKeys.has_value());
  // Puts back one genuine classic key beside the active package. It is correct in itself, yet its
  // presence makes the menu need repair.
  m.reg->keys["*\\shell\\Cairnbox.Spare"] = classicKeys->at("*\\shell\\Cairnbox.Spare");
  d = m.inspect();
  EXPECT_FALSE(d.Current);
  EXPECT_TRUE(d.ResidualClassicKeys);
  EXPECT_EQ(d.Detail,
            "Win11 top-level menu needs repair (residual classic menu keys remain); run yeld init --context-menu --yes");
  // Removes that key again so that the next report has the moved folder as its sole problem.
  m.reg->keys.erase("*\\shell\\Cairnbox.Spare");

  const std::string old = m.dir();
  m.programs = "Moved";
  d = m.inspect();
  EXPECT_FALSE(d.Current);
  EXPECT_EQ(d.Detail, "Win11 top-level menu needs repair (package points to " + Quote(old) + " instead of " +
                          Quote(m.dir()) + "); run yeld init --context-menu --yes");
}

TEST(MenuInspection, LanguageMismatchOfTheWindows11Menu) {
  Machine m;
  m.apply(m.plan(false, "en"));
  // English labels (the product's plain name) while the interface is Chinese.
  m.setting = "zh-CN";
  // The stored value already fits the interface, so the mismatch can only be found through the
  // identity key, which still holds the English tree from the installation.
  m.shellLang = "zh-CN";
  WindowsMenuDisplay d = m.inspect("zh-CN");
  EXPECT_TRUE(d.LanguageMismatch);
  EXPECT_FALSE(d.Current);
  // No localizer was passed, so the note is expected in English.
  EXPECT_EQ(d.Detail, i18n::NewLocalizer(i18n::Language("en")).Text("cli.host.registry.english_labels"));

  Machine j;
  j.apply(j.plan(false, "en"));
  // The opposite case: the identity key matches the interface, and the stored value alone gives
  // the mismatch.
  j.shellLang = "ja";
  d = j.inspect("en");
  EXPECT_TRUE(d.LanguageMismatch);
  EXPECT_THAT(d.Detail, StartsWith("Menu labels are in Japanese; the interface is in English."));
}

TEST(MenuInspection, ClassicMenuOnWindows11) {
  Machine m;
  m.dev = false;
  m.apply(m.plan());
  WindowsMenuDisplay d = m.inspect();
  EXPECT_EQ(d.Mode, "classic");
  EXPECT_EQ(d.FallbackReason, "developer_mode_off");
  EXPECT_TRUE(d.Current);
  auto l = lines(d.Detail);
  ASSERT_EQ(l.size(), 19u);
  // The headline is exchanged for the hint, while the count of 19 and the "PASS" line after it
  // show that the details on the keys were kept.
  EXPECT_EQ(l[0], "classic context menu active (Show more options); enable Windows Developer Mode to upgrade to Win11 top-level menu");
  EXPECT_THAT(l[1], StartsWith("PASS "));

  m.dev = true;
  m.dll = false;
  // The hint about the DLL requires the program to exist as a regular file, so folder and file are
  // created here.
  std::filesystem::create_directories(m.dir());
  ::yeld::testing::WriteFileBytes(m.exe(), "MZ");
  d = m.inspect();
  EXPECT_FALSE(d.Current);
  EXPECT_EQ(d.Detail, "classic context menu active; cairnbox-shell.dll is missing beside " + m.exe());
}

TEST(MenuInspection, LegacyKeysOnly) {
  Machine m;
  m.win11 = false;
  classic::Keys legacy;
  legacy[""]["MUIVerb"] = "Velmoria";
  // Signs the tree first and then moves the resulting marks to the legacy names below, so the key
  // carries a real manifest value under the older owner pair.
  legacy = classic::signTree(legacy);
  // Marked by the 1.x owner pair.
  classic::Keys v = legacy;
  v[""].erase("CairnboxOwner");
  v[""]["VelmoriaOwner"] = "velmoria-context-menu-v1";
  v[""]["VelmoriaManifest"] = v[""]["CairnboxManifest"];
  v[""].erase("CairnboxManifest");
  m.reg->keys["Velmoria.ContextMenu"] = v;
  WindowsMenuDisplay d = m.inspect();
  // A legacy key alone counts as an installed classic menu, though not as a current one.
  EXPECT_EQ(d.Mode, "classic");
  EXPECT_TRUE(d.Installed);
  EXPECT_FALSE(d.Current);
  EXPECT_TRUE(d.LegacyMenuDetected);
  const std::string head = lines(d.Detail)[0];
  EXPECT_THAT(head, StartsWith("incomplete, modified or commands do not use current executable (" + m.exe() +
                               "): Velmoria.ContextMenu; "));
  auto reg = classic::registration(m.exe(), "en");
  // None of today's keys exist, so the headline has to name each of them after the legacy one.
  for (const auto& [path, keys] : *reg) EXPECT_THAT(head, HasSubstr(path + "; "));
  EXPECT_FALSE(m.plan().RegistryChanges.empty());  // and the plan removes it
}

}  // namespace
}  // namespace yeld::shellint::menumode
