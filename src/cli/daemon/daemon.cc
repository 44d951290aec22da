/*
 * Implements `yeld daemon` and its subcommands, which control the background daemon of one data
 * directory and report on it. A handler resolves that directory from the environment, then acts
 * through the function table that `ops()` returns, so replacing its entries redirects the
 * commands. `Enable` and `Disable` run their steps in a fixed order and stop at the first error
 * they cannot tolerate, or hand over to `Preview` for a dry run. `ReadStatus` gathers ledger,
 * scheduler, quota and recovery facts into one `DaemonStatus`, which `Status` prints as JSON or as
 * localized text.
 */
#include "cli/daemon/daemon.h"

#include <optional>

#include "app/daemon.h"
#include "core/ledger/store.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "config/bytesize.h"
#include "config/config.h"
#include "i18n/format.h"
#include "jsonio/codec.h"
#include "pathutil/pathutil.h"
#include "procrun/procrun.h"
#include "texttable/texttable.h"
#include "textutil/textutil.h"
#include "userdirs/userdirs.h"

namespace yeld::cli::daemon {

namespace sched = app::schedule;

// A snapshot shared by the text and JSON forms of status. Byte counts stay 0 when no graveyard
// limit applies, and `ScheduleServesHome` can be true only when `ScheduleInstalled` is.
struct DaemonStatus {
  std::string Mode;
  bool Running = false;
  std::string Autostart;
  std::string Home;
  int64_t Tracked = 0;
  int64_t GraveBytes = 0;
  int64_t GraveMaxBytes = 0;
  int64_t QuotaPendingCount = 0;
  int64_t PendingRecovery = 0;
  // Holds the message when pending graves could not be read. `PendingRecovery` then stays 0, which
  // means unknown rather than none.
  std::string RecoveryWarning;
  std::optional<Time> NextDue;
  bool ScheduleInstalled = false;
  bool ScheduleServesHome = false;
  std::string ScheduleTarget;
};

}  // namespace yeld::cli::daemon

namespace yeld::jsonio {
// The key names and their order are what `status --json` prints, so renaming or moving a field
// changes the output scripts read. Fields marked `kOmitEmpty` vanish when empty, while `tracked`,
// `pendingRecovery` and the unmarked booleans are printed even as 0 or false.
template <>
struct Schema<cli::daemon::DaemonStatus> {
  using T = cli::daemon::DaemonStatus;
  static constexpr auto fields = std::tuple{
      Field("mode", &T::Mode),
      Field("running", &T::Running),
      Field("autostart", &T::Autostart, kOmitEmpty),
      Field("home", &T::Home),
      Field("tracked", &T::Tracked),
      Field("graveBytes", &T::GraveBytes, kOmitEmpty),
      Field("graveMaxBytes", &T::GraveMaxBytes, kOmitEmpty),
      Field("quotaPendingCount", &T::QuotaPendingCount, kOmitEmpty),
      Field("pendingRecovery", &T::PendingRecovery),
      Field("recoveryWarning", &T::RecoveryWarning, kOmitEmpty),
      Field("nextDue", &T::NextDue, kOmitEmpty),
      Field("scheduleInstalled", &T::ScheduleInstalled),
      Field("scheduleServesHome", &T::ScheduleServesHome),
      Field("scheduleTarget", &T::ScheduleTarget, kOmitEmpty),
  };
};
}  // namespace yeld::jsonio

