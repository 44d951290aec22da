/*
 * Gathers two sources, the ledger's summary and the delete guard's counts read from the same
 * store's home folder, and prints them either as one JSON record or as localized text. Both are
 * read before anything is written, so a failure in either returns its error and leaves no partial
 * report. The text form is built up in one string and written once at the end, and that write's
 * result becomes the command's result.
 */
#include "cli/stats/stats.h"

#include "cli/cmdutil/cmdutil.h"
#include "core/ledger/records.h"
#include "core/ledger/records_schema.h"
#include "hook/stats.h"
#include "i18n/format.h"
#include "pathutil/pathutil.h"
#include "textutil/textutil.h"

namespace yeld::cli::stats {

namespace {

Error Run(Command& cmd, const std::vector<std::string>&) {
  const IO& io = cmd.io();
  auto service = cmdutil::Open(io);
  if (!service) return service.error();
  auto summary = service->Summarize();
  if (!summary) return summary.error();
  auto guard = ::yeld::hook::ReadCounts(service->Store.Home);
  if (!guard) return guard.error();
  // Burials of deletes are counted in two places, the guard's file and the ledger's lifetime
  // counters; both output forms show the sum, so 5 and 2 appear as 7.
  const int64_t delete_burials =
      ledger::SaturatingAdd(guard->Buried, summary->Lifetime.DeleteBuried);
  if (cmd.GetBool("json")) {
    ::yeld::hook::StatsRecord record;
    // Assigning through the base reference fills only the summary part of the record and leaves
    // DeleteGuard to be set below.
    static_cast<lifecycle::Summary&>(record) = *summary;
    record.DeleteGuard = *guard;
    // Must follow the copy of the guard's counts, which would otherwise put the guard's own Buried
    // back in place of the sum.
    record.DeleteGuard.Buried = delete_burials;
    return cmdutil::PrintJSON(*io.out, record);
  }

  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  const Time now = SystemClock().Now();
  const auto& s = *summary;
  std::string out = i18n::Sprintf(loc.Text("cli.stats.tracked"), s.Tracked);
  if (s.NextDue) out += i18n::Sprintf(loc.Text("cli.stats.next_due"), cmdutil::When(loc, *s.NextDue, now));
  // A maximum below 1 selects the line without a limit. Otherwise the quota's bytes are shown
  // against the maximum, and the graveyard's total is added only when it differs from them.
  if (s.GraveMaxBytes < 1) {
    out += i18n::Sprintf(loc.Text("cli.stats.graveyard"), s.Graves, textutil::Bytes(s.GraveBytes));
  } else if (s.GraveBytes == s.GraveQuotaBytes) {
    out += i18n::Sprintf(loc.Text("cli.stats.graveyard_quota"), s.Graves,
                         textutil::Bytes(s.GraveQuotaBytes), textutil::Bytes(s.GraveMaxBytes));
  } else {
    out += i18n::Sprintf(loc.Text("cli.stats.graveyard_quota_total"), s.Graves,
                         textutil::Bytes(s.GraveQuotaBytes), textutil::Bytes(s.GraveMaxBytes),
                         textutil::Bytes(s.GraveBytes));
  }
  if (s.NextPurge) out += i18n::Sprintf(loc.Text("cli.stats.next_purge"), cmdutil::When(loc, *s.NextPurge, now));
  if (s.QuotaPendingCount > 0) out += i18n::Sprintf(loc.Text("cli.stats.quota_pending"), s.QuotaPendingCount);
  out += i18n::Sprintf(loc.Text("cli.stats.buried"), s.Lifetime.Buried, textutil::Bytes(s.Lifetime.BuriedBytes));
  out += i18n::Sprintf(loc.Text("cli.stats.reclaimed"), s.Lifetime.Purged, textutil::Bytes(s.Lifetime.PurgedBytes));
  out += i18n::Sprintf(loc.Text("cli.stats.resurrected"), s.Lifetime.Resurrected,
                       textutil::Bytes(s.Lifetime.ResurrectedBytes));
  out += i18n::Sprintf(loc.Text("cli.stats.delete_commands_denied_delete_command_burials"),
                       guard->Denied, delete_burials);
  if (guard->Oversized > 0) {
    out += i18n::Sprintf(loc.Text("cli.stats.delete_audit_lines_skipped_too_long"), guard->Oversized);
  }
  return io.out->Write(out);
}

}  // namespace

std::unique_ptr<Command> NewCmd() {
  auto c = std::make_unique<Command>("stats");
  c->aliases = {"eulogy"};
  c->args = ArgRule::None();
  c->short_text = "What Cairnbox has done: tracked, buried, space reclaimed, resurrections";
  c->BoolFlag("json", 0, "print JSON");
  c->run = Run;
  return c;
}

}  // namespace yeld::cli::stats
