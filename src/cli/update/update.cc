/*
 * Shows the update status, refreshes the cached release information or installs the cached
 * release, depending on the flags. The command first validates the flag combination and finds the
 * data directory. --apply alone then goes straight to install, while the other forms load the
 * configuration and cache and, with --check, query again. Without --apply the result ends in
 * showUpdate; with both flags, install runs only after a check that left no error.
 */
#include "cli/update/update.h"

#include "cli/cmdutil/cmdutil.h"
#include "config/config.h"
#include "i18n/format.h"
#include "procrun/procrun.h"
#include "textutil/textutil.h"
#include "update/apply.h"
#include "update/handoff.h"
#include "update/platform.h"
#include "update/version.h"
#include "userdirs/userdirs.h"

namespace yeld::cli::update {

namespace {

namespace up = yeld::update;

// Composes the whole status before writing it once. Nothing is installed from here; the text only
// tells the user how to update.
Error showUpdate(Command& cmd, const std::string& home, const up::Cache& cache, bool enabled, const std::string& version) {
  const IO& io = cmd.io();
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  auto exe = procrun::SelfExecutable();
  // An unknown own path becomes an empty string, so the status can still be shown. install treats
  // the same failure as an error.
  const std::string path = exe ? *exe : std::string();
  const std::string latest = cache.Latest.Version;
  const up::ReviewResult review = up::Review(path, version, latest, *io.env);
  const bool newer = up::Newer(version, latest);
  std::string out = i18n::Sprintf(loc.Text("cli.update.status"), version, latest, newer, enabled, review.channel);
  const std::string command = up::Command(review.channel, latest, path);
  // A command for the install channel takes precedence and is shown whether or not a newer version
  // exists. Only without one does a newer release lead to the --apply hint, or to the reason it is
  // blocked.
  if (!command.empty()) {
    out += loc.Text("cli.update.update") + " " + command + "\n";
  } else if (newer) {
    if (review.can_apply) {
      out += loc.Text("cli.update.update_run_yeld_update_apply_replaces_only") + "\n";
    } else if (!review.reason.empty()) {
      out += up::BlockedError{review.reason, review.detail}.Message() + "\n";
    }
  }
  // What a release server or a redirect said, and what the files of the data directory hold, is
  // shown with its control characters escaped.
  if (!cache.Latest.URL.empty()) out += loc.Text("cli.update.release") + " " + textutil::Escape(cache.Latest.URL) + "\n";
  if (!cache.LastError.empty()) out += loc.Text("cli.update.last_check") + " " + textutil::Escape(cache.LastError) + "\n";
  if (IsZero(cache.CheckedAt)) out += loc.Text("cli.update.no_cached_check_run_yeld_update_check") + "\n";
  auto last = up::ReadLastApply(home);
  // Two levels are tested: the read may fail, or it may succeed with no earlier update recorded.
  // Only a real record is printed.
  if (last && *last) {
    const up::LastApply& l = **last;
    out += i18n::Sprintf(loc.Text("cli.update.last_update_to_success_installed_log"), textutil::Escape(l.result.TargetVersion),
                         l.Success, textutil::Escape(l.Version), textutil::Escape(l.result.LogPath));
    if (!l.Error.empty()) out += textutil::Escape(l.Error) + "\n";
  }
  if (Error err = io.out->Write(out)) return err;
  // A failure to read the last update's record is returned after the output, so the rest of the
  // status is not lost.
  return last ? Error() : last.error();
}

// Hands over the running version, not a target: there is no version argument on the command line.
Error install(Command& cmd, const std::string& home, const std::string& version) {
  const IO& io = cmd.io();
  auto exe = procrun::SelfExecutable();
  if (!exe) return exe.error();
  return up::ApplyUpdate(io.ctx, home, *exe, version, cmd.GetInt("wait-pid"), cmd.GetBool("relaunch-gui"),
                         [&io](const std::string& text) { return io.out->Write(text); }, *io.env);
}

}  // namespace

std::unique_ptr<Command> NewCmd(std::string version, std::optional<yeld::update::Checker> checker) {
  auto c = std::make_unique<Command>("update");
  c->short_text = "Check or install a stable update";
  c->args = ArgRule::None();
  c->BoolFlag("check", 0, "check GitHub now, including when automatic checks are disabled");
  c->BoolFlag("apply", 0,
              "download, verify and install the cached newer stable release (a manual install replaces only "
              "Cairnbox's own programs)");
  // The two flags of the updater copy the desktop window starts; on Linux that window is yeld-gui.
  const std::string whose =
      yeld::update::OS() == "windows" ? "(Windows and macOS desktop app)" : "(the desktop window's updater)";
  c->IntFlag("wait-pid", 0, 0, "wait for this process to exit before updating " + whose);
  c->BoolFlag("relaunch-gui", 0, "reopen the desktop window after updating " + whose);
  // The version and the optional checker are captured by value, since the handler runs after
  // NewCmd has returned.
  c->run = [version, checker](Command& cmd, const std::vector<std::string>&) -> Error {
    const IO& io = cmd.io();
    const i18n::Localizer loc = cmdutil::Localizer(*io.env);
    const bool apply = cmd.GetBool("apply"), check = cmd.GetBool("check");
    const int64_t wait_pid = cmd.GetInt("wait-pid");
    // Zero is also the default, so Changed tells the two apart: an omitted flag passes, while an
    // explicit 0 or a negative number such as -5 is refused.
    if (wait_pid < 0 || (cmd.Changed("wait-pid") && wait_pid == 0)) {
      return Error(loc.Text("cli.update.wait_pid_must_be_a_positive_process"));
    }
    if (!apply && (wait_pid > 0 || cmd.GetBool("relaunch-gui"))) {
      return Error(loc.Text("cli.update.wait_pid_and_relaunch_gui_require_apply"));
    }
    userdirs::Dir data = userdirs::Data(*io.env);
    if (data.err) return data.err;
    // Taken before the configuration is loaded, so a configuration that cannot be read does not
    // stop an install from the cache.
    if (apply && !check) return install(cmd, data.path, version);
    config::Loaded loaded = config::Load(*io.env);
    if (loaded.err) return loaded.err;
    const bool enabled = loaded.Config.Update.Check;
    auto [cache, kept] = yeld::update::Read(data.path);
    if (check) {
      yeld::update::Checker ch = checker.value_or(yeld::update::CheckerFor(data.path, *io.env, version));
      // A checker passed to NewCmd may be only partly filled. Its own values win, and just the
      // gaps are taken from this run.
      if (ch.Home.empty()) ch.Home = data.path;
      if (ch.env == nullptr) ch.env = io.env;
      if (ch.Version.empty()) ch.Version = version;
      auto [checked, err] = ch.Check(io.ctx, enabled, true);
      // The outcome of the check replaces both the cache and the earlier read error, so a bad
      // cache file no longer counts once a check succeeds.
      cache = checked;
      kept = err;
    }
    if (!apply) {
      // For a status, the error becomes the "last check" line instead of failing the command, and
      // the cached release is still shown.
      if (kept) cache.LastError = kept.Message();
      return showUpdate(cmd, data.path, cache, enabled, version);
    }
    if (kept) return kept;
    // The check can return no error and still leave one recorded in the cache. Either kind stops
    // the install.
    if (!cache.LastError.empty()) return Error(i18n::Sprintf(loc.Text("cli.update.check_update"), cache.LastError));
    return install(cmd, data.path, version);
  };
  return c;
}

}  // namespace yeld::cli::update
