// The desktop items as the window's switches and settings page see them: the file managers'
// menu, the application-menu and desktop shortcuts and the daemon's sign-in start, planned by
// shellint for the programs beside the window.
#pragma once

#include <string>
#include <string_view>

#include "gui/api.h"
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

}  // namespace yeld::gui
