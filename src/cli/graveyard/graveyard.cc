#include "cli/graveyard/graveyard.h"

#include <charconv>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "cli/cmdutil/cmdutil.h"
#include "core/ledger/records_schema.h"
#include "core/lifecycle/model/service_schema.h"
#include "core/lifecycle/quota/quota.h"
#include "core/lifespan/lifespan.h"
#include "i18n/format.h"
#include "listing/listing.h"
#include "texttable/texttable.h"
#include "textutil/textutil.h"

namespace yeld::cli::graveyard {

namespace {

// The bracket that closes the one a catalogue text left open: Chinese and Japanese texts open a
// full-width one.
const char* ClosingBracket(std::string_view text) {
  const size_t wide = text.rfind("\xEF\xBC\x88");  // U+FF08
  const size_t ascii = text.rfind('(');
  if (wide != std::string_view::npos && (ascii == std::string_view::npos || wide > ascii)) {
    return "\xEF\xBC\x89";  // U+FF09
  }
  return ")";
}

// The rows of the burial table, with what every row shares looked up once.
class BurialRows {
 public:
  BurialRows(const i18n::Localizer& loc, Time now)
      : loc_(loc), now_(now), in_prefix_(loc.Text("cli.time.in_prefix")) {}

  void Append(std::string& row, const ledger::Burial& b) {
    row += '#';
    char digits[24];
    row.append(digits, std::to_chars(digits, digits + sizeof digits, b.ID).ptr);
    row += '\t';
    minutes_.Append(row, b.BuriedAt);
    row += '\t';
    if (b.IdentityMismatch.empty() && !b.PurgeIntent) {
      row += in_prefix_;
      row += lifespan::FormatRemaining(b.PurgeAt - now_);
    } else {
      row += PurgeColumn(b, loc_, now_);
    }
    row += '\t';
    row += textutil::Bytes(b.Size);
    row += '\t';
    row += textutil::Escape(b.Path);
    if (!b.Contains.empty()) {
      row += loc_.Text("cli.graveyard.contains");
      for (int64_t id : b.Contains) {
        row += " #";
        row.append(digits, std::to_chars(digits, digits + sizeof digits, id).ptr);
      }
    }
    if (b.PurgeIntent && !b.LastPurgeError.empty()) {
      row += loc_.Text("cli.graveyard.warn_printburial") + textutil::Escape(b.LastPurgeError);
    }
    if (!b.IdentityMismatch.empty()) {
      row += loc_.Text("cli.graveyard.warn_printburial") + textutil::Escape(b.IdentityMismatch);
    }
    row += '\n';
  }

