/*
 * Plans the changes to agent hosts and the desktop items, prints both plans, and applies them only
 * after a yes or --yes. Control sits in run: it checks the flags, leaves early for the coverage
 * document and for show mode, then goes through plan, print, settled check, dry-run exit,
 * confirmation and apply. One Scope carries the project, data directory and feature switches to
 * the planner and to the show helpers. Failures of the apply stages collect in one list, which
 * joinedFailures prints where needed and folds into a single error. An Error that tests false
 * means success throughout.
 */
#include "cli/init/init.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/lifecycle/tracking/register.h"
#include "errors/quote.h"
#include "i18n/format.h"
#include "integrate/blocks/pathrules.h"
#include "integrate/hosts/status.h"
#include "procrun/procrun.h"
#include "project/project.h"
#include "setup/coverage.h"
#include "setup/inspect.h"
#include "setup/planner.h"
#include "shellint/shellint.h"
#include "config/config.h"
#include "textutil/textutil.h"
#include "userdirs/userdirs.h"

namespace yeld::cli::init {
namespace {

using integrate::Change;
using integrate::Plan;

// Shown after a dry-run install and after a successful install, but not on uninstall. It is passed
// to fmt::format as an argument, so braces in the text would not be read as placeholders.
constexpr std::string_view kUpdateNotice =
    "Cairnbox checks for updates at most once a day, reading only public release information. You can turn "
    "off \"Check for updates automatically\" in Settings or set check = false under [update] in config.toml. "
    "Privacy: " YELD_PRIVACY_URL;

struct Options {
  std::vector<std::string> agents;
  // Needed because the agent flag has a default: the list alone cannot tell a typed "claude" from
  // no flag. Show mode and the coverage document pick their set of agents by it.
  bool agentGiven = false;
  bool global = false, uninstall = false, show = false, verbose = false, dryRun = false, yes = false;
  std::string format;
};

std::string shQuote(const std::string& word) {
  // An empty word must be quoted too, or it would vanish from the pasted command line and shift
  // the arguments after it. A word such as add-json passes bare, while one blank or quote sends
  // the whole word to QuotePOSIX.
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                              "@%+=:,./-_") == std::string::npos) {
    return word;
  }
  return procrun::QuotePOSIX(word);
}

Error write(const IO& io, std::string_view text) { return io.out->Write(text); }

// Uses the error_code form of current_path, so a working directory that was deleted comes back as
// an error and not as an exception. The lookup then has two ways to miss: it can fail itself, or
// succeed and report that no project was found.
Result<std::string> currentProject(const IO& io) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(Errorf("working directory: {}", ec.message()));
  project::Tools tools;
  tools.env = io.env;
  auto found = project::FindContext(io.ctx, cwd.string(), tools);
  if (!found) return Fail(found.error());
  if (!found->found) return Fail(Error("not inside a Git work tree"));
  return found->Project.Root;
}

// Manual steps still to do: the message and the shared "items failed" error; else every
// preserved change as an error.
Error incompleteIntegration(const i18n::Localizer& loc, const IO& io, const Plan& changes) {
  // Only explicit manual steps count here; a change that is both Manual and Implicit goes on to
  // PreservedError below.
  if (std::any_of(changes.begin(), changes.end(), [](const Change& c) { return c.Manual && !c.Implicit; })) {
    (void)write(io, loc.Text("cli.init.incomplete_manual_steps_required_complete_the_steps") + "\n");
    return cmdutil::ErrItemsFailed;
  }
  return integrate::PreservedError(changes);
}

// The shared "items failed" error of the completeness check ends the program without a message
// of its own, so every other failure joined with it is shown here or it would go unseen.
Error joinedFailures(const IO& io, std::vector<Error> errs) {
  // The list holds one entry per stage, successes included, so empty errors are expected here and
  // are skipped when printing.
  const bool silent = std::any_of(errs.begin(), errs.end(), [](const Error& e) { return Is(e, cmdutil::ErrItemsFailed); });
  if (silent) {
    for (const Error& e : errs) {
      if (e && !Is(e, cmdutil::ErrItemsFailed)) (void)io.err->Write("yeld: " + textutil::EscapeMessage(e) + "\n");
    }
  }
  // The full list is joined, successes too; run relies on a list without failures joining to an
  // error that tests false.
  return Join(std::move(errs));
}

Error printChanges(const i18n::Localizer& loc, const IO& io, const Plan& changes) {
  std::string out;
  for (const Change& c : changes) out += ChangeLine(loc, c);
  return write(io, out);
}

