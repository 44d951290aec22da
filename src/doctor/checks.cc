/*
 * Turns facts gathered by callers into Check values with a status and a translated detail. Most
 * functions take results, errors or small fact structs and test them from the most basic failure
 * to the finest distinction, returning at the first that applies. The explorer, hook and Git
 * checks also read log files from the data directory through readLines. CheckCompanion's result
 * feeds CheckGUI, and CheckRunner relies on SplitCommandLine to find the program in a scheduled
 * command.
 */
#include "doctor/checks.h"

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/fileio/fileio.h"
#include "doctor/platform.h"
#include "hook/log.h"
#include "hook/permission.h"
#include "i18n/format.h"
#include "jsonio/codec.h"
#include "jsonio/timefmt.h"
#include "core/ledger/records_schema.h"
#include "pathutil/pathutil.h"
#include "update/version.h"

namespace yeld::doctor {
namespace {

// Last argument of the denied-access text in CheckHookLog. It asks the reader to upgrade first and
// to send the line to the maintainer if it shows up again.
constexpr std::string_view kMaintainerNote = "把石冢匣子升级到最新版后，再出现时把这一行发给维护者";
// 1048576 bytes; the error text in readLines spells the number out, so change both together.
constexpr int64_t kMaxLine = int64_t{1} << 20;

std::string T(const Diagnostics& d, std::string_view id) { return d.loc.Text(id); }

// The translated text is itself the format string, so the arguments must suit the placeholders of
// that id in every language.
template <class... Args>
std::string F(const Diagnostics& d, std::string_view id, const Args&... args) {
  return i18n::Sprintf(d.loc.Text(id), args...);
}

// The lines of a log file; absent when the file does not exist. A line longer than 1 MiB fails.
Result<std::optional<std::vector<std::string_view>>> readLines(const std::string& path,
                                                               std::string* storage) {
  // The views returned point into *storage, so the caller must keep that string alive and
  // unchanged while using them. An absent file gives an empty optional, an empty file an optional
  // holding no lines. The reader gets a limit of 256 MiB.
  auto text = fileio::ReadSharedIfPresent(path, int64_t{256} << 20);
  if (!text) return Fail(text.error());
  if (!*text) return std::optional<std::vector<std::string_view>>();
  *storage = std::move(**text);
  std::vector<std::string_view> lines;
  std::string_view rest = *storage;
  // A final newline adds no empty line, but blank lines in between are kept: "a\n\nb\n" gives "a",
  // "" and "b".
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The newline is not counted, so a line of exactly 1048576 bytes still passes. One longer line
    // fails the whole file instead of being skipped.
    if (static_cast<int64_t>(line.size()) > kMaxLine) {
      return Fail(Errorf("read {}: line longer than 1048576 bytes", path));
    }
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::optional<std::vector<std::string_view>>(std::move(lines));
}

// Adding half a second before the cast rounds to the nearest second: 59.5 s becomes 1m0s. Once a
// larger unit appears the smaller ones follow, even at zero, so 3600 s gives 1h0m0s. Hours are the
// largest unit, and 25 hours print as 25h0m0s.
std::string compactDuration(Duration d) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)).count();
  if (s <= 0) return "0s";
  std::string out;
  if (s >= 3600) out += fmt::format("{}h", s / 3600);
  if (s >= 60) out += fmt::format("{}m", s / 60 % 60);
  out += fmt::format("{}s", s % 60);
  return out;
}

}  // namespace

// Not being found on PATH, or finding another executable there, is a warning. Not knowing the
// running executable, or failing to compare the two, is a failure because nothing can then be said
// about PATH.
Check CheckPath(const Diagnostics& d, const Result<std::string>& executable,
                const Result<std::string>& found,
                const std::function<Result<bool>(const std::string&, const std::string&)>& same) {
  if (!executable) return Make("path", kFail, executable.error().Message());
  if (!found) {
    return Make("path", kWarn, F(d, "cli.doctor.yeld_is_not_found_on_path_hooks", *executable,
                                 found.error().Message()));
  }
  auto one = same(*found, *executable);
  if (!one) return Make("path", kFail, one.error().Message());
  if (!*one) {
    return Make("path", kWarn,
                F(d, "cli.doctor.path_resolves_to_hooks_use_an_absolute", *found, *executable));
  }
  return Make("path", kPass, T(d, "cli.doctor.path_resolves_to_the_current_executable") + *found);
}

// Looks for the daemon in the folder of the running executable. Both path and err are returned
// beside the finding because CheckGUI builds on them; path stays empty when the executable itself
// is unknown.
Companion CheckCompanion(const Diagnostics& d, const Result<std::string>& executable,
                         const std::string& daemon_name) {
  Companion c;
  if (!executable) {
    c.err = executable.error();
    c.check = Make("yeldd", kFail, c.err.Message());
    return c;
  }
  c.path = pathutil::Join({pathutil::Dir(*executable), daemon_name});
  c.err = RegularFile(c.path, F(d, "cli.doctor.is_not_a_regular_file", c.path));
  if (c.err) {
    c.check = Make("yeldd", kFail, c.err.Message());
  } else {
    c.check = Make("yeldd", kPass, T(d, "cli.doctor.companion_executable_exists") + c.path);
  }
  return c;
}

