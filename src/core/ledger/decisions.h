// The ledger's records of decisions, folder policies, receipts and journaled intents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ledger/records.h"

namespace yeld::ledger {

// One object offered in a proposal.
struct Candidate {
  std::string Kind;
  std::optional<docker::Identity> Container;
  std::optional<docker::Volume> Volume;
  std::optional<extres::Credential> External;
  std::string Reason;
  uint64_t Rev = 0;
  std::string Path;
  std::string Lifespan;
  std::string Rule;
  int64_t Size = 0;

  bool IsFile() const { return Kind.empty(); }
  bool IsExternal() const { return !Kind.empty(); }

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// A snapshot of a folder policy's settings as proposed.
struct WatchReview {
  int64_t ID = 0;
  int64_t Rev = 0;
  std::string Path;
  std::string Project;
  fs::Identity Identity;
  std::string Lifespan;
  std::string Age;
  std::vector<std::string> IgnoreExts;
  std::vector<std::string> OnlyExts;
  int64_t MinSizeBytes = 0;
  int64_t MaxSizeBytes = 0;

  // Every field equal, texts exactly, lists in the same order.
  bool Equal(const WatchReview& other) const;

  friend bool operator==(const WatchReview&, const WatchReview&) = default;
};

// The expired folder of a watched folder offered for burial.
struct WatchBurialReview {
  int64_t ItemID = 0;
  int64_t ItemRev = 0;
  fs::Identity Identity;
  int64_t Files = 0;
  std::vector<std::string> Kept;
  int64_t IgnoredExtFiles = 0;

  friend bool operator==(const WatchBurialReview&, const WatchBurialReview&) = default;
};

// The object whose burial would exceed the graveyard size limit.
struct QuotaBurialReview {
  int64_t ItemID = 0;  // 0 when the object is not a tracked item
  int64_t ItemRev = 0;
  fs::Identity Identity;
  int64_t ItemBytes = 0;
  int64_t MaxBytes = 0;
  std::string Reason;
  bool IsDir = false;

  friend bool operator==(const QuotaBurialReview&, const QuotaBurialReview&) = default;
};

// One decision offered to the user.
struct Proposal {
  uint64_t CandidateSeq = 0;
  int64_t ID = 0;
  std::string Kind;  // leftovers, container, onboard, large, watch-policy, watch-burial,
                     // graveyard-quota
  std::string Project;
  std::string Session;
  Time CreatedAt{};
  jsonio::List<Candidate> Candidates;
  std::vector<std::string> Notified;
  int64_t WatchID = 0;
  std::optional<ledger::WatchReview> WatchReview;
  std::optional<WatchBurialReview> WatchBurial;
  std::optional<QuotaBurialReview> QuotaReview;

  // The sum of the candidates' sizes.
  int64_t Size() const;

  friend bool operator==(const Proposal&, const Proposal&) = default;
};

// A nested folder that a policy leaves alone because its own policy was removed.
struct WatchExclusion {
  int64_t ID = 0;  // the removed policy
  std::string Path;
  fs::Identity Identity;

  friend bool operator==(const WatchExclusion&, const WatchExclusion&) = default;
};

// The four filters of a folder policy as one value (never stored by itself).
struct WatchFilters {
  std::vector<std::string> IgnoreExts;
  std::vector<std::string> OnlyExts;
  int64_t MinSizeBytes = 0;
  int64_t MaxSizeBytes = 0;

  // Both lists empty and both bounds 0.
  bool Empty() const;
  // Same lists in the same order and the same bounds.
  bool Equal(const WatchFilters& other) const;
};

// One folder policy.
struct WatchPolicy {
  int64_t ID = 0;
  int64_t Rev = 0;
  std::string Path;
  std::string Project;
  fs::Identity Identity;
  std::string Lifespan;
  std::string Age;      // "first-seen" or "modified"
  std::string Consent;  // "pending", "approved" or "declined"
  int64_t ApprovedRev = 0;
  Time CreatedAt{};
  std::vector<std::string> Aliases;
  std::vector<WatchExclusion> Exclusions;
  std::vector<std::string> IgnoreExts;
  std::vector<std::string> OnlyExts;
  int64_t MinSizeBytes = 0;
  int64_t MaxSizeBytes = 0;

