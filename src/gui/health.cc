// The health view: does the safety net run as it should for this data directory? Every call
// probes afresh; nothing is stored. The repairs work through the same probes and answer with a
// fresh inspection.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/daemon.h"
#include "config/bytesize.h"
#include "core/fs/fs.h"
#include "core/lifecycle/quota/quota.h"
#include "core/lifecycle/watch/watch.h"
#include "gui/api.h"
#include "gui/health.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "pathutil/pathutil.h"

namespace yeld::gui {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// 2 GiB, or 2147483648 bytes; the shift is done in 64 bits because the value does not fit a 32-bit
// int.
constexpr int64_t kLowDiskBytes = int64_t{2} << 30;
// The colon tells the repair of one folder policy, whose number follows it, from
// "missing_watch_dirs", which repairs all of them.
constexpr std::string_view kMissingWatchPrefix = "missing_watch_dirs:";

// Replaces a hook only if the other one is set, so an empty hook leaves the default in force.
template <class F>
void overlay(F& into, const F& from) {
  if (from) into = from;
}

std::string graveyardDir(const std::string& data_dir) {
  return pathutil::Join({data_dir, "graveyard"});
}

// A path that cannot be examined counts as no directory; the error_code form keeps the call from
// throwing.
bool isDir(const std::string& path) {
  std::error_code ec;
  return stdfs::is_directory(NativePath(path), ec);
}

}  // namespace

// Goes hook by hook: one added to HealthHooks needs its line here too, or its replacement is
// ignored.
void overlayHealthHooks(HealthHooks& into, const HealthHooks& from) {
  overlay(into.DaemonSupported, from.DaemonSupported);
  overlay(into.DaemonRunning, from.DaemonRunning);
  overlay(into.StartDaemon, from.StartDaemon);
  overlay(into.StopDaemon, from.StopDaemon);
  overlay(into.SupervisorProblem, from.SupervisorProblem);
  overlay(into.ResidentAutostart, from.ResidentAutostart);
  overlay(into.TraySupported, from.TraySupported);
  overlay(into.TrayRunning, from.TrayRunning);
  overlay(into.StartTray, from.StartTray);
  overlay(into.ProbeVault, from.ProbeVault);
  overlay(into.OpenDir, from.OpenDir);
  overlay(into.PlanAutostart, from.PlanAutostart);
  overlay(into.ApplyAutostart, from.ApplyAutostart);
}

// Starts at the parent, as the caller has already found the path itself missing. For /a/b/c with
// only /a present it tries /a/b, then returns /a. At the root, where the parent equals the path,
// it gives up and returns the path as it came.
std::string nearestExistingDir(const std::string& path) {
  std::string p = pathutil::Clean(path);
  for (;;) {
    const std::string parent = pathutil::Dir(p);
    if (parent == p) return path;
    if (isDir(parent)) return parent;
    p = parent;
  }
}

// Picks an existing directory to probe and the path to name in the report: the graveyard, else the
// data directory, else the nearest directory above it. Only absence leads to the next candidate; a
// path that is a file or cannot be examined ends the search with an error.
VaultTarget resolveVaultProbeTarget(const std::string& data_dir, const std::string& graveyard,
                                    const i18n::Localizer& texts) {
  // Has three outcomes: an error, missing set to true without an error, or neither for a
  // directory.
  const auto look = [](const std::string& path, std::string_view not_dir,
                       bool& missing) -> Error {
    std::error_code ec;
    const auto st = stdfs::status(NativePath(path), ec);
    missing = false;
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Errorf("stat {}: {}", path, ec.message());
    }
    // Absence can show as an error code or as a file type; both count as missing and not as a
    // failure.
    if (ec || st.type() == stdfs::file_type::not_found) {
      missing = true;
      return Error();
    }
    if (st.type() != stdfs::file_type::directory) return Error(std::string(not_dir));
    return Error();
  };
  bool missing = false;
  if (Error err = look(graveyard, texts.Text("gui.health.graveyard_path_is_not_a_directory"), missing)) {
    return {"", graveyard, err};
  }
  if (!missing) return {graveyard, graveyard, Error()};
  if (Error err = look(data_dir, texts.Text("gui.health.data_path_is_not_a_directory"), missing)) {
    return {"", data_dir, err};
  }
  if (!missing) return {data_dir, data_dir, Error()};
  return {nearestExistingDir(data_dir), data_dir, Error()};
}

