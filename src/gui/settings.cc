// The settings page's record, the language switch, and the small services around it: showing a
// path in the file manager and opening the system's developer settings.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/daemon.h"
#include "app/schedule/schedule.h"
#include "core/fs/fs.h"
#include "core/lifecycle/quota/quota.h"
#include "errors/quote.h"
#include "gui/api.h"
#include "gui/desktop_items.h"
#include "gui/reveal.h"
#include "i18n/language.h"
#include "i18n/localizer.h"
#include "i18n/native.h"
#include "integrate/settings/settings.h"
#include "pathutil/pathutil.h"
#include "procrun/env.h"
#include "shellint/shellint.h"
#include "userdirs/userdirs.h"

namespace yeld::gui {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kDeveloperSettings = "ms-settings:developers";

}  // namespace

// Returns an empty text for a folder that is unknown, missing or not a directory, so the settings
// do not show a path that is not there. The error_code form keeps is_directory from throwing.
std::string existingUserDir(userdirs::Dir (*dir)(const procrun::Env&)) {
  userdirs::Dir d = dir(procrun::ProcessEnv());
  if (d.err || d.path.empty()) return "";
  std::error_code ec;
  return stdfs::is_directory(NativePath(d.path), ec) ? d.path : "";
}

// With ExplorerMenu set, its platform and registry stand in for the machine's own. The localizer
// and the registry below are locals, lent for this one call.
std::pair<shellint::menumode::WindowsMenuDisplay, Error> API::inspectContextMenu(const i18n::Language& language) {
  const i18n::Localizer loc = i18n::NewLocalizer(language);
  if (deps_.ExplorerMenu) {
    return shellint::menumode::inspectWindowsMenuWith(deps_.ExplorerMenu->Platform, *deps_.ExplorerMenu->Registry,
                                                      deps_.Executable, language, &loc);
  }
  shellint::classic::WindowsRegistry registry;
  const std::string home = deps_.Service ? deps_.Service->Store.Home : std::string();
  return shellint::menumode::InspectWindowsMenuDisplay(registry, deps_.Executable, language, &loc, home);
}

// Takes the setting as written and the language it resolves to. The registry is shared here, not a
// local as in inspectContextMenu, because the plan is applied later, after this call has returned.
Result<shellint::menumode::WindowsMenuPlan> API::planLanguageMenu(std::string_view setting,
                                                                  const i18n::Language& resolved) {
  if (deps_.ExplorerMenu) {
    return shellint::menumode::planWindowsLanguageWith(deps_.ExplorerMenu->Platform, deps_.ExplorerMenu->Registry,
                                                       deps_.Executable, setting, resolved);
  }
  const std::string home = deps_.Service ? deps_.Service->Store.Home : std::string();
  return shellint::menumode::PlanWindowsLanguage(std::make_shared<shellint::classic::WindowsRegistry>(),
                                                 deps_.Executable, setting, resolved, home);
}

Result<SettingsReply> API::Settings() {
  std::lock_guard lock(mu_);
  return settingsLocked();
}

