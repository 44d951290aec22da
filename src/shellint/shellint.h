// The desktop items of the user's account: the file managers' context menu, the Start-menu (or
// application-menu) and desktop shortcuts to the window, and the sign-in start of the tray
// daemon. Everything here plans: each item becomes changes of the integration engine, files the
// system owns with a receipt in the data directory (the autostart entry keeps the daemon's own
// exact-text ownership), so `Apply` of the engine writes them by compare-and-swap and a removal
// takes away only what a receipt still vouches for.
//
// On Linux the menu is a set of file-manager actions that hand the selection to the daemon's
// receiver (`yeldd --context-menu`), which runs `yeld` and shows the outcome as a notification:
// Nautilus scripts, a Dolphin service menu and Nemo actions. The shortcuts are desktop entries
// and the sign-in start is the XDG autostart entry `yeld daemon enable` writes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "i18n/language.h"
#include "integrate/engine/engine.h"
#include "procrun/env.h"
#include "shellint/classic.h"
#include "shellint/menumode.h"
#include "shellint/regtxn/runkey.h"

namespace yeld::shellint {

// The owner name every receipt of these items records.
inline constexpr std::string_view kOwner = "yeld-init";

struct Options {
  std::string program;   // absolute path of yeld; yeldd and yeld-gui are looked for beside it
  std::string dataDir;   // receipts and the sign-in start are keyed by it
  std::string configDir;
  i18n::Language language = "en";  // the menu's texts
  const procrun::Env* env = nullptr;  // the folders are read from it; the process's when null
  bool uninstall = false;
  bool contextMenu = true;
  bool shortcuts = true;
  bool autostart = true;
  // The reports' language (Explorer's menu on Windows); English when absent.
  const i18n::Localizer* localizer = nullptr;
  // The action word of a plan line, padded to nine columns; plain English when absent.
  std::function<std::string(std::string_view action)> label;
};

// Changes of the per-user registry (Windows): the classic menu's root keys, applied under the
// menu's lock one transaction each, and the tray's Run value, under the Run key's lock.
struct RunValueChange {
  std::string name;
  regtxn::runkey::Value before, after;
};
// On Windows the menu is planned in its Windows 11 or classic form with the package, the menu's
// language value and the keys (windowsMenu); menu then lists that plan's key changes.
struct RegistryChanges {
  std::vector<classic::Change> menu;
  std::shared_ptr<const menumode::WindowsMenuPlan> windowsMenu;
  std::optional<RunValueChange> run;
  const procrun::Env* env = nullptr;  // the test root is read from it
  bool Pending() const { return MenuPending() || run.has_value(); }
  bool MenuPending() const { return !menu.empty() || (windowsMenu && windowsMenu->Pending()); }
  // The menu, then the Run value.
  Error Apply() const;
  Error ApplyMenu() const;
  Error ApplyRun() const;
  // The catalogue id of the line that says which menu an installation left ("" for none).
  std::string OutcomeID() const;
};

// One desktop item's plan: the engine's changes (start-menu before desktop, preserves included)
// and the lines the plan listing prints for it, headings and notices among them ("  unavailable:
// yeld-gui is missing" when a companion program is not there; then no change is planned).
struct ItemPlan {
  integrate::Plan changes;
  RegistryChanges registry;
  std::vector<std::string> lines;
  bool unavailable = false;
  bool Pending() const;
  // The menu's registry steps, the engine's changes, then the Run value.
  Error Apply() const;
};

// The whole desktop part of `yeld init`: the sections "context-menu:", "start-menu:",
// "desktop:" and "tray-startup:" as the switches ask. Preserved changes are listed but left out
// of changes, which is what Apply is given.
struct DesktopPlan {
  integrate::Plan changes;
  RegistryChanges registry;
  std::vector<std::string> lines;
  bool Pending() const;
  // The menu first (a menu that fails leaves the shortcuts unwritten), then the engine's
  // changes, then the Run value.
  Error Apply() const;
};

// Whether this build writes the desktop items at all; where it does not, each planner gives its
// heading and an "unavailable" line and plans nothing.
Error Supported();
// Whether the menu and the sign-in start are registry keys (Windows: Explorer's menu and the Run
// value) rather than files.
bool RegistryDesktop();

Result<ItemPlan> PlanContextMenu(const Options& options);
Result<ItemPlan> PlanStartMenu(const Options& options);
Result<ItemPlan> PlanDesktopShortcut(const Options& options);
Result<ItemPlan> PlanAutostart(const Options& options);
Result<DesktopPlan> PlanDesktop(const Options& options);

// What `init --show` and doctor report: for each item the switches ask for, whether it is
// installed and current.
struct ItemStatus {
  std::string item;   // "context-menu", "start-menu", "desktop", "tray-startup"
  std::string state;  // "installed, current", "installed, outdated", "not installed", "unavailable"
  std::vector<std::string> paths;  // the files that hold it
  std::vector<std::string> stale;  // those of them that differ from this installation's
  // Explorer's menu (Windows): which form is installed and how it fares, a headline and then a
  // line per item.
  std::string detail;
};
Result<std::vector<ItemStatus>> Inspect(const Options& options);

// What doctor reads of a location's shortcuts: the candidates that exist, in search order, with
// the program each starts.
struct FoundShortcut {
  std::string path, target;
};
Result<std::vector<FoundShortcut>> FindShortcuts(const Options& options, std::string_view location);
// Whether a receipt still vouches for the shortcut at path as it now is: an error says why not.
Error CheckShortcutReceipt(const Options& options, const std::string& path);
// Whether two program paths name the same program.
bool SameProgram(std::string_view a, std::string_view b);

// ---- The texts written, for tests and previews.

// The program's path as it may stand in a shell script or a desktop entry's Exec line: refused
// when it holds a quote, backslash, dollar, backquote, percent sign or a control character. On
// Windows, where it stands in registry commands and shell links, a backslash, dollar, quote mark
// and backquote are ordinary; a double quote, percent sign (Explorer replaces %1 and its kin in
// a verb's command) or control character is refused.
Error CheckProgramPath(std::string_view path);

// The companion programs beside yeld.
std::string DaemonPath(const std::string& program);
std::string WindowPath(const std::string& program);

// The menu's verbs in their menu order: "1d", "7d", "30d", "bury", "spare", "resurrect",
// "policy" (folders only).
const std::vector<std::string>& MenuVerbs();

struct OwnedFile {
  std::string path;
  std::string content;
  int mode = 0644;
};
// The file-manager actions for the program in the folders of env: the Nautilus scripts named in
// the language (the other languages' names are returned in stale, for removal), the Dolphin
// service menus and the Nemo actions.
struct MenuFiles {
  std::vector<OwnedFile> files;
  std::vector<std::string> stale;
};
Result<MenuFiles> menuFiles(const Options& options);
std::string nautilusScript(const std::string& yeldd, const std::string& yeld, std::string_view verb,
                           std::string_view label);

// The shortcut's desktop entry for the window program, and the target read back from one
// ("" when the text is not a desktop entry with an Exec line).
std::string shortcutEntry(const std::string& window);
std::string shortcutTarget(std::string_view entry);
// The location's paths: the primary one first.
Result<std::vector<std::string>> shortcutPaths(const Options& options, std::string_view location);

}  // namespace yeld::shellint