 private:
  const i18n::Localizer& loc_;
  Time now_;
  std::string in_prefix_;
  listing::LocalMinutes minutes_;
};

// The burials read for a listing are left to the end of the process: freeing thousands of
// records one by one costs about half as much as printing them, and the listing is the command's
// last work. Held from here they stay reachable; a later listing in the same process frees the
// earlier one.
void keepUntilExit(GraveyardListing&& listing) {
  static GraveyardListing* kept = nullptr;
  delete kept;
  kept = new GraveyardListing(std::move(listing));
}

// The listing as text; `warning` is the read's error, which the listing holds as its text.
Error PrintText(const IO& io, const GraveyardListing& listing, const Error& warning) {
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  const Time now = SystemClock().Now();
  std::string out;
  for (const auto& r : listing.Restored) {
    out += i18n::Sprintf(loc.Text("cli.graveyard.resurrected_recovered"),
                         r.Burial ? r.Burial->ID : 0, textutil::Escape(r.Path));
  }
  const std::string quota =
      listing.GraveMaxBytes > 0
          ? i18n::Sprintf(loc.Text("cli.graveyard.quota_usage"), textutil::Bytes(listing.GraveBytes),
                          textutil::Bytes(listing.GraveMaxBytes))
          : std::string();
  if (listing.Burials.empty() && listing.Pending.empty() && listing.Warning.empty()) {
    out += loc.Text("cli.graveyard.empty") + "\n" + quota;
    return io.out->Write(out);
  }
  auto table = texttable::New(&out, loc.Language().str());
  table->Write(loc.Text("cli.graveyard.header") + "\n");
  BurialRows rows(loc, now);
  std::string row;
  for (const auto& b : listing.Burials) {
    row.clear();
    rows.Append(row, b);
    table->Write(row);
  }
  if (Error err = table->Flush()) return err;
  out += quota;
  out += i18n::Sprintf(loc.Text("cli.daemon.pending_recovery"), listing.PendingCount);
  for (const auto& p : listing.Pending) out += PendingLine(p, loc);
  if (Error err = io.out->Write(out)) return err;
  if (!listing.Warning.empty()) {
    return io.err->Write(loc.Text("cli.warning_prefix") + " " + textutil::EscapeMessage(warning) +
                         "\n");
  }
  return Error();
}

Error Run(Command& cmd, const std::vector<std::string>&) {
  const IO& io = cmd.io();
  auto service = cmdutil::Open(io);
  if (!service) return service.error();
  lifecycle::GraveyardRead read = lifecycle::ReadGraveyard(*service);
  if (!read.view) return read.err;
  lifecycle::GraveyardView view = std::move(*read.view);
  if (cmd.GetBool("here")) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return Errorf("getwd: {}", ec.message());
    if (Error err = lifecycle::FilterGraveyard(*service, view, cwd.string())) return err;
  }

  GraveyardListing listing;
  listing.Burials = std::move(view.Burials);
  listing.Pending = std::move(view.Pending);
  listing.Restored = std::move(view.Restored);
  listing.PendingCount = static_cast<int64_t>(listing.Pending.size());
  listing.GraveMaxBytes = service->GraveyardMaxBytes;
  // The whole graveyard's usage, measured as the limit counts it, whatever --here shows.
  if (service->GraveyardMaxBytes > 0) listing.GraveBytes = lifecycle::GraveyardDiskUsage(*service).bytes;
  if (read.err) listing.Warning = read.err.Message();
  Error err = cmd.GetBool("json") ? cmdutil::PrintJSON(*io.out, listing)
                                  : PrintText(io, listing, read.err);
  keepUntilExit(std::move(listing));
  return err;
}

}  // namespace

std::string PendingLine(const lifecycle::PendingGrave& p, const i18n::Localizer& loc) {
  std::string line = loc.Label(p.Status) + "  ";
  if (const ledger::Burial* b = p.VerifiedBurial()) {
    line += fmt::format("#{}  {}  ", b->ID, textutil::Escape(b->Path));
  }
  line += textutil::Escape(p.Manifest);
  if (!p.Error.empty()) {
    line += i18n::Sprintf(loc.Text("cli.graveyard.warn"), textutil::Escape(p.Error));
  }
  return line + "\n";
}

std::string PurgeColumn(const ledger::Burial& b, const i18n::Localizer& loc, Time now) {
  if (!b.IdentityMismatch.empty()) return loc.Text("cli.graveyard.never_identity_mismatch");
  if (b.PurgeIntent) {
    const Time retry = IsZero(b.NextPurgeAttempt) ? b.PurgeIntent->VerifiedAt : b.NextPurgeAttempt;
    const std::string opened = loc.Text("cli.graveyard.purging_retry_at");
    return opened + cmdutil::LocalMinute(retry) + ClosingBracket(opened);
  }
  return loc.Text("cli.time.in_prefix") + lifespan::FormatRemaining(b.PurgeAt - now);
}

std::unique_ptr<Command> NewCmd() {
  auto c = std::make_unique<Command>("graveyard");
  c->aliases = {"graves"};
  c->args = ArgRule::None();
  c->short_text = "List what lies in the graveyard and can still be resurrected";
  c->BoolFlag("json", 0, "print JSON");
  c->BoolFlag("here", 0, "show only original paths in the current directory and its descendants");
  c->run = Run;
  return c;
}

}  // namespace yeld::cli::graveyard
