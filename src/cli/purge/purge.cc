/*
 * Runs the purge command: it reads the flags, opens the service and hands Execute a callback that
 * does one dry or real purge. With --all or references, and neither --dry-run nor --yes, Execute
 * first makes a dry run, asks about what it found, and then makes a real run limited to the burial
 * IDs of the first. In the other cases the callback runs once. The real or requested dry run ends
 * in report, which prints the graves and decides the command's error.
 */
#include "cli/purge/purge.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "cli/cmdutil/cmdutil.h"
#include "core/ledger/audit.h"
#include "i18n/format.h"
#include "textutil/textutil.h"

namespace yeld::cli::purge {

namespace {

// Built on the first call and kept until the process ends, so the returned reference stays valid.
const i18n::Localizer& english() {
  static const i18n::Localizer loc = i18n::NewLocalizer(i18n::English);
  return loc;
}

// The language of everything the command says: English with --json.
i18n::Localizer localizerFor(const IO& io, bool json) {
  return json ? english() : cmdutil::Localizer(*io.env);
}

// The reverse search stops at the last character that is not blank, and base() turns that into the
// forward position just after it, so "  YES \n" becomes "yes". The unsigned char casts are needed
// because isspace and tolower are undefined for negative values.
std::string trimLower(std::string s) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Items that failed do not stop the report: ErrItemsFailed is held back until the evictions are
// printed and the run's own error is handled, and an error from Committed takes its place. Any
// other error from ReportGraves, such as failed output, ends the report at once.
Error report(const lifecycle::PurgeResults& run, const Options& opts, bool dryRun, const IO& io) {
  const i18n::Localizer loc = localizerFor(io, opts.json);
  // A run that failed before it found a grave knows nothing of what there is to purge.
  const bool failed = run.err && !ledger::OnlyAuditErrors(run.err);
  if (!opts.json && run.results.empty() && !failed) {
    if (Error err = io.out->Write(loc.Text("cli.purge.nothing_to_purge") + "\n")) return err;
  }
  Error reported = cmdutil::ReportGraves(
      run.results, opts.json, io,
      [dryRun](const lifecycle::GraveResult& r, const i18n::Localizer& l) {
        return ResultLine(r, l, dryRun);
      });
  if (reported && !Is(reported, cmdutil::ErrItemsFailed)) return reported;
  if (!opts.json) {
    for (const auto& r : run.results) {
      if (Error err = cmdutil::PrintQuotaEviction(*io.err, loc, r.QuotaEviction, dryRun)) return err;
    }
  }
  if (Error err = cmdutil::Committed(run.err, io)) return err;
  return reported;
}

// An empty Error means go ahead; a refusal, an unreadable answer and a failed write all come back
// as errors. A preview with failed items still leads to the question, because the other graves in
// it can be purged.
Error confirm(const lifecycle::PurgeResults& preview, const Options& opts, const IO& io) {
  if (!opts.json) {
    Error shown = report(preview, opts, true, io);
    if (shown && !Is(shown, cmdutil::ErrItemsFailed)) return shown;
  }
  const i18n::Localizer loc = localizerFor(io, opts.json);
  const std::string refusal = loc.Text("cli.purge.purge_deletes_permanently_re_run_with_yes");
  // Tested before the prompt is written, so a pipe gets the advice to use --yes and never a
  // question it cannot answer.
  if (!io.in || !io.in->IsTerminal()) {
    return Error(loc.Text("cli.purge.not_a_terminal") + refusal);
  }
  if (Error err = io.err->Write(loc.Text("cli.purge.confirm"))) return err;
  auto answer = io.in->ReadLine();
  // End of input is a failure to read and repeats the --yes advice, while an empty line is an
  // answer and counts as no.
  if (!answer) {
    return Error(i18n::Sprintf(loc.Text("cli.purge.confirmation_not_read"), answer.error(), refusal),
                 {answer.error()});
  }
  const std::string word = trimLower(*answer);
  if (word != "y" && word != "yes") return Error(loc.Text("cli.purge.nothing_purged"));
  return Error();
}

Error Run(Command& cmd, const std::vector<std::string>& args) {
  const IO& io = cmd.io();
  Options opts;
  opts.all = cmd.GetBool("all");
  opts.dryRun = cmd.GetBool("dry-run");
  opts.json = cmd.GetBool("json");
  opts.yes = cmd.GetBool("yes");
  opts.refs = !args.empty();
  auto service = cmdutil::Open(io);
  if (!service) return service.error();
  // The callback captures locals by reference, which holds because Execute finishes with it before
  // Run returns.
  return Execute(opts, [&](bool dryRun, const std::set<int64_t>* previewed) {
    return opts.refs ? lifecycle::PurgeRefs(*service, args, dryRun, previewed)
                     : lifecycle::Purge(*service, opts.all, dryRun, previewed);
  }, io);
}

}  // namespace

Error checkArgs(bool all, const std::vector<std::string>& args, const i18n::Localizer& loc) {
  if (all && !args.empty()) {
    return Error(loc.Text("cli.purge.all_cannot_be_combined_with_explicit_burial"));
  }
  return Error();
}

// A result without a burial is shown with ID 0 and its own path. Paths are escaped so that control
// characters in a file name reach the terminal as text. A lost 100-byte burial 5 gives "#5 lost
// /w/f5  (100 B)".
std::string ResultLine(const lifecycle::GraveResult& r, const i18n::Localizer& loc, bool dryRun) {
  const int64_t id = r.Burial ? r.Burial->ID : 0;
  const std::string path = textutil::Escape(r.Burial ? r.Burial->Path : r.Path);
  if (r.Action == "resurrected") {
    return i18n::Sprintf(loc.Text(dryRun ? "cli.purge.would_confirm_an_already_completed_resurrection"
                                         : "cli.purge.resurrected_confirmed"),
                         id, textutil::Escape(r.Path));
  }
  // Only this kind of skip has its own sentence, without a size; other skipped graves use the
  // general line below.
  if (r.Action == "skipped" && r.Detail == lifecycle::kNotPreviewed) {
    return i18n::Sprintf(loc.Text("cli.purge.not_previewed"), id, path);
  }
  return fmt::format("#{} {}{}  {}  ({})", id, dryRun ? loc.Text("cli.preview.would_be") : "",
                     cmdutil::ActionLabel(loc, r.Action, 0), path, textutil::Bytes(r.BurialSize()));
}

Error Execute(const Options& opts, const Runner& run, const IO& io) {
  std::optional<std::set<int64_t>> previewed;
  if ((opts.all || opts.refs) && !opts.dryRun && !opts.yes) {
    lifecycle::PurgeResults preview = run(true, nullptr);
    // An error that Committed passes on from the preview ends the command before anything is asked
    // or purged.
    if (Error err = cmdutil::Committed(preview.err, io)) return err;
    if (preview.results.empty()) return report(preview, opts, true, io);
    if (Error refused = confirm(preview, opts, io)) return refused;
    // What the user was shown is all that may go: a grave that became selectable since then
    // stays where it is.
    previewed.emplace();
    for (const auto& r : preview.results) {
      // A reference that matched nothing has no burial and so no ID to allow. A grave the preview
      // showed as blocked does have one and is included.
      if (r.Burial) previewed->insert(r.Burial->ID);
    }
  }
  // Null means that no preview was confirmed. After a confirmation the set is passed even if it is
  // empty, so the callback can tell the two apart.
  lifecycle::PurgeResults real = run(opts.dryRun, previewed ? &*previewed : nullptr);
  return report(real, opts, opts.dryRun, io);
}

std::unique_ptr<Command> NewCmd() {
  auto c = std::make_unique<Command>("purge [id|original path]...");
  c->aliases = {"cremate"};
  c->short_text =
      "Delete selected or expired burials; explicitly select an unresolved restore to abandon it";
  c->long_text =
      "Delete selected or expired file burials. --all and explicit references skip retention, so "
      "they ask first; outside a terminal they require --yes. Docker containers require elapsed "
      "[graveyard] retention_days, including with --all or an explicit ID; running containers "
      "are treated as resurrected. Docker removal preserves volumes and never forces removal. "
      "Container handling is identical in recycle mode.";
  c->BoolFlag("all", 0, "purge every burial, not only those past their retention");
  c->BoolFlag("dry-run", 0, "only show what would happen");
  c->BoolFlag("json", 0, "print JSON");
  c->BoolFlag("yes", 0, "purge --all or the selected burials without asking (agents: ask the user first)");
  c->validate_args = [](Command& cmd, const std::vector<std::string>& args) {
    return checkArgs(cmd.GetBool("all"), args, localizerFor(cmd.io(), cmd.GetBool("json")));
  };
  c->run = Run;
  return c;
}

}  // namespace yeld::cli::purge
