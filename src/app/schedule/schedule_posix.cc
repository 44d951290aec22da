/*
 * Installs, removes and reports the runner timer and the sign-in start through unit files, a
 * desktop entry and systemctl --user. The files on disk are the only record: the code rebuilds the
 * text this installation would write and refuses to change a file that differs from it. Installing
 * writes the files, then reloads systemd, then enables; removing disables first, while the unit
 * still exists, and then deletes. Without a user manager the runner cannot be installed and the
 * sign-in start falls back to the desktop entry. Environment, program paths and systemctl itself
 * can be replaced through ops().
 */
#include <filesystem>

#include <fmt/format.h>

#include "app/schedule/schedule.h"
#include "core/fileio/fileio.h"
#include "core/fs/fs.h"
#include "errors/quote.h"
#include "jsonio/writer.h"
#include "pathutil/pathutil.h"
#include "textutil/textutil.h"
#include "userdirs/userdirs.h"

namespace yeld::app::schedule {

// Task Scheduler output does not occur on this system, so the bytes pass through unchanged.
std::string schtasksText(std::string_view bytes) { return std::string(bytes); }

namespace platform {
// Cleaning lets different spellings of one path lead to the same startup name; letter case is not
// folded here.
std::string StartupKeyPath(const std::string& data_dir) { return pathutil::Clean(data_dir); }
}  // namespace platform

namespace {

namespace stdfs = std::filesystem;

// Looked up anew at each call, so a replaced environment takes effect at once. The pointer is
// borrowed and must outlive its use.
const procrun::Env& Env() { return ops().env != nullptr ? *ops().env : procrun::ProcessEnv(); }

// Adds --user before choosing the runner, so a replacement in ops().run sees it too:
// {"daemon-reload"} arrives as {"--user", "daemon-reload"}, without a program name.
procrun::Output Systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "--user");
  if (ops().run) return ops().run(args);
  procrun::Output out;
  auto path = procrun::LookPath("systemctl", Env());
  if (!path) {
    // A missing systemctl looks like a failed run with no output, so callers need no separate case
    // for it; ManagerRuns then answers false.
    out.error = path.error();
    return out;
  }
  procrun::Command cmd;
  cmd.path = *path;
  cmd.args = std::move(args);
  // Passes on a short list of variables. XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS are how
  // systemctl finds the user manager; a variable that is not set is left out instead of being
  // passed empty.
  cmd.env = [] {
    std::vector<std::string> entries;
    for (const char* name : {"PATH", "HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "USER",
                             "LANG", "LC_ALL"}) {
      if (auto v = Env().Lookup(name)) entries.push_back(std::string(name) + "=" + *v);
    }
    return entries;
  }();
  cmd.timeout = std::chrono::seconds(30);
  return procrun::RealRunner().Run(Context(), cmd);
}

// Turns a run into an Error, empty on success, so callers can return it directly. Both output
// streams are appended with trailing newlines and spaces trimmed, since systemctl explains a
// failure there.
Error Failed(std::string_view what, const procrun::Output& out) {
  if (!out.error) return Error();
  std::string text = out.out + out.err;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return Error(fmt::format("systemctl --user {}: {}{}", what, out.error.Message(),
                           text.empty() ? "" : ": " + text),
               {out.error});
}

// Decides by the printed word first, because is-system-running exits with a failure for degraded
// and for the starting states, in all of which the manager can still take commands. An unlisted
// word counts only if the command succeeded, so offline with a failing exit gives false, as does
// empty output.
bool ManagerRuns() {
  procrun::Output out = Systemctl({"is-system-running"});
  std::string state = out.out;
  while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
  return state == "running" || state == "degraded" || state == "starting" ||
         state == "initializing" || (!out.error && !state.empty());
}

Result<std::string> UnitDir() {
  auto base = userdirs::platform::ConfigBase(Env());
  if (!base) return Fail(base.error());
  return pathutil::Join({*base, "systemd", "user"});
}

