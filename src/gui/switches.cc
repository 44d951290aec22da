// Switches of the settings page whose plans are applied step by step: the daemon's tray icon and
// the window's taskbar button (keys of config.toml), pausing the daemon (its marker file), and
// the desktop items: the file managers' menu, the application-menu and desktop shortcuts and the
// daemon's sign-in start, each a plan of the desktop integration applied by the engine; on
// Windows the menu is Explorer's, its package, language value and registry keys shown as rows.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "app/daemon.h"
#include "gui/api.h"
#include "gui/desktop_items.h"
#include "i18n/language.h"
#include "i18n/native.h"
#include "integrate/settings/settings.h"
#include "pathutil/pathutil.h"
#include "shellint/classic.h"
#include "shellint/menumode.h"

namespace yeld::gui {

namespace stdfs = std::filesystem;

// planIcon tests the stored function twice: while planning, to word the note on the row, and again
// when the plan is applied, to call it. An empty function is valid and leaves the switch as a mere
// change of config.toml.
void API::SetTaskbarSetter(std::function<Error(bool show)> set) {
  std::lock_guard lock(mu_);
  setTaskbar_ = std::move(set);
}

Result<Plan> API::planIcon(std::string_view kind, bool enabled) {
  ConfigRead cfg = readConfig();
  if (cfg.err) return Fail(cfg.err);
  const i18n::Language lang = i18n::Resolve(cfg.config.UI.Language);
  const bool tray = kind == "trayIcon";
  const bool current = tray ? cfg.config.UI.Tray : cfg.config.UI.Taskbar;
  const auto value = [&](bool on) {
    return lang.Text(on ? i18n::SettingEnabled : i18n::SettingDisabled);
  };
  // The note says when the change shows. The tray icon gets "within a second"; the taskbar button
  // gets "next open" if no setter is there to act at once, and no note otherwise.
  std::string note;
  if (tray) {
    note = lang.Text(i18n::EffectWithinSecond);
  } else if (!setTaskbar_) {
    note = lang.Text(i18n::EffectNextOpen);
  }
  // Already at the wanted value: the plan has no rows and no step to apply, so config.toml is not
  // rewritten.
  if (enabled == current) return savePlan(std::string(kind), {}, nullptr);
  const std::string path = configPath();
  // The edit is worked out now but not yet written; a failure here leaves no plan saved by this
  // call.
  integrate::Read r =
      integrate::PlanConfigValue(path, "ui", tray ? "tray" : "taskbar", enabled ? "true" : "false");
  if (r.err) return Fail(r.err);
  // One row keyed by the path of config.toml. Turning the tray on in English reads "Disabled"
  // before and "Enabled" plus the note after.
  std::vector<ChangePreview> lines{
      {path, lang.Text(tray ? i18n::SettingTrayIcon : i18n::SettingTaskbarWindow), value(current),
       value(enabled) + note}};
  // savePlan has to come first, because the apply step is then hung on plan_. applyMenu is used
  // instead of apply since it can report which paths were applied and which remain.
  Plan view = savePlan(std::string(kind), std::move(lines), nullptr);
  plan_->apply = nullptr;
  // The closure owns the change, path and flags, but reaches setTaskbar_ through this, so it sees
  // the setter in place at the time of applying.
  plan_->applyMenu = [this, change = std::move(r.change), path, tray, enabled]() {
    MenuApplied out;
    // If the file cannot be written, the path is reported as remaining and the setter is not
    // called, so the window does not run ahead of the configuration.
    if (Error err = integrate::Apply({change})) {
      out.remaining = {path};
      out.err = err;
      return out;
    }
    // From here the file is written. An error of the setter is returned beside the applied path,
    // not in place of it: the setting is stored even if the window did not follow.
    out.applied = {path};
    if (!tray && setTaskbar_) out.err = setTaskbar_(enabled);
    return out;
  };
  return view;
}

Result<Plan> API::PlanTrayIcon(bool enabled) {
  std::lock_guard lock(mu_);
  return planIcon("trayIcon", enabled);
}

Result<Plan> API::PlanTaskbar(bool enabled) {
  std::lock_guard lock(mu_);
  return planIcon("taskbar", enabled);
}

// The row carries the raw words "true" and "false" and the name "trayPaused" rather than
// translated text. A plan is saved even when the state is already as asked.
Result<Plan> API::PlanPause(bool paused) {
  std::lock_guard lock(mu_);
  const std::string home = deps_.Service->Store.Home;
  auto current = app::Paused(home);
  if (!current) return Fail(current.error());
  const bool was = *current;
  std::vector<ChangePreview> lines{
      {"", "trayPaused", was ? "true" : "false", paused ? "true" : "false"}};
  // The state is read again on applying and must equal the one the row showed. If it was false
  // when planned and something else paused the daemon meanwhile, the plan fails and leaves the
  // marker as it is.
  return savePlan("pause", std::move(lines), [home, was, paused]() -> Error {
    auto now = app::Paused(home);
    if (!now) return now.error();
    if (*now != was) return Error("pause state changed since planning");
    return SetPaused(home, paused);
  });
}

namespace {

// A program the switch needs: its status as the file system gives it.
Error fileStatus(const std::string& path) {
  // The error_code overload reports failure without throwing. status follows symbolic links, so a
  // link to a regular file passes, while a directory fails the type check below.
  std::error_code ec;
  const auto st = stdfs::status(NativePath(path), ec);
  if (ec) return Errorf("stat {}: {}", path, ec.message());
  if (st.type() != stdfs::file_type::regular) return Errorf("{} is not a regular file", path);
  return Error();
}

// The Exec line of a desktop entry: the command the sign-in start runs ("" for none).
std::string execLine(std::string_view entry) {
  // The leading newline ties the match to the start of a line, so "TryExec=" is not taken for it.
  // The 6 skips the newline and "Exec=": "[Desktop Entry]\nExec=a b\nIcon=c" gives "a b". With no
  // further newline, the rest of the text is returned.
  const size_t at = entry.find("\nExec=");
  if (at == std::string_view::npos) return "";
  std::string_view rest = entry.substr(at + 6);
  return std::string(rest.substr(0, rest.find('\n')));
}

// What the engine applied of a plan's changes: every key that is not unchanged, all or none.
std::pair<std::vector<std::string>, Error> applyAll(const integrate::Plan& changes) {
  // The paths are gathered before applying, so that the same list serves both outcomes; the caller
  // files it under applied or remaining according to the error.
  std::vector<std::string> keys;
  for (const integrate::Change& c : changes) {
    if (c.Action != "unchanged") keys.push_back(c.Path);
  }
  if (Error err = integrate::Apply(changes)) return {keys, err};
  return {keys, Error()};
}

}  // namespace

// The plan functions pass !enabled as uninstall, so that one set of options serves both directions
// of a switch. Without a Service the data directory is left empty.
shellint::Options desktopOptions(const Dependencies& deps, std::string_view language, bool uninstall) {
  shellint::Options o;
  o.program = deps.Executable;
  o.dataDir = deps.Service ? deps.Service->Store.Home : std::string();
  o.configDir = deps.ConfigDir;
  o.language = i18n::Language(std::string(language));
  o.uninstall = uninstall;
  return o;
}

bool shortcutInstalled(const shellint::Options& o, std::string_view location) {
  auto found = shellint::FindShortcuts(o, location);
  if (!found) return false;
  const std::string window = shellint::WindowPath(o.program);
  for (const shellint::FoundShortcut& s : *found) {
    if (!s.target.empty() && shellint::SameProgram(s.target, window)) return true;
  }
  return false;
}

// Shortcuts and autostart are switched off in a copy of the options, leaving the menu to inspect.
// On failure both flags keep their defaults and detail holds the error message.
MenuState menuState(const shellint::Options& options) {
  MenuState out;
  shellint::Options o = options;
  o.shortcuts = o.autostart = false;
  auto status = shellint::Inspect(o);
  if (!status) {
    out.detail = status.error().Message();
    return out;
  }
  // The state text decides: "installed, current" sets both flags, while another text starting with
  // "installed" sets installed alone. Should several items come back, the last one stands.
  for (const shellint::ItemStatus& st : *status) {
    out.installed = st.state.starts_with("installed");
    out.current = st.state == "installed, current";
    out.detail = st.state;
  }
  return out;
}

// Rows come in the order package, language, registry keys, which must match the plan's own order
// of steps so that a receipt can be read against them. A null plan gives no rows.
std::vector<ChangePreview> windowsMenuPreviews(const shellint::menumode::WindowsMenuPlan* plan,
                                               const i18n::Language& language) {
  std::vector<ChangePreview> rows;
  if (!plan) return rows;
  // Any other SparseAction adds no package row. The label sits on the side where the menu exists:
  // before for a removal, after for a registration.
  if (plan->SparseAction == "remove" || plan->SparseAction == "register") {
    const std::string label = language.Text(i18n::PreviewTopLevelLabel);
    const bool remove = plan->SparseAction == "remove";
    rows.push_back({std::string(shellint::menumode::kPackageStep), language.Text(i18n::PreviewTopLevelMenu),
                    remove ? label : std::string(), remove ? std::string() : label});
  }
  if (auto row = shellLanguagePreview(*plan, language)) rows.push_back(std::move(*row));
  for (const shellint::classic::Change& c : plan->RegistryChanges) rows.push_back(menuPreview(c, language));
  return rows;
}

// No row when the plan neither sets nor removes the language. A value to set takes precedence over
// a removal.
std::optional<ChangePreview> shellLanguagePreview(const shellint::menumode::WindowsMenuPlan& plan,
                                                  const i18n::Language& language) {
  if (plan.ShellLanguage.empty() && !plan.RemoveShellLang) return std::nullopt;
  // A missing reader or a failed read leaves this empty and does not fail the preview; the value
  // serves for display alone.
  std::string current;
  if (plan.platform.readShellLang) {
    if (auto read = plan.platform.readShellLang()) current = std::move(*read);
  }
  const std::string target = language.Text(i18n::PreviewMenuLanguage);
  if (!plan.ShellLanguage.empty()) {
    return ChangePreview{std::string(shellint::menumode::kLanguageStep), target, current, plan.ShellLanguage};
  }
  // A removal has an empty after side, so an empty before side would show nothing going. The
  // "Enabled" text stands in: a value "zh-CN" is shown as it is, an empty one as "Enabled".
  if (current.empty()) current = language.Text(i18n::SettingEnabled);
  return ChangePreview{std::string(shellint::menumode::kLanguageKeyStep), target, current, ""};
}

ChangePreview menuPreview(const shellint::classic::Change& change, const i18n::Language& language) {
  const std::string_view path = change.Path;
  std::string target;
  // The asterisk is a literal part of the key, not a pattern. Each prefix ends in a backslash, so
  // "Directory\Backgroundx" matches none of them and is shown by its path.
  if (path.starts_with("*\\shell\\")) {
    target = language.Text(i18n::PreviewFileMenu);
  } else if (path.starts_with("Directory\\Background\\")) {
    target = language.Text(i18n::PreviewBackgroundMenu);
  } else if (path.starts_with("Directory\\shell\\")) {
    target = language.Text(i18n::PreviewFolderMenu);
  } else if (path.starts_with("AppUserModelId\\")) {
    target = language.Text(i18n::PreviewNotificationName);
  } else if (path.starts_with("CLSID\\")) {
    target = language.Text(i18n::PreviewSelectionHandler);
  } else if (path == "Cairnbox.ContextMenu" || path == "Velmoria.ContextMenu") {
    // The submenu is named by its own entry, the menu's "Add to" text.
    std::string text = language.Text(i18n::PreviewSubmenu);
    // The translated text holds a %s where the entry's name goes: in English the result is Submenu
    // of "Add to Cairnbox". A text without the placeholder is kept whole.
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, language.Text(i18n::MenuAdd));
    target = std::move(text);
  } else {
    target = change.Path;
  }
  ChangePreview row{change.Path, std::move(target), menuLabels(change.Before, language),
                    menuLabels(change.After, language)};
  // Same key, same labels: only the commands move to the program's new place.
  if (change.Before && change.After && row.Before == row.After) row.After.append(language.Text(i18n::PreviewRepointed));
  return row;
}