Error expireBackups(const IO& io, const std::vector<std::string>& backups) {
  auto svc = cmdutil::Open(io);
  if (!svc) return svc.error();
  lifecycle::AddOptions options;
  // 720 hours, the same 30 days that the confirmation prompt promises the user, so the two have to
  // change together.
  options.ExpiresAt = lifecycle::now(*svc) + std::chrono::hours(24 * 30);
  options.Source = "init";
  options.Note = "Velmoria backup";
  lifecycle::AddResults added = lifecycle::Add(*svc, backups, options);
  std::vector<Error> errs;
  // The overall error is used only when no per-item results came back; otherwise the errors of the
  // single items are collected, and one failed backup does not hide the others.
  if (added.results.empty()) errs.push_back(added.err);
  for (const auto& r : added.results) {
    if (r.Err) errs.push_back(r.Err);
  }
  return Join(std::move(errs));
}

setup::ApplyHooks applyHooks(const IO& io, bool uninstall) {
  setup::ApplyHooks hooks;
  // The hooks hold io by reference, so they must not outlive it; run passes them straight into the
  // apply call.
  hooks.warn = [&io](const std::string& line) { (void)write(io, line + "\n"); };
  // Only an install registers its backups for expiry; on uninstall this hook stays unset.
  if (!uninstall) {
    hooks.expireBackups = [&io](const std::vector<std::string>& backups) { return expireBackups(io, backups); };
  }
  return hooks;
}

// The terminal check comes before the prompt, so a piped run ends with the advice to use --yes and
// no dangling question. End of input counts as a refusal, just like any answer that Confirmed
// rejects, and a refusal is returned as an error so that the command does not look successful.
Error confirm(const i18n::Localizer& loc, const IO& io) {
  if (!io.in->IsTerminal()) return Error(loc.Text("cli.init.not_a_terminal_re_run_with_yes"));
  if (Error err = write(io, loc.Text("cli.init.confirm"))) return err;
  auto line = io.in->ReadLine();
  if (!line || !Confirmed(*line)) return Error(loc.Text("cli.init.nothing_changed"));
  return Error();
}

// The desktop items' options for this run: the program and its companions, the data and
// configuration directories, the user's language for the menu's texts and the plan labels.
Result<shellint::Options> desktopOptions(const i18n::Localizer& loc, const IO& io, const cmdutil::Executable& executable,
                                         const std::string& data, bool uninstall) {
  auto program = executable.Path();
  if (!program) return Fail(program.error());
  userdirs::Dir config = userdirs::Config(*io.env);
  if (config.err) return Fail(config.err);
  shellint::Options o;
  o.program = *program;
  o.dataDir = data;
  o.configDir = config.path;
  o.language = loc.Language();
  o.env = io.env;
  o.uninstall = uninstall;
  // Both this pointer and the label function below refer to the caller's localizer, which
  // therefore has to live as long as the options do.
  o.localizer = &loc;
  // The width 9 matches the one in ChangeLine, so the action columns of the agent plan and the
  // desktop plan line up.
  o.label = [&loc](std::string_view action) { return cmdutil::ActionLabel(loc, action, 9); };
  return o;
}

Error printLines(const IO& io, const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out.append(textutil::Escape(line)).append("\n");
  return write(io, out);
}

// The tray's sign-in start: its line only when the entry would change.
struct Startup {
  // Kept from planning until the last apply stage, so that what is applied is the same plan whose
  // lines were printed.
  shellint::ItemPlan item;
  bool pending = false;
};
Result<Startup> planStartup(const IO& io, const shellint::Options& options) {
  auto item = shellint::PlanAutostart(options);
  if (!item) return Fail(item.error());
  Startup out;
  // Has to be read before the item is moved out at the end.
  out.pending = item->Pending();
  // The heading alone says nothing: it is printed with a change or a notice under it.
  if (item->lines.size() > 1) {
    // Skips the heading in the first element: a plan of three lines prints two, and a plan of one
    // line prints nothing. The size check above also keeps begin() + 1 a valid start.
    if (Error err = printLines(io, {item->lines.begin() + 1, item->lines.end()})) return Fail(err);
  }
  out.item = std::move(*item);
  return out;
}