// The name carries the hash of the data directory, so entries of several directories can coexist.
// The runner's unit names are fixed, so a user has just one runner.
Result<std::string> AutostartPath(const std::string& data_dir) {
  auto base = userdirs::platform::ConfigBase(Env());
  if (!base) return Fail(base.error());
  return pathutil::Join({*base, "autostart", startupName(data_dir) + ".desktop"});
}

// The file's text; nullopt when absent. Anything but a regular file is an error.
Result<std::optional<std::string>> ReadIfPresent(const std::string& path) {
  // Asked by every command that checks whether the daemon is scheduled; usually absent.
  return fileio::ReadSharedIfPresent(path);
}

Error WriteFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  // The systemd/user or autostart folder may not exist yet; an existing one is no error.
  stdfs::create_directories(stdfs::path(path).parent_path(), ec);
  if (ec) return Errorf("create {}: {}", stdfs::path(path).parent_path().string(), ec.message());
  return fileio::WriteDurably(path, text);
}

Error RemoveFile(const std::string& path) {
  std::error_code ec;
  stdfs::remove(stdfs::path(path), ec);
  // A file that is already gone counts as removed, so removal can be repeated.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Errorf("remove {}: {}", path, ec.message());
  }
  return Error();
}

// The three paths that go into the unit and entry texts. Two installations that agree in all three
// write identical files and therefore own each other's.
struct Installation {
  std::string daemon;
  std::string data_dir;
  std::string config_dir;
};

// With need_daemon the program is located through DaemonPath and a failure stops the caller.
// Without it the path is only composed beside the running program, so removal and previews do not
// depend on that lookup. Both ways must give the same path, or files written after one would look
// foreign after the other.
Result<Installation> Current(const std::string& data_dir, bool need_daemon) {
  Installation in;
  in.data_dir = data_dir;
  if (need_daemon) {
    auto daemon = ops().daemon_path ? ops().daemon_path() : DaemonPath();
    if (!daemon) return Fail(daemon.error());
    in.daemon = *daemon;
  } else {
    auto self = ops().self ? ops().self() : procrun::SelfExecutable();
    if (!self) return Fail(self.error());
    in.daemon = pathutil::Join({pathutil::Dir(*self), app::platform::DaemonFileName()});
  }
  userdirs::Dir config = userdirs::Config(Env());
  if (config.err) return Fail(config.err);
  in.config_dir = config.path;
  return in;
}

// systemd ignores a unit line that is not UTF-8 and a desktop session the whole entry, so a unit
// or entry holding such a path would be written and reported enabled, yet start nothing.
Error Expressible(const Installation& in) {
  for (const std::string* path : {&in.daemon, &in.data_dir, &in.config_dir}) {
    if (!jsonio::ValidUTF8(*path)) {
      return Errorf("cannot start the daemon at sign-in or on a schedule for {}: systemd units and "
                    "desktop entries hold only UTF-8 text",
                    Quote(*path));
    }
  }
  return Error();
}

// The hourly interval applies only when the login start is verified as this installation's, since
// the resident then does the work in between. An unreadable or edited unit counts as absent here
// and gives 5 minutes.
std::chrono::minutes Interval(const Installation& in) {
  auto login = installedLoginTask(in.data_dir, in.daemon, in.config_dir);
  return login && login->installed ? std::chrono::minutes(60) : std::chrono::minutes(5);
}

// Whether the runner's files are this installation's (the timer at either interval).
struct RunnerFiles {
  // Unset means the file is absent, which is different from an empty file.
  std::optional<std::string> service, timer;
  // Also true when both files are absent, so callers that care about absence must test for it
  // separately.
  bool owned = false;
};