// Takes one spelling for each number. "missing_watch_dirs:7" gives 7, while "007" parses but
// differs from the number written back, "7x" leaves text unread, and zero, negative and
// overflowing numbers are refused. Refusing 0 matters, as repairMissingWatches reads it as all
// policies.
Result<int64_t> parseMissingWatchActionID(const std::string& action, const i18n::Localizer& texts) {
  const auto invalid = [&] {
    return Fail(Error(i18n::Sprintf(texts.Text("gui.health.invalid_missing_watch_repair_action"), action)));
  };
  if (!action.starts_with(kMissingWatchPrefix)) return invalid();
  const std::string_view rest = std::string_view(action).substr(kMissingWatchPrefix.size());
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  if (ec != std::errc() || end != rest.data() + rest.size() || id <= 0 ||
      fmt::format("{}", id) != rest) {
    return invalid();
  }
  return id;
}

// Reads the configuration at each call, so a changed language shows at the next one. An unreadable
// configuration resolves the empty language name.
i18n::Localizer API::healthTexts() const {
  ConfigRead read = readConfig();
  return i18n::NewLocalizer(i18n::Resolve(read.err ? std::string() : read.config.UI.Language));
}

// Fills in the defaults, lays the injected hooks over them and builds the tray start last. The
// texts are captured by value because the hooks outlive this function.
HealthHooks API::healthHooks() const {
  const i18n::Localizer texts = healthTexts();
  HealthHooks h;
  h.DaemonSupported = [] { return true; };
  h.DaemonRunning = [](const std::string& dir) { return app::Running(dir); };
  h.StartDaemon = [](const std::string& dir) { return app::Start(dir); };
  h.StopDaemon = [](const std::string& dir) { return app::Stop(dir); };
  h.SupervisorProblem = [](const std::string& dir) { return app::SupervisorProblem(dir); };
  h.ResidentAutostart = [](const std::string& dir) { return app::ResidentEnabled(dir); };
  h.TraySupported = defaultDesktopSession;
  h.TrayRunning = defaultTrayRunning;
  h.ProbeVault = [texts](const std::string& dir, const std::string& graveyard) {
    return defaultProbeVault(dir, graveyard, texts);
  };
  h.OpenDir = openDirectoryOS;
  h.PlanAutostart = [](const std::string& dir, bool enable) {
    return app::schedule::PlanAutostart(dir, enable);
  };
  h.ApplyAutostart = [](const std::string& dir) { return app::schedule::SetAutostart(dir, true); };
  if (deps_.Health) overlayHealthHooks(h, *deps_.Health);
  // The default tray start works over the hooks in force, so a replaced daemon control is the
  // one it stops and starts.
  if (!h.StartTray) {
    // Captures a copy of the hooks as they stand after the overlay, with StartTray itself still
    // empty in that copy.
    h.StartTray = [h, texts](const std::string& dir) -> Error {
      if (h.TrayRunning(dir)) return Error();
      // A daemon running without its tray is stopped first, because the tray is brought up by the
      // StartDaemon call below.
      if (h.DaemonRunning(dir) && h.StopDaemon) {
        if (Error err = h.StopDaemon(dir)) {
          return Wrap(err, texts.Text("gui.health.stop_headless_daemon_before_launching_tray"));
        }
      }
      if (Error err = h.StartDaemon(dir)) return err;
      const auto started = std::chrono::steady_clock::now();
      // Looks every 100 ms for about 3 seconds. The tray is tested before the deadline, so one
      // that appears during the last sleep still counts.
      for (;;) {
        if (h.TrayRunning(dir)) return Error();
        if (std::chrono::steady_clock::now() - started >= 3s) {
          return Error(texts.Text("gui.health.tray_icon_did_not_become_ready_after_launch"));
        }
        std::this_thread::sleep_for(100ms);
      }
    };
  }
  return h;
}

