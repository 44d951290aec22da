/*
 * Turns MCP tool calls into lifecycle service calls and their results into reply envelopes. A
 * handler that takes paths or IDs passes them through References first, so a bad one ends the call
 * before the service is asked to change anything. The service's per-item results then become rows,
 * and ItemsReply or GravesReply decides whether its error fails the call or becomes a warning.
 * Listings go through the page functions instead. Handlers keep no state between calls: they work
 * from the service and arguments handed in, and some also from a copy of ToolOptions. Warnings are
 * appended last, because CommittedResult assigns the warning outright.
 */
#include "mcp/tools.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "app/schedule/schedule.h"
#include "core/fs/kept_helpers.h"
#include "core/ledger/audit.h"
#include "core/ledger/state.h"
#include "core/lifecycle/model/service_schema.h"
#include "core/lifecycle/tracking/extend.h"
#include "core/lifecycle/tracking/register.h"
#include "core/lifecycle/view/graveyard_view.h"
#include "core/lifespan/lifespan.h"
#include "errors/quote.h"
#include "hook/stats.h"
#include "i18n/format.h"
#include "i18n/localizer.h"
#include "mcp/paging.h"
#include "project/project.h"
#include "registration/engine.h"
#include "textutil/textutil.h"

namespace yeld::mcp {

namespace {

// The refusal text in References spells this number out, so the two change together.
constexpr size_t kMaxReferences = 100;
// kRestoredLimit names the same number in words; keep them equal.
constexpr size_t kMaxRestored = 200;

constexpr std::string_view kRecycleDetail = "sent to the system Recycle Bin; restore from the Recycle Bin";
constexpr std::string_view kQuotaPendingWarning =
    "Oversized item(s) exceeded graveyard.max_size and are waiting in pending decisions "
    "(yeld_proposals); do not bypass Cairnbox with raw rm.";
// Starts with a space because Graveyard appends it directly, without a separator, to whatever
// warning the page already carries.
constexpr std::string_view kRestoredLimit =
    " Recovered restore receipts limited to 200; remaining actual paths are in yeld log.";

Reply Failed(const Error& err) {
  Reply r;
  r.error = err.Message();
  return r;
}

Reply Failed(std::string_view text) {
  Reply r;
  r.error = std::string(text);
  return r;
}

template <class T>
Result<Node> ResultsData(const std::vector<T>& results) {
  // All or nothing: one row that cannot be converted fails the whole list, so a caller never gets
  // a shortened list that looks complete.
  Node rows = Node::Array();
  rows.items.reserve(results.size());
  for (const T& r : results) {
    auto row = ToNode(r);
    if (!row) return Fail(row.error());
    rows.items.push_back(std::move(*row));
  }
  return Node::Object({{"results", std::move(rows)}});
}

// A conversion failure goes to dataErr and leaves error alone, so the outcome of the operation
// itself stays distinct from trouble in presenting it.
void SetData(Reply& reply, Result<Node> data) {
  if (data) {
    reply.data = std::move(*data);
  } else {
    reply.dataErr = data.error();
  }
}

PageInput Page(const Args& args) {
  // Filled by position, so the order has to follow PageInput: limit, after, version.
  return PageInput{args.Int("limit"), args.String("after"), args.String("version")};
}

std::vector<std::string> Paths(const Args& args, std::string_view name) {
  // A missing list becomes an empty one, which References then refuses with its own message.
  return args.List(name).value_or(std::vector<std::string>{});
}

// A decimal integer with an optional sign, as a whole.
bool PositiveID(std::string_view text, int64_t& out) {
  // The sign is taken off by hand because from_chars accepts a leading minus but not a plus. "+7"
  // is therefore read as "7".
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Refuses a bare sign and a second one such as "+-7", whose minus from_chars would otherwise
  // read as part of the number.
  if (text.empty() || text[0] == '+' || text[0] == '-') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Both checks are needed: ec catches a value too large for int64, while "12a" parses without an
  // error and only the end pointer shows the leftover letter.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  // "-3" has been parsed as 3 by now, so the remembered sign is what refuses it. On a false result
  // out may still have been written and must not be used.
  return !negative && out > 0;
}

Error EnsureDaemonQuietly(const std::string& data_dir, const ToolOptions& options) {
  // A callback in the options replaces the real start completely, which lets a caller run the
  // tools without launching a daemon.
  if (options.ensure_daemon) return options.ensure_daemon(data_dir);
  auto started = app::schedule::EnsureDaemon(data_dir);
  return started ? Error() : started.error();
}

project::Tools ProjectTools(const ToolOptions& options) {
  project::Tools tools;
  // With no environment given, the default of project::Tools stays in force.
  if (options.env != nullptr) tools.env = options.env;
  return tools;
}

// ---- Handlers.

Reply Mark(const lifecycle::Service& s, const Args& args, const ToolOptions& options) {
  std::vector<std::string> paths = Paths(args, "paths");
  // Checked before the expiry is worked out or anything is registered: one relative path refuses
  // the whole batch.
  if (Error err = References(paths, false, false)) return Failed(err);
  const std::string lifespan = args.String("lifespan");
  const std::string at = args.String("at");
  // The two emptiness tests are equal both when neither value is given and when both are. With
  // lifespan "2h" and no at, they are false and true, and the call goes on.
  if (lifespan.empty() == at.empty()) return Failed("exactly one of lifespan and at is required");
  // Read once from the service, so that a clock time in at and a duration in lifespan are measured
  // from the same moment.
  const Time now = lifecycle::now(s);
  lifecycle::AddOptions add;
  if (!at.empty()) {
    auto expiry = lifespan::ParseAt(at, now, Location::Local());
    if (!expiry) return Failed(expiry.error());
    add.ExpiresAt = *expiry;
  } else {
    auto by = lifespan::ParseDuration(lifespan);
    if (!by) return Failed(by.error());
    add.ExpiresAt = now + *by;
  }
  add.Force = args.Bool("force");
  add.Note = args.String("note");
  lifecycle::AddResults added = lifecycle::Add(s, paths, add);
  Reply reply = ItemsReply(added.results, added.err);
  // One registered item is enough to need the daemon, even when others in the batch failed. A call
  // that registered nothing does not try to start it.
  if (std::any_of(added.results.begin(), added.results.end(),
                  [](const lifecycle::ItemResult& r) { return r.Error.empty(); })) {
    DaemonWarning(reply, s.Store.Home, options);
  }
  return reply;
}

Reply MakeTemp(const lifecycle::Service& s, const Args& args, const ToolOptions& options) {
  // Wrapped in a list of one so that the working directory passes the same absolute-path check as
  // any other reference.
  std::vector<std::string> cwd = {args.String("cwd")};
  if (Error err = References(cwd, false, false)) return Failed(err);
  auto by = lifespan::ParseDuration(args.String("lifespan"));
  if (!by) return Failed(by.error());
  registration::Engine engine = registration::Engine::For(s);
  engine.Tools = ProjectTools(options);
  engine.tempDir = options.temp_dir;
  registration::TempDir made =
      engine.MkTemp(*by, args.String("name"), cwd[0], args.String("session"));
  Node data = Node::Object();
  // Set whether or not an item was recorded, so the caller learns the path of the directory even
  // when the registration went wrong.
  data.Set("path", Node::String(made.Path));
  Reply reply;
  if (made.Item) {
    auto item = ToNode(*made.Item);
    if (!item) {
      reply.dataErr = item.error();
      return reply;
    }
    data.Set("item", std::move(*item));
  } else {
    // An explicit null keeps the item key in the reply in both cases.
    data.Set("item", Node::Null());
  }
  reply.data = std::move(data);
  // The data has to be in the reply already, since CommittedResult only adds an error or a warning
  // to what it is given. An item counts as committed here, so a failure of the audit log alone is
  // then reported as a warning.
  reply = CommittedResult(std::move(reply), made.err, made.Item.has_value());
  if (made.Item) DaemonWarning(reply, s.Store.Home, options);
  return reply;
}

Reply Bury(const lifecycle::Service& s, const Args& args, const ToolOptions& options) {
  std::vector<std::string> paths = Paths(args, "paths");
  if (Error err = References(paths, false, false)) return Failed(err);
  // The burial's project is the work tree that holds every path, when one tree holds them all.
  std::string project;
  // Starts true and is cleared by the first path that lies outside a work tree or in another tree
  // than the first path. Files in /w/a and /w/a/sub keep the root /w/a; files in /w/a and /w/b end
  // with no project.
  bool shared = true;
  const project::Tools tools = ProjectTools(options);
  for (size_t i = 0; i < paths.size(); ++i) {
    auto found = project::FindContext(Context(), paths[i], tools);
    // A failed lookup ends the call while every path is still in place.
    if (!found) return Failed(found.error());
    // The comparison is skipped for the first path because project is only filled on the next
    // line.
    if (!found->found || (i > 0 && found->Project.Root != project)) shared = false;
    if (i == 0 && found->found) project = found->Project.Root;
  }
  // project still holds the first path's root when a later path disagreed, so it has to be
  // emptied.
  if (!shared) project.clear();
  // The burial runs on the scoped service returned here, which carries the project; calling Bury
  // on s instead would leave the project out.
  auto scoped = s.BeginBurial("", project);
  if (!scoped) return Failed(scoped.error());
  lifecycle::Service::BuryResults buried =
      scoped->Bury(paths, args.Bool("force"), args.String("note"));
  // Worked out before the results are moved into GravesReply below; afterwards the vector must not
  // be read. A burial left as "recovery pending" counts as well, although GravesReply does not
  // treat it as committed.
  const bool moved = std::any_of(buried.results.begin(), buried.results.end(), [](const auto& r) {
    return r.Action == "buried" || r.Action == "recovery pending";
  });
  Reply reply = GravesReply(std::move(buried.results), buried.err);
  if (moved) DaemonWarning(reply, scoped->Store.Home, options);
  return reply;
}

Reply Resurrect(const lifecycle::Service& s, const Args& args) {
  std::vector<std::string> refs = Paths(args, "refs");
  // With burials allowed, a burial ID stays as the caller wrote it and is not rewritten to "#<n>".
  // No daemon is started after a restore.
  if (Error err = References(refs, true, true)) return Failed(err);
  lifecycle::Service::BuryResults raised = s.Resurrect(refs);
  return GravesReply(std::move(raised.results), raised.err);
}

Reply Extend(const lifecycle::Service& s, const Args& args) {
  std::vector<std::string> refs = Paths(args, "refs");
  // Numeric references come out of this check as "#<n>", so "7", "+7" and "#7" all reach the
  // service as "#7".
  if (Error err = References(refs, true, false)) return Failed(err);
  auto by = lifespan::ParseDuration(args.String("lifespan"));
  if (!by) return Failed(by.error());
  lifecycle::ItemResults extended = lifecycle::Extend(s, refs, *by);
  return ItemsReply(extended.results, extended.err);
}

Reply Spare(const lifecycle::Service& s, const Args& args) {
  std::vector<std::string> refs = Paths(args, "refs");
  if (Error err = References(refs, true, false)) return Failed(err);
  lifecycle::ItemResults spared = lifecycle::Cancel(s, refs);
  return ItemsReply(spared.results, spared.err);
}

Reply List(const lifecycle::Service& s, const Args& args) {
  // The items as `yeld list` reads them: from store.json alone while it is current.
  auto state = s.Store.ReadActive();
  // A failed read still goes through ItemsPage, with no items, so that the page code alone decides
  // how a listing reports its errors.
  if (!state) return ItemsPage({}, state.error(), Page(args));
  // Must come before the release below, which moves the state away together with the items this
  // line reads.
  Reply page = ItemsPage(state->Items, Error(), Page(args));
  // The page holds copies of what it shows: the records read are freed on a helper while the
  // reply is written (10k items take about a millisecond to free).
  fs::ReleaseWithKeptHelpers(
      [held = std::make_shared<ledger::State>(std::move(*state))]() mutable { held.reset(); });
  return page;
}

Reply Proposals(const lifecycle::Service& s, const Args& args) {
  auto state = s.Store.Read();
  if (!state) return ProposalsPage({}, state.error(), Page(args));
  // Filtered before paging, so the total and the page boundaries count only the proposals that are
  // still shown.
  return ProposalsPage(ExistingProposals(std::move(state->Proposals)), Error(), Page(args));
}

Reply Graveyard(const lifecycle::Service& s, const Args& args) {
  std::string here = args.String("here");
  // The filter is optional: an empty value means the whole graveyard. A relative one is refused
  // before the graveyard is read.
  if (!here.empty()) {
    std::vector<std::string> one = {here};
    if (Error err = References(one, false, false)) return Failed(err);
  }
  lifecycle::GraveyardRead read = lifecycle::ReadGraveyard(s);
  // Without a view there is nothing to page. A read that gave neither a view nor an error yields
  // an empty reply, not a failure.
  if (!read.view) return read.err ? Failed(read.err) : Reply();
  lifecycle::GraveyardView& view = *read.view;
  if (!here.empty()) {
    // Narrows the view in place before the page is cut, so the total covers the matching burials
    // only.
    if (Error err = lifecycle::FilterGraveyard(s, view, here)) return Failed(err);
  }
  // A view can arrive together with an error, and both are passed on: what could be read is not
  // thrown away.
  Reply reply = GravePage(view.Burials, view.Pending, read.err, Page(args));
  // The restored rows are added to the page's own object, so they are left out when the page has
  // no data or is not an object.
  if (reply.data && reply.data->IsObject() && !view.Restored.empty()) {
    // Only the rows are cut, not the count. With 250 restored entries the reply holds the first
    // 200, a restoredCount of 250 and the warning.
    const size_t n = std::min(view.Restored.size(), kMaxRestored);
    std::vector<lifecycle::GraveResult> first(view.Restored.begin(),
                                              view.Restored.begin() + static_cast<std::ptrdiff_t>(n));
    auto rows = ResultsData(first);
    if (!rows) {
      reply.dataErr = rows.error();
      // The page is dropped along with the failed rows, so that it cannot be taken for a full
      // answer without its restores.
      reply.data.reset();
      return reply;
    }
    // Find cannot come back empty here, because ResultsData sets "results" whenever it succeeds.
    reply.data->Set("restored", std::move(*rows->Find("results")));
    reply.data->Set("restoredCount", Node::Int(static_cast<int64_t>(view.Restored.size())));
    if (view.Restored.size() > kMaxRestored) reply.warning += kRestoredLimit;
  }
  return reply;
}

Reply Stats(const lifecycle::Service& s) {
  auto summary = s.Summarize();
  if (!summary) return Failed(summary.error());
  hook::StatsRecord record;
  // Assigns only the Summary part of the record, through the base class; the delete guard counts
  // are filled in separately below.
  static_cast<lifecycle::Summary&>(record) = *summary;
  auto counts = hook::ReadCounts(s.Store.Home);
  if (counts) record.DeleteGuard = *counts;
  // Buried deletions are counted in two places, the guard's log and the ledger, and the reply
  // shows their sum: 2 in the log and 5 in the ledger give 7.
  record.DeleteGuard.Buried += summary->Lifetime.DeleteBuried;
  Reply reply;
  reply.SetData(record);
  // Set after the data, so an unreadable log fails the call but the caller still gets the summary.
  if (!counts) reply.error = counts.error().Message();
  if (summary->QuotaPendingCount > 0) reply.warning = std::string(kQuotaPendingWarning);
  return reply;
}

// ---- Declarations.

FieldSpec forceField() {
  // Shared by yeld_mark and yeld_bury, so both describe the force rule in the same words.
  return {"force", FieldType::kBool, false,
          "Allows directories containing a Git repository; other Guard checks still apply"};
}

// Shared by the three paged tools. The names have to match the ones Page looks up.
std::vector<FieldSpec> PageFields() {
  return {
      {"limit", FieldType::kInteger, false, "Results per page; 0 uses 200; maximum 200"},
      {"after", FieldType::kString, false,
       "Previous nextAfter (decimal ID string); omitted starts at the beginning"},
      {"version", FieldType::kString, false,
       "Previous page version; a different current set returns changed and a warning to restart"},
  };
}

std::vector<FieldSpec> RefsFields() {
  return {{"refs", FieldType::kList, true,
           "Positive ledger IDs (optionally prefixed with #) or absolute " + std::string(PathDialect()) + "paths"}};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool WindowsAbsolute(std::string_view path) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  // Covers network paths, with either slash or a mix of both. A single leading separator is not
  // enough, since such a path still depends on the current drive.
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;
  // The length test also keeps the reads of path[1] and path[2] below within bounds.
  const bool letter = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  // The separator after the colon is required: "C:f" is relative to the current directory of drive
  // C.
  return letter && path[1] == ':' && separator(path[2]);
}

bool PosixAbsolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

// Stops at the first reference it refuses, by which time earlier ones may already be rewritten, so
// a caller should not use the list after an error.
Error References(std::vector<std::string>& refs, bool ids, bool burials) {
  if (refs.empty()) return Error("at least one path or ID is required");
  if (refs.size() > kMaxReferences) return Error("at most 100 paths or IDs are allowed per call");
  for (std::string& ref : refs) {
    // Three outcomes: a malformed ID is refused with its own message, a valid one such as "#12" is
    // kept as typed, and anything else goes on to the checks below.
    if (burials) {
      auto id = ledger::BurialReferenceID(ref);
      if (!id) return id.error();
      if (*id) continue;
    }
    if (ids) {
      std::string_view rest = ref;
      if (!rest.empty() && rest[0] == '#') rest.remove_prefix(1);
      int64_t n = 0;
      // Leading zeros and signs disappear in the rewriting: "007" becomes "#7". "0", "-3" and
      // numbers beyond int64 are not IDs, so they fall through and are refused as relative paths.
      if (PositiveID(rest, n)) {
        ref = fmt::format("#{}", n);
        continue;
      }
    }
    if (!AbsolutePath(ref)) {
      return Errorf("{}: an absolute {}path is required; relative paths are not resolved "
                    "against the MCP client's cwd",
                    Quote(ref), PathDialect());
    }
  }
  return Error();
}

Reply CommittedResult(Reply reply, const Error& err, bool committed) {
  if (!err) return reply;
  // Both conditions matter. A change that was made must not look failed because only its audit
  // entry is missing, while an audit error without a completed change stays an error.
  if (committed && ledger::OnlyAuditErrors(err)) {
    // Replaces any warning already in the reply, so other warnings have to be added after this
    // call.
    reply.warning = err.Message();
  } else {
    reply.error = err.Message();
  }
  return reply;
}

Reply ItemsReply(const std::vector<lifecycle::ItemResult>& results, const Error& err) {
  // The emptiness test is needed because all_of is true for an empty list, and a batch without
  // results has not committed anything.
  const bool committed =
      !results.empty() && std::all_of(results.begin(), results.end(), [](const auto& r) {
        return !r.Action.empty() && r.Error.empty();
      });
  Reply reply;
  SetData(reply, ResultsData(results));
  reply = CommittedResult(std::move(reply), err, committed);
  const bool failed =
      std::any_of(results.begin(), results.end(), [](const auto& r) { return !r.Error.empty(); });
  // The general text is used only when the batch has no error of its own, which says more.
  if (failed && reply.error.empty()) reply.error = "one or more items failed; results contain individual errors";
  return reply;
}

Reply GravesReply(std::vector<lifecycle::GraveResult> results, const Error& err) {
  // Only these three actions are finished states. "recovery pending" is not among them, so an
  // audit error next to it still fails the call.
  const bool committed =
      !results.empty() && std::all_of(results.begin(), results.end(), [](const auto& r) {
        return (r.Action == "buried" || r.Action == "resurrected" || r.Action == "recycled") &&
               r.Error.empty();
      });
  // Done before the rows are built, otherwise the detail would be missing from the data. The
  // results are taken by value for this change.
  for (auto& r : results) {
    if (r.Action == "recycled" && r.Error.empty()) r.Detail = std::string(kRecycleDetail);
  }
  Reply reply;
  SetData(reply, ResultsData(results));
  reply = CommittedResult(std::move(reply), err, committed);
  // An overflow takes precedence over any error set above, because its text tells the agent what
  // to ask the user.
  if (std::string overflow = QuotaOverflowMessage(results); !overflow.empty()) {
    reply.error = overflow;
  } else if (reply.error.empty() && std::any_of(results.begin(), results.end(),
                                                [](const auto& r) { return !r.Error.empty(); })) {
    reply.error = "one or more burials failed; results contain individual errors";
  }
  // Appended after CommittedResult, so an audit warning and an eviction warning both survive,
  // joined by "; ".
  if (std::string eviction = QuotaEvictionWarning(results); !eviction.empty()) {
    reply.warning = reply.warning.empty() ? eviction : reply.warning + "; " + eviction;
  }
  return reply;
}

std::string QuotaOverflowMessage(const std::vector<lifecycle::GraveResult>& results) {
  std::vector<std::string> texts;
  for (const auto& r : results) {
    if (!r.QuotaOverflow) continue;
    const lifecycle::QuotaOverflow& o = *r.QuotaOverflow;
    texts.push_back(fmt::format(
        "{} ({}) exceeds graveyard capacity limit {}; left safely in place and routed to pending "
        "decisions (#{}) without evicting existing graves; ask the user to decide in Cairnbox or "
        "raise graveyard.max_size, and do not bypass Cairnbox with raw rm",
        o.Path, textutil::Bytes(o.ItemBytes), textutil::Bytes(o.MaxBytes), o.ProposalID));
  }
  // Joining no texts gives an empty string, which GravesReply reads as no overflow.
  return fmt::format("{}", fmt::join(texts, "; "));
}

std::string QuotaEvictionWarning(const std::vector<lifecycle::GraveResult>& results) {
  std::vector<std::string> texts;
  for (const auto& r : results) {
    if (!r.QuotaEviction) continue;
    const lifecycle::QuotaEviction& e = *r.QuotaEviction;
    // The two counts are independent, so one result can add both sentences: 2 purged and 1 failed
    // gives a purge text followed by a retry text.
    if (e.PurgedCount > 0) {
      texts.push_back(fmt::format(
          "Graveyard exceeded capacity limit {}: automatically purged {} oldest item(s) (freed {}), "
          "current usage {} / {}",
          textutil::Bytes(e.MaxBytes), e.PurgedCount, textutil::Bytes(e.FreedBytes),
          textutil::Bytes(e.AfterBytes), textutil::Bytes(e.MaxBytes)));
    }
    if (e.FailedCount > 0) {
      texts.push_back(fmt::format(
          "{} oldest graveyard item(s) could not be purged right now and will be retried later",
          e.FailedCount));
    }
  }
  return fmt::format("{}", fmt::join(texts, "; "));
}

void DaemonWarning(Reply& reply, const std::string& data_dir, const ToolOptions& options) {
  Error err = EnsureDaemonQuietly(data_dir, options);
  // A failed start only ever becomes a warning. The handlers call this after their change is made,
  // and reporting an error would suggest that it was not.
  if (!err) return;
  const std::string text =
      i18n::Sprintf(i18n::NewProtocolLocalizer().Text("cli.daemon.mcp_not_started"), err.Message());
  reply.warning = reply.warning.empty() ? text : reply.warning + "; " + text;
}

std::vector<ledger::Proposal> ExistingProposals(std::vector<ledger::Proposal> proposals) {
  std::vector<ledger::Proposal> out;
  out.reserve(proposals.size());
  for (auto& p : proposals) {
    jsonio::List<ledger::Candidate> kept;
    kept.SetPresent();
    for (auto& c : p.Candidates) {
      // Only file candidates are looked up on disk. Any other kind is kept, as its Path need not
      // name a file.
      if (c.IsFile()) {
        std::error_code ec;
        const auto st = std::filesystem::symlink_status(c.Path, ec);
        // Only a definite "not found" drops the candidate. A dangling link is still present, and a
        // lookup that fails for another reason, such as missing permission, keeps it too.
        if (st.type() == std::filesystem::file_type::not_found) continue;
      }
      kept.push_back(std::move(c));
    }
    // Nothing is left to decide on, so the proposal goes as well, including one that had no
    // candidates to begin with.
    if (kept.empty()) continue;
    p.Candidates = std::move(kept);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Tool> Tools(const lifecycle::Service& service, const ToolOptions& options) {
  // Chosen once, when the list is built; a later change of mode does not alter the text of tools
  // already registered.
  const std::string bury_description =
      lifecycle::recycleMode(service)
          ? "Moves files to the system Recycle Bin. Restore files from the Recycle Bin. Directories "
            "move to the verified graveyard and can be restored with yeld_resurrect."
          : "Moves absolute paths into the restorable graveyard immediately, with the same Guard "
            "and identity checks as yeld bury.";
  // A copy of the page fields, extended for the graveyard alone; yeld_list and yeld_proposals do
  // not offer here.
  std::vector<FieldSpec> graveyard_fields = PageFields();
  graveyard_fields.push_back({"here", FieldType::kString, false,
                              "Optional absolute " + std::string(PathDialect()) +
                                  "directory; include only original paths in this directory and "
                                  "its descendants"});
  std::vector<Tool> tools;
  // The handler captures the options by value, so it may outlive the argument. The environment
  // inside is still a bare pointer, and its owner has to outlive the tools.
  tools.push_back(Tool{
      "yeld_mark",
      "Registers absolute paths with a lifespan, as yeld add does. Re-registering resets expiry. "
      "Guard and identity checks apply.",
      false,
      {{"paths", FieldType::kList, true, "Absolute " + std::string(PathDialect()) + "paths to register"},
       {"lifespan", FieldType::kString, false,
        "Positive lifespan such as 2h or 3d; exactly one of lifespan and at is supplied"},
       {"at", FieldType::kString, false,
        "Expiry accepted by yeld add --at; exactly one of lifespan and at is supplied"},
       {"note", FieldType::kString, false, ""},
       forceField()},
      [options](const lifecycle::Service& s, const Args& a) { return Mark(s, a, options); }});
  tools.push_back(Tool{
      "yeld_mktemp",
      "Creates and registers a temporary directory with a lifespan. The explicit absolute cwd "
      "selects the Git project; outside Git the system temporary directory is used.",
      false,
      {{"cwd", FieldType::kString, true, "Absolute " + std::string(PathDialect()) + "working directory used to find the Git project"},
       {"lifespan", FieldType::kString, true, "Positive lifespan such as 2h or 3d"},
       {"name", FieldType::kString, false, ""},
       {"session", FieldType::kString, false, ""}},
      [options](const lifecycle::Service& s, const Args& a) { return MakeTemp(s, a, options); }});
  tools.push_back(Tool{
      "yeld_bury",
      bury_description,
      false,
      {{"paths", FieldType::kList, true, "Absolute " + std::string(PathDialect()) + "paths to bury"},
       forceField(),
       {"note", FieldType::kString, false, ""}},
      [options](const lifecycle::Service& s, const Args& a) { return Bury(s, a, options); }});
  // Passed as a plain function because Resurrect needs no ToolOptions: it neither looks up a
  // project nor starts the daemon.
  tools.push_back(Tool{
      "yeld_resurrect",
      "Restores verified burials by ID or absolute original path. Existing files are never "
      "overwritten; the result reports the restored path.",
      false, RefsFields(), Resurrect});
  tools.push_back(Tool{
      "yeld_extend",
      "Extends tracked lifespans by ID or absolute path, counted from now when already due.",
      false,
      {{"refs", FieldType::kList, true, "Positive ledger IDs or absolute " + std::string(PathDialect()) + "paths"},
       {"lifespan", FieldType::kString, true, "Positive additional lifespan"}},
      Extend});
  tools.push_back(Tool{"yeld_spare",
                       "Stops tracking IDs or absolute paths and leaves files in place.", false,
                       RefsFields(), Spare});
  tools.push_back(Tool{
      "yeld_list",
      "Lists tracked items in ascending ID order; pass nextAfter as after and version to continue. "
      "changed warns when the full set changes; restart for a complete view. total counts this "
      "read.",
      true, PageFields(), List});
  // The flag before the fields is false here but true for the other two listings: reading the
  // graveyard also reconciles interrupted restores.
  tools.push_back(Tool{
      "yeld_graveyard",
      "Lists burials and pending manifests together in ascending ID order; reconciles verified "
      "interrupted restores and reports their actual paths. Optional here filters original paths "
      "by an absolute directory, including descendants. Pass nextAfter as after and version to "
      "continue with the same here. changed warns when the full set changes; restart for a "
      "complete view. total counts this read. Permanent purging is a user decision.",
      false, graveyard_fields, Graveyard});
  tools.push_back(Tool{
      "yeld_proposals",
      "Lists proposals in ascending ID order; pass nextAfter as after and version to continue. "
      "changed warns when the full set changes; restart for a complete view. total counts this "
      "read. Approval and rejection belong to the user, who executes yeld approve or yeld reject; "
      "this server cannot decide them.",
      true, PageFields(), Proposals});
  tools.push_back(Tool{"yeld_stats",
                       "Reports tracked items, graveyard size, lifetime counters and delete guard "
                       "counts.",
                       true,
                       {},
                       [](const lifecycle::Service& s, const Args&) { return Stats(s); }});
  return tools;
}

std::unique_ptr<Server> NewServer(const lifecycle::Service& service, const std::string& version,
                                  Options options, ToolOptions tools) {
  auto server = std::make_unique<Server>(service, version, std::move(options));
  // The list returned by Tools lives until the loop ends, so each tool can be moved out of it. The
  // registration order is the order of that list.
  for (Tool& t : Tools(service, tools)) server->AddTool(std::move(t));
  return server;
}

}  // namespace yeld::mcp