// An absent tree and a tree without labels both give "". menuPreview therefore also looks at
// whether the trees exist before it treats equal labels as a move.
std::string menuLabels(const shellint::classic::Tree& tree, const i18n::Language& language) {
  std::string out;
  if (!tree) return out;
  const std::string_view separator = language.str() == "en" ? ", " : "\xe3\x80\x81";  // U+3001, the ideographic comma
  // The map keeps its subkeys in ascending byte order.
  for (const auto& [subkey, values] : *tree) {
    // A missing value and an empty one look alike to the caller. The view points into the tree,
    // which outlives the loop.
    const auto value = [&values](const char* name) {
      const auto it = values.find(name);
      return it == values.end() ? std::string_view() : std::string_view(it->second);
    };
    // MUIVerb wins over DisplayName, which is used when the verb is missing or empty. A subkey
    // with neither is skipped before the separator is added, so it leaves no gap in the list.
    std::string_view label = value("MUIVerb");
    if (label.empty()) label = value("DisplayName");
    if (label.empty()) continue;
    if (!out.empty()) out.append(separator);
    out.append(label);
  }
  return out;
}

namespace {

// Explorer's menu planned for the switch: the Windows 11 menu or the classic keys as the machine
// allows, or both taken away; the programs it points at must be there to enable it.
Result<std::shared_ptr<const shellint::menumode::WindowsMenuPlan>> planContextMenu(const Dependencies& deps,
                                                                                   bool enabled,
                                                                                   const i18n::Language& menu) {
  // Taking the menu away skips these checks, so it can still be planned after the programs are
  // gone.
  if (enabled) {
    if (Error err = fileStatus(deps.Executable)) return Fail(err);
    if (Error err = fileStatus(deps.Daemon)) return Fail(err);
  }
  Result<shellint::menumode::WindowsMenuPlan> plan =
      deps.ExplorerMenu
          ? shellint::menumode::planWindowsMenuWith(deps.ExplorerMenu->Platform, deps.ExplorerMenu->Registry,
                                                    deps.Executable, !enabled, menu)
          : shellint::menumode::PlanWindowsMenu(std::make_shared<shellint::classic::WindowsRegistry>(),
                                                deps.Executable, !enabled, menu,
                                                deps.Service ? deps.Service->Store.Home : std::string());
  if (!plan) return Fail(plan.error());
  // Rows and apply step work from this one constant plan; sharing it lets the closure be copied
  // without copying the plan.
  return std::make_shared<const shellint::menumode::WindowsMenuPlan>(std::move(*plan));
}

}  // namespace