// The last block of --show: the menu, the shortcuts, the icons and the sign-in start.
Error showDesktop(const i18n::Localizer& loc, const IO& io, const cmdutil::Executable& executable,
                  const std::string& data, bool verbose) {
  // Show mode uses install options, since it only inspects and removes nothing.
  auto options = desktopOptions(loc, io, executable, data, false);
  if (!options) return options.error();
  auto status = shellint::Inspect(*options);
  if (!status) return status.error();
  std::string out;
  bool startup = false;
  for (const shellint::ItemStatus& st : *status) {
    if (st.item == "context-menu") {
      const std::string& shown = st.detail.empty() ? st.state : st.detail;
      // Without --verbose only the first line of the detail is kept. If there is no newline, find
      // returns npos and substr keeps the whole text.
      const std::string text = verbose ? shown : shown.substr(0, shown.find('\n'));
      out += i18n::Sprintf(loc.Text("cli.init.context_menu_showdesktop"), textutil::Escape(text));
    } else if (st.item == "tray-startup") {
      // Remembered and not printed here, because the sign-in line belongs after the tray settings
      // that are read from the configuration below.
      startup = !st.paths.empty();
    } else {
      // The path list may be empty, and front() on an empty vector is undefined, hence the switch
      // to an empty string.
      out += i18n::Sprintf(loc.Text("cli.init.installed"), st.item, !st.paths.empty(),
                           textutil::Escape(st.paths.empty() ? std::string() : st.paths.front()));
    }
  }
  const config::Loaded cfg = config::Load(*io.env);
  // A configuration that cannot be loaded costs only the last two lines: what was gathered so far
  // is written first, then the error is returned.
  if (cfg.err) {
    (void)write(io, out);
    return cfg.err;
  }
  out += i18n::Sprintf(loc.Text("cli.init.tray_icon_taskbar"), cfg.Config.UI.Tray, cfg.Config.UI.Taskbar);
  out += i18n::Sprintf(loc.Text("cli.init.tray_startup"), startup);
  return write(io, out);
}

// The hook plan summary and the extension lines of one agent in show mode.
Error showAgent(const i18n::Localizer& loc, const IO& io, const setup::Planner& planner, const std::string& agent,
                const integrate::Scope& scope) {
  // Asks for the install plan without applying it; whatever that plan would still change is what
  // the agent lacks, so the plan doubles as the status check.
  auto plan = planner.IntegrationPlans({agent}, false, scope);
  if (!plan) return plan.error();
  // These two agents get a hook summary with the delete guard state; for other names the output
  // starts with the extension lines.
  if (agent == "claude" || agent == "codex") {
    const bool pending = std::any_of(plan->begin(), plan->end(), [](const Change& c) { return !setup::Settled(c); });
    std::string out = setup::DisplayName(agent);
    out += loc.Text(pending ? "cli.init.integration_not_fully_installed_yeld_init_would" : "cli.init.integration_installed");
    out += '\n';
    for (const Change& c : *plan) out += ChangeLine(loc, c);
    out += loc.Text("cli.init.delete_guard");
    out += setup::DeleteGuardStatusOf(loc, *plan, agent, *io.env).text;
    out += '\n';
    if (Error err = write(io, out)) return err;
  }
  auto program = planner.Program();
  if (!program) return program.error();
  auto entry = integrate::hosts::LookupAgent(agent);
  std::string out;
  for (const std::string kind : {"mcp", "skill"}) {
    // The null check on the entry must come first, as the lookup may find nothing; the skill line
    // is then left out.
    if (kind == "skill" && (!entry || !entry->PlanSkill)) continue;
    auto st = integrate::hosts::InspectExtensionFor(scope, agent, kind, *program);
    // A failed inspection becomes the text of its own line and does not stop the report, so the
    // other kind is still shown.
    out += st ? fmt::format("{}: {}\n", kind, loc.HostText(st->StatusText))
              : fmt::format("{}: {}\n", kind, st.error().Message());
  }
  return write(io, out);
}