Result<RunnerFiles> ReadRunner(const std::string& dir, const Installation& in) {
  RunnerFiles f;
  auto service = ReadIfPresent(pathutil::Join({dir, kRunnerService}));
  if (!service) return Fail(service.error());
  auto timer = ReadIfPresent(pathutil::Join({dir, kRunnerTimer}));
  if (!timer) return Fail(timer.error());
  f.service = *service;
  f.timer = *timer;
  const bool service_ok = !f.service || *f.service == runnerServiceUnit(in.daemon, in.data_dir, in.config_dir);
  // Both intervals are accepted because turning the sign-in start on or off does not rewrite the
  // timer. A timer written at 5 minutes remains ours after Interval has moved to 60, and
  // InstallSchedule can then update it.
  const bool timer_ok = !f.timer || *f.timer == runnerTimerUnit(std::chrono::minutes(5)) ||
                        *f.timer == runnerTimerUnit(std::chrono::minutes(60));
  f.owned = service_ok && timer_ok;
  return f;
}

// The ExecStart of a service unit's text, unquoted into its arguments.
std::vector<std::string> ExecArgs(std::string_view text) {
  std::vector<std::string> args;
  // The leading newline ties the match to the start of a line; with it the key is 11 characters
  // long, which is the offset skipped below.
  const auto at = text.find("\nExecStart=");
  if (at == std::string_view::npos) return args;
  auto line = text.substr(at + 11);
  line = line.substr(0, line.find('\n'));
  std::string cur;
  // any records that quotes were opened, so that "" yields an empty argument instead of vanishing.
  bool quoted = false, any = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Undoes systemdQuote: backslash n becomes a newline, any other escaped character stands for
      // itself, and a doubled % or $ becomes one. For example, "/a b/50%%" gives /a b/50%.
      if (c == '\\' && i + 1 < line.size()) {
        const char n = line[++i];
        cur.push_back(n == 'n' ? '\n' : n);
      } else if (c == '"') {
        // A closing quote does not end the argument, only a space outside quotes does, so "a"b
        // reads as ab.
        quoted = false;
      } else if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) {
        cur.push_back(c);
        ++i;
      } else {
        cur.push_back(c);
      }
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ' ') {
      // Runs of spaces produce no empty arguments.
      if (any || !cur.empty()) args.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur.push_back(c);
    }
  }
  // The last argument has no space after it to push it.
  if (any || !cur.empty()) args.push_back(cur);
  return args;
}

// For display, not for running: plain arguments stay as they are, while an empty one or one with
// blanks, quotes, backslashes or dollar signs is quoted so its limits stay visible.
std::string CommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out.push_back(' ');
    out += a.find_first_of(" \t\"'\\$") == std::string::npos && !a.empty() ? a : Quote(a);
  }
  return out;
}

}  // namespace

Result<LoginTask> installedLoginTask(const std::string& data_dir, const std::string& daemon,
                                     const std::string& config_dir) {
  auto dir = UnitDir();
  if (!dir) return Fail(dir.error());
  const std::string name = residentUnitName(data_dir);
  auto text = ReadIfPresent(pathutil::Join({*dir, name}));
  if (!text) return Fail(text.error());
  if (!*text) return LoginTask{};
  // Any difference counts, be it another daemon path, another config directory or a hand edit.
  // Returning an error instead of "not installed" keeps SetAutostart from overwriting or deleting
  // the unit.
  if (**text != residentServiceUnit(daemon, data_dir, config_dir)) {
    return Fail(Errorf("preserving unverified or edited login task {}", Quote(name)));
  }
  return LoginTask{true, name};
}

Error runLoginTask(const std::vector<std::string>& args, std::string* output) {
  // The daemon control speaks in the Task Scheduler's words: /Run /TN <name> /HRESULT.
  if (args.size() < 3 || args[0] != "/Run") return fs::ErrUnsupported;
  // The third argument is the unit name. The output is handed over even when the start failed, and
  // the caller may pass null to go without it.
  procrun::Output out = Systemctl({"start", args[2]});
  if (output != nullptr) *output = out.out + out.err;
  return out.error;
}

