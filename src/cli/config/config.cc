/*
 * Builds the `config` command, which prints the settings in effect or changes one of them per
 * call. The flags are first checked against each other, then control goes to one handler: show,
 * create, language or size limit. Edits to an existing setting are planned first and applied
 * through one shared helper, so a planning error leaves the file alone. A size limit below what
 * the graveyard holds takes a longer path: preview, confirmation, a check that nothing moved
 * meanwhile, the write, then the purge.
 */
#include "cli/config/config.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "cli/cmdutil/cmdutil.h"
#include "config/bytesize.h"
#include "config/config.h"
#include "core/lifecycle/quota/quota.h"
#include "errors/quote.h"
#include "i18n/format.h"
#include "integrate/settings/settings.h"
#include "shellint/sparse.h"
#include "usage/usage.h"
#include "userdirs/userdirs.h"

namespace yeld::cli::configcmd {
namespace {

using i18n::Sprintf;

Error localized(const IO& io, std::string_view id) { return Error(cmdutil::Text(*io.env, id)); }

// A plan carries its own error, and a failed one is returned before anything is applied. The
// single change is wrapped in a list because ApplyWithBackups takes several.
Error applyOne(const integrate::Read& plan) {
  if (plan.err) return plan.err;
  return integrate::ApplyWithBackups({plan.change}).err;
}

// The configuration is written first and the shell's copy second, so an error from the second step
// leaves the new language in the file, and the confirming line is not printed.
Error applyLanguage(const IO& io, const std::string& language) {
  auto path = config::Path(*io.env);
  if (!path) return path.error();
  if (Error err = applyOne(integrate::PlanLanguageConfig(*path, language))) return err;
  // A Windows 11 menu keeps its labels' language in a value of its own, which follows.
  if (Error err = shellint::sparse::SyncShellLanguage(language, io.env)) return err;
  return io.out->Write(fmt::format("language = {}\n", Quote(language)));
}

// Makes a typed answer comparable: " Yes\r" becomes "yes". An all-blank string is emptied by the
// first erase, and the second then has nothing to remove.
std::string trimLower(std::string s) {
  // Taking unsigned char matters: isspace is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Writes to the error stream, which leaves standard output to the `max_size = ...` line. It serves
// both the dry run and the confirmation prompt.
Error printEvictionSummary(const IO& io, const i18n::Localizer& loc,
                           const lifecycle::QuotaEviction& e) {
  std::string text =
      loc.Text("cli.config.max_size_preview",
               {{"Used", lifecycle::formatQuotaBytes(e.BeforeBytes)},
                {"Limit", lifecycle::formatQuotaBytes(e.MaxBytes)},
                {"Count", e.PurgedCount},
                {"Freed", lifecycle::formatQuotaBytes(e.FreedBytes)},
                {"After", lifecycle::formatQuotaBytes(e.AfterBytes)}}) +
      "\n";
  for (const auto& item : e.Items) {
    text += fmt::format("  #{}  {}  ({})\n", item.ID, item.Path,
                        lifecycle::formatQuotaBytes(item.Size));
  }
  if (e.FailedCount > 0) {
    text += loc.Text("cli.quota.eviction_partial_failed", {{"Failed", e.FailedCount}}) + "\n";
  }
  return io.err->Write(text);
}

// An empty Error means go ahead; anything else stops the change. The summary comes before the
// terminal check, so a script that is refused still shows what would have been purged.
Error confirmEviction(const IO& io, const i18n::Localizer& loc, const lifecycle::QuotaEviction& e) {
  if (Error err = printEvictionSummary(io, loc, e)) return err;
  if (!io.in->IsTerminal()) return Error(loc.Text("cli.config.max_size_not_a_terminal"));
  if (Error err = io.err->Write(loc.Text("cli.config.max_size_confirm"))) return err;
  auto line = io.in->ReadLine();
  // A failed read counts as an empty answer and therefore as a refusal; the read error is then
  // kept as the cause of the cancellation.
  std::string answer = line ? trimLower(*line) : "";
  if (answer == "y" || answer == "yes") return Error();
  if (!line) {
    return Error(line.error().Message() + ": " + loc.Text("cli.config.max_size_canceled"),
                 {line.error()});
  }
  return Error(loc.Text("cli.config.max_size_canceled"));
}

// Nothing is written or purged until the value has been parsed, the edit planned and, for a limit
// below current use, the purge agreed to and the graveyard found unchanged.
Error applyMaxSize(const IO& io, const std::string& value, bool dryRun, bool yes) {
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  auto normal = config::NormalizeByteSize(value);
  if (!normal) return normal.error();
  auto path = config::Path(*io.env);
  if (!path) return path.error();
  // Planned ahead of the preview and the prompt, so a configuration that cannot be edited is
  // reported before the user is asked anything.
  integrate::Read plan = integrate::PlanGraveyardMaxSizeConfig(*path, value);
  if (plan.err) return plan.err;

  std::optional<lifecycle::Service> service;
  std::optional<lifecycle::QuotaEviction> preview;
  // Zero bytes means no limit: no service is opened and no preview made. Later uses of *service
  // depend on this same condition, or on lowers, which needs a preview.
  if (normal->bytes > 0) {
    auto opened = cmdutil::Open(io);
    if (!opened) return opened.error();
    service.emplace(std::move(*opened));
    lifecycle::EvictionRun run = lifecycle::PreviewGraveyardQuotaEviction(*service, normal->bytes);
    if (run.err) return run.err;
    preview = std::move(run.eviction);
  }
  // The comparison is with what the graveyard holds now, not with the former limit. With 4 GB in
  // use, going from 10 GB to 5 GB asks nothing, while 3 GB does.
  const bool lowers = preview && normal->bytes < preview->BeforeBytes;
  // A dry run returns here, ahead of the first write to the configuration.
  if (dryRun) {
    if (Error err = io.out->Write(fmt::format("max_size = {}\n", Quote(normal->text)))) return err;
    if (lowers) return printEvictionSummary(io, loc, *preview);
    return Error();
  }
  if (lowers) {
    if (!yes) {
      if (Error err = confirmEviction(io, loc, *preview)) return err;
    }
    // Time may have passed at the prompt, so the graveyard is hashed again. If it differs from the
    // previewed one, the user agreed to a different list, and the command stops with the
    // configuration still untouched. The check also runs with --yes.
    auto hash = lifecycle::GraveyardSnapshotHash(*service);
    if (!hash) return hash.error();
    if (*hash != preview->graveyardHash) {
      return Error(loc.Text("cli.config.max_size_graveyard_changed"));
    }
  }
  if (Error err = applyOne(plan)) return err;
  if (Error err = io.out->Write(fmt::format("max_size = {}\n", Quote(normal->text)))) return err;
  if (normal->bytes > 0) {
    // The service was opened before the new limit was written, so the limit is set on it directly
    // before the quota is enforced.
    service->options.GraveyardMaxBytes = normal->bytes;
    lifecycle::EvictionRun run = lifecycle::EnforceGraveyardQuota(*service, false);
    // What was purged is printed before run.err is looked at, so a run that ended in an error
    // still reports its evictions.
    if (Error err = cmdutil::PrintQuotaEviction(*io.err, loc, run.eviction, false)) return err;
    return cmdutil::Committed(run.err, io);
  }
  return Error();
}

// Prints the loaded settings even when loading reported an error; that error is returned at the
// end, after the user has seen which values are in use.
Error showConfig(const IO& io) {
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  auto path = config::Path(*io.env);
  if (!path) return path.error();
  config::Loaded loaded = config::Load(*io.env);
  const config::Config& c = loaded.Config;
  std::error_code ec;
  // The path is converted from UTF-8 explicitly, since on Windows a plain string would be read in
  // the active code page. With ec passed, a failed lookup does not throw and shows as not present.
  const bool present =
      std::filesystem::exists(std::filesystem::path(std::u8string(path->begin(), path->end())), ec);
  userdirs::Dir data = userdirs::Data(*io.env);
  std::string out = Sprintf(loc.Text("cli.config.config_file_data"), *path,
                            loc.Text(present ? "cli.config.present"
                                             : "cli.config.not_created_defaults_in_use_yeld_config"),
                            data.path);
  out += c.CodexWindowsShell.empty()
             ? loc.Text("cli.config.codex_windows_shell_is_unset") + "\n"
             : fmt::format("codex_windows_shell = {}\n", Quote(c.CodexWindowsShell));
  out += Sprintf("\n[graveyard]\nmode = %q\nretention_days = %d\nmax_size = %q\n", c.Graveyard.Mode,
                 c.Graveyard.RetentionDays, c.Graveyard.MaxSize);
  out += Sprintf("\n[update]\ncheck = %t\n", c.Update.Check);
  out += Sprintf("\n[telemetry]\nenabled = %t\n", c.Telemetry.Enabled);
  out += Sprintf("\n[watch]\nstable_window = %q\nfile_expiry = %q\n", c.Watch.StableWindow,
                 c.Watch.FileExpiry);
  // Two values are shown because they can differ: the first is the setting as loaded, the second
  // what UILanguage works out from the environment it is given.
  out += Sprintf("\n[ui]\nlanguage = %q\neffective_language = %q\n", c.UI.Language,
                 config::UILanguage(*io.env));
  out += Sprintf(
      "\n[notifications]\nenabled = %t\nupcoming_digest = %t\nattention_alerts = %t\n"
      "space_milestones = %t\nspace_milestone_mb = %d\n",
      c.Notifications.Enabled, c.Notifications.UpcomingDigest, c.Notifications.AttentionAlerts,
      c.Notifications.SpaceMilestones, c.Notifications.SpaceMilestoneMB);
  out += Sprintf(loc.Text("cli.config.hooks_list_expiring_items_and_recent_burials"),
                 c.Hooks.SessionSummary, c.Hooks.SessionCleanup);
  out += Sprintf(loc.Text("cli.config.proposals_off_nothing_goes_in_by_itself"), c.Proposals.Mode);
  if (!c.AgentShells.empty()) {
    out += "\n[agent_shells]\n";
    for (const auto& [name, shell] : c.AgentShells) out += fmt::format("{} = {}\n", Quote(name), Quote(shell));
  }
  out += Sprintf(loc.Text("cli.config.explorer_default_scope_downloads_desktop_including_subfolders"),
                 c.Explorer.Enabled, c.Explorer.Everywhere, c.Explorer.InGit);
  if (Error err = io.out->Write(out)) return err;
  if (loaded.err) {
    return Error(loc.Text("cli.config.config_file_has_errors") + loaded.err.Message(), {loaded.err});
  }
  return Error();
}

// Conflicting flags are rejected before any handler runs, so a refused combination changes
// nothing.
Error run(Command& cmd) {
  const IO& io = cmd.io();
  const bool create = cmd.GetBool("create");
  const std::string language = cmd.GetString("language");
  // Changed tells a given flag from an absent one, so `--max-size ""` still reaches the size
  // parser. The language is tested by its text instead, so `--language ""` counts as not given.
  const bool maxSize = cmd.Changed("max-size");
  const bool yes = cmd.GetBool("yes"), dryRun = cmd.GetBool("dry-run");
  // This pair has its own message; once --max-size is there as well, the next check answers with
  // the general one.
  if (create && !language.empty() && !maxSize) {
    return localized(io, "cli.config.create_and_language_cannot_be_used_together");
  }
  if (create && (!language.empty() || maxSize)) return localized(io, "cli.config.create_conflict");
  if (!language.empty() && maxSize) return localized(io, "cli.config.language_max_size_conflict");
  if ((yes || dryRun) && !maxSize) return localized(io, "cli.config.max_size_flag_requires_max_size");
  if (!language.empty()) return applyLanguage(io, language);
  if (maxSize) return applyMaxSize(io, cmd.GetString("max-size"), dryRun, yes);
  if (!create) return showConfig(io);
  auto created = config::Create(*io.env);
  if (!created) return created.error();
  return io.out->Write(cmdutil::Text(*io.env, "cli.config.created") + " " + *created + "\n");
}

std::unique_ptr<Command> newTelemetry() {
  auto cmd = std::make_unique<Command>("telemetry on|off");
  cmd->short_text = "Turn the usage statistics on or off";
  cmd->args = ArgRule::Own();
  cmd->run = [](Command& c, const std::vector<std::string>& args) -> Error {
    const IO& io = c.io();
    // The command reads its own arguments, so it answers for help itself.
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) return c.Help();
    // Accepts exactly one word, in lower case: no argument, "ON" or "on off" all give the syntax
    // message.
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) {
      return localized(io, "telemetry.syntax");
    }
    auto path = config::Path(*io.env);
    if (!path) return path.error();
    if (Error err = applyOne(integrate::PlanTelemetryConfig(*path, args[0] == "on"))) return err;
    // Recorded usage is forgotten after the setting has been applied; if that write fails, the
    // command has already returned and this is not reached.
    if (args[0] == "off") return usage::ForgetUsage(*io.env);
    return Error();
  };
  cmdutil::SetLocalizedHelp(*cmd, [](const i18n::Localizer& loc, Command& c) {
    c.short_text = loc.Text("telemetry.help");
  });
  return cmd;
}

}  // namespace

// The empty defaults of the string flags matter: run reads an empty language as no request to
// change it.
std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>("config");
  cmd->short_text = "Show the configuration file and effective settings (--create writes the defaults)";
  cmd->args = ArgRule::None();
  cmd->BoolFlag("create", 0, "write a config file with the defaults");
  cmd->StringFlag("language", 0, "", "set the language: auto, en, zh-CN, zh-TW or ja");
  cmd->StringFlag("max-size", 0, "",
                  "set graveyard capacity limit (e.g. 5GB, 500MB, 0 or unlimited to disable)");
  cmd->BoolFlag("yes", 0,
                "apply a lower --max-size and purge oldest graves without prompting (agents: ask "
                "the user first)");
  cmd->BoolFlag("dry-run", 0, "preview what --max-size would change and purge without modifying files");
  cmd->run = [](Command& c, const std::vector<std::string>&) { return run(c); };
  cmd->AddCommand(newTelemetry());
  return cmd;
}

}  // namespace yeld::cli::configcmd
