/*
 * Builds the doctor command, which gathers facts, hands them to the check functions and prints the
 * outcome. Diagnose resolves the program path and data directory once, then appends rows in a
 * fixed order, turning a failed lookup into a row so that later areas are still examined. Platform
 * and scheduling calls mostly go through the shared table from ops(). run picks JSON, verbose or
 * summary output, has publish save the HTML page and register its expiry, and bases the exit
 * result on whether any check failed.
 */
#include "cli/doctor/doctor.h"

#include <fmt/format.h>

#include "app/daemon.h"
#include "app/open.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "core/ledger/store.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/tracking/register.h"
#include "core/lifecycle/watch/watch.h"
#include "docker/provider.h"
#include "doctor/checks.h"
#include "doctor/platform.h"
#include "doctor/report.h"
#include "hook/log.h"
#include "integrate/hosts/registry.h"
#include "integrate/hosts/status.h"
#include "pathutil/pathutil.h"
#include "procrun/procrun.h"
#include "project/project.h"
#include "rules/ruleset.h"
#include "rules/trust.h"
#include "shellint/labels/labels.h"
#include "shellint/menumode.h"
#include "shellint/regtxn/regtxn.h"
#include "shellint/shellint.h"
#include "update/release.h"
#include "userdirs/userdirs.h"