// Everything that can refuse (paths, encoding, manager, ownership) is checked before the first
// write, so a refusal leaves the disk untouched.
Error InstallSchedule(const std::string& data_dir) {
  auto in = Current(data_dir, true);
  if (!in) return in.error();
  if (Error err = Expressible(*in)) return err;
  if (!ManagerRuns()) return ErrNoUserManager;
  auto dir = UnitDir();
  if (!dir) return dir.error();
  auto files = ReadRunner(*dir, *in);
  if (!files) return files.error();
  if (!files->owned) {
    return Errorf("preserving scheduled task {}: {} does not match this installation", Quote(kRunnerTimer),
                  pathutil::Join({*dir, files->service && *files->service != runnerServiceUnit(in->daemon, in->data_dir, in->config_dir) ? kRunnerService : kRunnerTimer}));
  }
  const std::string service = runnerServiceUnit(in->daemon, in->data_dir, in->config_dir);
  const std::string timer = runnerTimerUnit(Interval(*in));
  bool changed = false;
  // An absent file compares unequal to any text, so this covers both a first install and an
  // update.
  if (files->service != service) {
    if (Error err = WriteFile(pathutil::Join({*dir, kRunnerService}), service)) return err;
    changed = true;
  }
  if (files->timer != timer) {
    if (Error err = WriteFile(pathutil::Join({*dir, kRunnerTimer}), timer)) return err;
    changed = true;
  }
  // systemd works from its loaded copy of the units, so new text has no effect until a reload;
  // unchanged files skip it.
  if (changed) {
    if (Error err = Failed("daemon-reload", Systemctl({"daemon-reload"}))) return err;
  }
  // Runs even when nothing was written, so installing again turns a disabled timer back on.
  return Failed("enable", Systemctl({"enable", "--now", std::string(kRunnerTimer)}));
}

Error RemoveSchedule(const std::string& data_dir) {
  auto in = Current(data_dir, false);
  if (!in) return in.error();
  auto dir = UnitDir();
  if (!dir) return dir.error();
  auto files = ReadRunner(*dir, *in);
  if (!files) return files.error();
  // Nothing installed is a success. This must come before the ownership test, which is also true
  // for two absent files.
  if (!files->service && !files->timer) return Error();
  if (!files->owned) {
    return Errorf("scheduled task {} is not owned by this installation; preserved", Quote(kRunnerTimer));
  }
  // Disabling needs the unit file, whose Install section tells systemctl which link to drop, so it
  // precedes the deletion; --now also stops the running timer.
  if (ManagerRuns()) {
    if (Error err = Failed("disable", Systemctl({"disable", "--now", std::string(kRunnerTimer)}))) {
      return err;
    }
  }
  // Both removals run before their errors are joined, so a failure on the timer does not leave the
  // service file untried.
  if (Error err = Join({RemoveFile(pathutil::Join({*dir, kRunnerTimer})),
                        RemoveFile(pathutil::Join({*dir, kRunnerService}))})) {
    return err;
  }
  // The files are gone by now, so a failed reload does not turn the removal into an error.
  if (ManagerRuns()) (void)Systemctl({"daemon-reload"});
  return Error();
}

std::string RunnerName() { return std::string(kRunnerTimer); }

std::string EnableSummary() {
  return fmt::format(
      "Enable the user scheduler ({}: hourly with tray supervision, every 5 minutes otherwise) and "
      "the daemon at sign-in (systemd user units, else the XDG autostart entry)",
      kRunnerTimer);
}

// Cuts the line out of the real unit text instead of building it again, so it cannot drift from
// what is written. It keeps systemd's quoting, unlike the lines made by CommandLine.
std::string RunnerCommandLine(const std::string& daemon, const std::string& data_dir,
                              const std::string& config_dir) {
  const std::string unit = runnerServiceUnit(daemon, data_dir, config_dir);
  constexpr std::string_view kExec = "\nExecStart=";
  const std::size_t at = unit.find(kExec);
  if (at == std::string::npos) return {};
  const std::size_t from = at + kExec.size();
  return unit.substr(from, unit.find('\n', from) - from);
}