// Learns the present state from a plan to switch the sign-in start off: if that plan has something
// in its before part, the start is on. A resident start counts as on even when no plan can be
// made. Without either, an unsupported platform returns the default status, while another failure
// is known, off and not repairable, with the reason as its detail.
API::AutostartStatus API::checkAutostartStatus(const HealthHooks& h) {
  const std::string home = deps_.Service->Store.Home;
  // The lambda limits mu_ to the planning; the resident check runs after it is released.
  Result<app::schedule::AutostartPlan> plan = [&] {
    std::lock_guard lock(mu_);
    return h.PlanAutostart(home, false);
  }();
  const bool resident = h.ResidentAutostart && h.ResidentAutostart(home);
  AutostartStatus s;
  if (!plan) {
    if (resident) return {.known = true, .enabled = true, .repairable = true};
    if (Is(plan.error(), fs::ErrUnsupported)) return s;
    return {.known = true, .enabled = false, .repairable = false,
            .detail = plan.error().Message()};
  }
  return {.known = true, .enabled = resident || !plan->before.empty(), .repairable = true};
}

// An empty Reason marks a folder that can be reached. With all set, such folders are listed too,
// which lets a repair tell an unknown number from a policy that needs none.
std::vector<MissingWatchDir> API::findMissingWatches(
    const std::vector<ledger::WatchPolicy>& policies, bool all) {
  std::vector<MissingWatchDir> out;
  for (const ledger::WatchPolicy& policy : policies) {
    auto path = lifecycle::WatchPath(*deps_.Service, policy);
    if (path && !all) continue;
    out.push_back({policy.ID, policy.Path, path ? "" : path.error().Message()});
  }
  return out;
}

// Locked in the name refers to healthMu_, which HealthSummary and repairHealth hold; mu_ is taken
// here for short stretches. The daemon, tray and vault probes run outside those stretches, so a
// slow probe does not keep mu_ from other calls.
gui::HealthSummary API::inspectHealthLocked(const HealthHooks& h) {
  const std::string home = deps_.Service->Store.Home;
  config::Config cfg;
  std::vector<ledger::WatchPolicy> policies;
  Error ledgerErr;
  {
    std::lock_guard lock(mu_);
    ConfigRead read = readConfig();
    // After a failed read cfg keeps its defaults and the inspection goes on.
    if (!read.err) cfg = std::move(read.config);
    auto state = deps_.Service->Store.Inspect();
    if (state) {
      policies = std::move(state->Watches);
    } else {
      // The policies stay empty then, so no folder is reported missing; the error itself becomes
      // the vault's store_error below.
      ledgerErr = state.error();
    }
  }
  gui::HealthSummary out;
  const bool daemonSupported = h.DaemonSupported();
  out.DaemonRunning = daemonSupported && h.DaemonRunning(home);
  const AutostartStatus autostart = checkAutostartStatus(h);
  out.AutostartEnabled = autostart.enabled;
  out.TraySupported = h.TraySupported();
  out.TrayRunning = out.TraySupported && h.TrayRunning(home);

  if (daemonSupported && !out.DaemonRunning) {
    HealthIssue issue{.ID = "daemon_stopped", .Severity = "error", .ActionID = "daemon_stopped",
                      .CanAutoRepair = true};
    // The supervisor only adds a reason to the issue. If it cannot be asked or names no problem,
    // the daemon is still reported as stopped.
    if (h.SupervisorProblem) {
      if (auto problem = h.SupervisorProblem(home); problem && !problem->empty()) {
        issue.ReasonCode = "supervision";
        issue.Detail = *problem;
      }
    }
    out.Issues.push_back(std::move(issue));
  }
  // An unknown state raises no issue, as there is nothing the user could switch on.
  if (autostart.known && !autostart.enabled) {
    out.Issues.push_back({.ID = "autostart_disabled", .Severity = "warning",
                          .ActionID = "autostart_disabled",
                          .CanAutoRepair = autostart.repairable, .Detail = autostart.detail});
  }
  // Raised only while the daemon runs and the configuration wants a tray; with the daemon down,
  // daemon_stopped already stands for both.
  if (out.TraySupported && out.DaemonRunning && cfg.UI.Tray && !out.TrayRunning) {
    out.Issues.push_back({.ID = "tray_stopped", .Severity = "warning", .ActionID = "tray_stopped",
                          .CanAutoRepair = true});
  }
  if (std::vector<MissingWatchDir> missing = findMissingWatches(policies, false);
      !missing.empty()) {
    HealthIssue issue{.ID = "missing_watch_dirs", .Severity = "warning",
                      .ActionID = "missing_watch_dirs", .CanAutoRepair = true};
    for (const MissingWatchDir& m : missing) issue.Paths.push_back(m.Path);
    issue.MissingWatches = std::move(missing);
    out.Issues.push_back(std::move(issue));
  }

  const std::string graveyard = graveyardDir(home);
  const VaultHealth vault = h.ProbeVault(home, graveyard);
  out.VaultPath = vault.Path.empty() ? graveyard : vault.Path;
  // The shared shape of the vault's issues. Their action merely opens the folder, so they are not
  // marked for automatic repair and repair_all passes them by.
  const auto vaultIssue = [&](std::string severity, std::string code) {
    return HealthIssue{.ID = "vault_warning", .Severity = std::move(severity),
                       .ActionID = "open_vault_dir", .CanAutoRepair = false,
                       .ReasonCode = std::move(code), .Path = out.VaultPath};
  };
  // The branches go from worst known cause down, and one inspection yields at most one vault
  // issue: a ledger error hides the probe's result, and a tight quota hides low disk space.
  if (ledgerErr) {
    HealthIssue issue = vaultIssue("error", "store_error");
    issue.Detail = ledgerErr.Message();
    out.Issues.push_back(std::move(issue));
  } else if (vault.Writable) {
    bool quotaTight = false;
    if (const int64_t limit = cfg.Graveyard.MaxBytes(); limit > 0) {
      lifecycle::DiskUsage usage;
      {
        std::lock_guard lock(mu_);
        usage = lifecycle::GraveyardDiskUsage(*deps_.Service);
      }
      // 85 percent of the limit, taken in hundreds and remainder so that a huge limit does not
      // overflow as limit * 85 could. A limit of 1050 gives 10 * 85 + 50 * 85 / 100 = 850 + 42 =
      // 892.
      if (!usage.err && usage.bytes >= limit / 100 * 85 + limit % 100 * 85 / 100) {
        HealthIssue issue = vaultIssue("warning", "quota_tight");
        issue.UsedBytes = usage.bytes;
        issue.LimitBytes = limit;
        out.Issues.push_back(std::move(issue));
        quotaTight = true;
      }
    }
    // A total of 0 skips the check, so a probe without sizes raises no alarm. Exactly 2 GiB free
    // is still enough.
    if (!quotaTight && vault.TotalBytes > 0 &&
        vault.FreeBytes < static_cast<uint64_t>(kLowDiskBytes)) {
      HealthIssue issue = vaultIssue("warning", "low_disk_space");
      issue.FreeBytes = static_cast<int64_t>(vault.FreeBytes);
      out.Issues.push_back(std::move(issue));
    }
  } else {
    HealthIssue issue = vaultIssue("error", "readonly");
    issue.Detail = vault.Error;
    out.Issues.push_back(std::move(issue));
  }
  out.CheckedAt = now();
  // Warnings count as well: a single issue of any severity makes the summary unhealthy.
  out.Healthy = out.Issues.empty();
  return out;
}