Error showIntegrations(const i18n::Localizer& loc, const IO& io, const setup::Planner& planner, const Options& o,
                       integrate::Scope scope, const cmdutil::Executable& executable) {
  // Copies of the scope share this one object through the pointer, so the summary and the
  // per-agent checks work on the same inspection. The scope is a by-value parameter, which leaves
  // the caller's untouched.
  scope.inspection = std::make_shared<integrate::Inspection>();
  auto writer = [&io](std::string_view text) { return write(io, text); };
  if (o.agentGiven) {
    if (Error err = setup::ShowAgents(planner, loc, o.agents, false, scope, writer)) return err;
  } else {
    // Without --agent the summary spans all known agents with the MCP and skill parts switched
    // off. The copy keeps those switches intact for the detailed lines that follow.
    integrate::Scope summary = scope;
    summary.MCP = false;
    summary.Skill = false;
    if (Error err = setup::ShowAgents(planner, loc, setup::AgentNames(), true, summary, writer)) return err;
  }
  // Runs without --agent as well: the flag's default puts claude in the list, so its details
  // follow the summary.
  for (const std::string& agent : o.agents) {
    if (Error err = showAgent(loc, io, planner, agent, scope)) return err;
  }
  return showDesktop(loc, io, executable, scope.DataDir, o.verbose);
}