// Changes nothing and returns failures as text too, since the result is only shown. It checks in
// the same order as RemoveSchedule: query errors, absence, then ownership.
std::string PreviewScheduleRemoval(const std::string& data_dir) {
  auto in = Current(data_dir, false);
  auto dir = UnitDir();
  if (!in || !dir) {
    return fmt::format("query failed for scheduled task {}: {}", Quote(kRunnerTimer),
                       (!in ? in.error() : dir.error()).Message());
  }
  auto files = ReadRunner(*dir, *in);
  if (!files) {
    return fmt::format("query failed for scheduled task {}: {}", Quote(kRunnerTimer), files.error().Message());
  }
  if (!files->service && !files->timer) {
    return fmt::format("unchanged scheduled task {} (absent)", Quote(kRunnerTimer));
  }
  // The unit may have been edited by hand: its words are shown escaped, never as terminal input.
  const std::string target = files->service ? textutil::Escape(CommandLine(ExecArgs(*files->service))) : "";
  if (files->owned) {
    return fmt::format("remove scheduled task {} (independent fallback)\n    {}", Quote(kRunnerTimer), target);
  }
  return fmt::format(
      "preserve scheduled task {}: task belongs to another installation (path, home, config)\n    {}",
      Quote(kRunnerTimer), target);
}

// Looks only at the timer file. It does not tell whether the timer is enabled or whose it is, and
// a failed lookup reads as not installed.
bool ScheduleInstalled() {
  auto dir = UnitDir();
  if (!dir) return false;
  std::error_code ec;
  return stdfs::is_regular_file(stdfs::path(pathutil::Join({*dir, kRunnerTimer})), ec);
}

// Both files must be there to count as installed. A disabled runner still returns its command line
// beside the error, so a caller can show what would run.
Target ScheduleTarget() {
  auto dir = UnitDir();
  if (!dir) return {"", Error("not installed")};
  auto service = ReadIfPresent(pathutil::Join({*dir, kRunnerService}));
  if (!service || !*service || !ScheduleInstalled()) return {"", Error("not installed")};
  const std::string line = CommandLine(ExecArgs(**service));
  procrun::Output enabled = Systemctl({"is-enabled", std::string(kRunnerTimer)});
  std::string state = enabled.out;
  while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
  // is-enabled prints the state and exits with a failure for a disabled unit, so the word is
  // compared, not the exit. Any other word, or no output at all, is reported as disabled.
  if (state != "enabled") return {line, Error("scheduled task is disabled")};
  return {line, Error()};
}

// Ownership plays no part: a runner of another installation serves the directory too if its --home
// names it.
bool ScheduleServes(const std::string& data_dir) {
  auto dir = UnitDir();
  if (!dir || ScheduleTarget().err) return false;
  auto service = ReadIfPresent(pathutil::Join({*dir, kRunnerService}));
  if (!service || !*service) return false;
  const std::string home = runnerHome(ExecArgs(**service));
  // Both sides are cleaned so that spelling differences do not matter. An empty home means
  // runnerHome met an argument it does not know, and such a runner is not relied on.
  return !home.empty() && pathutil::Clean(home) == pathutil::Clean(data_dir);
}

Result<AutostartPlan> PlanAutostart(const std::string& data_dir, bool set) {
  auto in = Current(data_dir, false);
  if (!in) return Fail(in.error());
  auto path = AutostartPath(data_dir);
  if (!path) return Fail(path.error());
  auto text = ReadIfPresent(*path);
  if (!text) return Fail(text.error());
  if (set) {
    if (Error err = Expressible(*in)) return Fail(err);
  }
  AutostartPlan plan;
  plan.name = *path;
  const std::string ours = autostartEntry(in->daemon, in->data_dir, in->config_dir);
  // Refuses for removal as well as for setting, so a preview never promises to change an entry
  // that SetAutostart would preserve.
  if (*text && **text != ours) {
    return Fail(Errorf("preserving unowned autostart entry {}: command differs from this installation", *path));
  }
  plan.before = text->value_or("");
  plan.after = set ? ours : "";
  // Setting an absent entry goes from empty to the entry and is pending; removing an absent one
  // compares empty with empty and is not.
  plan.pending = plan.before != plan.after;
  return plan;
}