namespace yeld::cli::daemon {

// Builds the table on the first call and returns the same object afterwards. Callers get a mutable
// reference, so an assignment through it affects later commands in the process.
Ops& ops() {
  static Ops current = [] {
    // Runs inside the static initializer, so it happens once, before the first caller can reach
    // any scheduler function through the table.
    sched::Wire();
    Ops o;
    o.running = app::Running;
    o.start = app::Start;
    // The handoff variant of stop is what both `stop` and `disable` run.
    o.stop = app::stopForHandoff;
    o.autostart = sched::Autostart;
    o.set_autostart = sched::SetAutostart;
    o.plan_autostart = sched::PlanAutostart;
    o.install_schedule = sched::InstallSchedule;
    o.remove_schedule = sched::RemoveSchedule;
    o.schedule_installed = sched::ScheduleInstalled;
    o.schedule_target = sched::ScheduleTarget;
    o.schedule_serves = sched::ScheduleServes;
    o.preview_removal = sched::PreviewScheduleRemoval;
    o.resident_enabled = app::ResidentEnabled;
    return o;
  }();
  return current;
}

namespace {

Result<std::string> DataDir(const IO& io) {
  userdirs::Dir data = userdirs::Data(*io.env);
  if (data.err) return Fail(data.err);
  return data.path;
}

// A catalogue text whose first verb is "%-9s", filled with the verb padded to nine display
// columns and the other arguments.
std::string Verb(const i18n::Localizer& loc, std::string_view id, std::string_view verb,
                 std::vector<i18n::FormatArg> rest) {
  // The width is taken out of the format and applied by `PadWide` beforehand, because a
  // printf-style width need not match display columns for translated verbs. "create" takes six
  // columns and gets three spaces; "unchanged" already fills nine. A text without "%-9s" is left
  // as it is, and the verb is still passed as the first argument.
  std::string text = loc.Text(id);
  if (auto at = text.find("%-9s"); at != std::string::npos) text.replace(at, 4, "%s");
  // `verb` is itself a catalogue identifier, so it is translated before it is measured.
  const std::string padded = texttable::PadWide(loc.Text(verb), 9, true);
  std::vector<i18n::FormatArg> args;
  args.emplace_back(padded);
  for (auto& a : rest) args.push_back(std::move(a));
  return i18n::SprintfArgs(text, std::span<const i18n::FormatArg>(args));
}

// Drops the write result: a failed write to the output does not turn a completed action into an
// error.
void Print(const IO& io, const std::string& text) { (void)io.out->Write(text); }

Error Start(Command& cmd, const std::vector<std::string>&) {
  const IO& io = cmd.io();
  auto data = DataDir(io);
  if (!data) return data.error();
  if (Error err = ops().start(*data)) return err;
  Print(io, cmdutil::Localizer(*io.env).Text("cli.daemon.daemon_running") + "\n");
  return Error();
}

Error Stop(Command& cmd, const std::vector<std::string>&) {
  const IO& io = cmd.io();
  auto data = DataDir(io);
  if (!data) return data.error();
  // The boolean inside the result is ignored; only a failure to stop is reported, so a successful
  // call prints the same message whichever value it holds.
  if (auto stopped = ops().stop(*data); !stopped) return stopped.error();
  Print(io, cmdutil::Localizer(*io.env).Text("cli.daemon.daemon_stopped") + "\n");
  return Error();
}

// Describes what `Enable` or `Disable` would do, using just the read-only entries of the table.
// Text is collected in `out` and printed at the end, so an error on the way leaves no partial
// preview.
Error Preview(Command& cmd, const cmdutil::Executable& exe, bool enable, bool resident,
              const std::string& data) {
  const IO& io = cmd.io();
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  auto program = exe.Path();
  if (!program) return program.error();
  userdirs::Dir config = userdirs::Config(*io.env);
  if (config.err) return config.err;
  // The daemon is looked up beside the running program: for a program at /opt/x/yeld, the path is
  // /opt/x/ plus the platform's daemon file name.
  const std::string daemon = pathutil::Join({pathutil::Dir(*program), app::platform::DaemonFileName()});
  auto plan = ops().plan_autostart(data, enable);
  if (!plan) return plan.error();
  std::string out;
  // The schedule part has three cases: `--resident` reports the task as preserved, a plain enable
  // shows create or update with the full command line, and disable shows the removal preview.
  // `resident` has no effect when `enable` is false.
  if (enable && resident) {
    out += i18n::Sprintf(loc.Text("cli.daemon.preserve_scheduled_task"), sched::RunnerName());
  } else if (enable) {
    const std::string_view verb = ops().schedule_installed() ? "cli.daemon.update" : "cli.daemon.create";
    out += Verb(loc, "cli.daemon.scheduled_task_every_minutes_and_at_sign", verb,
                {sched::RunnerName(), 60});
    out += "    " + textutil::Escape(sched::RunnerCommandLine(daemon, data, config.path)) + "\n";
  } else {
    out += "  " + loc.HostText(ops().preview_removal(data)) + "\n";
  }
  const std::string_view set_verb = enable ? "cli.daemon.set" : "cli.daemon.remove";
  // A pending plan shows the value that would be written on enable, or the present value that
  // would be removed on disable. Otherwise just the entry's name is shown, as unchanged.
  if (plan->pending) {
    const bool run_value = sched::LightStartIsRunValue();
    out += Verb(loc, run_value ? "cli.daemon.hkcu_run" : "cli.daemon.autostart_entry", set_verb,
                {textutil::Escape(plan->name), textutil::Escape(enable ? plan->after : plan->before)});
  } else {
    out += i18n::Sprintf(loc.Text(sched::LightStartIsRunValue() ? "cli.daemon.unchanged_hkcu_run"
                                                                : "cli.daemon.unchanged_autostart_entry"),
                         textutil::Escape(plan->name));
  }
  const bool running = ops().running(data);
  std::string_view daemon_verb = enable ? "cli.daemon.start" : "cli.daemon.stop";
  // The wanted state after the command equals `enable`, so a match means nothing to do: a running
  // daemon on enable, or a stopped one on disable.
  if (running == enable) daemon_verb = "cli.daemon.unchanged";
  out += Verb(loc, "cli.daemon.resident_yeldd_for", daemon_verb, {textutil::Escape(data)});
  Print(io, out);
  return Error();
}

// The step's error, unless it only says that no user manager runs (then there is no runner).
bool NoManager(const Error& err) { return Is(err, sched::ErrNoUserManager); }

// Order matters: the runner is installed first, so a refusal there returns before the sign-in
// start is changed or the daemon started. A missing user manager is tolerated and remembered in
// `runner`, since the sign-in start can work without it.
Error Enable(Command& cmd, const cmdutil::Executable& exe) {
  const IO& io = cmd.io();
  auto data = DataDir(io);
  if (!data) return data.error();
  const bool resident = cmd.GetBool("resident");
  if (cmd.GetBool("dry-run")) return Preview(cmd, exe, true, resident, *data);
  bool runner = true;
  // With `--resident` this first install is skipped; the one after `set_autostart` still runs.
  if (!resident) {
    if (Error err = ops().install_schedule(*data)) {
      if (!NoManager(err)) return err;
      runner = false;
    }
  }
  if (Error err = ops().set_autostart(*data, true)) return err;
  // Runs again once autostart is on. An error here, other than a missing user manager, returns
  // with autostart already enabled and the daemon not yet started by this call.
  if (Error err = ops().install_schedule(*data)) {
    if (!NoManager(err)) return err;
    runner = false;
  }
  if (Error err = ops().start(*data)) return err;
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  if (!runner && !sched::LightStartIsRunValue()) {
    // No user manager (a container, a session without systemd): the autostart entry is the
    // sign-in start, and nothing runs on a schedule.
    auto entry = ops().plan_autostart(*data, true);
    // The entry's name is for display, so a failed plan prints "?" instead of failing an enable
    // that has already succeeded.
    Print(io, i18n::Sprintf(loc.Text("cli.daemon.running_and_enabled_without_user_manager"),
                            entry ? textutil::Escape(entry->name) : std::string("?")));
  } else if (resident || !runner) {
    Print(io, loc.Text("cli.daemon.tray_daemon_running_it_also_starts_when") + "\n");
  } else {
    // The fallback interval shown is 60 minutes when the resident is enabled for this directory
    // and 5 minutes otherwise.
    Print(io, i18n::Sprintf(loc.Text("cli.daemon.tray_running_and_enabled_at_sign_in"),
                            sched::RunnerName(), ops().resident_enabled(*data) ? 60 : 5));
  }
  return Error();
}

// The schedule goes first because its removal may be refused, for instance when the task belongs
// to another installation. Returning there leaves autostart and the running daemon untouched.
Error Disable(Command& cmd, const cmdutil::Executable& exe) {
  const IO& io = cmd.io();
  auto data = DataDir(io);
  if (!data) return data.error();
  if (cmd.GetBool("dry-run")) return Preview(cmd, exe, false, false, *data);
  if (Error err = ops().remove_schedule(*data)) return err;
  if (Error err = ops().set_autostart(*data, false)) return err;
  if (auto stopped = ops().stop(*data); !stopped) return stopped.error();
  Print(io, cmdutil::Localizer(*io.env).Text("cli.daemon.background_runner_removed_expiries_now_wait_for") + "\n");
  return Error();
}

// An unreadable ledger fails the whole status. Trouble with the graves becomes a warning, and an
// unreadable configuration just leaves the quota fields at 0.
Result<DaemonStatus> ReadStatus(const IO& io, const std::string& data) {
  ledger::Store store;
  store.Home = data;
  store = store.WithContext(io.ctx);
  auto state = store.Read();
  if (!state) return Fail(state.error());
  DaemonStatus s;
  s.Home = data;
  s.Running = ops().running(data);
  s.Autostart = ops().autostart(data);
  s.Tracked = static_cast<int64_t>(state->Items.size());
  s.ScheduleInstalled = ops().schedule_installed();
  // Short-circuits, so the scheduler is not asked whom it serves when nothing is installed.
  s.ScheduleServesHome = s.ScheduleInstalled && ops().schedule_serves(data);
  lifecycle::Service service;
  service.Store = store;
  service.FS = nullptr;
  // Opening the full service is optional here. When it fails, the default service with a null `FS`
  // goes to `PendingGraves`, and any error from that ends up in `RecoveryWarning`.
  if (auto opened = cmdutil::hooks().open(*io.env)) service = *opened;
  // Assigned again because the opened service replaced the whole object, including `Store`. This
  // keeps the recovery count on the same directory and context as the ledger read above.
  service.Store = store;
  if (auto pending = lifecycle::PendingGraves(service)) {
    s.PendingRecovery = static_cast<int64_t>(pending->graves.size());
  } else {
    s.RecoveryWarning = pending.error().Message();
  }
  for (const auto& p : state->Proposals) {
    if (p.Kind == "graveyard-quota") ++s.QuotaPendingCount;
  }
  config::Loaded loaded = config::Load(*io.env);
  if (!loaded.err) {
    auto max = config::ParseByteSize(loaded.Config.Graveyard.MaxSize);
    // A size that does not parse counts as 0, which means no limit: the summary is not read and
    // the quota line is not printed.
    s.GraveMaxBytes = max ? *max : 0;
    if (s.GraveMaxBytes > 0) {
      if (auto summary = store.ReadSummary()) s.GraveBytes = summary->summary.LocalBytes;
    }
  }
  if (s.ScheduleInstalled) s.ScheduleTarget = ops().schedule_target().line;
  // Resident wins over scheduled, and an autostart entry is enough for it even when the daemon is
  // not running. With no daemon, no entry and a schedule serving another directory, the mode is
  // "off".
  if (s.Running || !s.Autostart.empty()) {
    s.Mode = "resident";
  } else if (s.ScheduleServesHome) {
    s.Mode = "scheduled";
  } else {
    s.Mode = "off";
  }
  // Must follow the configuration block, because the quota limit is an input to the next due time.
  s.NextDue = state->NextDueFor(s.GraveMaxBytes);
  return s;
}

Error Status(Command& cmd, const std::vector<std::string>&) {
  const IO& io = cmd.io();
  auto data = DataDir(io);
  if (!data) return data.error();
  auto s = ReadStatus(io, *data);
  if (!s) return s.error();
  // Returns before any text is built, so in JSON mode the recovery warning is a field rather than
  // a line on the error stream.
  if (cmd.GetBool("json")) return cmdutil::PrintJSON(*io.out, *s);
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  std::string runner;
  if (s->Mode == "resident" && !sched::LightStartIsRunValue()) {
    // No tray here: whether the resident starts at sign-in is what there is to say.
    runner = loc.Text(s->Autostart.empty() ? "cli.daemon.resident_daemon_not_enabled"
                                           : "cli.daemon.resident_daemon_enabled_at_sign_in");
  } else if (s->Mode == "resident") {
    runner = loc.Text("cli.daemon.resident_tray_daemon_scheduled_fallback_is_reported");
  } else if (s->Mode == "scheduled") {
    runner = i18n::Sprintf(loc.Text("cli.daemon.scheduled_task_every_minutes"),
                           ops().resident_enabled(*data) ? 60 : 5, sched::RunnerName());
  } else {
    runner = loc.Text("cli.daemon.off_run_yeld_daemon_enable");
  }
  std::string out = i18n::Sprintf(
      loc.Text("cli.daemon.status"), runner,
      loc.Text(s->Running ? "cli.daemon.running" : "cli.daemon.not_running"),
      textutil::Escape(s->Home), s->Tracked);
  if (s->GraveMaxBytes > 0) {
    out += i18n::Sprintf(loc.Text("cli.daemon.graveyard_quota"), textutil::Bytes(s->GraveBytes),
                         textutil::Bytes(s->GraveMaxBytes));
  }
  if (s->QuotaPendingCount > 0) {
    out += i18n::Sprintf(loc.Text("cli.daemon.quota_pending"), s->QuotaPendingCount);
  }
  out += i18n::Sprintf(loc.Text("cli.daemon.pending_recovery"), s->PendingRecovery);
  // Goes to the error stream, which keeps the report on standard output the same shape with or
  // without it.
  if (!s->RecoveryWarning.empty()) {
    (void)io.err->Write(loc.Text("cli.warning_prefix") + " " + textutil::Escape(s->RecoveryWarning) + "\n");
  }
  // Without this line, a task installed for another data directory would look like no schedule,
  // since the mode above ignores it.
  if (s->ScheduleInstalled && !s->ScheduleServesHome) {
    out += i18n::Sprintf(loc.Text("cli.daemon.schedule_installed_but_does_not_serve_this"),
                         textutil::Escape(s->ScheduleTarget));
  }
  if (s->NextDue) {
    out += i18n::Sprintf(loc.Text("cli.daemon.next"), cmdutil::When(loc, *s->NextDue, SystemClock().Now()));
  }
  Print(io, out);
  return Error();
}

}  // namespace

// Takes the executable lookup as a parameter so that a caller can supply the program path the
// previews are based on.
std::unique_ptr<Command> NewCmdWithExecutable(cmdutil::Executable executable) {
  auto c = std::make_unique<Command>("daemon");
  c->short_text = "Control the background daemon (yeldd)";
  c->args = ArgRule::None();

  auto start = std::make_unique<Command>("start");
  start->short_text = "Start the daemon now";
  start->args = ArgRule::None();
  start->run = Start;
  c->AddCommand(std::move(start));

  auto stop = std::make_unique<Command>("stop");
  stop->short_text = "Stop the daemon";
  stop->args = ArgRule::None();
  stop->run = Stop;
  c->AddCommand(std::move(stop));

  auto enable = std::make_unique<Command>("enable");
  enable->short_text = sched::EnableSummary();
  enable->args = ArgRule::None();
  enable->BoolFlag("resident", 0, "enable the tray without changing the scheduled fallback");
  enable->BoolFlag("dry-run", 0, "only print the changes");
  // Captured by value, since the handler runs after this function has returned and its parameter
  // is gone.
  enable->run = [executable](Command& cmd, const std::vector<std::string>&) {
    return Enable(cmd, executable);
  };
  c->AddCommand(std::move(enable));

  auto disable = std::make_unique<Command>("disable");
  disable->short_text = "Remove the scheduled runner and the resident daemon";
  disable->args = ArgRule::None();
  disable->BoolFlag("dry-run", 0, "only print the changes");
  disable->run = [executable](Command& cmd, const std::vector<std::string>&) {
    return Disable(cmd, executable);
  };
  c->AddCommand(std::move(disable));

  auto status = std::make_unique<Command>("status");
  status->short_text = "Show daemon state and the next expiry";
  status->args = ArgRule::None();
  status->BoolFlag("json", 0, "print JSON");
  status->run = Status;
  c->AddCommand(std::move(status));
  return c;
}

// A default `Executable` leaves the lookup of the program path to its own `Path()`.
std::unique_ptr<Command> NewCmd() { return NewCmdWithExecutable(cmdutil::Executable{}); }

}  // namespace yeld::cli::daemon
