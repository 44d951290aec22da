// The ledger's records of tracked objects and graves. Identifiers of items, burials, proposals
// and folder policies come from one sequence (State::NextID); a burial keeps its item's number.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/external.h"
#include "errors/saturating.h"
#include "jsonio/timefmt.h"
#include "jsonio/types.h"
#include "timeutil/time.h"

namespace yeld::ledger {

using Identity = fs::Identity;
using WatchSnapshot = fs::WatchSnapshot;

// A NextAttempt at or after this parks an item for good: 9999-01-01T00:00:00Z in the files.
inline constexpr Time NeverRetry = jsonio::kFarFuture;

// The ledger's totals of bytes and events are held at the type's limit.
using yeld::SaturatingAdd;

// The folder-policy timing of a watched child.
struct WatchTiming {
  std::string Age;       // "first-seen" or "modified"
  std::string Lifespan;  // the policy lifespan in force
  Time Automatic{};      // the latest expiry the policy has given the item; only moves later
  Time StableSince{};
  WatchSnapshot Snapshot;

  friend bool operator==(const WatchTiming&, const WatchTiming&) = default;
};

// One tracked object. The parts that few items have (object kinds, folder policies) sit behind a
// pointer each: a ledger holds many items, and most are plain files.
struct Item {
  std::string Kind;  // empty for a file or folder; see the object kinds
  jsonio::Boxed<docker::Identity> Container;
  jsonio::Boxed<docker::Volume> Volume;
  int64_t ID = 0;
  int64_t Rev = 0;
  jsonio::Boxed<extres::Credential> External;
  std::string Path;
  bool IsDir = false;
  std::optional<fs::Identity> Identity;
  Time CreatedAt{};
  Time ExpiresAt{};
  bool Force = false;
  std::string Note;
  std::string Source;
  std::string Project;
  std::string Session;
  int64_t WatchID = 0;
  jsonio::Boxed<WatchTiming> Watch;
  int64_t Attempts = 0;
  Time NextAttempt{};
  std::string LastError;

  // Registered by a folder policy, or by a rule, session or proposal for a project.
  bool Automatic() const;
  bool IsFile() const { return Kind.empty(); }
  bool IsExternal() const { return !Kind.empty(); }
  // Expired at `now` and not held back by a later NextAttempt.
  bool Due(Time now) const;
  // Parked for good (NextAttempt at or after NeverRetry).
  bool Stuck() const { return NextAttempt >= NeverRetry; }

  friend bool operator==(const Item&, const Item&) = default;
};

// One former parent folder of a buried object.
struct BurialParent {
  std::string Path;
  fs::Identity Identity;  // the folder's identity following links
  bool Reparse = false;   // the folder itself is a reparse point

  friend bool operator==(const BurialParent&, const BurialParent&) = default;
};

// A buried object's former parent folders, immediate parent first. The objects of one folder
// have the same chain, and a decoded graveyard holds each chain once: copies share one immutable
// list, and a change makes its own list first. As with jsonio::List, a present list without
// entries is kept apart from an absent (null) one.
class ParentChain {
 public:
  using value_type = BurialParent;
  using const_iterator = std::vector<BurialParent>::const_iterator;
  using iterator = const_iterator;

  ParentChain() = default;
  ParentChain(std::initializer_list<BurialParent> parents)
      : ParentChain(std::vector<BurialParent>(parents)) {}
  ParentChain(std::vector<BurialParent> parents) {
    if (!parents.empty()) p_ = std::make_shared<std::vector<BurialParent>>(std::move(parents));
  }
  ParentChain(const jsonio::List<BurialParent>& parents)
      : ParentChain(static_cast<const std::vector<BurialParent>&>(parents)) {
    present_ = !parents.IsNull();
  }
  ParentChain(jsonio::List<BurialParent>&& parents) {
    present_ = !parents.IsNull();
    std::vector<BurialParent> v = std::move(static_cast<std::vector<BurialParent>&>(parents));
    if (!v.empty()) p_ = std::make_shared<std::vector<BurialParent>>(std::move(v));
  }

  bool IsNull() const { return empty() && !present_; }
  void SetPresent(bool present = true) { present_ = present; }
  void SetNull() {
    p_.reset();
    present_ = false;
  }

  bool empty() const { return !p_ || p_->empty(); }
  size_t size() const { return p_ ? p_->size() : 0; }
  const_iterator begin() const { return list().begin(); }
  const_iterator end() const { return list().end(); }
  const BurialParent& operator[](size_t i) const { return (*p_)[i]; }
  const BurialParent& front() const { return p_->front(); }
  const BurialParent& back() const { return p_->back(); }
  const std::vector<BurialParent>& list() const { return p_ ? *p_ : emptyList(); }
  // The list shared by copies of one chain (null when empty): equal pointers, equal chains.
  const std::vector<BurialParent>* shared() const { return p_.get(); }

  // The chain's own list, to change: copied first while another chain shares it.
  std::vector<BurialParent>& Edit() {
    if (!p_ || p_.use_count() > 1) {
      p_ = std::make_shared<std::vector<BurialParent>>(p_ ? *p_ : std::vector<BurialParent>());
    }
    return *p_;
  }
  void push_back(BurialParent parent) { Edit().push_back(std::move(parent)); }
  void pop_back() { Edit().pop_back(); }

  friend bool operator==(const ParentChain& a, const ParentChain& b) {
    return a.IsNull() == b.IsNull() && (a.p_ == b.p_ || a.list() == b.list());
  }