// At most one of the two sign-in starts should remain: the supervised unit where a user manager
// runs, else the desktop entry. An edited desktop entry stops both directions before anything is
// written.
Error SetAutostart(const std::string& data_dir, bool enable) {
  auto in = Current(data_dir, enable);
  if (!in) return in.error();
  auto path = AutostartPath(data_dir);
  if (!path) return path.error();
  auto text = ReadIfPresent(*path);
  if (!text) return text.error();
  const std::string ours = autostartEntry(in->daemon, in->data_dir, in->config_dir);
  if (*text && **text != ours) return Errorf("preserving edited or differently bound autostart entry {}", *path);
  if (enable) {
    if (Error err = Expressible(*in)) return err;
  }
  auto dir = UnitDir();
  if (!dir) return dir.error();
  const std::string unit = pathutil::Join({*dir, residentUnitName(data_dir)});
  const bool manager = ManagerRuns();
  if (enable) {
    if (!manager) {
      // Without a user manager the light sign-in start is all there is.
      return *text ? Error() : WriteFile(*path, ours);
    }
    auto login = installedLoginTask(data_dir, in->daemon, in->config_dir);
    if (!login) return login.error();
    // An installed unit already has exactly this text, so only a missing one is written and
    // loaded.
    if (!login->installed) {
      if (Error err = WriteFile(unit, residentServiceUnit(in->daemon, in->data_dir, in->config_dir))) {
        return err;
      }
      if (Error err = Failed("daemon-reload", Systemctl({"daemon-reload"}))) return err;
    }
    // Without --now the unit is only set up for the next sign-in; the resident is not started
    // here.
    if (Error err = Failed("enable", Systemctl({"enable", residentUnitName(data_dir)}))) return err;
    // The light entry goes last, so a failure in an earlier step leaves it in place. Keeping both
    // would start the daemon twice at sign-in.
    return *text ? RemoveFile(*path) : Error();
  }
  auto login = installedLoginTask(data_dir, in->daemon, in->config_dir);
  if (!login) return login.error();
  if (login->installed) {
    // Without a manager there is nobody to ask, and deleting the file is all that can be done.
    if (manager) {
      if (Error err = Failed("disable", Systemctl({"disable", residentUnitName(data_dir)}))) return err;
    }
    if (Error err = RemoveFile(unit)) return err;
    if (manager) (void)Systemctl({"daemon-reload"});
  }
  return *text ? RemoveFile(*path) : Error();
}

// Prefers the supervised unit and falls back to the desktop entry when the unit is absent or
// cannot be verified. Errors also give an empty string, so empty does not prove that nothing is
// installed.
std::string Autostart(const std::string& data_dir) {
  auto in = Current(data_dir, false);
  if (!in) return "";
  auto login = installedLoginTask(data_dir, in->daemon, in->config_dir);
  auto dir = UnitDir();
  if (login && login->installed && dir) {
    auto text = ReadIfPresent(pathutil::Join({*dir, login->name}));
    if (text && *text) return CommandLine(ExecArgs(**text));
  }
  auto path = AutostartPath(data_dir);
  if (!path) return "";
  auto text = ReadIfPresent(*path);
  if (!text || !*text) return "";
  const auto at = (**text).find("\nExec=");
  if (at == std::string::npos) return "";
  // Skips the newline and Exec=, 6 characters. The desktop entry's line is returned with its own
  // quoting, whereas the unit's line above was parsed and quoted again for display.
  std::string line = (**text).substr(at + 6);
  return line.substr(0, line.find('\n'));
}

bool LightStartIsRunValue() { return false; }

// app::ops() is the daemon control's table, not the ops() of this namespace. Calling this again
// just stores the same two functions.
void Wire() {
  app::ops().login_task = installedLoginTask;
  app::ops().run_task = runLoginTask;
}

}  // namespace yeld::app::schedule