// Starts from a warning and moves to PASS only at the end; this check never fails. The paths
// looked at are attached on every return, so the JSON shows them even when the detail reports a
// problem.
Check CheckGUI(const Diagnostics& d, const Companion& daemon, const std::string& gui_name,
               const std::function<std::string(const std::string&)>& version) {
  const std::string folder = daemon.path.empty() ? std::string() : pathutil::Dir(daemon.path);
  GUICheck g;
  g.DaemonPath = daemon.path;
  // Without a daemon path there is no folder to join, so the bare file name is reported.
  g.Path = folder.empty() ? gui_name : pathutil::Join({folder, gui_name});
  Check c = Make("gui", kWarn, "");
  if (daemon.err) {
    c.Detail = T(d, "cli.doctor.cannot_verify_gui_companion") + daemon.err.Message() +
               T(d, "cli.doctor.reinstall_yeld_gui_exe_alongside_yeldd_exe");
    c.GUI = g;
    return c;
  }
  if (Error err = RegularFile(g.Path, F(d, "cli.doctor.is_not_a_regular_file", g.Path))) {
    c.Detail = err.Message() + T(d, "cli.doctor.place_yeld_gui_exe_in_the_same") + folder;
    c.GUI = g;
    return c;
  }
  // The version reader may be an empty function; both versions then stay empty and the files are
  // judged by their presence alone.
  if (version) {
    g.Version = version(g.Path);
    g.DaemonVersion = version(g.DaemonPath);
  }
  // A mismatch needs two known versions: 1.2 against 1.3 warns, while 1.2 against an unreadable
  // one passes with a note that only the paths were checked.
  const bool both = !g.Version.empty() && !g.DaemonVersion.empty();
  if (both && g.Version != g.DaemonVersion) {
    c.Detail = F(d, "cli.doctor.gui_version_differs_from_yeldd_reinstall_both", g.Version, g.DaemonVersion);
  } else {
    c.Status = std::string(kPass);
    c.Detail = T(d, "cli.doctor.gui_companion_exists_alongside_yeldd") + g.Path;
    c.Detail += both ? T(d, "cli.doctor.matching_version") + g.Version
                     : T(d, "cli.doctor.comparable_version_metadata_unavailable_path_check_only");
    c.Detail += T(d, "cli.doctor.keep_both_executables_together_when_upgrading");
  }
  c.GUI = g;
  return c;
}

// The first candidate that points at the expected program decides, and a problem with its receipt
// lowers the result to a warning. If none matches, the detail names the target of the last
// candidate, since each pass overwrites it. With no candidates at all the shortcut is reported as
// absent.
Check CheckShortcut(const Diagnostics& d, std::string location, const ShortcutFacts& f) {
  if (!f.found) return Make(std::move(location), kFail, f.found.error().Message());
  std::string detail;
  for (const ShortcutCandidate& c : *f.found) {
    if (!c.target.empty() && f.same(c.target, f.expected)) {
      if (Error err = f.receipt(c.path)) {
        return Make(std::move(location), kWarn,
                    T(d, "cli.doctor.shortcut_ownership_receipt_requires_attention") + err.Message());
      }
      return Make(std::move(location), kPass, fmt::format("{} -> {}", c.path, c.target));
    }
    // A later candidate may still be this installation's.
    detail = T(d, "cli.doctor.shortcut_targets_a_different_installation") + c.target;
  }
  if (detail.empty()) detail = T(d, "cli.doctor.shortcut_is_absent_yeld_init_creates_it");
  return Make(std::move(location), kWarn, std::move(detail));
}