 private:
  static const std::vector<BurialParent>& emptyList() {
    static const std::vector<BurialParent> none;
    return none;
  }

  // Never changed while another chain shares it.
  std::shared_ptr<std::vector<BurialParent>> p_;
  bool present_ = false;
};

// A tracked item that lay inside a buried folder.
struct BuriedChild {
  int64_t WatchID = 0;
  int64_t ID = 0;
  std::optional<fs::Identity> Identity;  // written as null when absent

  friend bool operator==(const BuriedChild&, const BuriedChild&) = default;
};

// A purge under way on a grave.
struct PurgeIntent {
  std::string Stage;  // ".yeld-purge-" and 26 characters of A-Z, 2-7
  Time VerifiedAt{};
  std::string Basis;

  friend bool operator==(const PurgeIntent&, const PurgeIntent&) = default;
};

// Where a resurrection puts the object back.
struct RestoreIntent {
  fs::Identity Parent;
  std::string Name;

  friend bool operator==(const RestoreIntent&, const RestoreIntent&) = default;
};

// One deletion batch, shared by the burials it produced.
struct BurialOperation {
  std::string ID;  // 26 characters of A-Z, 2-7
  Time StartedAt{};
  std::string Session;
  std::string Project;

  friend bool operator==(const BurialOperation&, const BurialOperation&) = default;
};

// One grave. As with an item, the parts that few graves have (another object kind, a volume's
// archive, a note, a deletion batch, the items a folder held, a purge under way or a purge's
// error, an identity mismatch) sit behind a pointer each: a long graveyard holds many burials,
// and most are plain files.
struct Burial {
  jsonio::BoxedString Kind;  // empty for a file or folder
  jsonio::Boxed<docker::Identity> Container;
  jsonio::Boxed<docker::Volume> Volume;
  jsonio::Boxed<extres::Credential> External;
  jsonio::BoxedString VolumeArchiveDigest;
  jsonio::BoxedString VolumeHolderID;
  Time VolumeEventStarted{};
  int64_t ID = 0;
  std::string Path;
  std::string Grave;  // the object inside its grave folder (the folder is its parent)
  std::optional<fs::Identity> GraveID;
  // Immediate parent first, up to the volume root. A present list without entries is kept apart
  // from an absent one.
  ParentChain Parents;
  bool LongNames = false;
  bool IsDir = false;
  std::optional<fs::Identity> Identity;
  int64_t Size = 0;
  Time BuriedAt{};
  Time PurgeAt{};
  std::string Reason;
  jsonio::BoxedString Note;
  std::string Source;
  std::string Project;
  std::string Session;
  int64_t WatchID = 0;
  jsonio::Boxed<BurialOperation> Operation;
  jsonio::BoxedVector<int64_t> Contains;
  jsonio::BoxedVector<BuriedChild> Children;
  int64_t PurgeAttempts = 0;
  Time NextPurgeAttempt{};
  jsonio::BoxedString LastPurgeError;
  jsonio::Boxed<ledger::PurgeIntent> PurgeIntent;
  jsonio::BoxedString IdentityMismatch;

  bool IsFile() const { return Kind.empty(); }
  bool IsExternal() const { return !Kind.empty(); }

  friend bool operator==(const Burial&, const Burial&) = default;
};

// A grave awaiting cleanup after its burial left the ledger.
struct RestoreCleanup {
  std::string Kind;  // "resurrected" or "abandoned"
  ledger::Burial Burial;
  std::string Path;  // where the object was restored
  std::optional<RestoreIntent> Restore;
  Time CommittedAt{};

  friend bool operator==(const RestoreCleanup&, const RestoreCleanup&) = default;
};

// Lifetime counters.
struct Stats {
  int64_t ContainersLost = 0;
  int64_t DeleteBuried = 0;
  int64_t Buried = 0;
  int64_t BuriedBytes = 0;
  int64_t Purged = 0;
  int64_t PurgedBytes = 0;
  int64_t Resurrected = 0;
  int64_t ResurrectedBytes = 0;

  friend bool operator==(const Stats&, const Stats&) = default;
};

// The user's consent for one project.
struct ProjectState {
  std::string Consent;  // "approved" or "declined"
  Time At{};

  friend bool operator==(const ProjectState&, const ProjectState&) = default;
};

// Names one graveyard snapshot.
struct GraveyardReference {
  std::string Generation;  // 26 characters of A-Z, 2-7
  std::string File;        // "graveyard." + generation + ".json"
  std::string Hash;        // SHA-256 of the file, 64 lower-case hexadecimal digits

  friend bool operator==(const GraveyardReference&, const GraveyardReference&) = default;
};

// The safety index of the cold part.
struct graveyardIndex {
  std::vector<uint64_t> Keys;        // ascending, no duplicates
  std::vector<std::string> Volumes;  // byte order, no duplicates
  int64_t MaxID = 0;
  int64_t ReservedAudit = 0;

  friend bool operator==(const graveyardIndex&, const graveyardIndex&) = default;
};

// One audit event.
struct Event {
  yeld::Time Time{};
  std::string Action;
  int64_t ID = 0;
  std::string Path;
  std::string Detail;

  friend bool operator==(const Event&, const Event&) = default;
};

// The project key of a path: cleaned lexically and, where names ignore case, lower-cased. The key
// of State::Projects and the form in which project paths are compared.
std::string ProjectKey(std::string_view path);

}  // namespace yeld::ledger
