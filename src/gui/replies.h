// The records the window's back end sends to its page, with their JSON forms: keys in the order
// the page reads them, a text marked omitted when empty left out then, lists always sent (never
// null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/ledger/records_schema.h"
#include "core/ledger/state.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/model/service.h"
#include "core/lifecycle/model/service_schema.h"
#include "core/lifecycle/proposals/proposals.h"
#include "core/lifecycle/proposals/proposals_schema.h"
#include "core/ledger/decisions_schema.h"
#include "jsonio/codec.h"
#include "timeutil/time.h"

namespace yeld::gui {

struct SummaryReply {
  int64_t TrackedCount = 0;
  int64_t GraveCount = 0;
  int64_t GraveBytes = 0;
  int64_t GraveQuotaBytes = 0;
  int64_t GraveMaxBytes = 0;
  int64_t QuotaPendingCount = 0;
  int64_t PendingGraveCount = 0;
  int64_t RecoveryCount = 0;
  int64_t DecisionCount = 0;
  bool Paused = false;
  std::string Error;
  std::string AutoMode;
  std::string Mode;
};

struct ItemList {
  std::vector<ledger::Item> Items;
  std::string Mode;
};

// Results and Error are not exclusive: the type lets rows already handled travel beside an error,
// so the page has to look at both.
struct ItemReply {
  std::vector<lifecycle::ItemResult> Results;
  std::string Error;
};

struct BuryReply {
  std::vector<lifecycle::GraveResult> Results;
  std::vector<int64_t> BuriedIDs;
  std::string Error;
};

// Only the ref is sent in every case. A row with Ref set to "a" and nothing else filled is written
// as {"ref":"a"}, so the page has to read a missing protected as false and a missing item as none.
struct AddItemResult {
  std::string Ref;
  std::string Action;
  std::optional<ledger::Item> Item;
  bool Protected = false;
  std::string Reason;
  std::string Error;
};

// The three counts are stored, not computed from Results. Code that appends a row has to raise the
// matching count too, or the totals the page gets will disagree with the rows.
struct AddReply {
  std::vector<AddItemResult> Results;
  int64_t AddedCount = 0;
  int64_t ProtectedCount = 0;
  int64_t FailedCount = 0;
  std::string Error;
};

struct BuryPathsReply {
  std::vector<lifecycle::GraveResult> Results;
  std::vector<int64_t> BuriedIDs;
  int64_t BuriedCount = 0;
  int64_t RecycledCount = 0;
  int64_t ProtectedCount = 0;
  int64_t FailedCount = 0;
  std::string Error;
};

struct SpaceStatsReply {
  int64_t PurgedBytes = 0;
  int64_t GraveBytes = 0;
  int64_t GraveCount = 0;
  int64_t Buried = 0;
  int64_t BuriedBytes = 0;
  int64_t Resurrected = 0;
};

struct GraveyardQuery {
  std::string Filter;
  int64_t Limit = 0;
  std::string After;
};

// ID and Status stand outside the two optional records, so the page can key and label a row
// without knowing which one is set. An unset record has no key in the JSON.
struct GraveRow {
  int64_t ID = 0;
  std::string Status;
  std::optional<ledger::Burial> Burial;
  std::optional<lifecycle::PendingGrave> Pending;
};

struct GraveyardPage {
  std::vector<GraveRow> Rows;
  int64_t Total = 0;
  int64_t PendingCount = 0;
  int64_t GraveBytes = 0;
  int64_t GraveMaxBytes = 0;
  bool HasMore = false;
  std::string NextAfter;
  std::vector<lifecycle::GraveResult> Restored;
  std::string Error;
};

// What a page cursor holds: the key of the last row shown and the filter it was taken under.
struct GraveCursor {
  Time At{};
  int64_t ID = 0;
  std::string Manifest;
  std::string Filter;
};

struct GraveReply {
  std::vector<lifecycle::GraveResult> Results;
  std::string Error;
};

// Filled by position in ruleFile() in rules.cc. All five members are strings, so swapping two of
// them here still compiles and sends, say, the warning under the sha256 key.
struct RuleFile {
  std::string Path;
  std::string Status;
  // A row without it cannot be trusted through API::Trust, which refuses an empty hash.
  std::string SHA256;
  std::string Warning;
  std::string Content;
};

struct RuleList {
  std::vector<RuleFile> Rules;
};

// Also filled by position, as in Receipt{"untrust", path, *changed}; Action and Path are both
// strings, so their order has to stay.
struct Receipt {
  std::string Action;
  std::string Path;
  bool Changed = false;
};

struct LogsQuery {
  std::string Source;
  int64_t Lines = 0;
  std::string Text;
  std::string From;
  std::string To;
  std::string Level;
};

struct LogLine {
  std::string Text;
  Time At{};
  std::string Level;
  std::string Action;
  int64_t ID = 0;
  std::string Path;
  std::string Detail;
};

struct LogsReply {
  std::vector<LogLine> Lines;
  bool Truncated = false;
  int64_t ScannedLines = 0;
};

}  // namespace yeld::gui