// Sorts the menu's state into a finding from three sources in turn: an inspection error, the
// windows facts, then the registry flag with the state text. When the windows facts are present
// they decide alone and nothing below them is consulted.
Check CheckContextMenu(const Diagnostics& d, const MenuFacts& f) {
  if (f.err) return Make("context-menu", kFail, f.err.Message());
  if (const auto& w = f.windows) {
    if (!w->installed) return Make("context-menu", kInfo, w->detail);
    if (w->languageMismatch) {
      Check c = Make("context-menu", kInfo, w->detail);
      c.Installation = "label-language-mismatch";
      return c;
    }
    if (w->current) return Make("context-menu", w->classicForDeveloperMode ? kInfo : kPass, w->detail);
    return Make("context-menu", kWarn, w->detail);
  }
  // Lists the outdated paths if there are any, otherwise all paths, so the same variable serves
  // the current and the outdated message.
  const std::string listed = fmt::format("{}", fmt::join(f.stale.empty() ? f.paths : f.stale, ", "));
  if (f.registry && f.state == "unavailable") {
    // Explorer's menu needs the daemon beside yeld.exe; init's own words say so.
    std::string text = T(d, "cli.init.unavailable_yeldd_exe_is_missing");
    // The text is written to follow other words and may start with spaces, which would look wrong
    // at the start of a detail.
    text.erase(0, text.find_first_not_of(' '));
    return Make("context-menu", kInfo, std::move(text));
  }
  if (f.registry) {
    // These texts go through HostText with the English wording itself as argument, unlike the ids
    // given to T and F.
    const auto host = [&](std::string_view text) { return d.loc.HostText(text); };
    // States are compared as whole strings, so they must match the inspection's wording exactly. A
    // registry state that matches none of these falls through to the comparisons below and ends as
    // a failure that shows the state.
    if (f.state == "installed, current") {
      return Make("context-menu", kPass,
                  host("classic context menu installed; commands use current executable: ") + f.executable);
    }
    if (f.state == "not installed") return Make("context-menu", kInfo, host("not installed; yeld init --context-menu --yes"));
    if (f.state == "installed, outdated") {
      std::string detail = host("incomplete, modified or commands do not use current executable (") + f.executable + "): ";
      for (const std::string& key : f.stale) detail.append(key).append("; ");
      return Make("context-menu", kWarn, detail);
    }
  }
  if (f.state == "installed, current") {
    return Make("context-menu", kPass, F(d, "cli.doctor.file_manager_actions_current", listed));
  }
  if (f.state == "installed, outdated") {
    return Make("context-menu", kWarn, F(d, "cli.doctor.file_manager_actions_outdated", listed));
  }
  if (f.state == "unavailable") return Make("context-menu", kInfo, T(d, "cli.doctor.file_manager_actions_unavailable"));
  if (f.state == "not installed") return Make("context-menu", kInfo, T(d, "cli.doctor.file_manager_actions_absent"));
  // The inspection could not plan the menu; its reason is the state.
  return Make("context-menu", kFail, f.state);
}

// Reports folders whose label failed repeatedly, by counting the lines of explorer.log that name
// each target. A missing log counts nothing and passes.
Check CheckExplorer(const Diagnostics& d, const config::Loaded& config,
                    const Result<std::vector<std::string>>& targets, const std::string& data_dir) {
  if (config.err) return Make("explorer", kFail, config.err.Message() + T(d, "cli.doctor.check_config_toml_explorer"));
  const config::Explorer& e = config.Config.Explorer;
  const auto broken = [&](const Error& err) {
    return Make("explorer", kFail, err.Message() + T(d, "cli.doctor.inspect_explorer_json_and_explorer_log"));
  };
  if (!targets) return broken(targets.error());
  // Runs parallel to targets: counts[i] belongs to (*targets)[i], which is how the loop further
  // down finds the path again.
  std::vector<int64_t> counts(targets->size(), 0);
  std::string storage;
  auto lines = readLines(pathutil::Join({data_dir, "explorer.log"}), &storage);
  if (!lines) return broken(lines.error());
  const std::string marker = T(d, "cli.doctor.explorer_labels");
  // The targets are sorted: each line is matched against its candidates by binary search rather
  // than against every target.
  if (*lines) {
    for (std::string_view line : **lines) {
      // Whatever precedes the marker, such as a time, is dropped so that the path starts the line.
      // A line without the marker is tried from its beginning.
      if (const size_t at = line.find(marker); at != std::string_view::npos) line.remove_prefix(at + marker.size());
      const size_t colon = line.find(": ");
      // A path may itself contain ": ", so every occurrence is tried as its end. For "/a: b:
      // denied" the candidates are "/a" and then "/a: b", and whichever is a target gets counted.
      for (size_t end = colon; end != std::string_view::npos; end = line.find(": ", end + 1)) {
        const std::string_view path = line.substr(0, end);
        auto it = std::lower_bound(targets->begin(), targets->end(), path,
                                   [](const std::string& a, std::string_view b) { return a < b; });
        // lower_bound gives the first target not less than the path, which may be a different one,
        // hence the equality test. The order must be that of std::string comparison, or matches
        // are missed.
        if (it != targets->end() && *it == path) ++counts[static_cast<size_t>(it - targets->begin())];
      }
    }
  }
  int64_t repeated = 0;
  std::string first;
  for (size_t i = 0; i < counts.size(); ++i) {
    // A single line is tolerated; a target counts as repeated from its second. Counts of 1, 3 and
    // 2 give two repeated targets, and the first named is the one with 3.
    if (counts[i] < 2) continue;
    if (repeated++ == 0) first = (*targets)[i];
  }
  std::string detail = F(d, "cli.doctor.labels_enabled_scope_include_git_retained_cleanup", e.Enabled,
                         T(d, e.Everywhere ? "cli.doctor.all_tracked_locations" : "cli.doctor.downloads_desktop_and_watched_folders"),
                         e.InGit, static_cast<int64_t>(targets->size()), repeated);
  if (repeated == 0) return Make("explorer", kPass, std::move(detail));
  detail += T(d, "cli.doctor.first") + first + T(d, LabelFixID());
  return Make("explorer", kWarn, std::move(detail));
}