// The caller holds mu_. A failure in the configuration, autostart, Explorer menu or pause flag
// fails the whole reply, while an unreadable ledger or disk usage only leaves its fields at their
// defaults.
Result<SettingsReply> API::settingsLocked() {
  ConfigRead cfg = readConfig();
  if (cfg.err) return Fail(cfg.err);
  const config::Config& c = cfg.config;
  SettingsReply s;
  s.EffectiveLanguage = i18n::Resolve(c.UI.Language).str();
  const std::string home = deps_.Service->Store.Home;
  if (!shellint::Supported()) {
    // The sign-in entry of the daemon beside the window, as its switch plans it.
    auto autostart = shellint::PlanAutostart(desktopOptions(deps_, "en", true));
    if (!autostart) return Fail(autostart.error());
    // Planned off: a Run value (Windows) or an autostart entry that is there shows in its change.
    s.Autostart = autostart->registry.run ? autostart->registry.run->before.Exists
                                          : !autostart->changes.empty() && autostart->changes.front().existed;
  } else {
    // Nothing is applied: a plan to switch autostart off is made only to read its before text,
    // which is empty when there is no entry.
    auto autostart = app::schedule::PlanAutostart(home, false);
    if (!autostart) return Fail(autostart.error());
    s.Autostart = !autostart->before.empty();
  }
  if (auto state = deps_.Service->Store.Read()) {
    s.Lifetime = Lifetime{state->Stats.Buried, state->Stats.BuriedBytes, state->Stats.PurgedBytes,
                          state->Stats.Resurrected};
  }
  // The desktop integration's switches are offered where this build writes its items.
  const bool desktop = !shellint::Supported();
  s.Capabilities = {.Recycle = true, .TrayVisibility = true, .ContextMenu = desktop,
                    .Taskbar = true, .StartMenu = desktop, .DesktopShortcut = desktop};
  if (desktop) {
    const shellint::Options o = desktopOptions(deps_, s.EffectiveLanguage, false);
    s.StartMenu = shortcutInstalled(o, "start-menu");
    s.DesktopShortcut = shortcutInstalled(o, "desktop");
    // Explorer's menu has a mode, a fallback reason and Windows details to report; the other menus
    // give just installed, current and detail, and the remaining fields keep their defaults.
    if (deps_.ExplorerMenu || shellint::RegistryDesktop()) {
      auto [shown, err] = inspectContextMenu(o.language);
      if (err) return Fail(err);
      s.ContextMenuInstalled = shown.Installed;
      s.ContextMenuCurrent = shown.Current;
      s.ContextMenuDetail = std::move(shown.Detail);
      s.ContextMenuMode = shown.Mode;
      s.ContextMenuFallbackReason = shown.FallbackReason;
      s.IsWindows11 = shown.IsWindows11;
      s.DeveloperMode = shown.DeveloperMode;
      s.ShellExtPresent = shown.ShellExtPresent;
      s.LegacyMenuDetected = shown.LegacyMenuDetected;
    } else {
      MenuState menu = menuState(o);
      s.ContextMenuInstalled = menu.installed;
      s.ContextMenuCurrent = menu.current;
      s.ContextMenuDetail = std::move(menu.detail);
    }
  }
  s.TrayIcon = c.UI.Tray;
  s.Taskbar = c.UI.Taskbar;
  s.Mode = c.Graveyard.Mode;
  s.RetentionDays = c.Graveyard.RetentionDays;
  s.GraveyardMaxSize = c.Graveyard.MaxSize;
  s.GraveyardMaxBytes = c.Graveyard.MaxBytes();
  if (const lifecycle::DiskUsage usage = lifecycle::GraveyardDiskUsage(*deps_.Service);
      !usage.err) {
    s.GraveCount = usage.graves;
    s.GraveBytes = usage.bytes;
  }
  s.ConfigPath = configPath();
  s.Language = c.UI.Language;
  s.SessionSummary = c.Hooks.SessionSummary;
  s.SessionCleanup = c.Hooks.SessionCleanup;
  s.ProposalMode = c.Proposals.Mode;
  s.Notifications = {c.Notifications.Enabled, c.Notifications.UpcomingDigest,
                     c.Notifications.AttentionAlerts, c.Notifications.SpaceMilestones,
                     c.Notifications.SpaceMilestoneMB};
  s.Downloads = existingUserDir(userdirs::Downloads);
  s.Desktop = existingUserDir(userdirs::Desktop);
  s.Screenshots = existingUserDir(userdirs::Screenshots);
  auto paused = app::Paused(home);
  if (!paused) return Fail(paused.error());
  s.Paused = *paused;
  return s;
}