namespace yeld::cli::doctor {

namespace dr = ::yeld::doctor;
namespace sched = app::schedule;

// The table is filled once, on the first call, with Wire() run before the scheduling functions can
// be reached through it. The reference is mutable, so a replaced entry stays in force for later
// calls in the process. providers is left unset here, which Diagnose takes as the signal to use
// the opened service's own providers.
Ops& ops() {
  static Ops current = [] {
    sched::Wire();
    Ops o;
    o.now = [] { return SystemClock().Now(); };
    o.lookPath = [](const procrun::Env& env) { return procrun::LookPath("yeld", env); };
    o.running = app::Running;
    o.scheduleInstalled = sched::ScheduleInstalled;
    o.scheduleTarget = sched::ScheduleTarget;
    o.scheduleServes = sched::ScheduleServes;
    o.autostart = sched::Autostart;
    o.supervised = app::ResidentEnabled;
    o.wantedStart = [](const std::string& data_dir) -> Result<std::string> {
      // Only the text the entry would have after the plan is returned; a planning error travels on
      // to the startup check.
      auto plan = sched::PlanAutostart(data_dir, true);
      if (!plan) return Fail(plan.error());
      return plan->after;
    };
    o.supervisorProblem = app::SupervisorProblem;
    o.open = dr::OpenInBrowser;
    return o;
  }();
  return current;
}

namespace {

using dr::Check;
using dr::kFail;
using dr::kInfo;
using dr::kPass;
using dr::kWarn;

// The line that starts the daemon at sign-in, as the light start writes it: the Exec line of
// an autostart entry, the text of a Run value.
std::string startLine(const std::string& written) {
  // The search includes the newline, so Exec= must begin a line that is not the first. The marker
  // is 6 characters long: "[Desktop Entry]\nExec=/bin/x run\nHidden=false" yields "/bin/x run".
  // Text without the marker is returned whole, and an Exec line that ends the text without a
  // newline is kept to its end.
  const auto at = written.find("\nExec=");
  if (at == std::string::npos) return written;
  std::string line = written.substr(at + 6);
  return line.substr(0, line.find('\n'));
}

// Flattens items and burials into one list for the container providers. Scope keeps the two apart,
// so item 7 and burial 7 remain distinct records. Entries with an empty Kind are left out, and
// items pass an empty grave.
std::vector<extres::ResourceRecord> resourceRecords(const ledger::State& state) {
  std::vector<extres::ResourceRecord> out;
  auto add = [&](std::string_view scope, int64_t id, const std::string& kind, const std::string& grave,
                 const auto& container, const auto& external) {
    if (kind.empty()) return;
    extres::ResourceRecord r;
    r.Scope = std::string(scope);
    r.ID = id;
    r.Kind = kind;
    r.Grave = grave;
    // An external credential takes precedence over the container one; an entry with neither keeps
    // the record's default credential.
    if (external) {
      r.Cred = *external;
    } else if (container) {
      r.Cred = docker::EncodeContainerCredential(*container);
    }
    out.push_back(std::move(r));
  };
  for (const ledger::Item& i : state.Items) add("item", i.ID, i.Kind, "", i.Container, i.External);
  for (const ledger::Burial& b : state.Burials) add("burial", b.ID, b.Kind, b.Grave, b.Container, b.External);
  return out;
}

// The service over the data directory for the checks that read the ledger and graves: the
// application's when it opens, else one with only the store.
lifecycle::Service serviceFor(const std::string& data_dir, const IO& io) {
  lifecycle::Service service;
  if (auto opened = app::Open(*io.env)) service = *opened;
  // The directory being diagnosed replaces whatever home the opened service had, so ledger and
  // graves are looked up in the same place.
  service.Store.Home = data_dir;
  if (service.FS == nullptr) service.FS = &app::PlatformFS();
  // Without a callback, nothing is triggered in the running application by what the checks do with
  // this copy.
  service.AfterChange = nullptr;
  return service;
}

bool isHost(std::string_view name) { return integrate::hosts::LookupAgent(name).has_value(); }

// The desktop items' options for the inspection: the running program, the data and
// configuration directories and the user's language.
std::optional<shellint::Options> desktopOptions(const dr::Diagnostics& d, const Result<std::string>& exe,
                                                const userdirs::Dir& data, const procrun::Env& env) {
  // An empty result means that the program path or the data directory failed. The callers test exe
  // first and then read data.err, so these two conditions must stay the only reasons for nullopt.
  if (!exe || data.err) return std::nullopt;
  shellint::Options o;
  o.program = *exe;
  o.dataDir = data.path;
  userdirs::Dir config = userdirs::Config(env);
  // An unknown configuration directory does not stop the inspection; it is passed on as an empty
  // string.
  o.configDir = config.err ? std::string() : config.path;
  o.language = d.loc.Language();
  // The options keep a pointer to env, so it has to live as long as any copy of them.
  o.env = &env;
  return o;
}

Check shortcutCheck(const dr::Diagnostics& d, const std::optional<shellint::Options>& o, const Result<std::string>& exe,
                    const userdirs::Dir& data, std::string location) {
  if (!exe) return dr::Make(std::move(location), kFail, exe.error().Message());
  // exe has been ruled out above, so a missing o can only come from data.err, and its message is
  // there to show.
  if (!o) return dr::Make(std::move(location), kFail, data.err.Message());
  if (Error err = shellint::Supported()) return dr::NotAvailable(d, std::move(location));
  // found starts as a successful empty list, because the loop below pushes into it through the
  // pointer. Finding no shortcut is therefore a success with zero candidates, distinct from the
  // error stored when the search itself fails.
  dr::ShortcutFacts f{.found = std::vector<dr::ShortcutCandidate>()};
  if (auto found = shellint::FindShortcuts(*o, location); !found) {
    f.found = Fail(found.error());
  } else {
    for (const shellint::FoundShortcut& s : *found) f.found->push_back({s.path, s.target});
  }
  f.expected = shellint::WindowPath(*exe);
  f.same = [](const std::string& a, const std::string& b) { return shellint::SameProgram(a, b); };
  f.receipt = [&o](const std::string& path) { return shellint::CheckShortcutReceipt(*o, path); };
  return dr::CheckShortcut(d, std::move(location), f);
}

Check menuCheck(const dr::Diagnostics& d, const std::optional<shellint::Options>& o, const Result<std::string>& exe,
                const userdirs::Dir& data) {
  if (!exe) return dr::Make("context-menu", kFail, exe.error().Message());
  if (!o) return dr::Make("context-menu", kFail, data.err.Message());
  if (Error err = shellint::Supported()) return dr::NotAvailable(d, "context-menu");
  dr::MenuFacts f;
  shellint::Options only = *o;
  // A narrowed copy leaves shortcuts and autostart out of this inspection, as only the menu
  // matters here. The loop still filters by name, and if no context-menu item comes back the facts
  // keep their defaults.
  only.shortcuts = only.autostart = false;
  auto status = shellint::Inspect(only);
  if (!status) {
    f.err = status.error();
  } else {
    for (const shellint::ItemStatus& st : *status) {
      if (st.item != "context-menu") continue;
      f.state = st.state;
      f.paths = st.paths;
      f.stale = st.stale;
      f.registry = !Is(regtxn::Probe(), regtxn::ErrNoRegistry);
      f.executable = *exe;
    }
  }
  // The display details are read only when there is a registry, the inspection succeeded and the
  // item is not unavailable. An error found here takes the place of the empty f.err and leaves
  // f.windows unset.
  if (f.registry && !f.err && f.state != "unavailable") {
    // Which Explorer menu is installed, Windows 11's or the classic one, and how it fares.
    shellint::classic::WindowsRegistry registry(o->env);
    auto [shown, err] =
        shellint::menumode::InspectWindowsMenuDisplay(registry, *exe, o->language, &d.loc, o->dataDir, o->env);
    if (err) {
      f.err = err;
    } else {
      // A language mismatch counts only for an installed menu. The fourth value is true only when
      // all three conditions meet: classic mode, on Windows 11, with developer_mode_off as the
      // reason. A classic menu on an older Windows gives false.
      f.windows = dr::MenuFacts::WindowsMenu{
          shown.Installed, shown.Current, shown.Installed && shown.LanguageMismatch,
          shown.Mode == "classic" && shown.IsWindows11 && shown.FallbackReason == "developer_mode_off", shown.Detail};
    }
  }
  return dr::CheckContextMenu(d, f);
}

}  // namespace

// Rows are returned in the order they are pushed, so moving a block moves its lines in the output.
// The path in exe and the directory in data are reused throughout, which keeps the rows consistent
// with each other. No step returns early: each block handles a failed exe or data itself.
std::vector<Check> Diagnose(const dr::Diagnostics& d, Time now, const cmdutil::Executable& executable,
                            const std::vector<std::string>& agents, std::string_view version,
                            const IO& io) {
  const procrun::Env& env = *io.env;
  std::vector<Check> out;
  const Result<std::string> exe = executable.Path();

  // 1-3: the program and its companions.
  Result<std::string> found = ops().lookPath(env);
  out.push_back(dr::CheckPath(d, exe, found, dr::SameFile));
  dr::Companion daemon = dr::CheckCompanion(d, exe, app::platform::DaemonFileName());
  out.push_back(daemon.check);
  // The GUI check takes the daemon's result, so the daemon has to be checked first.
  out.push_back(dr::CheckGUI(d, daemon, dr::GUIFileName(), buildinfo::BinaryVersion));
  // 4: registry transactions, where there is a registry.
  if (Error probe = regtxn::Probe(); !Is(probe, regtxn::ErrNoRegistry)) {
    out.push_back(dr::CheckRegistryTransactions(d, probe));
  }
  // 5: the shortcuts.
  userdirs::Dir data = userdirs::Data(env);
  const std::optional<shellint::Options> desktop = desktopOptions(d, exe, data, env);
  out.push_back(shortcutCheck(d, desktop, exe, data, "start-menu"));
  out.push_back(shortcutCheck(d, desktop, exe, data, "desktop"));
  // 6: the icons.
  const config::Loaded config = config::Load(env);
  for (Check& c : dr::CheckIcons(d, config)) out.push_back(std::move(c));

  // 7: update, runner, sign-in start.
  if (data.err) {
    out.push_back(dr::Make("update", kInfo, data.err.Message()));
    out.push_back(dr::Make("runner", kFail, data.err.Message()));
    out.push_back(dr::Make("tray-startup", kFail, data.err.Message()));
  } else {
    auto [cache, cache_err] = update::Read(data.path);
    out.push_back(dr::CheckUpdate(d, config, cache, cache_err, version));
    dr::RunnerFacts runner;
    runner.running = ops().running(data.path);
    runner.installed = ops().scheduleInstalled();
    runner.timer = !sched::LightStartIsRunValue();
    runner.daemonName = app::platform::DaemonFileName();
    if (runner.installed) {
      sched::Target target = ops().scheduleTarget();
      runner.line = target.line;
      // A disabled task arrives as an error told apart by its exact wording, so this string must
      // match the one the schedule code returns. In that case disabled is true and lineErr stays
      // empty, so the same condition is not also passed on as a read error.
      runner.disabled = target.err && target.err.Message() == "scheduled task is disabled";
      if (!runner.disabled) runner.lineErr = target.err;
      runner.serves = ops().scheduleServes(data.path);
    }
    out.push_back(dr::CheckRunner(d, runner));
    dr::StartupFacts start{.wanted = std::string()};
    start.login = ops().autostart(data.path);
    // Supervision is asked about only when a sign-in start exists. The light start is planned only
    // if one exists and is not supervised; otherwise wanted stays a successful empty string.
    start.supervised = !start.login.empty() && ops().supervised(data.path);
    start.daemonEnable = !sched::LightStartIsRunValue();
    if (!start.login.empty() && !start.supervised) {
      auto wanted = ops().wantedStart(data.path);
      start.wanted = wanted ? Result<std::string>(startLine(*wanted)) : Result<std::string>(Fail(wanted.error()));
    }
    Check startup = dr::CheckStartup(d, start);
    // The supervisor's answer overrides the status and text from CheckStartup. An error gives a
    // failure, a non-empty text a warning, and an empty text leaves the row as it was.
    if (auto problem = ops().supervisorProblem(data.path); !problem) {
      startup.Status = std::string(kFail);
      startup.Detail = problem.error().Message();
    } else if (!problem->empty()) {
      startup.Status = std::string(kWarn);
      startup.Detail = *problem;
    }
    out.push_back(std::move(startup));
  }

  // 8: the hosts.
  std::unique_ptr<AgentInspection> inspection =
      NewAgentInspection(d.loc, executable, data.err ? std::string() : data.path, env);
  int64_t skipped = 0;
  for (const std::string& name : agents) {
    // claude and codex get rows even when absent; other hosts are counted in skipped and get no
    // row unless present.
    const bool always = name == "claude" || name == "codex";
    if (!always) {
      auto [present, err] = inspection->Present(name);
      if (!present) {
        ++skipped;
        continue;
      }
      if (err) {
        out.push_back(dr::Make(name, kFail, err.Message()));
        continue;
      }
    }
    if (auto status = inspection->Inspect(name); !status) {
      out.push_back(dr::Make(name, kFail, status.error().Message()));
    } else {
      Check c = dr::Make(name, kPass, status->detail);
      c.Installation = status->installation;
      // An inspection that succeeded starts as a pass and is lowered by its installation value:
      // "outdated" becomes a warning, "unavailable" becomes information, and a value not named
      // here stays a pass.
      if (c.Installation == "manual" || c.Installation == "missing" || c.Installation == "outdated") {
        c.Status = std::string(kWarn);
      } else if (c.Installation == "unavailable") {
        c.Status = std::string(kInfo);
      }
      out.push_back(std::move(c));
    }
    // The guard row is separate from the host's own, for example "claude-guard-rm", and is added
    // even when Inspect failed.
    if (always) {
      auto guard = inspection->Guard(name);
      if (!guard) {
        out.push_back(dr::Make(name + "-guard-rm", kFail, guard.error().Message()));
      } else {
        out.push_back(dr::Make(name + "-guard-rm", guard->attention ? kWarn : kPass, guard->text));
      }
    }
  }

  // 9: the MCP entry and the skill of claude and codex.
  for (std::string_view kind : {"mcp", "skill"}) {
    std::vector<dr::ExtensionEntry> entries;
    // Without a program path there is nothing to compare the entries with, so the list stays empty
    // and CheckExtension receives the error through exe.
    if (exe) {
      integrate::Scope scope;
      scope.Global = true;
      scope.DataDir = data.err ? std::string() : data.path;
      for (std::string agent : {"claude", "codex"}) {
        dr::ExtensionEntry e{.agent = agent};
        auto st = integrate::hosts::InspectExtensionFor(scope, agent, std::string(kind), *exe);
        if (!st) {
          e.err = st.error();
        } else {
          e.installed = st->Installed;
          e.current = st->Current;
          // JSON keeps the status text untranslated, so its wording does not vary with the user's
          // language.
          e.status = d.json ? st->StatusText : d.loc.HostText(st->StatusText);
        }
        entries.push_back(std::move(e));
      }
    }
    out.push_back(dr::CheckExtension(d, kind, exe, entries));
  }

  // 10: the file managers' menu.
  out.push_back(menuCheck(d, desktop, exe, data));

  // 11-21: the data directory.
  std::string store_error;
  // state stays empty when the data directory or the ledger cannot be read. The watch check then
  // gets a null pointer and the providers get no records.
  std::optional<ledger::State> state;
  if (data.err) {
    const std::string text = data.err.Message();
    // Each of these names gets a failed row with the same message, so the list still shows which
    // checks could not be made.
    for (std::string_view name : {"data", "store", "trust", "hook-log", "hook-queue", "graveyard-recovery",
                                  "slow-git", "watch", "explorer", "registration-identities"}) {
      out.push_back(dr::Make(std::string(name), kFail, text));
    }
  } else {
    const std::string& home = data.path;
    out.push_back(dr::CheckData(d, home));
    ledger::Store store;
    store.Home = home;
    store = store.WithContext(io.ctx);
    auto inspected = store.Inspect();
    Error store_err = inspected ? Error() : inspected.error();
    if (inspected) state = std::move(*inspected);
    if (store_err) store_error = store_err.Message();
    out.push_back(dr::CheckStore(d, store_err));
    lifecycle::Service service = serviceFor(home, io);
    // The store with the run's context replaces the one from serviceFor, so the lifecycle calls
    // below use the same context as the ledger inspection.
    service.Store = store;
    // The callback resolves one policy at a time: first its folder, then the downloads skipped in
    // it. The first error is stored in the result and ends the work for that policy alone.
    out.push_back(dr::CheckWatches(d, state ? &*state : nullptr, store_err, now,
                                   [&](const ledger::WatchPolicy& p) {
                                     dr::WatchResolution r;
                                     auto folder = lifecycle::WatchPath(service, p);
                                     if (!folder) {
                                       r.err = folder.error();
                                       return r;
                                     }
                                     auto skips = lifecycle::WatchDownloadSkips(service, *folder);
                                     if (!skips) {
                                       r.err = skips.error();
                                       return r;
                                     }
                                     for (const auto& s : *skips) r.skips.push_back({s.Path, s.Reason, s.Manage});
                                     return r;
                                   }));
    out.push_back(dr::CheckExplorer(d, config, shellint::labels::CleanupTargets(home), home));
    std::vector<dr::PendingEntry> pending;
    Error pending_err;
    // Two kinds of failure are kept apart here. If the call fails, pending is empty; if it returns
    // a list with its own err, the graves it did find are passed on together with that error.
    if (auto list = lifecycle::PendingGraves(service)) {
      for (const auto& g : list->graves) pending.push_back({g.Manifest, g.Status, g.Error});
      pending_err = list->err;
    } else {
      pending_err = list.error();
    }
    out.push_back(dr::CheckRecovery(d, pending, pending_err));
    const rules::TrustStore trust{.Path = pathutil::Join({home, "trusted_rules.json"}), .env = &env};
    out.push_back(dr::CheckTrust(d, trust.Inspect()));
    dr::ProjectRulesFacts rules_facts;
    // Each step needs the one before it: the current directory, then the project, then its rules.
    // Being outside a project is no error and leaves the facts at their defaults.
    if (auto cwd = pathutil::Abs("."); !cwd) {
      rules_facts.cwdErr = cwd.error();
    } else if (auto project = project::FindContext(io.ctx, *cwd); !project) {
      rules_facts.findErr = project.error();
    } else if (project->found) {
      rules_facts.found = true;
      rules::Loaded loaded = rules::Load(project->Project.Root, trust);
      rules_facts.status = loaded.State.Status;
      rules_facts.loadErr = loaded.err;
    }
    // This check may yield nothing, in which case no row is added.
    if (auto c = dr::CheckProjectRules(d, rules_facts)) out.push_back(std::move(*c));
    out.push_back(dr::CheckHookLog(d, home, now));
    auto [queue, queue_err] = store.InspectObservations();
    out.push_back(dr::CheckHookQueue(d, queue, queue_err, now));
    out.push_back(dr::CheckSlowGit(d, home, now));
    auto [events, located] = lifecycle::RegistrationLocationDiagnostics(service);
    out.push_back(dr::CheckIdentities(d, events, located));
  }

  // 22: the configuration. Codex's Windows shell declaration has no meaning on Linux, whose
  // shells are POSIX; it is checked on Windows only.
  out.push_back(dr::CheckConfig(d, config.err));
  if (sched::LightStartIsRunValue()) {
    if (config.err) {
      out.push_back(dr::Make("codex-windows-shell", kFail, config.err.Message()));
    } else {
      std::string shell;
      // The entry in AgentShells wins over CodexWindowsShell, but an empty entry counts as unset.
      // With codex set to "" and CodexWindowsShell set to "pwsh", shell becomes "pwsh". Only when
      // both are empty is the warning given.
      if (auto it = config.Config.AgentShells.find("codex"); it != config.Config.AgentShells.end()) shell = it->second;
      if (shell.empty()) shell = config.Config.CodexWindowsShell;
      if (shell.empty()) {
        out.push_back(dr::Make("codex-windows-shell", kWarn, d.loc.Text("cli.doctor.codex_windows_shell_is_unset_ambiguous_windows")));
      } else {
        out.push_back(dr::Make("codex-windows-shell", kPass, d.loc.Text("cli.doctor.codex_windows_shell") + shell +
                                                                d.loc.Text("cli.doctor.agent_shells_codex_or_codex_windows_shell")));
      }
    }
  }

  // 24: the container providers.
  std::vector<std::shared_ptr<const extres::Provider>> providers;
  // A providers function in the table is used exclusively, even if it returns an empty list; the
  // application is opened for providers only when none is set.
  if (ops().providers) providers = ops().providers();
  extres::Registry registry(providers);
  if (!ops().providers) {
    // If the application does not open or has no external steps, the registry stays empty and no
    // provider row appears.
    if (auto opened = app::Open(env); opened && opened->External) {
      const lifecycle::ExternalSteps& steps = *opened->External;
      std::vector<std::shared_ptr<const extres::Provider>> given = {steps.containers, steps.volumes};
      for (const std::string& kind : steps.resources.Kinds()) given.push_back(steps.resources.Get(kind));
      registry = extres::Registry(given);
    }
  }
  extres::DiagnoseRequest request;
  request.Home = data.err ? std::string() : data.path;
  // Failures of the data directory and the store are handed over as text, so the providers still
  // run and can take them into account.
  request.HomeError = data.err ? data.err.Message() : std::string();
  request.StoreError = store_error;
  request.VolumeDir = "graveyard/docker-volumes";
  request.Now = now;
  if (state) request.Records = resourceRecords(*state);
  for (const std::string& kind : registry.Kinds()) {
    auto provider = registry.Get(kind);
    // Diagnosis is optional for a provider: one that does not implement Doctor is passed over. The
    // local shared pointer keeps the object alive while the raw pointer is in use.
    const auto* doctor = dynamic_cast<const extres::Doctor*>(provider.get());
    if (doctor == nullptr) continue;
    for (const extres::DoctorCheck& c : doctor->Diagnose(io.ctx, request)) out.push_back(dr::ProviderCheck(d, c));
  }

  // 25: the hosts not looked at.
  if (skipped > 0) out.push_back(dr::CheckSkippedAgents(d, skipped));
  return out;
}

namespace {

// The report written and given its lifespan: its path, or why there is none.
std::pair<std::string, std::string> publish(const dr::Diagnostics& d, const std::vector<Check>& checks,
                                            const cmdutil::Executable& executable, std::string_view version,
                                            const IO& io) {
  // The time is read again instead of taken from the checks, so it marks when the page was made.
  // The same value goes to the page, its metadata and SaveReport.
  const Time generated = ops().now();
  dr::ReportMeta meta;
  meta.generated = generated;
  meta.version = std::string(version);
  meta.system = dr::SystemName();
  if (auto exe = executable.Path()) meta.executable = *exe;
  userdirs::Dir data = userdirs::Data(*io.env);
  if (!data.err) meta.dataDir = data.path;
  const Location zone = Location::Local();
  const std::string page = dr::RenderReport(d, checks, meta, zone);
  auto service = app::Open(*io.env);
  if (!service) return {"", service.error().Message()};
  lifecycle::Service s = *service;
  s.Store = s.Store.WithContext(io.ctx);
  // The callback registers the saved page with the ledger, to expire 24 hours after the time it is
  // given. A page saved at 09:00 is thus due at 09:00 the next day. Errors from registration are
  // joined and returned to SaveReport.
  auto saved = dr::SaveReport(s.Store.Home, page, generated, zone, [&](const std::string& path, Time t) {
    lifecycle::AddOptions options;
    options.ExpiresAt = t + std::chrono::hours(24);
    options.Source = "doctor";
    options.Note = "yeld doctor report";
    lifecycle::AddResults added = lifecycle::Add(s, {path}, options);
    std::vector<Error> errs;
    // The general error is used only when there are no results by reference; otherwise the errors
    // of the individual results speak for themselves.
    if (added.err && added.results.empty()) errs.push_back(added.err);
    for (const auto& r : added.results) {
      if (!r.Error.empty()) errs.push_back(Errorf("{}: {}", r.Ref, r.Error));
    }
    return Join(std::move(errs));
  });
  if (!saved) {
    if (Is(saved.error(), dr::ErrMissingDataDirectory)) return {"", d.loc.Text("cli.doctor.report.no_data")};
    return {"", saved.error().Message()};
  }
  return {*saved, ""};
}

Error run(Command& cmd, const cmdutil::Executable& executable,
          const std::optional<std::vector<std::string>>& hosts, const std::string& version) {
  const IO& io = cmd.io();
  const bool json = cmd.GetBool("json");
  const bool verbose = cmd.GetBool("verbose");
  const bool open = cmd.GetBool("open");
  // The conflict is rejected before any check runs, since the JSON path returns without publishing
  // a page that could be opened.
  if (json && open) return Error(cmdutil::Text(*io.env, "cli.doctor.open_with_json"));
  dr::Diagnostics d{.loc = cmdutil::OutputLocalizer(*io.env, json), .json = json, .isHost = isHost};
  const Time now = ops().now();
  std::vector<Check> checks = Diagnose(d, now, executable, hosts ? *hosts : AgentNames(), version, io);
  if (!json || verbose) {
    // An empty data directory is enough because this object is used only for CapabilityText, which
    // needs nothing but the localizer. Rows whose name is not a known host keep their capability
    // fields untouched. Plain JSON skips this step, so the details appear there only with
    // --verbose.
    std::unique_ptr<AgentInspection> caps = NewAgentInspection(d.loc, executable, std::string(), *io.env);
    for (Check& c : checks) {
      auto agent = integrate::hosts::LookupAgent(c.Name);
      if (!agent) continue;
      c.Capabilities.bytes = hook::CapabilitiesJSON(agent->Capabilities);
      c.capabilityText = caps->CapabilityText(agent->Capabilities);
    }
  }
  if (json) {
    auto text = dr::ChecksJSON(checks);
    if (!text) return text.error();
    if (Error err = io.out->Write(*text)) return err;
    return dr::AnyFailed(checks) ? cmdutil::ErrItemsFailed : Error();
  }
  std::string path, reason;
  // A plain run publishes the report, --verbose alone does not, and --verbose with --open does
  // because the browser needs a file.
  if (!verbose || open) std::tie(path, reason) = publish(d, checks, executable, version, io);
  if (verbose) {
    (void)io.out->Write(dr::Verbose(d, checks));
  } else {
    (void)io.out->Write(dr::Summary(d, checks, path, reason));
  }
  if (open) {
    // An empty path means publishing failed, so its reason is shown in place of a browser error.
    // Either way it is a warning on the error stream and does not alter the exit result, which
    // depends on the checks.
    Error err = path.empty() ? Error(reason) : ops().open(path);
    if (err) {
      (void)io.err->Write(cmdutil::Localizer(*io.env).Text("cli.warning", {{"Text", err.Message()}}) + "\n");
    }
  }
  return dr::AnyFailed(checks) ? cmdutil::ErrItemsFailed : Error();
}

}  // namespace

std::unique_ptr<Command> NewCmdWithAgents(cmdutil::Executable executable,
                                          std::optional<std::vector<std::string>> hosts,
                                          std::string version) {
  auto c = std::make_unique<Command>("doctor");
  c->short_text = "Check installation, integrations and data; the only thing it writes is its report";
  c->args = ArgRule::None();
  c->BoolFlag("json", 0, "print JSON");
  c->BoolFlag("verbose", 0, "print every check in full text, with agent capability details");
  c->BoolFlag("open", 0, "open the full HTML report in your default browser");
  // The closure owns the executable, host list and version, because the command runs after this
  // function has returned.
  c->run = [executable = std::move(executable), hosts = std::move(hosts), version = std::move(version)](
               Command& cmd, const std::vector<std::string>&) { return run(cmd, executable, hosts, version); };
  return c;
}

std::unique_ptr<Command> NewCmd(std::string version) {
  return NewCmdWithAgents({}, std::nullopt, std::move(version));
}

}  // namespace yeld::cli::doctor