// One configuration error yields two findings, so both names stay in the list. With a readable
// configuration both pass whether the icons are shown or hidden, and the detail says which.
std::vector<Check> CheckIcons(const Diagnostics& d, const config::Loaded& config) {
  if (config.err) {
    return {Make("tray-icon", kFail, config.err.Message()), Make("taskbar", kFail, config.err.Message())};
  }
  return {
      Make("tray-icon", kPass,
           config.Config.UI.Tray ? T(d, "cli.doctor.visible")
                                 : T(d, "cli.doctor.hidden_resident_cleanup_and_update_checks_continue")),
      Make("taskbar", kPass,
           config.Config.UI.Taskbar ? T(d, "cli.doctor.visible")
                                    : T(d, "cli.doctor.hidden_shortcuts_can_still_open_the_management")),
  };
}

// Every outcome is INFO, so neither an old version nor a failed update check makes the doctor
// fail.
Check CheckUpdate(const Diagnostics& d, const config::Loaded& config, const update::Cache& cache,
                  const Error& cache_err, std::string_view version) {
  if (config.err) return Make("update", kInfo, config.err.Message());
  // An error in reading the cache takes the place of the error stored in it.
  const std::string last_error = cache_err ? cache_err.Message() : cache.LastError;
  const std::string checked = IsZero(cache.CheckedAt) ? T(d, "cli.doctor.never")
                                                      : jsonio::FormatTime(cache.CheckedAt);
  // With no known latest version the comparison is skipped and newer is reported as false.
  const bool newer = !cache.Latest.Version.empty() && update::Newer(version, cache.Latest.Version);
  std::string detail = F(d, "cli.doctor.check_last_checked_newer", config.Config.Update.Check, checked, newer);
  if (!cache.Latest.Version.empty()) detail += T(d, "cli.doctor.latest") + cache.Latest.Version;
  if (!last_error.empty()) detail += T(d, "cli.doctor.lasterror") + last_error;
  return Make("update", kInfo, std::move(detail));
}

// Judges whether something runs the cleanup for this data directory. Without an installed task, a
// running daemon is enough to pass. With one, the task must be enabled, readable, meant for this
// directory and start the expected daemon file.
Check CheckRunner(const Diagnostics& d, const RunnerFacts& f) {
  if (!f.installed) {
    if (f.running) return Make("runner", kPass, T(d, "cli.doctor.resident_daemon_serves_this_data_directory"));
    return Make("runner", kWarn,
                T(d, f.timer ? "cli.doctor.no_user_timer_serves_this_data_directory"
                             : "cli.doctor.no_runner_serves_this_data_directory_yeld"));
  }
  Check c = Make("runner", kFail, "");
  // Returns before the running daemon is considered, so a disabled task stays a failure even while
  // a daemon serves the directory.
  if (f.disabled) {
    c.Detail = T(d, "cli.doctor.scheduled_task_is_disabled") + f.line;
    return c;
  }
  if (f.lineErr) {
    c.Detail = T(d, "cli.doctor.cannot_read_scheduled_task") + f.lineErr.Message();
  } else if (!f.serves) {
    c.Detail = T(d, "cli.doctor.scheduled_task_does_not_serve_this_data") + f.line;
  } else {
    // Stays empty as long as nothing is wrong with the command; the conditions below run in order,
    // and the emptiness test has to come before front() is used.
    std::string reason;
    auto args = SplitCommandLine(f.line);
    if (!args) {
      reason = args.error().Message();
    } else if (args->empty()) {
      reason = T(d, "cli.doctor.empty_scheduled_command");
    } else if (Error err = RegularFile(args->front(), F(d, "cli.doctor.is_not_a_regular_file", args->front()))) {
      // The file name is compared only after the file is known to exist, so a missing program is
      // reported as such and not as the wrong one. The comparison is exact, including case.
      reason = err.Message();
    } else if (pathutil::Base(args->front()) != f.daemonName) {
      reason = T(d, "cli.doctor.scheduled_command_is_not_yeldd_exe");
    }
    if (reason.empty()) {
      return Make("runner", kPass,
                  T(d, f.timer ? "cli.doctor.user_timer_serves_this_data_directory"
                               : "cli.doctor.scheduled_task_serves_this_data_directory") + f.line);
    }
    c.Detail = T(d, "cli.doctor.invalid_scheduled_executable") + reason;
  }
  // A resident daemon does the work for now, so a broken task becomes a warning, with the reason
  // kept in the detail.
  if (f.running) {
    c.Status = std::string(kWarn);
    c.Detail += T(d, "cli.doctor.a_resident_daemon_currently_serves_this_directory");
  }
  return c;
}

// A supervised entry passes without comparison. Otherwise the login command must equal the wanted
// one character for character, and if no wanted command is known the result is a warning.
Check CheckStartup(const Diagnostics& d, const StartupFacts& f) {
  if (f.login.empty()) {
    return Make("tray-startup", kWarn,
                T(d, f.daemonEnable ? "cli.doctor.tray_login_startup_is_absent_enable_it"
                                    : "cli.doctor.tray_login_startup_is_absent_rerun_yeld"));
  }
  if (f.supervised || (f.wanted && *f.wanted == f.login)) {
    return Make("tray-startup", kPass, T(d, "cli.doctor.tray_starts_at_login") + f.login);
  }
  return Make("tray-startup", kWarn, T(d, "cli.doctor.run_command_differs_from_this_installation") + f.login);
}