// Plans the switch without carrying it out. The returned view holds the rows for the page, while
// the closure stored in plan_ holds the changes themselves and makes them when it is run.
Result<Plan> API::PlanLanguage(const std::string& language) {
  std::lock_guard lock(mu_);
  const std::string path = configPath();
  integrate::Read r = integrate::PlanLanguageConfig(path, language);
  if (r.err) return Fail(r.err);
  ConfigRead cfg = readConfig();
  if (cfg.err) return Fail(cfg.err);
  const std::string effective = i18n::Resolve(language).str();
  // This row is listed even if the language stays the same. Going from en to de gives language=en
  // before and language=de effectiveLanguage=de after, when de resolves to itself.
  std::vector<ChangePreview> lines{
      {path, path, fmt::format("language={}", cfg.config.UI.Language),
       fmt::format("language={} effectiveLanguage={}", language, effective)}};
  // The Nautilus scripts are named in the menu's language: an installed menu is planned again
  // in the new one, its rows in the language shown now.
  integrate::Plan menu;
  shellint::RegistryChanges relabel;
  // Explorer's menu (Windows): the Windows 11 menu's language value and notification name, or
  // the classic menu's labels, as the new setting asks.
  std::shared_ptr<const shellint::menumode::WindowsMenuPlan> explorer;
  // At most one of the two branches runs, so either explorer is set or menu and relabel are
  // filled, never both. With neither, the plan changes only the configuration.
  if (deps_.ExplorerMenu || shellint::RegistryDesktop()) {
    auto planned = planLanguageMenu(language, i18n::Language(effective));
    if (!planned) return Fail(planned.error());
    if (planned->Pending()) {
      // The rows in the language shown now, as the menu switch shows them.
      std::vector<ChangePreview> rows = windowsMenuPreviews(&*planned, i18n::Resolve(cfg.config.UI.Language));
      lines.insert(lines.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
      // Moved only now, as the rows above were read from planned. Sharing the pointer lets the
      // closure keep the plan alive until it is applied.
      explorer = std::make_shared<const shellint::menumode::WindowsMenuPlan>(std::move(*planned));
    }
  } else if (!shellint::Supported() && menuState(desktopOptions(deps_, effective, false)).installed) {
    auto item = shellint::PlanContextMenu(desktopOptions(deps_, effective, false));
    if (!item) return Fail(item.error());
    const i18n::Language shown = i18n::Resolve(cfg.config.UI.Language);
    const std::string on = shown.Text(i18n::SettingEnabled);
    for (integrate::Change& c : item->changes) {
      if (c.Action == "preserve") continue;
      // Implicit and unchanged entries get no row, yet they still join menu below, so that Apply
      // gets them with the rest.
      if (!c.Implicit && c.Action != "unchanged") {
        lines.push_back({c.Path, c.Path, c.existed ? on : std::string(), c.del ? std::string() : on});
      }
      menu.push_back(std::move(c));
    }
    for (const shellint::classic::Change& c : item->registry.menu) {
      lines.push_back({c.Path, c.Path, c.Before ? on : std::string(), c.After ? on : std::string()});
    }
    relabel = std::move(item->registry);
  }
  // savePlan comes first, as the next lines set up the plan held in plan_. apply is cleared and
  // the work given to applyMenu, which can report a partial result.
  Plan view = savePlan("language", std::move(lines), nullptr);
  plan_->apply = nullptr;
  plan_->applyMenu = [change = std::move(r.change), path, menu = std::move(menu), registry = std::move(relabel),
                      explorer = std::move(explorer)]() {
    MenuApplied out;
    // The keys reported back are gathered before anything is written, so each failure path below
    // can hand them over. Unchanged entries are left out; implicit ones are not.
    std::vector<std::string> keys;
    for (const integrate::Change& c : menu) {
      if (c.Action != "unchanged") keys.push_back(c.Path);
    }
    for (const shellint::classic::Change& c : registry.menu) keys.push_back(c.Path);
    if (explorer) {
      const std::vector<std::string> steps = explorer->plannedKeys();
      keys.insert(keys.end(), steps.begin(), steps.end());
    }
    // The configuration goes first. If it cannot be written the menu is left alone, and the path
    // and every key are reported as remaining.
    if (Error err = integrate::Apply({change})) {
      out.remaining = {path};
      out.remaining.insert(out.remaining.end(), keys.begin(), keys.end());
      out.err = err;
      return out;
    }
    if (change.Action != "unchanged") out.applied = {path};
    if (keys.empty()) return out;
    // From here on the new language is already saved: a failing menu is reported with its keys
    // remaining, and the configuration is not rolled back.
    if (Error err = integrate::Apply(menu)) {
      out.remaining = std::move(keys);
      out.err = err;
      return out;
    }
    if (Error err = registry.Apply()) {
      out.remaining = std::move(keys);
      out.err = err;
      return out;
    }
    // Explorer's plan reports for itself which steps were applied and which remain, so its receipt
    // replaces the keys gathered above; err is passed on whether or not it holds an error.
    if (explorer) {
      auto [receipt, err] = explorer->Apply();
      out.applied.insert(out.applied.end(), receipt.Applied.begin(), receipt.Applied.end());
      out.remaining = std::move(receipt.Remaining);
      out.err = err;
      return out;
    }
    out.applied.insert(out.applied.end(), keys.begin(), keys.end());
    return out;
  };
  return view;
}

Error API::OpenDeveloperSettings() { return openAllowlistedSettingsURI(kDeveloperSettings); }

Error openAllowlistedSettingsURI(std::string_view uri) {
  // The match is exact: another case, a trailing space or an added query is refused, and the
  // quoted text goes into the error.
  if (uri != kDeveloperSettings) return Errorf("settings URI {} is not allowed", Quote(uri));
  return OpenSettingsURI(uri);
}

Error API::ShowInFolder(const std::string& path) {
  if (Trim(path).empty()) return Error("no path to show");
  auto abs = pathutil::Abs(path);
  if (!abs) return abs.error();
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone can still be shown.
  const auto st = stdfs::symlink_status(NativePath(*abs), ec);
  // A missing path may come back with ec set or as the not_found type alone; in the second case
  // the message is made from the standard error code.
  if (ec || st.type() == stdfs::file_type::not_found) {
    const std::string why = ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
    return Errorf("lstat {}: {}", *abs, why);
  }
  return deps_.Reveal ? deps_.Reveal(*abs) : RevealPath(*abs);
}

}  // namespace yeld::gui
