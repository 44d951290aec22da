/*
 * Collects a complete Plan, prints it, asks for confirmation and then carries it out. prepare
 * fills the Plan from the ledger, the sign-in start, the shell menus and the agents, and a failure
 * there ends the command before anything is printed. printed only builds text from that Plan, and
 * confirm stands between it and apply. The agent, menu and Run value changes are applied as
 * planned, while schedule removal and daemon stop receive just the data directory. Within apply
 * the services come first, because folder policies, labels and data are touched only once the
 * services are down without error.
 */
#include "cli/uninstall/uninstall.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "app/daemon.h"
#include "cli/init/init.h"
#include "core/lifecycle/watch/watch.h"
#include "i18n/format.h"
#include "project/project.h"
#include "setup/inspect.h"
#include "setup/planner.h"
#include "shellint/labels/labels.h"
#include "shellint/regtxn/runkey.h"
#include "shellint/shellint.h"
#include "textutil/textutil.h"
#include "userdirs/userdirs.h"

namespace yeld::cli::uninstall {
namespace {

namespace sched = app::schedule;

// Lists the agents present in one scope and plans their removal. run ends up with one Integration
// per scope, even when that scope has nothing to remove.
Result<Integration> scopePlan(const i18n::Localizer& loc, const IO& io, const Dependencies& deps,
                              integrate::Scope scope) {
  Integration out;
  out.scope = scope.Global ? "global" : scope.Project;
  setup::AgentInspector inspector(loc, scope.ForInspection(), deps.executable.fn);
  // A fresh cache: the inspection's previews and the removal plan must not share one.
  for (const std::string& name : setup::AgentNames()) {
    setup::AgentInspector::Presence p = inspector.Present(name);
    // A failed probe ends the whole plan instead of counting the agent as absent, which would
    // silently leave its integration behind.
    if (p.err) return Fail(p.err);
    if (p.present) out.agents.push_back(name);
  }
  (void)io;
  // With no agents the planner is never asked, and changes stays empty. The scope is still
  // returned, so the printed plan shows it with "[]".
  if (out.agents.empty()) return out;
  setup::Planner planner;
  planner.Executable = deps.executable.fn;
  planner.Loc = &loc;
  auto changes = planner.IntegrationPlans(out.agents, true, scope);
  if (!changes) return Fail(changes.error());
  out.changes = std::move(*changes);
  return out;
}

// Gathers everything run needs before the first output. Most failures return at once, so a
// half-filled Plan is neither shown nor applied. A vanished working folder and a project lookup
// that fails or finds nothing are tolerated: both leave the user-wide integrations as the only
// scope.
Result<Plan> prepare(const i18n::Localizer& loc, const IO& io, const Dependencies& deps) {
  auto svc = cmdutil::Open(io);
  if (!svc) return Fail(svc.error());
  Plan plan;
  plan.env = io.env;
  plan.svc = *svc;
  // Clears the callback on the plan's own copy of the service, which apply later uses to remove
  // policies and sync labels.
  plan.svc.AfterChange = nullptr;
  auto state = plan.svc.Store.Inspect();
  if (!state) return Fail(state.error());
  plan.state = std::move(*state);
  auto pending = lifecycle::PendingGraves(plan.svc);
  if (!pending) return Fail(pending.error());
  plan.pending = std::move(pending->graves);
  userdirs::Dir config = userdirs::Config(*io.env);
  if (config.err) return Fail(config.err);
  plan.config = config.path;
  const std::string data = plan.svc.Store.Home;
  plan.schedule = deps.previewSchedule(data);
  auto startup = deps.planStartup(data);
  if (!startup) return Fail(startup.error());
  plan.startup = std::move(*startup);
  if (sched::LightStartIsRunValue() && plan.startup && plan.startup->pending && !plan.startup->before.empty()) {
    auto current = regtxn::runkey::Read(plan.startup->name, io.env);
    if (!current) return Fail(current.error());
    // The registry is read again after the startup plan was made. If the plan saw text A and the
    // value now reads B, no guarded deletion is recorded, because the value is no longer the one
    // that was planned away.
    if (current->Exists && current->Text == plan.startup->before) {
      plan.runValue.run = shellint::RunValueChange{plan.startup->name, *current, {}};
      plan.runValue.env = io.env;
    }
  }
  // The path is resolved before the menu condition is looked at, so failing to find the executable
  // ends the preparation even if no menu would be planned.
  if (auto program = deps.executable.Path(); !program) {
    return Fail(program.error());
  } else if (!shellint::Supported()) {
    shellint::Options menu;
    menu.program = *program;
    menu.dataDir = data;
    menu.configDir = plan.config;
    menu.language = loc.Language();
    menu.env = io.env;
    menu.uninstall = true;
    auto planned = shellint::PlanContextMenu(menu);
    if (!planned) return Fail(planned.error());
    plan.menu = std::move(planned->changes);
    plan.menuRegistry = std::move(planned->registry);
  }
  auto labels = shellint::labels::CleanupTargets(data);
  if (!labels) return Fail(labels.error());
  plan.labels = std::move(*labels);
  plan.language = loc.Language().str();

  // The user-wide scope goes in first and the project's second; printed and apply both walk the
  // vector in that order.
  integrate::Scope global;
  global.Global = true;
  global.DataDir = data;
  auto g = scopePlan(loc, io, deps, global);
  if (!g) return Fail(g.error());
  plan.integrations.push_back(std::move(*g));
  std::error_code ec;
  // The error_code form reports failure as a value instead of throwing, which lets the
  // removed-folder case below be told apart from the rest.
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  // A working folder removed under the shell belongs to no project: the user-wide plan stands.
  if (ec == std::errc::no_such_file_or_directory) return plan;
  if (ec) return Fail(Errorf("working directory: {}", ec.message()));
  project::Tools tools;
  tools.env = io.env;
  auto found = project::FindContext(io.ctx, cwd.string(), tools);
  // An error from the lookup is treated like finding no project, so it cannot block the user-wide
  // uninstall.
  if (found && found->found) {
    integrate::Scope project;
    project.Global = false;
    project.Project = found->Project.Root;
    project.DataDir = data;
    auto p = scopePlan(loc, io, deps, project);
    if (!p) return Fail(p.error());
    plan.integrations.push_back(std::move(*p));
  }
  return plan;
}

// Builds the text without writing it, so a dry run and a real run show the same plan.
std::string printed(const i18n::Localizer& loc, const Plan& plan, bool purge) {
  std::string out = loc.Text("cli.uninstall.uninstall_plan_current_data_directory_global_agents") + "\n";
  for (const Integration& in : plan.integrations) {
    // The agent names are joined by spaces inside brackets: agents a and b give "[a b]", and an
    // empty list gives "[]".
    out += i18n::Sprintf(loc.Text("cli.uninstall.agents_hooks_mcp_skill"), textutil::Escape(in.scope),
                         fmt::format("[{}]", fmt::join(in.agents, " ")));
    out += '\n';
    for (const integrate::Change& c : in.changes) {
      // Unchanged entries are left out, so a scope whose changes are all unchanged shows only its
      // heading line.
      if (c.Action == "unchanged") continue;
      const std::string detail = c.DisplayDetail(&loc);
      out += fmt::format("    {} {}{}\n", loc.Label(c.Action), textutil::Escape(c.Path),
                         detail.empty() ? std::string() : fmt::format(" ({})", textutil::Escape(detail)));
    }
  }
  out += fmt::format("  {}\n", plan.schedule);
  out += i18n::Sprintf(loc.Text("cli.uninstall.stop_resident_tray_for"), plan.svc.Store.Home) + "\n";
  // An empty before means there is no existing entry to take away. The line is then omitted even
  // though the plan carries a name.
  if (plan.startup && !plan.startup->before.empty()) {
    const std::string_view id =
        sched::LightStartIsRunValue() ? "cli.uninstall.remove_hkcu_run" : "cli.uninstall.remove_autostart_entry";
    out += i18n::Sprintf(loc.Text(id), plan.startup->name) + "\n";
  }
  for (const integrate::Change& c : plan.menu) {
    // Skipped entries are hidden from the listing only. They stay in plan.menu, which apply hands
    // over whole.
    if (c.Implicit || c.Action == "unchanged") continue;
    if (c.Action == "remove") {
      out += fmt::format("{} {}\n", loc.Text("cli.uninstall.remove_context_menu"), textutil::Escape(c.Path));
      continue;
    }
    // A menu file the user edited or wrote stays: it is listed as the engine will treat it.
    const std::string detail = c.DisplayDetail(&loc);
    out += fmt::format("  {} {}{}\n", loc.Label(c.Action), textutil::Escape(c.Path),
                       detail.empty() ? std::string() : fmt::format(" ({})", textutil::Escape(detail)));
  }
  if (const auto& w = plan.menuRegistry.windowsMenu; w && w->SparseAction == "remove") {
    out += fmt::format("{} Appx Cairnbox.ShellExtension ({})\n", loc.Text("cli.uninstall.remove_context_menu"),
                       textutil::Escape(w->SparseDir));
  }
  if (const auto& w = plan.menuRegistry.windowsMenu; w && w->RemoveShellLang) {
    out += fmt::format("{} HKCU\\Software\\Cairnbox\\Shell\n", loc.Text("cli.uninstall.remove_context_menu"));
  }
  for (const shellint::classic::Change& c : plan.menuRegistry.menu) {
    // The recorded path is relative to the per-user classes key, so the prefix is added for
    // display: "Directory\shell\x" prints as "HKCU\Software\Classes\Directory\shell\x".
    out += fmt::format("{} {}\n", loc.Text("cli.uninstall.remove_context_menu"), textutil::Escape("HKCU\\Software\\Classes\\" + c.Path));
  }
  for (const std::string& folder : plan.labels) {
    out += fmt::format("{} (emblems) {}\n", loc.Text("cli.uninstall.remove_explorer_desktop_ini_labels"),
                       textutil::Escape(folder));
  }
  for (const ledger::WatchPolicy& w : plan.state.Watches) {
    out += i18n::Sprintf(loc.Text("cli.uninstall.remove_folder_policy_files_stay_in_place"), w.ID,
                         textutil::Escape(w.Path));
    out += '\n';
  }
  out += DataSection(loc, plan, purge);
  return out;
}

// Returns an empty Error to go ahead; a refusal is an Error too, so the caller stops on it. The
// order matters: --yes passes without a terminal or a question, and a "y" piped in without a
// terminal is refused before it is read.
Error confirm(const i18n::Localizer& loc, const IO& io, bool yes, std::string_view question) {
  if (yes) return Error();
  if (!io.in->IsTerminal()) return Error(loc.Text("cli.uninstall.not_a_terminal_re_run_with_yes"));
  if (Error err = io.out->Write(loc.Text(question))) return err;
  auto line = io.in->ReadLine();
  // End of input is not an answer. It is reported as an unread confirmation, apart from the plain
  // "nothing changed" given for a no.
  if (!line) return Error(i18n::Sprintf(loc.Text("cli.uninstall.confirmation_not_read_nothing_changed"), line.error().Message()));
  if (!init::Confirmed(*line)) return Error(loc.Text("cli.init.nothing_changed"));
  return Error();
}

// Collects errors instead of stopping at the first, so one failing integration does not keep the
// others in place. Two gates break that rule: a service error holds back policies, labels and
// data, and an error from any earlier step holds back the data.
Error apply(const i18n::Localizer& loc, const IO& io, const Plan& plan, bool purge, const Dependencies& deps) {
  const std::string data = plan.svc.Store.Home;
  if (purge) {
    // Checked before the first removal, so a purge refused here leaves services and integrations
    // as they were.
    if (Error err = PreflightData(loc, plan, *io.out)) return err;
  }
  std::vector<Error> services;
  services.push_back(deps.removeSchedule(data));
  if (plan.startup && plan.startup->pending) {
    // Should the guarded deletion of the Run value fail, the value stays for the next run rather
    // than being deleted without the lock and the transaction.
    Error run = plan.runValue.ApplyRun();
    services.push_back(run ? run : deps.removeStartup(data));
  }
  // Stopping is attempted even when removing the schedule or the sign-in start failed; the three
  // results are joined afterwards.
  services.push_back(deps.stop(data));
  Error servicesErr = Join(std::move(services));
  std::vector<Error> errs{servicesErr};
  setup::ApplyHooks hooks;
  // A failed write of a warning is ignored, so a closed output does not interrupt the removal.
  hooks.warn = [&io](const std::string& line) { (void)io.out->Write(line + "\n"); };
  for (const Integration& in : plan.integrations) errs.push_back(setup::ApplyUninstall(in.changes, hooks, loc));
  if (integrate::Pending(plan.menu)) errs.push_back(integrate::Apply(plan.menu));
  if (plan.menuRegistry.Pending()) errs.push_back(plan.menuRegistry.Apply());
  // If stop fails, for example, agents and menus have already been handled, but the folder
  // policies, labels and data stay for a later run.
  if (servicesErr) return Join(std::move(errs));
  // Walks the snapshot taken by prepare, so removing policies from the store does not disturb the
  // loop. A policy added since then is not in it.
  for (const ledger::WatchPolicy& w : plan.state.Watches) errs.push_back(lifecycle::RemoveWatchID(plan.svc, w.ID));
  if (!plan.labels.empty()) {
    errs.push_back(shellint::labels::SyncWithProcess(plan.svc, false, false, false, {}, plan.language));
  }
  if (Error err = Join(std::move(errs))) return err;
  if (purge) return PurgeData(loc, plan, *io.out);
  // Without a purge, the section that closed the printed plan is written once more, now as the
  // result.
  return io.out->Write(DataSection(loc, plan, false));
}

Error run(Command& cmd, const Dependencies& deps) {
  const IO& io = cmd.io();
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  const bool purge = cmd.GetBool("purge-data"), yes = cmd.GetBool("yes");
  auto plan = prepare(loc, io, deps);
  if (!plan) return plan.error();
  if (Error err = io.out->Write(printed(loc, *plan, purge))) return err;
  // Returns before any question, so a dry run needs neither a terminal nor --yes.
  if (cmd.GetBool("dry-run")) return Error();
  if (Error err = confirm(loc, io, yes, "cli.uninstall.apply_this_uninstall_plan_y_n")) return err;
  if (purge) {
    // A purge needs a second yes. Both answers come before apply, so "y" then "n" changes nothing
    // at all, not even the integrations. --yes answers both.
    if (Error err = confirm(loc, io, yes, "cli.uninstall.permanently_purge_the_listed_graves_and_remove")) return err;
  }
  if (Error err = apply(loc, io, *plan, purge, deps)) return err;
  return io.out->Write(loc.Text("cli.uninstall.uninstalled_integrations_and_background_services_remove_binaries") + "\n");
}

}  // namespace

Dependencies DefaultDependencies() {
  sched::Wire();
  Dependencies d;
  d.previewSchedule = [](const std::string& data) { return sched::PreviewScheduleRemoval(data); };
  d.removeSchedule = [](const std::string& data) { return sched::RemoveSchedule(data); };
  // The false here and in removeStartup must agree: one plans the sign-in start off, the other
  // switches it off.
  d.planStartup = [](const std::string& data) { return sched::PlanAutostart(data, false); };
  d.removeStartup = [](const std::string& data) { return sched::SetAutostart(data, false); };
  d.stop = [](const std::string& data) { return app::Stop(data); };
  return d;
}

std::unique_ptr<Command> NewCmd() { return newCmd(DefaultDependencies()); }

std::unique_ptr<Command> newCmd(Dependencies deps) {
  auto c = std::make_unique<Command>("uninstall");
  c->short_text = "Remove Cairnbox integrations and background services; keep data by default";
  c->args = ArgRule::None();
  c->BoolFlag("dry-run", 0, "only print the uninstall plan; do not change files or services");
  c->BoolFlag("yes", 0, "confirm the plan (and data purge only when --purge-data is also given)");
  c->BoolFlag("purge-data", 0, "permanently purge listed graves and remove owned data; keep unknown files");
  // The dependencies are captured by value, so the command stays usable after the caller's struct
  // is gone.
  c->run = [deps](Command& cmd, const std::vector<std::string>&) { return run(cmd, deps); };
  return c;
}

}  // namespace yeld::cli::uninstall
