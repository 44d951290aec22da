/*
 * Runs one sweep over the ledger and reports its outcomes as JSON or as text. A real run first
 * refreshes the proposals and reconciles, then sweeps; a dry run goes straight to the sweep. The
 * errors of these steps are joined and judged together, and the outcomes are printed before a
 * remaining error is returned, so what was done is still shown when a step failed.
 */
#include "cli/sweep/sweep.h"

#include <algorithm>

#include <fmt/format.h>

#include "cli/cmdutil/cmdutil.h"
#include "core/ledger/records_schema.h"
#include "core/lifecycle/model/service_schema.h"
#include "core/lifecycle/tracking/sweep.h"
#include "pathutil/pathutil.h"
#include "textutil/textutil.h"
#include "watch/reconcile.h"

namespace yeld::cli::sweep {

// Results of the writes are discarded, so a failed write neither stops the loop nor reaches the
// caller.
void printOutcomes(const std::vector<lifecycle::Outcome>& outcomes, bool dry_run,
                   const i18n::Localizer& loc, Output& out, Output& err) {
  if (outcomes.empty()) {
    (void)out.Write(loc.Text("cli.sweep.nothing_is_due") + "\n");
    return;
  }
  const std::string prefix = dry_run ? loc.Text("cli.preview.would_be") : std::string();
  for (const auto& o : outcomes) {
    // An overflowing item gets only its text on err. An eviction, by contrast, is reported after
    // the item's own line.
    if (o.QuotaOverflow) {
      (void)err.Write(cmdutil::FormatQuotaOverflow(loc, *o.QuotaOverflow, dry_run) + "\n");
    } else if (o.Action == "purged" && o.Detail == "graveyard_capacity_fifo") {
      (void)out.Write(fmt::format("#{} {}{} {} ({}) [{}]\n", o.Item.ID, prefix, loc.Label(o.Action),
                                  textutil::Escape(o.Path), textutil::Bytes(o.Size),
                                  textutil::Escape(o.Detail)));
    } else {
      (void)out.Write(fmt::format("#{} {}{} {} {}\n", o.Item.ID, prefix, loc.Label(o.Action),
                                  textutil::Escape(o.Path), textutil::Escape(o.Detail)));
    }
    (void)cmdutil::PrintQuotaEviction(err, loc, o.QuotaEviction, dry_run);
  }
}

namespace {

Error Run(Command& cmd, const std::vector<std::string>&) {
  const IO& io = cmd.io();
  const bool json = cmd.GetBool("json");
  const bool dry_run = cmd.GetBool("dry-run");
  auto service = cmdutil::Open(io);
  if (!service) return service.error();
  Error refreshed, reconciled;
  // In a dry run both errors stay empty, so only the sweep's own error can count below.
  if (!dry_run) {
    refreshed = cmdutil::hooks().refresh_proposals(
        *service, pathutil::Join({service->Store.Home, "trusted_rules.json"}));
    reconciled = yeld::watch::Reconcile(*service);
  }
  lifecycle::Outcomes swept = lifecycle::Sweep(*service, dry_run);
  // The refresh, the reconcile and the sweep each read the ledger: one that cannot be read fails
  // all three alike.
  Error joined = JoinDistinct({refreshed, reconciled, swept.err});
  // Tested before anything is printed: when another sweep holds the work, the user gets this one
  // message and no outcome list, in JSON mode too.
  if (Is(joined, lifecycle::ErrSweepRunning)) {
    return Error(cmdutil::OutputLocalizer(*io.env, json)
                     .Text("cli.sweep.another_sweep_is_running_probably_the_daemon"));
  }
  Error remaining = cmdutil::Committed(joined, io);
  // JSON is printed even for an empty list or a failed sweep, so a reader gets a document before
  // the error is returned. If printing itself fails, that error is returned instead of the
  // sweep's.
  if (json) {
    if (Error err = cmdutil::PrintJSON(*io.out, swept.outcomes)) return err;
  } else if (!swept.outcomes.empty() || !remaining) {
    // A sweep that failed before it found anything knows nothing of what is due.
    printOutcomes(swept.outcomes, dry_run, cmdutil::Localizer(*io.env), *io.out, *io.err);
  }
  if (remaining) return remaining;
  // A sweep without an error of its own still fails the command when an item was left undone: one
  // retry among ten buried items is enough.
  if (std::any_of(swept.outcomes.begin(), swept.outcomes.end(), [](const lifecycle::Outcome& o) {
        return o.Action == "retry" || o.Action == "blocked";
      })) {
    return cmdutil::ErrItemsFailed;
  }
  return Error();
}

}  // namespace

std::unique_ptr<Command> NewCmd() {
  auto c = std::make_unique<Command>("sweep");
  c->aliases = {"reap"};
  c->args = ArgRule::None();
  c->short_text = "Reap now: bury everything that is due without waiting for the runner";
  c->BoolFlag("dry-run", 0, "only show what would happen");
  c->BoolFlag("json", 0, "print JSON");
  c->run = Run;
  return c;
}

}  // namespace yeld::cli::sweep