// The store, trust and configuration checks share one shape: the caller has already tried to read
// the file, and its error, if any, becomes the detail of a failure.
Check CheckStore(const Diagnostics& d, const Error& err) {
  if (err) return Make("store", kFail, err.Message());
  return Make("store", kPass, T(d, "cli.doctor.store_json_and_its_referenced_graveyard_snapshot"));
}

Check CheckTrust(const Diagnostics& d, const Error& err) {
  if (err) return Make("trust", kFail, err.Message());
  return Make("trust", kPass, T(d, "cli.doctor.trusted_rules_json_is_readable_absence_means"));
}

Check CheckConfig(const Diagnostics& d, const Error& err) {
  if (err) return Make("config", kFail, err.Message());
  return Make("config", kPass, T(d, "cli.doctor.config_toml_is_valid_defaults_apply_when"));
}

// The detail begins with the count and appends each record as "; manifest (status)" with its error
// if it has one. An error from the inspection is added last and causes a warning even when no
// record is pending.
Check CheckRecovery(const Diagnostics& d, const std::vector<PendingEntry>& pending,
                    const Error& err) {
  std::string detail = F(d, "cli.doctor.graveyard_records_need_attention", static_cast<int64_t>(pending.size()));
  for (const PendingEntry& p : pending) {
    detail += fmt::format("; {} ({})", p.manifest, p.status);
    if (!p.error.empty()) detail += fmt::format(": {}", p.error);
  }
  if (err) detail += "; " + err.Message();
  return Make("graveyard-recovery", !pending.empty() || err ? kWarn : kPass, std::move(detail));
}

// An empty result means there is nothing to list: no rules file was found, or its status is
// "absent". The errors are tested in the order the steps depend on each other, from working folder
// to search to loading.
std::optional<Check> CheckProjectRules(const Diagnostics& d, const ProjectRulesFacts& f) {
  if (f.cwdErr) return Make("project-rules", kFail, f.cwdErr.Message());
  if (f.findErr) return Make("project-rules", kWarn, f.findErr.Message());
  if (!f.found) return std::nullopt;
  if (f.loadErr) return Make("project-rules", kWarn, f.loadErr.Message());
  if (f.status == "absent") return std::nullopt;
  return Make("project-rules", kPass, T(d, "cli.doctor.project_rules_permit_automatic_registration"));
}

// Counts the error lines of the last 24 hours in the rotated and the current log and remembers the
// latest one that reports denied access. A missing file is skipped; one that cannot be read fails
// the check.
Check CheckHookLog(const Diagnostics& d, const std::string& data_dir, Time now) {
  Check c = Make("hook-log", kPass, "");
  std::optional<std::pair<Time, std::string>> denial;
  // The rotated file comes first so that lines are met from old to new.
  for (std::string_view name : {"hook.log.1", "hook.log"}) {
    // Owns the text behind the line views and ends with each pass, so anything kept beyond it has
    // to be copied, as denial does with its summary.
    std::string storage;
    auto lines = readLines(pathutil::Join({data_dir, name}), &storage);
    if (!lines) return Make("hook-log", kFail, lines.error().Message());
    if (!*lines) continue;
    for (std::string_view line : **lines) {
      if (!hook::IsErrorLogLine(line)) continue;
      // The time is the text before the first space. A line whose time cannot be parsed, is older
      // than a day or lies in the future is not counted.
      auto stamp = jsonio::ParseTime(line.substr(0, line.find(' ')));
      if (!stamp || *stamp < now - std::chrono::hours(24) || *stamp > now) continue;
      ++c.Errors;
      auto [summary, access] = hook::PermissionSummary(line);
      // With >= the later line wins between equal times, which is the newer one given the order of
      // the files.
      if (access && (!denial || *stamp >= denial->first)) denial = std::make_pair(*stamp, summary);
    }
  }
  if (c.Errors > 0) c.Status = std::string(kWarn);
  c.Detail = F(d, "cli.doctor.error_lines_in_the_last_hours_including", c.Errors);
  if (denial) {
    c.Detail += T(d, "cli.doctor.a_hook_account_reported_denied_access");
    c.Detail += std::string(hook::kPermissionAdvice);
    c.Detail += F(d, "cli.doctor.latest_denied_access_at", jsonio::FormatTime(denial->first),
                  denial->second, std::string(kMaintainerNote));
  }
  return c;
}