Result<Plan> API::PlanContextMenu(bool enabled) {
  std::lock_guard lock(mu_);
  // The menu is offered even when config.toml cannot be read: its labels then use the defaults.
  ConfigRead cfg = readConfig();
  const i18n::Language lang = i18n::Resolve(cfg.err ? config::Config().UI.Language : cfg.config.UI.Language);
  // Explorer's menu (Windows, or the stand-in of the dependencies).
  if (deps_.ExplorerMenu || shellint::RegistryDesktop()) {
    // The rows are made from the plan before the pointer moves into the closure. Both lists of the
    // receipt are passed on with the error, so a partly applied menu is reported as such.
    auto menu = planContextMenu(deps_, enabled, lang);
    if (!menu) return Fail(menu.error());
    Plan view = savePlan("contextMenu", windowsMenuPreviews(menu->get(), lang), nullptr);
    plan_->applyMenu = [menu = std::move(*menu)]() {
      auto [receipt, err] = menu->Apply();
      return MenuApplied{std::move(receipt.Applied), std::move(receipt.Remaining), err};
    };
    return view;
  }
  // The file managers' actions.
  if (enabled) {
    if (Error err = fileStatus(deps_.Executable)) return Fail(err);
    if (Error err = fileStatus(deps_.Daemon)) return Fail(err);
  }
  // An item marked unavailable must bring at least one line: the last one, less its first two
  // characters, becomes the error message.
  auto item = shellint::PlanContextMenu(desktopOptions(deps_, lang.str(), !enabled));
  if (!item) return Fail(item.error());
  if (item->unavailable) return Fail(Error(item->lines.back().substr(2)));
  std::vector<ChangePreview> rows;
  const std::string on = lang.Text(i18n::SettingEnabled);
  for (const integrate::Change& c : item->changes) {
    // These changes get no row. For the others existed and del choose the sides: a new file reads
    // "" to "Enabled", a rewritten one "Enabled" to "Enabled", a deleted one "Enabled" to "".
    if (c.Implicit || c.Action == "unchanged" || c.Action == "preserve") continue;
    rows.push_back({c.Path, c.Path, c.existed ? on : std::string(), c.del ? std::string() : on});
  }
  integrate::Plan changes;
  // Runs after the rows are built, because it moves the changes out of the item. Implicit and
  // unchanged ones stay in the plan though they have no row; preserved ones are dropped.
  for (integrate::Change& c : item->changes) {
    if (c.Action != "preserve") changes.push_back(std::move(c));
  }
  Plan view = savePlan("contextMenu", std::move(rows), nullptr);
  plan_->applyMenu = menuApply(std::move(changes));
  return view;
}

