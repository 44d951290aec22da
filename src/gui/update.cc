// The settings page's about-and-updates card: the release check as update.json holds it (or a
// forced one), this installation's channel and what updating it takes, the last in-app update,
// starting the updater and following its progress file, and the switch for automatic checks.
// The window only reads the updater's files; the update itself runs in a copy of yeld.
#include <fmt/format.h>

#include "gui/api.h"
#include "integrate/settings/settings.h"
#include "procrun/env.h"
#include "update/apply.h"
#include "update/channel.h"
#include "update/handoff.h"
#include "update/version.h"

namespace yeld::gui {

namespace {

std::string boolWord(bool v) { return v ? "true" : "false"; }

}  // namespace

std::string API::version() const {
#ifdef YELD_VERSION
  if (deps_.Version.empty()) return YELD_VERSION;
#endif
  return deps_.Version;
}

Result<UpdateInfo> API::updateInfo(bool check) {
  bool enabled = false;
  {
    std::lock_guard lock(mu_);
    ConfigRead cfg = readConfig();
    if (cfg.err) return Fail(cfg.err);
    enabled = cfg.config.Update.Check;
  }
  const std::string home = deps_.Service->Store.Home;
  const std::string current = version();
  const procrun::Env& env = procrun::ProcessEnv();
  update::Checker checker = deps_.UpdateChecker ? *deps_.UpdateChecker : update::CheckerFor(home, env, current);
  checker.Home = home;
  if (!checker.Now) checker.Now = deps_.Now;
  if (checker.Version.empty()) checker.Version = current;
  auto [cache, err] = update::Read(home);
  if (check) {
    // No lock of the window here: the network may take its ten seconds, and other programs'
    // checks wait on the checker's own lock.
    auto [checked, check_err] = checker.Check(Context(), enabled, true);
    cache = std::move(checked);
    err = check_err;
  }
  if (err) cache.LastError = err.Message();
  if (check) {
    std::lock_guard lock(mu_);
    ConfigRead cfg = readConfig();
    if (cfg.err) return Fail(cfg.err);
    enabled = cfg.config.Update.Check;
  }
  auto last = update::ReadLastApply(home);
  if (!last) return Fail(last.error());

  const std::string& latest = cache.Latest.Version;
  const update::ReviewResult review = update::Review(deps_.Executable, current, latest, env);
  UpdateInfo info;
  info.Current = current;
  info.Latest = latest;
  info.Newer = update::Newer(current, latest);
  info.Name = cache.Latest.Name;
  info.Notes = cache.Latest.Notes;
  info.URL = cache.Latest.URL;
  info.Published = cache.Latest.PublishedAt;
  info.CheckedAt = cache.CheckedAt;
  info.Error = cache.LastError;
  info.Enabled = enabled;
  info.Channel = review.channel;
  info.Command = update::Command(review.channel, latest, deps_.Executable);
  info.CanApply = review.can_apply;
  info.ApplyBlocked = review.reason;
  info.ApplyDetail = review.detail;
  if (*last) {
    const update::LastApply& l = **last;
    info.LastApply = LastApplyReply{l.result.TargetVersion, l.result.LogPath, l.At, l.Version, l.Success, l.Error};
  }
  return info;
}

Result<UpdateInfo> API::Update() { return updateInfo(false); }

Result<UpdateInfo> API::CheckUpdate() { return updateInfo(true); }

Result<ApplyResultReply> API::ApplyUpdate() {
  // The updater works on this window's data and configuration folders, whatever the process
  // environment names.
  procrun::MapEnv env = procrun::MapEnv::From(procrun::ProcessEnv());
  env.Set("YELD_HOME", deps_.Service->Store.Home);
  env.Set("YELD_CONFIG_DIR", deps_.ConfigDir);
  auto started = update::StartUpdater(Context(), deps_.Executable, version(), true, env);
  if (!started) return Fail(started.error());
  return ApplyResultReply{started->TargetVersion, started->LogPath};
}

Result<ProgressReply> API::UpdateProgress() {
  auto [p, err] = update::ReadProgress(deps_.Service->Store.Home);
  if (err) return Fail(err);
  return ProgressReply{p.Phase, p.Done, p.Total, p.Error};
}

Result<Plan> API::PlanUpdateCheck(bool check) {
  std::lock_guard lock(mu_);
  ConfigRead cfg = readConfig();
  if (cfg.err) return Fail(cfg.err);
  const bool current = cfg.config.Update.Check;
  if (check == current) return savePlan("updateCheck", {}, nullptr);
  const std::string path = configPath();
  integrate::Read r = integrate::PlanConfigValue(path, "update", "check", boolWord(check));
  if (r.err) return Fail(r.err);
  std::vector<ChangePreview> lines{
      {"", path, fmt::format("check={}", boolWord(current)), fmt::format("check={}", boolWord(check))}};
  return savePlan("updateCheck", std::move(lines), configApply(std::move(r.change), [](const config::Config&) {}));
}

}  // namespace yeld::gui
