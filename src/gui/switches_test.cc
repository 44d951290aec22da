// Explorer's menu plans as the settings page's change rows: what each row says in each language.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "gui/desktop_items.h"
#include "i18n/native.h"
#include "shellint/menumode.h"

namespace yeld::gui {
namespace {

using shellint::classic::Change;
using shellint::classic::Keys;
using shellint::menumode::WindowsMenuPlan;

// Rows as text, to compare whole and to show where they differ.
std::string show(const std::optional<ChangePreview>& r) {
  // An absent row gets a text of its own, so it cannot compare equal to a row whose four fields
  // are empty.
  if (!r) return "no row";
  return "{" + r->Key + " | " + r->Target + " | " + r->Before + " | " + r->After + "}";
}
std::vector<std::string> show(const std::vector<ChangePreview>& rows) {
  std::vector<std::string> out;
  for (const ChangePreview& r : rows) out.push_back(show(r));
  return out;
}

// A plan whose language value reads as given (an error when absent).
WindowsMenuPlan planReading(std::optional<std::string> current) {
  // Everything but the language reader keeps its default, so each test sets just the fields it is
  // about.
  WindowsMenuPlan p;
  // The value is captured by copy, since the reader is called after this function has returned.
  p.platform.readShellLang = [current]() -> Result<std::string> {
    if (!current) return Fail(Error("access denied"));
    return *current;
  };
  return p;
}

TEST(MenuPreviews, ThePackageRowNamesTheTopLevelMenuInTheLanguage) {
  const struct {
    const char *language, *target, *label;
  } cases[] = {
      {"en", "Win11 top-level right-click menu", "Cairnbox (top-level menu)"},
      {"ja", "Win11 トップレベル右クリックメニュー", "Cairnbox（トップレベルメニュー）"},
      {"zh-CN", "Win11 一级右键菜单", "石冢匣子 Cairnbox（顶层菜单）"},
      {"zh-TW", "Win11 一級右鍵選單", "石冢匣子 Cairnbox（頂層選單）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const i18n::Language lang(c.language);
    // No language change and no registry keys are set, so the whole result must be the one package
    // row.
    WindowsMenuPlan p;
    p.SparseAction = "register";
    EXPECT_EQ(show(windowsMenuPreviews(&p, lang)),
              show(std::vector<ChangePreview>{{"Appx:Cairnbox.ShellExtension", c.target, "", c.label}}));
    // The same plan turned round: the label moves from the after side to the before side, while
    // key and target stay.
    p.SparseAction = "remove";
    EXPECT_EQ(show(windowsMenuPreviews(&p, lang)),
              show(std::vector<ChangePreview>{{"Appx:Cairnbox.ShellExtension", c.target, c.label, ""}}));
  }
}

// Setting and removing use different keys: a set names the Language value, a removal the Shell key
// above it. A failed read must not cost the row: it leaves the before side empty for a set and
// gives the word for "enabled" for a removal.
TEST(MenuPreviews, TheLanguageRowShowsTheValueOrItsKeyGoing) {
  const struct {
    const char* name;
    std::optional<std::string> current;  // none: the read fails
    std::string set;
    bool remove;
    const char* language;
    std::optional<ChangePreview> want;
  } cases[] = {
      {"set", "en", "ja", false, "en", ChangePreview{"HKCU\\Software\\Cairnbox\\Shell\\Language", "Context menu language", "en", "ja"}},
      {"set over a failed read", std::nullopt, "auto", false, "zh-TW",
       ChangePreview{"HKCU\\Software\\Cairnbox\\Shell\\Language", "右鍵選單語言", "", "auto"}},
      {"removed with a value", "zh-CN", "", true, "zh-CN",
       ChangePreview{"HKCU\\Software\\Cairnbox\\Shell", "右键菜单语言", "zh-CN", ""}},
      {"removed without a value", "", "", true, "en",
       ChangePreview{"HKCU\\Software\\Cairnbox\\Shell", "Context menu language", "Enabled", ""}},
      {"removed, the read failing", std::nullopt, "", true, "ja",
       ChangePreview{"HKCU\\Software\\Cairnbox\\Shell", "右クリックメニューの言語", "有効", ""}},
      {"untouched", "en", "", false, "en", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "untouched" case has a readable value "en" but neither set nor remove, which shows that
    // a value on the machine does not by itself make a row.
    WindowsMenuPlan p = planReading(c.current);
    p.ShellLanguage = c.set;
    p.RemoveShellLang = c.remove;
    EXPECT_EQ(show(shellLanguagePreview(p, i18n::Language(c.language))), show(c.want));
  }
}

TEST(MenuPreviews, EachKeyIsNamedByWhereItLies) {
  const struct {
    const char *path, *language, *target;
  } cases[] = {
      {"*\\shell\\Cairnbox.Mark", "en", "File right-click menu"},
      {"Directory\\Background\\shell\\Cairnbox.Mark", "en", "Right-click on empty folder space"},
      {"Directory\\shell\\Cairnbox.Mark", "ja", "フォルダーの右クリックメニュー"},
      {"AppUserModelId\\Cairnbox.ContextMenu", "zh-CN", "通知上显示的名称"},
      {"CLSID\\{00000000-0000-0000-0000-000000000000}", "en", "Explorer multiple-selection handler"},
      {"Cairnbox.ContextMenu", "en", "Submenu of \"Add to Cairnbox\""},
      {"Velmoria.ContextMenu", "zh-TW", "「放進石冢匣子」的子選單"},
      // Near misses fall through to the path itself.
      {"Cairnbox.ContextMenu\\shell", "en", "Cairnbox.ContextMenu\\shell"},
      {"Directory\\Backgroundx", "en", "Directory\\Backgroundx"},
      {"Drive\\shell\\Cairnbox.Mark", "en", "Drive\\shell\\Cairnbox.Mark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A creation with an empty tree keeps both label sides empty, and with no before tree the
    // repointed text is not added. The target thus depends on the path and language alone.
    const ChangePreview row = menuPreview(Change{c.path, std::nullopt, Keys{}}, i18n::Language(c.language));
    EXPECT_EQ(row.Key, c.path);
    EXPECT_EQ(row.Target, c.target);
  }
}

TEST(MenuPreviews, LabelsAreEachSubkeysVerbOrNameInOrder) {
  // Listed out of order on purpose of the check: the map yields "", 01, 02, 03, 10. The root's
  // verb hides its DisplayName, 01 has an empty verb and falls back to "1 day", and 03 has neither
  // and drops out, giving "Add, 1 day, Bury now, Spare".
  const Keys keys{
      {"shell\\02", {{"MUIVerb", "Bury now"}}},
      {"", {{"MUIVerb", "Add"}, {"DisplayName", "ignored"}}},
      {"shell\\01", {{"MUIVerb", ""}, {"DisplayName", "1 day"}}},
      {"shell\\03", {{"", "no label"}, {"Icon", "x.ico"}}},
      {"shell\\10", {{"MUIVerb", "Spare"}}},
  };
  const struct {
    const char* language;
    std::optional<Keys> tree;
    const char* want;
  } cases[] = {
      {"en", keys, "Add, 1 day, Bury now, Spare"},
      {"ja", keys, "Add、1 day、Bury now、Spare"},
      {"zh-CN", keys, "Add、1 day、Bury now、Spare"},
      {"en", Keys{{"", {{"Icon", "x.ico"}}}}, ""},
      {"en", Keys{}, ""},
      {"en", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A tree without labels, an empty tree and no tree at all must all give the empty text.
    EXPECT_EQ(menuLabels(c.tree, i18n::Language(c.language)), c.want);
  }
}

TEST(MenuPreviews, AKeyThatKeepsItsLabelsIsShownAsRepointed) {
  // old and moved differ in Icon alone, which is not a label, so both read "Add" and the after
  // side gains the repointed text. relabelled changes the verb itself and gets no such text.
  const Keys old{{"", {{"MUIVerb", "Add"}, {"Icon", "C:\\old\\yeld.exe"}}}};
  const Keys moved{{"", {{"MUIVerb", "Add"}, {"Icon", "D:\\new\\yeld.exe"}}}};
  const Keys relabelled{{"", {{"MUIVerb", "追加"}}}};
  const Keys bare{{"", {{"Icon", "x.ico"}}}};
  const struct {
    const char* name;
    std::optional<Keys> before, after;
    const char* language;
    const char *wantBefore, *wantAfter;
  } cases[] = {
      {"moved", old, moved, "en", "Add", "Add (now points to the moved program)"},
      {"moved, in Japanese", old, moved, "ja", "Add", "Add（移動後のプログラムを指すようになりました）"},
      {"unlabelled both sides", bare, bare, "en", "", " (now points to the moved program)"},
      {"relabelled", old, relabelled, "en", "Add", "追加"},
      {"created", std::nullopt, moved, "en", "", "Add"},
      {"removed", old, std::nullopt, "en", "Add", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text needs a tree on both sides: "created" and "removed" lack one and show plain labels.
    // With bare on both sides the labels are equal because both are empty, so the suffix stands
    // alone with its leading space.
    const ChangePreview row = menuPreview(Change{"*\\shell\\Cairnbox.Mark", c.before, c.after}, i18n::Language(c.language));
    EXPECT_EQ(row.Before, c.wantBefore);
    EXPECT_EQ(row.After, c.wantAfter);
  }
}

TEST(MenuPreviews, RowsFollowThePlansOrder) {
  // A null plan and a plan with nothing to do both give no rows, the second even though its
  // language reader returns "en".
  EXPECT_TRUE(windowsMenuPreviews(nullptr, i18n::English).empty());
  WindowsMenuPlan nothing = planReading("en");
  EXPECT_TRUE(windowsMenuPreviews(&nothing, i18n::English).empty());

  WindowsMenuPlan p = planReading("");
  p.SparseAction = "remove";
  p.RemoveShellLang = true;
  // The folder key is put before the "*" key, against byte order, so sorted rows would fail the
  // comparison.
  p.RegistryChanges = {{"Directory\\shell\\Cairnbox.Mark", Keys{{"", {{"MUIVerb", "Add"}}}}, std::nullopt},
                       {"*\\shell\\Cairnbox.Mark", Keys{{"", {{"MUIVerb", "Add"}}}}, std::nullopt}};
  std::vector<std::string> keys;
  // Package, language and registry keys are all present here, so the keys check the order between
  // the three kinds as well as within the registry changes.
  for (const ChangePreview& r : windowsMenuPreviews(&p, i18n::English)) keys.push_back(r.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Appx:Cairnbox.ShellExtension", "HKCU\\Software\\Cairnbox\\Shell",
                                            "Directory\\shell\\Cairnbox.Mark", "*\\shell\\Cairnbox.Mark"}));
  // The same order the plan applies in.
  EXPECT_EQ(keys, p.plannedKeys());
}

}  // namespace
}  // namespace yeld::gui