std::function<API::MenuApplied()> API::menuApply(integrate::Plan changes) {
  // The closure owns the changes, so it does not depend on the item they came from. The engine's
  // result is taken as a whole: exactly one of the two lists receives the keys.
  return [changes = std::move(changes)]() {
    MenuApplied out;
    auto [keys, err] = applyAll(changes);
    if (err) {
      out.remaining = std::move(keys);
      out.err = err;
    } else {
      out.applied = std::move(keys);
    }
    return out;
  };
}

// Enabling needs the daemon's program alone, as that is what signing in starts. Both branches
// below save a plain apply step that returns an Error, without lists of applied and remaining
// keys.
Result<Plan> API::PlanAutostart(bool enabled) {
  std::lock_guard lock(mu_);
  if (enabled) {
    if (Error err = fileStatus(deps_.Daemon)) return Fail(err);
  }
  shellint::Options o = desktopOptions(deps_, "en", !enabled);
  auto item = shellint::PlanAutostart(o);
  if (!item) return Fail(item.error());
  if (item->unavailable) return Fail(Error(item->lines.back().substr(2)));
  // The Run value (Windows).
  if (const auto& run = item->registry.run) {
    // The row is filled from run before the registry part that holds it is moved into the closure.
    std::vector<ChangePreview> rows{{"", run->name, run->before.Text, run->after.Text}};
    return savePlan("autostart", std::move(rows), [registry = std::move(item->registry)]() { return registry.Apply(); });
  }
  // Already as wanted.
  if (item->changes.empty()) return savePlan("autostart", {}, nullptr);
  // The first change supplies the row, while all of them are applied. Enabling where no entry
  // exists shows "" before and the new Exec command after; disabling shows the old command and
  // then "".
  const integrate::Change& c = item->changes.front();
  std::vector<ChangePreview> rows{
      {"", c.Path, c.existed ? execLine(c.orig) : std::string(), c.del ? std::string() : execLine(c.data)}};
  return savePlan("autostart", std::move(rows), [changes = std::move(item->changes)]() { return integrate::Apply(changes); });
}