  WatchFilters Filters() const;
  // Sets the four filter fields to copies of the given ones (no checks, no new revision).
  void ApplyFilters(const WatchFilters& filters);
  bool HasFilters() const;
  bool HasSizeFilter() const;

  friend bool operator==(const WatchPolicy&, const WatchPolicy&) = default;
};

// A requested change of filters; an absent field keeps the current value, a present empty list
// clears it. Never stored.
struct WatchFilterPatch {
  std::optional<std::vector<std::string>> IgnoreExts;
  std::optional<std::vector<std::string>> OnlyExts;
  std::optional<int64_t> MinSizeBytes;
  std::optional<int64_t> MaxSizeBytes;

  Error Validate() const;
  Result<WatchFilters> Apply(const WatchFilters& current) const;
};

// An object of a watched folder kept out of its policy.
struct WatchExemption {
  int64_t WatchID = 0;
  fs::Identity Identity;
  std::string Path;
  std::string Reason;  // "spared", "restored" or "rejected"
  Time KeptAt{};

  friend bool operator==(const WatchExemption&, const WatchExemption&) = default;
};

// The record that an item was registered automatically.
struct AutoReceipt {
  int64_t ID = 0;
  std::string Class;  // "created" or "auto"
  std::string Project;
  std::string Session;
  Time At{};
  bool Told = false;

  friend bool operator==(const AutoReceipt&, const AutoReceipt&) = default;
};

// An object kept out of automatic registration until it is written again.
struct AutoExemption {
  fs::Identity Identity;
  Time KeptAt{};
  std::optional<WatchSnapshot> Snapshot;

  friend bool operator==(const AutoExemption&, const AutoExemption&) = default;
};

// An automatic receipt joined with its current item (a view, not stored).
struct AutoHandled {
  ledger::Item Item;
  std::string Class;
  Time At{};

  friend bool operator==(const AutoHandled&, const AutoHandled&) = default;
};

// The leftovers a user declined for one project and session.
struct LeftoverRejection {
  std::string Project;  // project key
  std::string Session;
  jsonio::List<std::string> Paths;  // candidate keys
  Time At{};

  friend bool operator==(const LeftoverRejection&, const LeftoverRejection&) = default;
};

// The journal entry written before acting on a Docker container.
struct ContainerIntent {
  std::string Token;
  std::string Operation;  // "stop", "resume", "start" or "rm"
  std::string Reason;     // "bury" or "expired", for a stop
  Time At{};
  std::optional<ledger::Item> Item;
  std::optional<ledger::Burial> Burial;
  std::string Phase;  // "", "prepared", "sent" or "confirmed"
  std::optional<bool> WasRunning;
  bool StoppedByUs = false;
  std::optional<int64_t> StopTimeout;  // seconds
  std::string Diagnostic;
  std::optional<Time> RunningSince;
  std::vector<std::string> RemovalIDs;

  friend bool operator==(const ContainerIntent&, const ContainerIntent&) = default;
};

// The same journal for a resource of another provider kind.
struct ExternalIntent {
  std::string Token;
  std::string Kind;
  std::string Operation;
  std::string Reason;
  Time At{};
  std::optional<ledger::Item> Item;
  std::optional<ledger::Burial> Burial;
  std::string Phase;
  std::optional<bool> WasRunning;
  bool StoppedByUs = false;
  std::optional<int64_t> StopTimeout;
  Duration StopWait{};
  std::string Diagnostic;
  std::optional<Time> RunningSince;
  std::vector<std::string> RemovalIDs;

  friend bool operator==(const ExternalIntent&, const ExternalIntent&) = default;
};

// The watch-policy proposal for a policy (no creation time: the caller sets it).
Proposal WatchProposal(int64_t id, const WatchPolicy& policy);
// The filter part of a policy's rule text.
std::string watchFilterRuleSummary(const WatchPolicy& policy);

}  // namespace yeld::ledger