// Warns when observations have waited for a minute or when the queue holds dead, invalid or
// partial files. Three pending for 40 seconds pass, while a single dead one warns at once.
Check CheckHookQueue(const Diagnostics& d, const ledger::ObservationQueueStatus& status,
                     const Error& err, Time now) {
  if (err) return Make("hook-queue", kFail, err.Message());
  Check c = Make("hook-queue", kPass, "");
  Duration age{0};
  // A missing or future time for the oldest entry leaves the age at zero instead of making it
  // negative.
  if (!IsZero(status.Oldest) && status.Oldest < now) age = now - status.Oldest;
  // Rounds as compactDuration does, so the status agrees with the age shown: 59.5 s prints as 1m0s
  // and also counts as 60.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(age + std::chrono::milliseconds(500));
  c.Detail = F(d, "cli.doctor.oldest_dead_invalid", d.loc.Count("cli.count.pending_observation", status.Pending),
               compactDuration(age), status.Dead, status.Invalid,
               d.loc.Count("cli.count.incomplete_temporary_file", status.Partial));
  if ((status.Pending > 0 && seconds.count() >= 60) || status.Dead + status.Invalid + status.Partial > 0) {
    c.Status = std::string(kWarn);
  }
  if (status.Dead > 0) c.Detail += T(d, "cli.doctor.failed_requests_are_retained_in_observations_dead");
  c.Queue = status;
  return c;
}

// Counts Git verification timeouts of the last 24 hours in the audit log. It warns from the third
// on; one or two are only mentioned in the detail.
Check CheckSlowGit(const Diagnostics& d, const std::string& data_dir, Time now) {
  Check c = Make("slow-git", kPass, "");
  // Holds the events already counted, across both files, so an entry present in the rotated and
  // the current log counts once.
  std::set<std::tuple<int64_t, std::string, int64_t, std::string, std::string>> seen;
  std::optional<ledger::Event> latest;
  for (std::string_view name : {"audit.jsonl.1", "audit.jsonl"}) {
    std::string storage;
    auto lines = readLines(pathutil::Join({data_dir, name}), &storage);
    if (!lines) return Make("slow-git", kFail, lines.error().Message());
    if (!*lines) continue;
    for (std::string_view line : **lines) {
      // A cheap text search that spares most lines the JSON decoding. The phrase may sit in
      // another field, so the decoded Detail is tested again below.
      if (line.find("context deadline exceeded") == std::string_view::npos) continue;
      ledger::Event e;
      // Unmarshal returns an error, so true means the line did not decode; such a line is skipped
      // and does not fail the check.
      if (jsonio::Unmarshal(line, e)) continue;
      if (e.Action != "retry" || e.Time < now - std::chrono::hours(24) || e.Time > now) continue;
      if (e.Detail.find("context deadline exceeded") == std::string::npos) continue;
      // Only these two openings mean a verification that ran out of time. They must stay equal to
      // the texts written into the audit log.
      if (!e.Detail.starts_with("could not ask Git whether it is tracked:") &&
          !e.Detail.starts_with("final Git verification budget exhausted:")) {
        continue;
      }
      const auto key = std::make_tuple(static_cast<int64_t>(e.Time.time_since_epoch().count()), e.Action, e.ID, e.Path, e.Detail);
      if (!seen.insert(key).second) continue;
      ++c.Errors;
      if (!latest || e.Time >= latest->Time) latest = e;
    }
  }
  c.Detail = F(d, "cli.doctor.git_verification_timeouts_in_the_last_hours", c.Errors);
  if (c.Errors > 2 && latest) {
    c.Status = std::string(kWarn);
    c.Detail += F(d, "cli.doctor.automatic_cleanup_kept_files_in_place_and", latest->ID, latest->Detail);
  }
  return c;
}

Check CheckIdentities(const Diagnostics& d, const std::vector<ledger::Event>& events,
                      const Error& err) {
  Check c = Make("registration-identities", kPass, "");
  // Set before the error is looked at, so the count appears in the JSON even when the detail holds
  // only the error.
  c.Errors = static_cast<int64_t>(events.size());
  if (err) {
    c.Status = std::string(kWarn);
    c.Detail = err.Message();
    return c;
  }
  if (events.empty()) {
    c.Detail = T(d, "cli.doctor.recorded_identities_have_no_location_errors");
    return c;
  }
  c.Status = std::string(kWarn);
  for (const ledger::Event& e : events) {
    if (!c.Detail.empty()) c.Detail += "; ";
    c.Detail += fmt::format("#{}: {}", e.ID, e.Detail);
  }
  return c;
}

// True for a watched item recorded more than a day ago that still cannot be taken as finished:
// either it became stable less than 10 minutes ago, or its last error says it is active. Created
// 25 hours ago and stable for 3 minutes gives true; stable for 15 minutes leaves the answer to the
// error text.
bool AwaitingStability(const ledger::Item& item, Time now) {
  if (item.Source != "watch" || IsZero(item.CreatedAt)) return false;
  if (!(item.CreatedAt < now - std::chrono::hours(24))) return false;
  if (item.Watch && !IsZero(item.Watch->StableSince) && item.Watch->StableSince <= now &&
      now - item.Watch->StableSince < std::chrono::minutes(10)) {
    return true;
  }
  // Matches the beginning of stored messages, so rewording them where they are written would make
  // this return false.
  return item.LastError.starts_with("folder child is still active") ||
         item.LastError.starts_with("download temporary name is still present:");
}

