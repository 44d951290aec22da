/*
 * Turns one remove-item call into a burial: the words are parsed, the service is opened, and the
 * single path goes to BuryDeletionChecked with CheckItem as the callback that may refuse it.
 * Failures to parse, open, check or commit are written to the error stream as PowerShell-style
 * records. The command then returns ErrItemsFailed, for which the root command exits with 1 and
 * prints nothing more.
 */
#include "cli/removeitem/removeitem.h"

#include <algorithm>

#include "cli/cmdutil/cmdutil.h"
#include "cli/remove/objects.h"
#include "cli/remove/remove.h"
#include "textutil/textutil.h"

namespace yeld::cli::removeitem {
namespace {

constexpr std::string_view kLong =
    "Bury filesystem items using a limited subset of PowerShell parameters.\n"
    "This is not a complete replacement for PowerShell Remove-Item.\n"
    "Accepts exactly one path: a positional argument, or one -Path / -LiteralPath value.\n"
    "Positional paths and -Path reject wildcards: * ? [ ].\n"
    "For wildcards use yeld rm in bash, where the shell expands them.\n"
    "Use -LiteralPath for literal filenames, including names containing [ or ].\n"
    "Commas are literal filename characters, not path separators.\n"
    "Does not honor $WhatIfPreference or $ConfirmPreference; use native Remove-Item\n"
    "when these session preferences are needed.";

constexpr std::string_view kParameters =
    "\n\nParameters (names match without regard to case and by unique prefix):\n"
    "  -Path <path>         the one item; wildcards, backticks, ~ and non-file-system paths\n"
    "                       are refused (a positional path is the same)\n"
    "  -LiteralPath <path>  the one item, taken literally (* ? [ ] and backticks allowed)\n"
    "  -Recurse             a directory with content may be buried\n"
    "  -Force               hidden, read-only and system items may be buried\n"
    "  --help               show this help (as the only argument)";

Error Run(Command& cmd, const std::vector<std::string>& args) {
  const IO& io = cmd.io();
  // Help is recognised only when it stands alone; beside other words, --help goes to the parser
  // like the rest.
  if (args.size() == 1 && args[0] == "--help") return cmd.Help();
  // Until parsing succeeds there is no item to name, so the record of a failure here shows an
  // empty one.
  auto options = guardrm::ParseRemoveItem(args, guardrm::TargetPathRules());
  if (!options) {
    (void)io.err->Write(ErrorRecord("", options.error().Message()));
    return cmdutil::ErrItemsFailed;
  }
  auto service = cmdutil::Open(io);
  if (!service) {
    (void)io.err->Write(ErrorRecord("", service.error().Message()));
    return cmdutil::ErrItemsFailed;
  }
  const std::string& path = options->Paths[0];
  lifecycle::Service::BuryResults buried = service->BuryDeletionChecked(
      {path}, false, "remove-item", [&](const std::string& p) {
        // The pair says whether the path may be buried and, if not, why: a set Error gives {false,
        // err}, an empty one {true, empty}.
        Error err = CheckItem(p, *options);
        return std::pair<bool, Error>{!err, err};
      });
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  bool failed = false, any_buried = false;
  // One path was handed in, so at most one result is read, and an empty list is tolerated.
  for (std::size_t i = 0; i < buried.results.size() && i < 1; ++i) {
    const lifecycle::GraveResult& r = buried.results[i];
    // A burial still awaiting recovery counts as buried here, so the daemon is started for it too.
    any_buried = any_buried || r.Action == "buried" || r.Action == "recovery pending";
    // The overflow is tested first and has its own message, so a result that also carries an error
    // is reported once.
    if (r.QuotaOverflow) {
      (void)io.err->Write(cmdutil::FormatQuotaOverflow(loc, *r.QuotaOverflow, false) + "\n");
      failed = true;
    } else if (!r.Error.empty()) {
      (void)io.err->Write(ErrorRecord(r.Ref, r.Error));
      failed = true;
    }
    // An eviction is news about the quota, not a failure: it is printed whatever became of the
    // item and leaves the exit code alone.
    if (r.QuotaEviction) (void)cmdutil::PrintQuotaEviction(*io.err, loc, r.QuotaEviction, false);
  }
  // This error belongs to the call as a whole, separate from the item's own, so the command can
  // fail even when the item's result reports none.
  if (Error err = cmdutil::Committed(buried.err, io)) {
    (void)io.err->Write(ErrorRecord(path, err.Message()));
    failed = true;
  }
  // Depends on any_buried, not on failed: a burial followed by an error still needs the daemon.
  // The outcome of starting it is dropped and does not change the command's result.
  if (any_buried) (void)cmdutil::EnsureDaemon(service->Store.Home, true, io);
  return failed ? cmdutil::ErrItemsFailed : Error();
}

}  // namespace

// Both texts are escaped, so an ESC in a file name appears as \x1b instead of reaching the
// terminal.
std::string ErrorRecord(const std::string& item, const std::string& error) {
  const std::string shown = textutil::Escape(item);
  return "Remove-Item : Cannot remove item '" + shown + "': " + textutil::Escape(error) +
         "\n    + CategoryInfo          : WriteError: (" + shown +
         ") [Remove-Item], IOException\n    + FullyQualifiedErrorId : "
         "RemoveItemError,Microsoft.PowerShell.Commands.RemoveItemCommand\n";
}

Error CheckItem(const std::string& path, const guardrm::ItemOptions& options) {
  auto deletion = remove::DeletionPath(path);
  if (!deletion) return deletion.error();
  if (deletion->second) return deletion->second;
  const std::string& abs = deletion->first;
  // Links are not followed: a link to a full directory is a link here and needs no -Recurse.
  auto object = remove::LookupObject(abs, false);
  if (!object) return object.error();
  if (object->kind == remove::ObjectKind::kMissing) {
    return Errorf("Cannot find path '{}' because it does not exist", abs);
  }
  if (object->kind == remove::ObjectKind::kDirectory && !options.Recursive) {
    // Whatever error EmptyDirectory gives is kept behind the hint, as in "directory has children;
    // -Recurse is required: Directory not empty".
    if (Error err = remove::EmptyDirectory(abs)) {
      return Wrap(err, "directory has children; -Recurse is required");
    }
  }
  // Force lifts only the attribute check below; a missing item or a full directory without
  // -Recurse has been refused by now.
  if (options.Force) return Error();
  // The error names the protected entry, not the item: with secret as the item it can be
  // secret/in/locked.txt.
  return remove::WalkObjects(abs, [](const std::string& entry, const remove::Object& o) {
    if (o.readonly || o.hidden || o.system) {
      return Errorf("Access to '{}' is denied; hidden or read-only items require -Force", entry);
    }
    return Error();
  });
}

std::unique_ptr<Command> NewCmd() {
  auto c = std::make_unique<Command>("remove-item [-Recurse] [-Force] [-Path|-LiteralPath] <path>");
  c->short_text = "Bury filesystem items using noninteractive PowerShell parameters";
  c->long_text = std::string(kLong) + std::string(kParameters);
  // Run reads the words itself, since parameters such as -Recurse follow PowerShell's form.
  c->args = ArgRule::Own();
  c->run = Run;
  return c;
}

}  // namespace yeld::cli::removeitem
