// The JSON field tables of proposals, watch policies, receipts and intents.
#pragma once

#include "core/ledger/decisions.h"
#include "core/ledger/records_schema.h"
#include "jsonio/codec.h"

namespace yeld::jsonio {

// A file candidate has an empty Kind, so its text has no "kind" key, and that absence is what
// marks it as a file.
template <>
struct Schema<ledger::Candidate> {
  using T = ledger::Candidate;
  // The candidate that WatchProposal makes never sets Size, yet "size" is still written, as 0,
  // because the key has no kOmitEmpty.
  static constexpr auto fields = std::tuple{
      Field("kind", &T::Kind, kOmitEmpty),
      Field("container", &T::Container, kOmitEmpty),
      Field("volume", &T::Volume, kOmitEmpty),
      Field("external", &T::External, kOmitEmpty),
      Field("reason", &T::Reason, kOmitEmpty),
      Field("rev", &T::Rev, kOmitEmpty),
      Field("path", &T::Path),
      Field("lifespan", &T::Lifespan),
      Field("rule", &T::Rule, kOmitEmpty),
      Field("size", &T::Size),
  };
};

// Unlike in the policy's own table, "project" is written here even when empty. The four filter
// keys are left out when unset, which matches the members' defaults of empty lists and 0.
template <>
struct Schema<ledger::WatchReview> {
  using T = ledger::WatchReview;
  static constexpr auto fields = std::tuple{
      Field("id", &T::ID),
      Field("rev", &T::Rev),
      Field("path", &T::Path),
      Field("project", &T::Project),
      Field("identity", &T::Identity),
      Field("lifespan", &T::Lifespan),
      Field("age", &T::Age),
      Field("ignoreExts", &T::IgnoreExts, kOmitEmpty),
      Field("onlyExts", &T::OnlyExts, kOmitEmpty),
      Field("minSizeBytes", &T::MinSizeBytes, kOmitEmpty),
      Field("maxSizeBytes", &T::MaxSizeBytes, kOmitEmpty),
  };
};

// "files" is written even at 0, while an empty "kept" list and an "ignoredExtFiles" of 0 leave no
// key.
template <>
struct Schema<ledger::WatchBurialReview> {
  using T = ledger::WatchBurialReview;
  static constexpr auto fields = std::tuple{
      Field("itemId", &T::ItemID),
      Field("itemRev", &T::ItemRev),
      Field("identity", &T::Identity),
      Field("files", &T::Files),
      Field("kept", &T::Kept, kOmitEmpty),
      Field("ignoredExtFiles", &T::IgnoredExtFiles, kOmitEmpty),
  };
};

// An object that is not a tracked item has ItemID 0, so its text carries no "itemId"; the member's
// default of 0 gives the absent key the same meaning.
template <>
struct Schema<ledger::QuotaBurialReview> {
  using T = ledger::QuotaBurialReview;
  static constexpr auto fields = std::tuple{
      Field("itemId", &T::ItemID, kOmitEmpty), Field("itemRev", &T::ItemRev, kOmitEmpty),
      Field("identity", &T::Identity),         Field("itemBytes", &T::ItemBytes),
      Field("maxBytes", &T::MaxBytes),         Field("reason", &T::Reason, kOmitEmpty),
      Field("isDir", &T::IsDir, kOmitEmpty),
  };
};

// Candidates is a jsonio::List, which can be null as well as empty, and its key is written in
// either case.
template <>
struct Schema<ledger::Proposal> {
  using T = ledger::Proposal;
  // The three reviews are optional, and an unset one leaves no key: a proposal from WatchProposal
  // has "watchReview" but neither "watchBurial" nor "quotaReview".
  static constexpr auto fields = std::tuple{
      Field("candidateSeq", &T::CandidateSeq, kOmitEmpty),
      Field("id", &T::ID),
      Field("kind", &T::Kind),
      Field("project", &T::Project),
      Field("session", &T::Session, kOmitEmpty),
      Field("createdAt", &T::CreatedAt),
      Field("candidates", &T::Candidates),
      Field("notified", &T::Notified, kOmitEmpty),
      Field("watchId", &T::WatchID, kOmitEmpty),
      Field("watchReview", &T::WatchReview, kOmitEmpty),
      Field("watchBurial", &T::WatchBurial, kOmitEmpty),
      Field("quotaReview", &T::QuotaReview, kOmitEmpty),
  };
};

template <>
struct Schema<ledger::WatchExclusion> {
  using T = ledger::WatchExclusion;
  static constexpr auto fields = std::tuple{
      Field("id", &T::ID),
      Field("path", &T::Path),
      Field("identity", &T::Identity),
  };
};

// These rows repeat the filter rows of WatchPolicy and WatchReview, so a changed key or flag has
// to be changed in all three tables. Filters that are all unset give an object without keys.
template <>
struct Schema<ledger::WatchFilters> {
  using T = ledger::WatchFilters;
  static constexpr auto fields = std::tuple{
      Field("ignoreExts", &T::IgnoreExts, kOmitEmpty),
      Field("onlyExts", &T::OnlyExts, kOmitEmpty),
      Field("minSizeBytes", &T::MinSizeBytes, kOmitEmpty),
      Field("maxSizeBytes", &T::MaxSizeBytes, kOmitEmpty),
  };
};

// A member of WatchPolicy without a row here would be lost when the policy is written, while the
// defaulted operator== would still compare it, so a policy read back could differ from the one
// saved.
template <>
struct Schema<ledger::WatchPolicy> {
  using T = ledger::WatchPolicy;
  // The filters stand as four keys of the policy itself, not as a nested object. "consent" is
  // always written, but an ApprovedRev of 0 leaves no key.
  static constexpr auto fields = std::tuple{
      Field("id", &T::ID),
      Field("rev", &T::Rev),
      Field("path", &T::Path),
      Field("project", &T::Project, kOmitEmpty),
      Field("identity", &T::Identity),
      Field("lifespan", &T::Lifespan),
      Field("age", &T::Age),
      Field("consent", &T::Consent),
      Field("approvedRev", &T::ApprovedRev, kOmitEmpty),
      Field("createdAt", &T::CreatedAt),
      Field("aliases", &T::Aliases, kOmitEmpty),
      Field("exclusions", &T::Exclusions, kOmitEmpty),
      Field("ignoreExts", &T::IgnoreExts, kOmitEmpty),
      Field("onlyExts", &T::OnlyExts, kOmitEmpty),
      Field("minSizeBytes", &T::MinSizeBytes, kOmitEmpty),
      Field("maxSizeBytes", &T::MaxSizeBytes, kOmitEmpty),
  };
};

// "watchId" and "identity" are always present, as together they tell which object is kept out of
// which policy; the path and the reason may be absent.
template <>
struct Schema<ledger::WatchExemption> {
  using T = ledger::WatchExemption;
  static constexpr auto fields = std::tuple{
      Field("watchId", &T::WatchID),       Field("identity", &T::Identity),
      Field("path", &T::Path, kOmitEmpty), Field("reason", &T::Reason, kOmitEmpty),
      Field("keptAt", &T::KeptAt),
  };
};

// "id" is the ID of the registered item, by which State::AddAutoReceipts and State::AutoHandled
// find it. A receipt not yet told has no "told" key.
template <>
struct Schema<ledger::AutoReceipt> {
  using T = ledger::AutoReceipt;
  static constexpr auto fields = std::tuple{
      Field("id", &T::ID),
      Field("class", &T::Class),
      Field("project", &T::Project, kOmitEmpty),
      Field("session", &T::Session, kOmitEmpty),
      Field("at", &T::At),
      Field("told", &T::Told, kOmitEmpty),
  };
};

template <>
struct Schema<ledger::AutoExemption> {
  using T = ledger::AutoExemption;
  static constexpr auto fields = std::tuple{
      Field("identity", &T::Identity),
      Field("keptAt", &T::KeptAt),
      Field("snapshot", &T::Snapshot, kOmitEmpty),
  };
};

// The whole item is nested under "item", with the receipt's class and time beside it. The
// receipt's project, session and told mark are not carried over.
template <>
struct Schema<ledger::AutoHandled> {
  using T = ledger::AutoHandled;
  static constexpr auto fields = std::tuple{
      Field("item", &T::Item),
      Field("class", &T::Class),
      Field("at", &T::At),
  };
};

// No key is left out here, so an empty session is still written as such.
template <>
struct Schema<ledger::LeftoverRejection> {
  using T = ledger::LeftoverRejection;
  static constexpr auto fields = std::tuple{
      Field("project", &T::Project),
      Field("session", &T::Session),
      Field("paths", &T::Paths),
      Field("at", &T::At),
  };
};

// An empty Phase is a value of its own and is expressed by the missing key. WasRunning is
// optional, so not known can be told from false, which the plain bool StoppedByUs cannot do.
template <>
struct Schema<ledger::ContainerIntent> {
  using T = ledger::ContainerIntent;
  // An "rm" intent with nothing else set carries just "token", "operation" and "at".
  static constexpr auto fields = std::tuple{
      Field("token", &T::Token),
      Field("operation", &T::Operation),
      Field("reason", &T::Reason, kOmitEmpty),
      Field("at", &T::At),
      Field("item", &T::Item, kOmitEmpty),
      Field("burial", &T::Burial, kOmitEmpty),
      Field("phase", &T::Phase, kOmitEmpty),
      Field("wasRunning", &T::WasRunning, kOmitEmpty),
      Field("stoppedByUs", &T::StoppedByUs, kOmitEmpty),
      Field("stopTimeout", &T::StopTimeout, kOmitEmpty),
      Field("diagnostic", &T::Diagnostic, kOmitEmpty),
      Field("runningSince", &T::RunningSince, kOmitEmpty),
      Field("removalIds", &T::RemovalIDs, kOmitEmpty),
  };
};

// Has the rows of ContainerIntent plus "kind", which is always written, and "stopWait". The two
// tables are separate, so a row meant for both journals must be added twice.
template <>
struct Schema<ledger::ExternalIntent> {
  using T = ledger::ExternalIntent;
  static constexpr auto fields = std::tuple{
      Field("token", &T::Token),
      Field("kind", &T::Kind),
      Field("operation", &T::Operation),
      Field("reason", &T::Reason, kOmitEmpty),
      Field("at", &T::At),
      Field("item", &T::Item, kOmitEmpty),
      Field("burial", &T::Burial, kOmitEmpty),
      Field("phase", &T::Phase, kOmitEmpty),
      Field("wasRunning", &T::WasRunning, kOmitEmpty),
      Field("stoppedByUs", &T::StoppedByUs, kOmitEmpty),
      Field("stopTimeout", &T::StopTimeout, kOmitEmpty),
      Field("stopWait", &T::StopWait, kOmitEmpty),
      Field("diagnostic", &T::Diagnostic, kOmitEmpty),
      Field("runningSince", &T::RunningSince, kOmitEmpty),
      Field("removalIds", &T::RemovalIDs, kOmitEmpty),
  };
};

}  // namespace yeld::jsonio