// Summarises the folder policies in a WatchCheck and builds the detail from the same numbers. A
// null state is the failing case, and state_err is read only then.
Check CheckWatches(const Diagnostics& d, const ledger::State* state, const Error& state_err,
                   Time now,
                   const std::function<WatchResolution(const ledger::WatchPolicy&)>& resolve) {
  if (state == nullptr) {
    return Make("watch", kFail, T(d, "cli.doctor.cannot_inspect_folder_policies") +
                                    state_err.Message() + T(d, "cli.doctor.check_store_json"));
  }
  WatchCheck w;
  w.Policies = static_cast<int64_t>(state->Watches.size());
  w.Exemptions = static_cast<int64_t>(state->WatchExemptions.size());
  std::string first_error;
  for (const ledger::WatchPolicy& p : state->Watches) {
    w.Exclusions += static_cast<int64_t>(p.Exclusions.size());
    if (p.Consent == "pending") ++w.Pending;
    // Without a resolver every policy counts as available and nothing is skipped.
    WatchResolution r = resolve ? resolve(p) : WatchResolution{};
    if (r.err) {
      // Tested before the increment, so the path and the error both come from the first
      // unavailable policy. The error text is not part of WatchCheck and goes only into the
      // detail.
      if (w.Unavailable == 0) {
        w.FirstUnavailable = p.Path;
        first_error = r.err.Message();
      }
      ++w.Unavailable;
    }
    for (auto& s : r.skips) w.Skipped.push_back(std::move(s));
  }
  for (const ledger::Item& item : state->Items) {
    if (!AwaitingStability(item, now)) continue;
    if (w.Unstable == 0) w.FirstUnstable = item.Path;
    ++w.Unstable;
  }
  Check c = Make("watch", kPass, "");
  c.Detail = F(d, "cli.doctor.pending_approval_older_than_day_still_awaiting",
               d.loc.Count("cli.count.folder_policy", w.Policies), w.Pending,
               d.loc.Count("cli.count.unavailable_changed_folder", w.Unavailable),
               d.loc.Count("cli.count.exclusion", w.Exclusions),
               d.loc.Count("cli.count.exemption", w.Exemptions), d.loc.Count("cli.count.item", w.Unstable));
  // Exclusions, exemptions and skipped entries are listed but do not cause a warning.
  if (w.Pending + w.Unavailable + w.Unstable > 0) c.Status = std::string(kWarn);
  if (w.Unavailable > 0) {
    c.Detail += F(d, "cli.doctor.first_unavailable_reconnect_the_folder_or_review", w.FirstUnavailable, first_error);
  }
  if (w.Unstable > 0) {
    c.Detail += T(d, "cli.doctor.first_awaiting_stability") + w.FirstUnstable +
                T(d, "cli.doctor.check_for_unfinished_downloads_or_open_writers");
  }
  for (const WatchSkipEntry& s : w.Skipped) c.Detail += fmt::format("; {}: {}; {}", s.Path, s.Reason, s.Manage);
  // Moved last, because the detail above is still built from its fields.
  c.Watch = std::move(w);
  return c;
}

namespace {

// A missing key gives an empty string, so the texts below can be put together without testing for
// each value.
std::string value(const extres::DoctorCheck& c, const std::string& key) {
  auto it = c.Data.find(key);
  return it == c.Data.end() ? std::string() : it->second;
}

// Reads the count as plain decimal digits: "12" gives 12. A missing value or any other character,
// as in "-3" or "1x", gives 0.
int64_t count(const extres::DoctorCheck& c) {
  const std::string v = value(c, "count");
  int64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return 0;
    n = n * 10 + (ch - '0');
  }
  return n;
}

// Maps the provider's fixed summary key to a translated text and fills in values from its data. An
// unknown key gives an empty string, which tells ProviderCheck to use the provider's own words.
std::string providerText(const Diagnostics& d, const extres::DoctorCheck& c) {
  const std::string& k = c.Summary;
  if (k == "docker-available") return T(d, "cli.doctor.containers_stop_at_expiry_and_retain_their");
  if (k == "podman-available") return T(d, "cli.doctor.podman_available");
  if (k == "nerdctl-available") return T(d, "cli.doctor.nerdctl_available");
  if (k == "docker-targets-ok") return T(d, "cli.doctor.container_docker_endpoints_and_daemon_identities_are");
  if (k == "podman-targets-ok") return T(d, "cli.doctor.podman_targets_ok");
  if (k == "nerdctl-targets-ok") return T(d, "cli.doctor.nerdctl_targets_ok");
  if (k == "docker-unavailable") return T(d, "cli.doctor.docker_unavailable_container_discovery_skipped") + value(c, "diagnostic");
  if (k == "podman-unavailable") return T(d, "cli.doctor.podman_unavailable") + value(c, "diagnostic");
  if (k == "nerdctl-unavailable") return T(d, "cli.doctor.nerdctl_unavailable") + value(c, "diagnostic");
  if (k == "docker-targets-legacy") return F(d, "cli.doctor.legacy_v14_container_references_have_no_docker", count(c));
  if (k == "podman-targets-missing") return F(d, "cli.doctor.podman_targets_missing", count(c));
  if (k == "nerdctl-targets-missing") return F(d, "cli.doctor.nerdctl_targets_missing", count(c));
  const std::string dir = value(c, "dir");
  // Tells how to inspect the volume; shared by the three volume cases at the end that close with
  // it.
  const std::string hint = F(d, "cli.doctor.volume_inspect", value(c, "daemon"), value(c, "volume"), value(c, "archive"));
  if (k == "volume-incomplete") return F(d, "cli.doctor.volume_incomplete", value(c, "name"), value(c, "path"));
  if (k == "volume-entry-invalid") return dir + ": " + F(d, "cli.doctor.volume_entry_invalid", value(c, "prefix"));
  if (k == "volume-phase-unknown") return dir + ": " + F(d, "cli.doctor.volume_phase_unknown", value(c, "phase"));
  if (k == "volume-manifest-invalid") return dir + ": " + F(d, "cli.doctor.volume_manifest_invalid", value(c, "manifest"));
  if (k == "volume-manifest-mismatch") return dir + ": " + F(d, "cli.doctor.volume_manifest_mismatch", value(c, "archive"));
  if (k == "volume-unconfirmed") return T(d, "cli.doctor.volume_unconfirmed") + "; " + hint;
  if (k == "volume-events") return T(d, "cli.doctor.volume_events") + "; " + hint;
  if (k == "volume-commit") return T(d, "cli.doctor.volume_commit") + "; " + hint;
  return {};
}

}  // namespace