Error run(Command& cmd, const cmdutil::Executable& executable) {
  const IO& io = cmd.io();
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  Options o;
  o.format = cmd.GetString("format");
  o.show = cmd.GetBool("show");
  o.verbose = cmd.GetBool("verbose");
  o.global = cmd.GetBool("global");
  o.uninstall = cmd.GetBool("uninstall");
  o.dryRun = cmd.GetBool("dry-run");
  o.yes = cmd.GetBool("yes");
  o.agentGiven = cmd.Changed("agent");
  // Flag checks come before the project lookup and any planning, so a bad combination fails with
  // no output and nothing touched.
  if (Error err = setup::ValidateShowFormat(loc, cmd.Changed("format"), o.format, o.show)) return err;
  if (o.verbose && !o.show) return Error(loc.Text("cli.init.verbose_requires_show"));
  if (cmd.GetBool("context-menu") && cmd.GetBool("no-context-menu")) {
    return Error(loc.Text("cli.init.context_menu_conflicts_with_no_context_menu"));
  }
  if (cmd.GetBool("skill") && cmd.GetBool("no-skill")) return Error(loc.Text("cli.init.skill_conflicts_with_no_skill"));
  const std::vector<std::string> known = setup::AgentNames();
  std::set<std::string, std::less<>> seen;
  for (const std::string& name : cmd.GetStringList("agent")) {
    // binary_search needs the agent names in sorted order, so AgentNames must keep them that way.
    // The match is case-sensitive: "Claude" is refused.
    if (!std::binary_search(known.begin(), known.end(), name)) {
      return Error(i18n::Sprintf(loc.Text("cli.init.unknown_agent_supported"), name, fmt::format("{}", fmt::join(known, ", "))));
    }
    // Drops repeats but keeps the order of first mention, so "claude,claude" plus another "claude"
    // yields one entry and one set of changes.
    if (seen.insert(name).second) o.agents.push_back(name);
  }
  // Reached by an empty --agent value; leaving the flag out gives the default and not an empty
  // list.
  if (o.agents.empty()) return Error(loc.Text("cli.init.agent_requires_at_least_one_name"));
  // Returns before the project lookup, so the document can be printed outside a Git work tree. The
  // format check above has already tied this format to --show.
  if (o.format == "markdown") return write(io, setup::CoverageMarkdown(o.agentGiven ? o.agents : known));

  setup::Planner planner;
  planner.Executable = executable.fn;
  planner.SkipSkill = cmd.GetBool("no-skill");
  planner.Verbose = o.verbose;
  planner.Loc = &loc;
  integrate::Scope scope;
  scope.Global = o.global;
  scope.GuardRM = cmd.GetBool("guard-rm");
  scope.MCP = cmd.GetBool("mcp");
  scope.Skill = !planner.SkipSkill;
  if (userdirs::Dir data = userdirs::Data(*io.env); !data.err) scope.DataDir = data.path;
  if (!o.global) {
    auto root = currentProject(io);
    // The reason for the failed lookup is placed inside a message that points to -g, which skips
    // the lookup altogether.
    if (!root) return Error(i18n::Sprintf(loc.Text("cli.init.use_g_for_a_user_wide_install"), root.error().Message()));
    scope.Project = *root;
  }
  if (o.show) return showIntegrations(loc, io, planner, o, scope, executable);

  auto planned = planner.IntegrationPlans(o.agents, o.uninstall, scope);
  if (!planned) return planned.error();
  // A reference into planned, which has to stay alive and unmoved until the closing stages have
  // read it.
  const Plan& changes = *planned;
  if (Error err = printChanges(loc, io, changes)) return err;
  const bool notice = o.dryRun && !o.uninstall;
  // Wraps the exits after the plan is printed, so a dry-run install ends with the update notice
  // even when a later step fails. The error passes through unchanged; in other runs the wrapper
  // adds nothing.
  auto finish = [&](Error err) {
    if (notice) (void)write(io, fmt::format("{}\n", kUpdateNotice));
    return err;
  };
  // An empty plan counts as settled too, since all_of is true for an empty range.
  const bool settled = std::all_of(changes.begin(), changes.end(), setup::Settled);
  if (settled) {
    // If manual steps or preserved changes remain although the plan is settled, the run ends here,
    // before the desktop items are planned.
    if (Error err = incompleteIntegration(loc, io, changes)) return finish(err);
  }
  auto options = desktopOptions(loc, io, executable, scope.DataDir, o.uninstall);
  if (!options) return finish(options.error());
  options->contextMenu = !cmd.GetBool("no-context-menu");
  options->shortcuts = !cmd.GetBool("no-shortcuts");
  // The sign-in start is left out of the desktop plan because planStartup handles it as a plan of
  // its own, printed and applied after the rest.
  options->autostart = false;
  auto desktop = shellint::PlanDesktop(*options);
  if (!desktop) return finish(desktop.error());
  if (Error err = printLines(io, desktop->lines)) return finish(err);
  auto startup = planStartup(io, *options);
  if (!startup) return finish(startup.error());
  // All three parts must be idle before the run may say there is nothing to do. This exit precedes
  // the confirmation, so a repeated install needs neither a terminal nor --yes.
  if (settled && !desktop->Pending() && !startup->pending) {
    if (Error err = write(io, loc.Text(o.uninstall ? "cli.init.nothing_to_remove" : "cli.init.already_installed") + "\n")) {
      return finish(err);
    }
    return finish(Error());
  }
  // A dry run also returns the completeness error, so outstanding manual steps make it fail just
  // as a real run would.
  if (o.dryRun) return finish(incompleteIntegration(loc, io, changes));
  if (!o.yes) {
    if (Error err = confirm(loc, io)) return err;
  }
  Plan automatic;
  for (const Change& c : changes) {
    // Manual changes were printed with the plan but are left to the user; incompleteIntegration
    // reports them after the automatic ones are applied.
    if (!c.Manual) automatic.push_back(c);
  }
  // An install stops at the first stage that fails; an uninstall tries all three and reports
  // every failure together.
  std::vector<Error> errs;
  errs.push_back(setup::ApplyIntegrationPlan(automatic, o.uninstall, applyHooks(io, o.uninstall), loc));
  errs.push_back(incompleteIntegration(loc, io, changes));
  // Captures the list by reference, so each call sees the stages added since the last one.
  const auto failed = [&errs] { return std::any_of(errs.begin(), errs.end(), [](const Error& e) { return bool(e); }); };
  if (failed() && !o.uninstall) return joinedFailures(io, std::move(errs));
  errs.push_back(desktop->Apply());
  if (failed() && !o.uninstall) return joinedFailures(io, std::move(errs));
  // At this point back() is the result of the desktop stage, so the check must stay ahead of the
  // next push_back. During an uninstall an earlier failure does not suppress this message, only a
  // desktop failure does.
  if (const std::string id = desktop->registry.OutcomeID(); !id.empty() && !errs.back()) {
    if (Error err = write(io, loc.Text(id) + "\n")) errs.push_back(err);
  }
  if (startup->pending) errs.push_back(startup->item.Apply());
  // The closing lines per agent are built only when every stage succeeded.
  if (Error err = joinedFailures(io, std::move(errs))) return err;
  std::string out;
  for (const std::string& agent : o.agents) {
    if (o.uninstall) {
      out += loc.Text("cli.init.removed_restart") + setup::DisplayName(agent);
    } else if (agent == "codex") {
      out += loc.Text("cli.init.installed_codex_only_runs_hooks_you_have");
    } else {
      out += loc.Text("cli.init.installed_restart") + setup::DisplayName(agent);
    }
    out += '\n';
  }
  if (!o.uninstall) out += fmt::format("{}\n", kUpdateNotice);
  return write(io, out);
}

}  // namespace

std::string CommandText(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  const bool posix = integrate::blocks::HostPathRules() == integrate::blocks::PathRules::kPOSIX;
  for (const std::string& a : args) words.push_back(posix ? shQuote(a) : procrun::QuotePowerShell(a));
  const std::string line = fmt::format("{}", fmt::join(words, " "));
  // PowerShell treats a quoted first word as a plain string expression; the call operator & makes
  // it run as a command.
  return posix ? line : fmt::format("& {}", line);
}

