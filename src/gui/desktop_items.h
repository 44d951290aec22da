// The desktop items as the window's switches and settings page see them: the file managers'
// menu, the application-menu and desktop shortcuts and the daemon's sign-in start, planned by
// shellint for the programs beside the window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/api.h"
#include "shellint/classic.h"
#include "shellint/menumode.h"
#include "shellint/shellint.h"

namespace yeld::gui {

// The items' options for the programs and directories the window was given, the menu's texts
// in the language.
shellint::Options desktopOptions(const Dependencies& deps, std::string_view language, bool uninstall);

// Whether a shortcut of the location starts the window program beside yeld.
bool shortcutInstalled(const shellint::Options& options, std::string_view location);

// The menu's state for the settings page.
struct MenuState {
  bool installed = false;
  bool current = false;
  std::string detail;  // "installed, current", "installed, outdated", "not installed", or why not known
};
MenuState menuState(const shellint::Options& options);

// Explorer's menu plan as the settings page's change rows, texts in the language: the package
// step, the menu's language value, then one row per registry key in plan order. No plan, no rows.
std::vector<ChangePreview> windowsMenuPreviews(const shellint::menumode::WindowsMenuPlan* plan,
                                               const i18n::Language& language);
// The row of the menu's language value (set, or its key removed), if the plan touches it.
std::optional<ChangePreview> shellLanguagePreview(const shellint::menumode::WindowsMenuPlan& plan,
                                                  const i18n::Language& language);
// One registry key's row: what the key is, its labels now and after.
ChangePreview menuPreview(const shellint::classic::Change& change, const i18n::Language& language);
// A key's labels (each subkey's MUIVerb, else DisplayName) in subkey order, joined; "" for none.
std::string menuLabels(const shellint::classic::Tree& tree, const i18n::Language& language);

}  // namespace yeld::gui
