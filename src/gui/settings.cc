// The settings page's record, the language switch, and the small services around it: showing a
// path in the file manager and opening the system's developer settings. The switches that need
// the desktop integration (autostart, the file-manager menu, the application-menu and desktop
// shortcuts) answer that they are not available until that integration exists.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/daemon.h"
#include "app/schedule/schedule.h"
#include "core/fs/fs.h"
#include "core/lifecycle/quota/quota.h"
#include "errors/quote.h"
#include "gui/api.h"
#include "gui/reveal.h"
#include "i18n/language.h"
#include "integrate/settings/settings.h"
#include "pathutil/pathutil.h"
#include "procrun/env.h"
#include "userdirs/userdirs.h"

namespace yeld::gui {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kDeveloperSettings = "ms-settings:developers";

Error unavailable(std::string_view what) {
  return Wrapf(fs::ErrUnsupported, "{}", what);
}

}  // namespace

std::string existingUserDir(userdirs::Dir (*dir)(const procrun::Env&)) {
  userdirs::Dir d = dir(procrun::ProcessEnv());
  if (d.err || d.path.empty()) return "";
  std::error_code ec;
  return stdfs::is_directory(NativePath(d.path), ec) ? d.path : "";
}

Result<SettingsReply> API::Settings() {
  std::lock_guard lock(mu_);
  return settingsLocked();
}

Result<SettingsReply> API::settingsLocked() {
  ConfigRead cfg = readConfig();
  if (cfg.err) return Fail(cfg.err);
  const config::Config& c = cfg.config;
  SettingsReply s;
  s.EffectiveLanguage = i18n::Resolve(c.UI.Language).str();
  const std::string home = deps_.Service->Store.Home;
  auto autostart = app::schedule::PlanAutostart(home, false);
  if (!autostart) return Fail(autostart.error());
  s.Autostart = !autostart->before.empty();
  if (auto state = deps_.Service->Store.Read()) {
    s.Lifetime = Lifetime{state->Stats.Buried, state->Stats.BuriedBytes, state->Stats.PurgedBytes,
                          state->Stats.Resurrected};
  }
  // The three switches of the desktop integration are offered once it exists on this system.
  s.Capabilities = {.Recycle = true, .TrayVisibility = true, .ContextMenu = false,
                    .Taskbar = true, .StartMenu = false, .DesktopShortcut = false};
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

Result<Plan> API::PlanLanguage(const std::string& language) {
  std::lock_guard lock(mu_);
  const std::string path = configPath();
  integrate::Read r = integrate::PlanLanguageConfig(path, language);
  if (r.err) return Fail(r.err);
  ConfigRead cfg = readConfig();
  if (cfg.err) return Fail(cfg.err);
  const std::string effective = i18n::Resolve(language).str();
  std::vector<ChangePreview> lines{
      {path, path, fmt::format("language={}", cfg.config.UI.Language),
       fmt::format("language={} effectiveLanguage={}", language, effective)}};
  // The file managers' menus name their entries through yeld itself, so only the file changes.
  Plan view = savePlan("language", std::move(lines), nullptr);
  plan_->apply = nullptr;
  plan_->applyMenu = [change = std::move(r.change), path]() {
    MenuApplied out;
    if (Error err = integrate::Apply({change})) {
      out.remaining = {path};
      out.err = err;
      return out;
    }
    if (change.Action != "unchanged") out.applied = {path};
    return out;
  };
  return view;
}

Error API::OpenDeveloperSettings() { return openAllowlistedSettingsURI(kDeveloperSettings); }

Error openAllowlistedSettingsURI(std::string_view uri) {
  if (uri != kDeveloperSettings) return Errorf("settings URI {} is not allowed", Quote(uri));
  return OpenSettingsURI(uri);
}

Error API::ShowInFolder(const std::string& path) {
  if (Trim(path).empty()) return Error("no path to show");
  auto abs = pathutil::Abs(path);
  if (!abs) return abs.error();
  std::error_code ec;
  const auto st = stdfs::symlink_status(NativePath(*abs), ec);
  if (ec || st.type() == stdfs::file_type::not_found) {
    const std::string why = ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
    return Errorf("lstat {}: {}", *abs, why);
  }
  return deps_.Reveal ? deps_.Reveal(*abs) : RevealPath(*abs);
}

Result<Plan> API::PlanAutostart(bool) {
  return Fail(unavailable("autostart from the window is not available yet"));
}
Result<Plan> API::PlanContextMenu(bool) {
  return Fail(unavailable("the file-manager menu is not available yet"));
}
Result<Plan> API::PlanStartMenu(bool) {
  return Fail(unavailable("the application-menu shortcut is not available yet"));
}
Result<Plan> API::PlanDesktopShortcut(bool) {
  return Fail(unavailable("the desktop shortcut is not available yet"));
}

}  // namespace yeld::gui