namespace yeld::jsonio {

// Pairs each JSON key with a pointer to a member. The order of this tuple, not of the struct, sets
// the order of the keys; a member left out of it is silently not sent. Renaming a member leaves
// the key alone. As an explicit specialization it has to be declared before code that would
// instantiate Schema for the type.
template <>
struct Schema<gui::SummaryReply> {
  using T = gui::SummaryReply;
  // Four numbers are marked to be omitted, the rest are sent at zero too: a page reading
  // graveMaxBytes has to accept a missing key, while graveCount is always there.
  static constexpr auto fields = std::tuple{
      Field("trackedCount", &T::TrackedCount),
      Field("graveCount", &T::GraveCount),
      Field("graveBytes", &T::GraveBytes),
      Field("graveQuotaBytes", &T::GraveQuotaBytes, kOmitEmpty),
      Field("graveMaxBytes", &T::GraveMaxBytes, kOmitEmpty),
      Field("quotaPendingCount", &T::QuotaPendingCount, kOmitEmpty),
      Field("pendingGraveCount", &T::PendingGraveCount),
      Field("recoveryCount", &T::RecoveryCount, kOmitEmpty),
      Field("decisionCount", &T::DecisionCount),
      Field("paused", &T::Paused),
      Field("error", &T::Error, kOmitEmpty),
      Field("autoMode", &T::AutoMode, kOmitEmpty),
      Field("mode", &T::Mode, kOmitEmpty),
  };
};

template <>
struct Schema<gui::ItemList> {
  using T = gui::ItemList;
  static constexpr auto fields = std::tuple{
      Field("items", &T::Items),
      Field("mode", &T::Mode, kOmitEmpty),
  };
};

template <>
struct Schema<gui::ItemReply> {
  using T = gui::ItemReply;
  static constexpr auto fields = std::tuple{
      Field("results", &T::Results),
      Field("error", &T::Error, kOmitEmpty),
  };
};

template <>
struct Schema<gui::BuryReply> {
  using T = gui::BuryReply;
  static constexpr auto fields = std::tuple{
      Field("results", &T::Results),
      Field("buriedIds", &T::BuriedIDs),
      Field("error", &T::Error, kOmitEmpty),
  };
};

template <>
struct Schema<gui::AddItemResult> {
  using T = gui::AddItemResult;
  static constexpr auto fields = std::tuple{
      Field("ref", &T::Ref),
      Field("action", &T::Action, kOmitEmpty),
      Field("item", &T::Item, kOmitEmpty),
      Field("protected", &T::Protected, kOmitEmpty),
      Field("reason", &T::Reason, kOmitEmpty),
      Field("error", &T::Error, kOmitEmpty),
  };
};

template <>
struct Schema<gui::AddReply> {
  using T = gui::AddReply;
  static constexpr auto fields = std::tuple{
      Field("results", &T::Results),
      Field("addedCount", &T::AddedCount),
      Field("protectedCount", &T::ProtectedCount),
      Field("failedCount", &T::FailedCount),
      Field("error", &T::Error, kOmitEmpty),
  };
};

template <>
struct Schema<gui::BuryPathsReply> {
  using T = gui::BuryPathsReply;
  static constexpr auto fields = std::tuple{
      Field("results", &T::Results),
      Field("buriedIds", &T::BuriedIDs),
      Field("buriedCount", &T::BuriedCount),
      Field("recycledCount", &T::RecycledCount),
      Field("protectedCount", &T::ProtectedCount),
      Field("failedCount", &T::FailedCount),
      Field("error", &T::Error, kOmitEmpty),
  };
};

template <>
struct Schema<gui::SpaceStatsReply> {
  using T = gui::SpaceStatsReply;
  static constexpr auto fields = std::tuple{
      Field("purgedBytes", &T::PurgedBytes),
      Field("graveBytes", &T::GraveBytes),
      Field("graveCount", &T::GraveCount),
      Field("buried", &T::Buried),
      Field("buriedBytes", &T::BuriedBytes),
      Field("resurrected", &T::Resurrected),
  };
};

template <>
struct Schema<gui::GraveyardQuery> {
  using T = gui::GraveyardQuery;
  static constexpr auto fields = std::tuple{
      Field("filter", &T::Filter),
      Field("limit", &T::Limit),
      Field("after", &T::After),
  };
};

template <>
struct Schema<gui::GraveRow> {
  using T = gui::GraveRow;
  static constexpr auto fields = std::tuple{
      Field("id", &T::ID),
      Field("status", &T::Status),
      Field("burial", &T::Burial, kOmitEmpty),
      Field("pending", &T::Pending, kOmitEmpty),
  };
};

template <>
struct Schema<gui::GraveyardPage> {
  using T = gui::GraveyardPage;
  // Only error can be missing. graveMaxBytes is sent even at zero here, while the summary marks
  // the same key to be omitted, so page code shared between the two has to allow for both.
  static constexpr auto fields = std::tuple{
      Field("rows", &T::Rows),
      Field("total", &T::Total),
      Field("pendingCount", &T::PendingCount),
      Field("graveBytes", &T::GraveBytes),
      Field("graveMaxBytes", &T::GraveMaxBytes),
      Field("hasMore", &T::HasMore),
      Field("nextAfter", &T::NextAfter),
      Field("restored", &T::Restored),
      Field("error", &T::Error, kOmitEmpty),
  };
};

template <>
struct Schema<gui::GraveCursor> {
  using T = gui::GraveCursor;
  static constexpr auto fields = std::tuple{
      Field("time", &T::At),
      Field("id", &T::ID),
      Field("manifest", &T::Manifest),
      Field("filter", &T::Filter),
  };
};

template <>
struct Schema<gui::GraveReply> {
  using T = gui::GraveReply;
  static constexpr auto fields = std::tuple{
      Field("results", &T::Results),
      Field("error", &T::Error, kOmitEmpty),
  };
};

template <>
struct Schema<gui::RuleFile> {
  using T = gui::RuleFile;
  static constexpr auto fields = std::tuple{
      Field("path", &T::Path),
      Field("status", &T::Status),
      Field("sha256", &T::SHA256, kOmitEmpty),
      Field("warning", &T::Warning, kOmitEmpty),
      Field("content", &T::Content),
  };
};

template <>
struct Schema<gui::RuleList> {
  using T = gui::RuleList;
  static constexpr auto fields = std::tuple{Field("rules", &T::Rules)};
};

template <>
struct Schema<gui::Receipt> {
  using T = gui::Receipt;
  static constexpr auto fields = std::tuple{
      Field("action", &T::Action),
      Field("path", &T::Path),
      Field("changed", &T::Changed),
  };
};

template <>
struct Schema<gui::LogsQuery> {
  using T = gui::LogsQuery;
  static constexpr auto fields = std::tuple{
      Field("source", &T::Source),
      Field("lines", &T::Lines),
      Field("text", &T::Text),
      Field("from", &T::From),
      Field("to", &T::To),
      Field("level", &T::Level),
  };
};

template <>
struct Schema<gui::LogLine> {
  using T = gui::LogLine;
  // The time is dropped by kOmitZero, since a time has no notion of being empty the way a text or
  // list has. level is sent even when empty, so the page can filter on it without testing for the
  // key.
  static constexpr auto fields = std::tuple{
      Field("text", &T::Text),
      Field("time", &T::At, kOmitZero),
      Field("level", &T::Level),
      Field("action", &T::Action, kOmitEmpty),
      Field("id", &T::ID, kOmitEmpty),
      Field("path", &T::Path, kOmitEmpty),
      Field("detail", &T::Detail, kOmitEmpty),
  };
};

template <>
struct Schema<gui::LogsReply> {
  using T = gui::LogsReply;
  static constexpr auto fields = std::tuple{
      Field("lines", &T::Lines),
      Field("truncated", &T::Truncated),
      Field("scannedLines", &T::ScannedLines),
  };
};

}  // namespace yeld::jsonio