std::string ChangeLine(const i18n::Localizer& loc, const Change& c) {
  std::string suffix;
  // The standard skill detail would only repeat the line printed below, so it gets no suffix. The
  // comparison uses the raw Detail, while the user sees the localized form.
  if (!c.Detail.empty() && c.Detail != fmt::format("Agent Skill → {}", c.Path)) {
    suffix = fmt::format("  ({})", textutil::Escape(c.DisplayDetail(&loc)));
  }
  std::string out;
  if (c.Extension == "skill" && c.Path.ends_with("SKILL.md")) {
    out = fmt::format("  Agent Skill → {}{}\n", textutil::Escape(c.Path), suffix);
  } else {
    // The label is padded to 9 and followed by a blank, so "update" is followed by four spaces
    // before the path.
    out = fmt::format("  {} {}{}\n", cmdutil::ActionLabel(loc, c.Action, 9), textutil::Escape(c.Path), suffix);
  }
  for (const auto& command : c.Commands) out += fmt::format("    {}\n", CommandText(command));
  return out;
}

bool Confirmed(const std::string& answer) {
  std::string a = answer;
  // Takes an unsigned char because isspace and tolower are undefined for negative values, which
  // bytes above 127 can have as plain char.
  const auto blank = [](unsigned char ch) { return std::isspace(ch) != 0; };
  while (!a.empty() && blank(a.back())) a.pop_back();
  size_t start = 0;
  while (start < a.size() && blank(a[start])) ++start;
  // Trimmed and lowered, " YES \n" becomes "yes" and passes; "yes please" keeps its inner blank
  // and fails, as does an answer of blanks only, which ends up empty.
  a = a.substr(start);
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return a == "y" || a == "yes";
}

std::unique_ptr<Command> NewCmd() { return NewCmdWithExecutable({}); }

std::unique_ptr<Command> NewCmdWithExecutable(cmdutil::Executable executable) {
  auto c = std::make_unique<Command>("init");
  c->short_text = "Install (or --uninstall) Cairnbox's hooks and instructions for an agent";
  c->args = ArgRule::None();
  c->example = fmt::format(
      "  {:<29}# Claude Code, for every project (~/.claude)\n"
      "  {:<29}# Claude Code, this project only (.claude/)\n"
      "  {:<29}# Codex (~/.codex/hooks.json + AGENTS.md)\n"
      "  {:<29}# remove only what Cairnbox added\n"
      "  {:<29}# what is installed\n"
      "  yeld init --show --format markdown > docs/agents.md",
      "yeld init -g", "yeld init", "yeld init -g --agent codex", "yeld init -g --uninstall", "yeld init -g --show");
  // The default makes a bare `yeld init` target claude; run uses Changed to tell it from a typed
  // value.
  c->StringListFlag("agent", 0, {"claude"}, "agents to integrate with (repeat or comma-separate; default: claude)");
  c->BoolFlag("global", 'g', "user-wide instead of this project");
  c->BoolFlag("uninstall", 0, "remove what Cairnbox added");
  c->BoolFlag("show", 0, "show what is installed");
  c->BoolFlag("verbose", 0, "with --show: list every agent's capability details");
  c->StringFlag("format", 0, "text", "output format for --show: text or markdown (agent coverage)");
  c->BoolFlag("dry-run", 0, "only print the changes");
  c->BoolFlag("yes", 0, "apply without asking");
  c->BoolFlag("guard-rm", 0, "deny supported deletion commands with restorable yeld alternatives");
  c->BoolFlag("mcp", 0, "register the Cairnbox MCP stdio server");
  // Skills are on unless --no-skill is given, so run reads this flag only to detect the conflict;
  // --context-menu works the same way.
  c->BoolFlag("skill", 0, "install the Cairnbox Agent Skill (enabled by default)");
  c->BoolFlag("no-skill", 0, "leave the Cairnbox Agent Skill unchanged");
  c->BoolFlag("context-menu", 0, "install file manager context menus (enabled by default)");
  c->BoolFlag("no-context-menu", 0, "skip file manager context menus");
  c->BoolFlag("no-shortcuts", 0, "skip Start menu and desktop shortcuts");
  // Copies the executable into the closure, since the command outlives this function's parameter.
  c->run = [executable](Command& cmd, const std::vector<std::string>&) { return run(cmd, executable); };
  return c;
}

}  // namespace yeld::cli::init