// healthMu_ lets one inspection or repair run at a time. It is taken before mu_, and that order
// must hold wherever both are needed.
Result<gui::HealthSummary> API::HealthSummary() {
  std::lock_guard health(healthMu_);
  return inspectHealthLocked(healthHooks());
}

HealthRepairResult API::failedRepair(const HealthHooks& h, const std::string& action,
                                     const Error& err) {
  return {.ActionID = action, .Error = err.Message(), .Health = inspectHealthLocked(h)};
}

// Runs one action and returns its result beside the error, so that repairAllIssues can use what a
// failed step did change. An action whose goal is already met succeeds with Changed false. An
// unknown action or a malformed policy number returns an empty result without an inspection.
std::pair<HealthRepairResult, Error> API::runRepair(const HealthHooks& h,
                                                    const std::string& action) {
  const std::string home = deps_.Service->Store.Home;
  const i18n::Localizer texts = healthTexts();
  const auto T = [&](std::string_view id) { return texts.Text(id); };
  const auto failed = [&](Error err) {
    return std::pair{failedRepair(h, action, err), err};
  };
  const auto done = [&](bool changed) {
    return std::pair{HealthRepairResult{.ActionID = action, .Repaired = true, .Changed = changed,
                                        .Health = inspectHealthLocked(h)},
                     Error()};
  };
  if (action == "daemon_stopped") {
    if (!h.DaemonSupported()) {
      return failed(Wrap(fs::ErrUnsupported, T("gui.health.background_daemon_is_unsupported_here")));
    }
    if (h.DaemonRunning(home)) return done(false);
    if (Error err = h.StartDaemon(home)) return failed(err);
    // A start without an error is not taken as proof; the daemon has to answer the probe before
    // the repair counts as done.
    if (!h.DaemonRunning(home)) {
      return failed(Error(T("gui.health.background_daemon_did_not_confirm_running_after_start")));
    }
    // Let the new daemon's tray appear before the health is looked at again.
    if (h.TraySupported() && !h.TrayRunning(home)) {
      const auto started = std::chrono::steady_clock::now();
      // Waits at most about 800 ms. A tray that stays away does not fail this repair; the
      // inspection in the result shows it if the configuration wants one.
      while (std::chrono::steady_clock::now() - started < 800ms) {
        std::this_thread::sleep_for(100ms);
        if (h.TrayRunning(home)) break;
      }
    }
    return done(true);
  }
  if (action == "tray_stopped") {
    if (!h.TraySupported()) {
      return failed(Wrap(fs::ErrUnsupported, T("gui.health.system_tray_is_unsupported_here")));
    }
    if (h.TrayRunning(home)) return done(false);
    if (Error err = h.StartTray(home)) return failed(err);
    if (!h.TrayRunning(home)) {
      return failed(Error(T("gui.health.system_tray_did_not_confirm_running_after_launch")));
    }
    return done(true);
  }
  if (action == "autostart_disabled") {
    const AutostartStatus before = checkAutostartStatus(h);
    if (!before.known) return failed(Wrap(fs::ErrUnsupported, T("gui.health.autostart_is_unsupported_here")));
    if (before.enabled) return done(false);
    // The lambda releases mu_ before the state is checked again, since checkAutostartStatus takes
    // it too.
    Error applied = [&]() -> Error {
      std::lock_guard lock(mu_);
      std::error_code ec;
      // The daemon program must exist before a start at sign-in is set up for it. A plain absence
      // leaves ec empty, hence the two messages.
      if (!stdfs::exists(NativePath(deps_.Daemon), ec)) {
        return ec ? Errorf("stat {}: {}", deps_.Daemon, ec.message())
                  : Errorf("stat {}: no such file or directory", deps_.Daemon);
      }
      // The plan is made only for its error: what cannot be planned is refused before anything is
      // applied.
      auto plan = h.PlanAutostart(home, true);
      if (!plan) return plan.error();
      return h.ApplyAutostart(home);
    }();
    if (applied) return failed(applied);
    if (!checkAutostartStatus(h).enabled) {
      return failed(Error(T("gui.health.autostart_is_still_inactive_after_applying_configuration")));
    }
    return done(true);
  }
  if (action == "missing_watch_dirs") return repairMissingWatches(h, 0, action);
  // The size test requires something after the colon; the bare prefix ends up as an unknown action
  // at the bottom.
  if (action.size() > kMissingWatchPrefix.size() && action.starts_with(kMissingWatchPrefix)) {
    auto id = parseMissingWatchActionID(action, texts);
    if (!id) return {HealthRepairResult{}, id.error()};
    return repairMissingWatches(h, *id, action);
  }
  if (action == "open_vault_dir") {
    const std::string cleaned = pathutil::Clean(home);
    std::string folder;
    // Prefers the graveyard and falls back to the data directory, which exists earlier on a new
    // setup.
    for (const std::string& candidate : {graveyardDir(cleaned), cleaned}) {
      if (isDir(candidate)) {
        folder = candidate;
        break;
      }
    }
    if (folder.empty()) {
      return failed(Error(i18n::Sprintf(T("gui.health.vault_directory_does_not_exist"), cleaned)));
    }
    if (Error err = h.OpenDir(folder)) return failed(err);
    // Opening a folder repairs nothing, so Changed stays false, and Message tells the window which
    // folder was opened.
    auto result = done(false);
    result.first.Message = folder;
    return result;
  }
  if (action == "repair_all") return repairAllIssues(h);
  return {HealthRepairResult{}, Error(i18n::Sprintf(T("gui.health.unknown_health_repair_action"), action))};
}