namespace yeld::gui {

// PlanLanguage fills this by position with four texts, so member order matters. In its menu rows
// an empty Before stands for something not there yet and an empty After for something to be
// removed: a new script is sent with before "" and after the word for enabled.
struct ChangePreview {
  std::string Key;
  std::string Target;
  std::string Before;
  std::string After;
};

// Holds only what the page shows. The work itself stays in the back end, as PlanLanguage does by
// hanging a closure on the saved plan, so copying or dropping this record does not affect it.
struct Plan {
  std::string ID;
  std::string Action;
  std::vector<ChangePreview> Changes;
  std::optional<lifecycle::QuotaEviction> QuotaPreview;
};

// Applied and Remaining are separate lists because a plan can stop part way: the language plan's
// closure, say, can write the configuration and then fail on the menu.
struct PlanReceipt {
  std::string Action;
  std::string Path;
  bool Changed = false;
  std::vector<std::string> Applied;
  std::vector<std::string> Remaining;
  std::optional<lifecycle::QuotaEviction> QuotaEviction;
  std::string Error;
};

// An open proposal as the user reviews it: its own fields, then its fingerprint and why a
// candidate cannot be acted on now.
struct ReviewedProposal {
  ledger::Proposal Proposal;
  std::string Fingerprint;
  std::string Blocked;
};

struct ProposalList {
  std::vector<ReviewedProposal> Proposals;
  std::vector<ledger::AutoHandled> Handled;
  std::string Mode;
  int64_t GraveMaxBytes = 0;
};

struct ProposalReply {
  std::string ErrorCode;
  std::vector<lifecycle::ProposalResult> Results;
  std::string Error;
};

}  // namespace yeld::gui