// Called with mu_ held. An unreadable config.toml stops the plan here, whereas PlanContextMenu
// goes on with the default language.
Result<Plan> API::planShortcut(std::string_view location, bool enabled) {
  ConfigRead cfg = readConfig();
  if (cfg.err) return Fail(cfg.err);
  const i18n::Language lang = i18n::Resolve(cfg.config.UI.Language);
  const bool desktop = location == "desktop";
  shellint::Options o = desktopOptions(deps_, lang.str(), !enabled);
  auto item = desktop ? shellint::PlanDesktopShortcut(o) : shellint::PlanStartMenu(o);
  if (!item) return Fail(item.error());
  if (item->unavailable) return Fail(Error(item->lines.back().substr(2)));
  const std::string target = lang.Text(desktop ? i18n::SettingDesktop : i18n::SettingStartMenu);
  const auto value = [&](bool on) { return lang.Text(on ? i18n::SettingEnabled : i18n::SettingDisabled); };
  const std::string preserved = lang.Text(i18n::ShortcutPreserved);
  std::vector<ChangePreview> rows;
  for (const integrate::Change& c : item->changes) {
    // One file to be preserved refuses the whole switch and names that file, rather than applying
    // the remainder around it.
    if (c.Action == "preserve") return Fail(Errorf("{}: {}", preserved, c.Path));
    if (c.Action == "unchanged" || c.Implicit) continue;
    if (c.Path.ends_with(".desktop") || c.Path.ends_with(".lnk")) {
      if (c.Path.ends_with(".velmoria-asset")) continue;
      // The before side is simply the opposite of the wanted state; it is not read from the file.
      rows.push_back({c.Path, target, value(!enabled), value(enabled)});
    }
  }
  // With nothing to remove, the switch would seem to succeed while a shortcut to this program
  // stayed in place. Such a shortcut turns the plan into an error naming its path; if none is
  // found, an empty plan is saved.
  if (!enabled && rows.empty()) {
    // A shortcut of this installation that no receipt vouches for is the user's.
    auto found = shellint::FindShortcuts(o, location);
    if (!found) return Fail(found.error());
    const std::string window = shellint::WindowPath(o.program);
    for (const shellint::FoundShortcut& s : *found) {
      if (!s.target.empty() && shellint::SameProgram(s.target, window)) {
        return Fail(Errorf("{}: {}", preserved, s.path));
      }
    }
  }
  Plan view = savePlan(desktop ? "desktopShortcut" : "startMenu", std::move(rows), nullptr);
  // All changes are applied, including those that were given no row above.
  plan_->applyMenu = menuApply(std::move(item->changes));
  return view;
}

Result<Plan> API::PlanStartMenu(bool enabled) {
  std::lock_guard lock(mu_);
  return planShortcut("start-menu", enabled);
}

Result<Plan> API::PlanDesktopShortcut(bool enabled) {
  std::lock_guard lock(mu_);
  return planShortcut("desktop", enabled);
}

Error SetPaused(const std::string& data_dir, bool paused) { return app::SetPaused(data_dir, paused); }

}  // namespace yeld::gui