// Removes the policies of folders that cannot be reached; the folders themselves are not
// recreated. An id of 0 selects all such policies, any other id exactly one, which is refused if
// it is unknown or its folder is reachable.
std::pair<HealthRepairResult, Error> API::repairMissingWatches(const HealthHooks& h, int64_t id,
                                                               const std::string& action) {
  std::vector<MissingWatchDir> entries;
  {
    std::lock_guard lock(mu_);
    auto state = deps_.Service->Store.ReadHot();
    if (!state) {
      Error err = state.error();
      return {failedRepair(h, action, err), err};
    }
    // Lists the reachable folders too, as the two refusals below depend on telling them apart from
    // unknown numbers.
    entries = findMissingWatches(state->Watches, true);
  }
  std::vector<MissingWatchDir> selected;
  if (id == 0) {
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(selected),
                 [](const MissingWatchDir& m) { return !m.Reason.empty(); });
  } else {
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const MissingWatchDir& m) { return m.ID == id; });
    Error refused;
    if (it == entries.end()) {
      refused = Error(i18n::Sprintf(healthTexts().Text("gui.health.no_folder_policy"), id));
    } else if (it->Reason.empty()) {
      refused = Error(i18n::Sprintf(healthTexts().Text("gui.health.folder_policy_is_accessible"), id));
    }
    if (refused) return {failedRepair(h, action, refused), refused};
    selected.push_back(*it);
  }
  std::vector<std::string> removed;
  std::vector<Error> failures;
  {
    std::lock_guard lock(mu_);
    // A failed removal does not stop the rest. With three selected and one failing, Repaired is
    // false, Changed is true and two paths are listed.
    for (const MissingWatchDir& m : selected) {
      if (Error err = lifecycle::RemoveWatchID(*deps_.Service, m.ID)) {
        failures.push_back(err);
      } else {
        removed.push_back(m.Path);
      }
    }
  }
  Error joined = Join(std::move(failures));
  // Members are initialized in the order written, so Changed reads removed before RemovedPaths
  // moves it away, and the inspection runs after the removals.
  HealthRepairResult result{.ActionID = action, .Repaired = !joined, .Changed = !removed.empty(),
                            .RemovedPaths = std::move(removed), .Error = joined.Message(),
                            .Health = inspectHealthLocked(h)};
  return {std::move(result), joined};
}