// Code and status are passed on unchanged. The detail is the translated text, else the provider's
// detail, else its summary key, so a new key still shows something before it is translated.
Check ProviderCheck(const Diagnostics& d, const extres::DoctorCheck& c) {
  std::string detail = providerText(d, c);
  if (detail.empty()) detail = !c.Detail.empty() ? c.Detail : c.Summary;
  return Make(c.Code, c.Status, std::move(detail));
}

// Combines all agents into one finding whose status is the worst met. An empty list passes with an
// empty detail.
Check CheckExtension(const Diagnostics& d, std::string_view kind,
                     const Result<std::string>& executable,
                     const std::vector<ExtensionEntry>& entries) {
  if (!executable) return Make(std::string(kind), kFail, executable.error().Message());
  Check c = Make(std::string(kind), kPass, "");
  for (const ExtensionEntry& e : entries) {
    std::string entry;
    if (e.err) {
      c.Status = std::string(kFail);
      entry = fmt::format("{}: {}", e.agent, e.err.Message());
    } else {
      // An outdated installation warns but must not lower a failure set by an earlier agent. One
      // that is not installed leaves the status alone and only adds the install command.
      if (e.installed && !e.current && c.Status != kFail) c.Status = std::string(kWarn);
      std::string status = e.status;
      if (!e.installed) {
        status += T(d, "cli.doctor.install_with_yeld_init_g_agent") + e.agent + (kind == "mcp" ? " --mcp" : "");
      }
      entry = e.agent + T(d, "cli.doctor.global") + status;
    }
    if (!c.Detail.empty()) c.Detail += "; ";
    c.Detail += entry;
  }
  return c;
}

Check CheckSkippedAgents(const Diagnostics& d, int64_t skipped) {
  return Make("agents", kInfo, F(d, "cli.doctor.additional_agents", skipped));
}

Check NotAvailable(const Diagnostics& d, std::string name) {
  return Make(std::move(name), kInfo, T(d, "cli.doctor.desktop_integration_not_available"));
}

// A failed probe is only a warning: the detail says that changes to the context menu and login
// startup will fail.
Check CheckRegistryTransactions(const Diagnostics& d, const Error& probe) {
  if (!probe) return Make("registry-transactions", kPass, T(d, "cli.doctor.ktm_is_available_empty_transaction_rolled_back"));
  return Make("registry-transactions", kWarn,
              T(d, "cli.doctor.ktm_unavailable") + probe.Message() +
                  T(d, "cli.doctor.context_menu_and_login_startup_changes_fail"));
}

// Splits on spaces and tabs outside double quotes. Quotes may open in the middle of an argument,
// so a"b c"d is the single argument ab cd. An unquoted path with a space is split there, and its
// first part would be taken as the program.
Result<std::vector<std::string>> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::string cur;
  // any records that a quote was opened in the current argument, so "" yields an empty argument
  // instead of vanishing.
  bool quoted = false, any = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Inside quotes a backslash escapes only a quote or another backslash. In "C:\Program
      // Files\x.exe" the backslashes therefore stay as they are, but a quoted folder that ends in
      // one needs it doubled, or the closing quote is taken as text.
      if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        cur.push_back(line[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        cur.push_back(c);
      }
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ' ' || c == '\t') {
      // Runs of blanks add nothing, since cur is empty and any is false between them.
      if (any || !cur.empty()) args.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur.push_back(c);
    }
  }
  if (quoted) return Fail(Errorf("unterminated quote in command line {}", line));
  // The last argument has no blank after it to finish it, so it is added here.
  if (any || !cur.empty()) args.push_back(cur);
  return args;
}

}  // namespace yeld::doctor