namespace yeld::jsonio {

template <>
struct Schema<gui::ChangePreview> {
  using T = gui::ChangePreview;
  // An empty before or after is still sent, since there empty has a meaning; only key is dropped.
  static constexpr auto fields = std::tuple{
      Field("key", &T::Key, kOmitEmpty),
      Field("target", &T::Target),
      Field("before", &T::Before),
      Field("after", &T::After),
  };
};

template <>
struct Schema<gui::Plan> {
  using T = gui::Plan;
  static constexpr auto fields = std::tuple{
      Field("id", &T::ID),
      Field("action", &T::Action),
      Field("changes", &T::Changes),
      Field("quotaPreview", &T::QuotaPreview, kOmitEmpty),
  };
};

template <>
struct Schema<gui::PlanReceipt> {
  using T = gui::PlanReceipt;
  static constexpr auto fields = std::tuple{
      Field("action", &T::Action),
      Field("path", &T::Path, kOmitEmpty),
      Field("changed", &T::Changed),
      Field("applied", &T::Applied),
      Field("remaining", &T::Remaining),
      Field("quotaEviction", &T::QuotaEviction, kOmitEmpty),
      Field("error", &T::Error, kOmitEmpty),
  };
};

// Written only: the proposal's own object with the two fields after its last member.
template <>
struct Codec<gui::ReviewedProposal> {
  static constexpr std::string_view kName = "proposal";
  static bool Empty(const gui::ReviewedProposal&) { return false; }
  // Reuses the proposal's own encoding, so its fields need not be listed again here. The object is
  // opened at its end, extended and closed: {"id":7} becomes {"id":7,"fingerprint":"ab"}, and with
  // Blocked set to "x" it ends in ,"blocked":"x"}.
  static void Write(Writer& w, const gui::ReviewedProposal& v) {
    auto own = Marshal(v.Proposal);
    if (!own) {
      w.Fail(own.error());
      return;
    }
    std::string text = std::move(*own);
    // Drops the closing brace. This needs the proposal to encode as an object with nothing after
    // the brace, not even a newline.
    text.pop_back();
    // An object with no members is now just "{", one character long, and a comma after it would be
    // invalid JSON.
    if (text.size() > 1) text.push_back(',');
    // Marshal adds the quotes and escapes the text; the key is written by hand and has to match
    // what the page reads.
    text.append("\"fingerprint\":").append(*Marshal(v.Fingerprint));
    if (!v.Blocked.empty()) text.append(",\"blocked\":").append(*Marshal(v.Blocked));
    text.push_back('}');
    // The text goes in as it stands, so it has to be one complete JSON value by now.
    w.Raw(text);
  }
  // Decoding always fails rather than leave a half-filled record, as the two added fields belong
  // to no Schema.
  static Error Read(Decoder&, const Value&, gui::ReviewedProposal&) {
    return Error("a reviewed proposal is not read back");
  }
  static bool Stream(Reader&, gui::ReviewedProposal&) { return false; }
};

template <>
struct Schema<gui::ProposalList> {
  using T = gui::ProposalList;
  // Each proposal goes through the Codec above, while this record itself is described by a Schema;
  // the Codec has to stay declared first.
  static constexpr auto fields = std::tuple{
      Field("proposals", &T::Proposals),
      Field("handled", &T::Handled),
      Field("mode", &T::Mode),
      Field("graveMaxBytes", &T::GraveMaxBytes),
  };
};

template <>
struct Schema<gui::ProposalReply> {
  using T = gui::ProposalReply;
  static constexpr auto fields = std::tuple{
      Field("errorCode", &T::ErrorCode, kOmitEmpty),
      Field("results", &T::Results),
      Field("error", &T::Error, kOmitEmpty),
  };
};

}  // namespace yeld::jsonio