// Chooses its steps from one inspection made at the start, and a failed step does not stop the
// later ones. As tray_stopped needs a running daemon, it is never chosen together with
// daemon_stopped; the daemon's step waits for the tray instead, and a tray still missing shows in
// the final health.
std::pair<HealthRepairResult, Error> API::repairAllIssues(const HealthHooks& h) {
  const gui::HealthSummary first = inspectHealthLocked(h);
  HealthRepairResult out{.ActionID = "repair_all"};
  std::vector<Error> errors;
  for (std::string_view id : {"daemon_stopped", "tray_stopped", "autostart_disabled",
                              "missing_watch_dirs"}) {
    const bool wanted = std::any_of(first.Issues.begin(), first.Issues.end(),
                                    [&](const HealthIssue& i) {
                                      return i.CanAutoRepair && i.ID == id;
                                    });
    if (!wanted) continue;
    auto [step, err] = runRepair(h, std::string(id));
    // Gathered before the error is looked at, so changes made by a step that failed in part are
    // reported too.
    out.Changed = out.Changed || step.Changed;
    out.RemovedPaths.insert(out.RemovedPaths.end(), step.RemovedPaths.begin(),
                            step.RemovedPaths.end());
    if (err) errors.push_back(err);
  }
  Error joined = Join(std::move(errors));
  out.Repaired = !joined;
  out.Error = joined.Message();
  out.Health = inspectHealthLocked(h);
  // The error returned is always empty: failures are told by Repaired and Error, so the caller
  // gets the whole result where a single failed repair gives only its error.
  return {std::move(out), Error()};
}

// Holds healthMu_ through the whole repair and builds the hooks once, so the steps and the
// inspections between them use the same set.
std::pair<HealthRepairResult, Error> API::repairHealth(const std::string& action) {
  std::lock_guard health(healthMu_);
  return runRepair(healthHooks(), action);
}

Result<HealthRepairResult> API::RepairHealthAction(const std::string& action) {
  auto [result, err] = repairHealth(action);
  // On an error the result and its fresh inspection are dropped, and the caller receives the error
  // alone.
  if (err) return Fail(err);
  return result;
}

}  // namespace yeld::gui
