// Switches of the settings page whose plans are applied step by step: the daemon's tray icon and
// the window's taskbar button (keys of config.toml), and pausing the daemon (its marker file).
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "app/daemon.h"
#include "gui/api.h"
#include "i18n/language.h"
#include "i18n/native.h"
#include "integrate/settings/settings.h"
#include "pathutil/pathutil.h"

namespace yeld::gui {

namespace stdfs = std::filesystem;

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
  std::string note;
  if (tray) {
    note = lang.Text(i18n::EffectWithinSecond);
  } else if (!setTaskbar_) {
    note = lang.Text(i18n::EffectNextOpen);
  }
  if (enabled == current) return savePlan(std::string(kind), {}, nullptr);
  const std::string path = configPath();
  integrate::Read r =
      integrate::PlanConfigValue(path, "ui", tray ? "tray" : "taskbar", enabled ? "true" : "false");
  if (r.err) return Fail(r.err);
  std::vector<ChangePreview> lines{
      {path, lang.Text(tray ? i18n::SettingTrayIcon : i18n::SettingTaskbarWindow), value(current),
       value(enabled) + note}};
  Plan view = savePlan(std::string(kind), std::move(lines), nullptr);
  plan_->apply = nullptr;
  plan_->applyMenu = [this, change = std::move(r.change), path, tray, enabled]() {
    MenuApplied out;
    if (Error err = integrate::Apply({change})) {
      out.remaining = {path};
      out.err = err;
      return out;
    }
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

Result<Plan> API::PlanPause(bool paused) {
  std::lock_guard lock(mu_);
  const std::string home = deps_.Service->Store.Home;
  auto current = app::Paused(home);
  if (!current) return Fail(current.error());
  const bool was = *current;
  std::vector<ChangePreview> lines{
      {"", "trayPaused", was ? "true" : "false", paused ? "true" : "false"}};
  return savePlan("pause", std::move(lines), [home, was, paused]() -> Error {
    auto now = app::Paused(home);
    if (!now) return now.error();
    if (*now != was) return Error("pause state changed since planning");
    return SetPaused(home, paused);
  });
}

Error SetPaused(const std::string& data_dir, bool paused) {
  const stdfs::path marker = NativePath(pathutil::Join({data_dir, "yeldd.paused"}));
  std::error_code ec;
  if (!paused) {
    stdfs::remove(marker, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Errorf("remove {}: {}", pathutil::Join({data_dir, "yeldd.paused"}), ec.message());
    }
    return Error();
  }
  stdfs::create_directories(NativePath(data_dir), ec);
  if (ec) return Errorf("create {}: {}", data_dir, ec.message());
  {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    if (!out) return Errorf("write {}: cannot create it", pathutil::Join({data_dir, "yeldd.paused"}));
  }
  stdfs::permissions(marker, stdfs::perms::owner_read | stdfs::perms::owner_write,
                     stdfs::perm_options::replace, ec);
  auto signalled = app::signalSupervisor(data_dir, "-backoff", true);
  if (!signalled) return signalled.error();
  return Error();
}

}  // namespace yeld::gui
