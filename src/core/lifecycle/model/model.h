// What every library of the lifecycle shares beneath the service record: the action words of
// outcomes and results, small error helpers, the audit batch, the prepared burial that the
// engine and the seams pass between them, and the look-ups of known objects by identity. Each
// step says in a REQUIRES line which of the data directory's locks its caller must hold.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/fs/fs.h"
#include "core/ledger/state.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"
#include "jsonio/codec.h"
#include "timeutil/time.h"

namespace yeld::lifecycle::internal {

// ---- Action words.
inline constexpr std::string_view kBuried = "buried";
inline constexpr std::string_view kRecycled = "recycled";
inline constexpr std::string_view kRecoveryPending = "recovery pending";
inline constexpr std::string_view kRetry = "retry";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kSkipped = "skipped";
inline constexpr std::string_view kVanished = "vanished";
inline constexpr std::string_view kReplaced = "replaced";
inline constexpr std::string_view kProposed = "proposed";
inline constexpr std::string_view kQuotaExceeded = "quota-exceeded";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kNotExecuted = "not executed";
inline constexpr std::string_view kResurrected = "resurrected";

// Burial reasons.
inline constexpr std::string_view kReasonBury = "bury";
inline constexpr std::string_view kReasonExpired = "expired";

inline constexpr int64_t kBatchSize = 32;

// REQUIRES: nothing.
// ---- Small helpers.
bool onlyAudit(const Error& err);
// REQUIRES: nothing.
// Joins two errors, either of which may be empty.
Error joinErr(const Error& a, const Error& b);
// REQUIRES: nothing; the caller holds whatever lock guards the file.
// Removes one file; a missing one is fine.
Error removeFile(const std::string& path);
// REQUIRES: nothing.
// The wait before the next attempt after `attempts` failed ones: a minute, doubling, at most a day.
Duration backoff(int64_t attempts);
// REQUIRES: nothing.
// A path as messages that may be recorded show it: unchanged, or quoted with escapes when it is
// not valid UTF-8.
std::string shownPath(std::string_view path);

// REQUIRES: store.lock: called inside a ledger update on its state.
// ---- Audit batches.
// Appends one event to the state's outbox.
void queueAudit(ledger::State& state, Time at, std::string action, int64_t id, std::string path,
                std::string detail);
// REQUIRES: nothing; the flush it returns takes store.lock.
// A copy whose store delivers the audit outbox once, when the returned flush runs. With `skip`,
// or inside an enclosing batch, the service is returned unchanged and the flush does nothing.
std::pair<Service, std::function<Error()>> auditBatch(const Service& s, bool skip);

// ---- A burial prepared for its move into the grave.
// The batched ownership state of one operation; made by the automatic re-checks.
struct ownershipBatch;
struct preparedBurial {
  Outcome out;
  ledger::Burial burial;
  std::string manifest;
  bool moved = false;
  bool retained = false;
  // The manifest, encoded, waits to be written with the batch's others; writing it, putting it
  // in place and flushing the graveyard folder must come before the move (flushGraveFolders).
  bool unflushed = false;
  std::string manifestBytes;
  // A folder's grave size as its publication read it, where it did; else it is measured.
  std::optional<int64_t> graveBytes;
  std::optional<fs::WatchSnapshot> watch;
  std::unique_ptr<fs::RestoreParent> sourceParent;
  std::shared_ptr<ownershipBatch> owner;
  // Rewrites the grave manifest as a watch check (version 3) with the observation and, when
  // not empty, the rollback diagnostic. Set by the engine, which owns the manifest format.
  std::function<Error(const fs::WatchSnapshot& check, const std::string& watch_error)>
      writeWatchManifest;
};

// REQUIRES: nothing; looks on disk only.
// ---- Known objects.
// Where the object with `identity` is now: by identity where the file system can, else at
// `hint` when it still has that identity.
Result<std::string> LocateKnown(const Service& s, const std::string& hint,
                                const fs::Identity& identity);
struct CapturedParents {
  std::string path;
  ledger::ParentChain parents;
};
// REQUIRES: nothing; looks on disk only.
// The folders above `path`, each with its identity, as a burial records them.
Result<CapturedParents> captureParents(const Service& s, const std::string& path);
// While one lives on this thread, captureParents looks each folder up once: the objects of a
// batch mostly share their folders. A folder replaced in the meantime is no risk, since the move
// checks every recorded folder's identity again and refuses a changed one.
class ParentChainScope {
 public:
  ParentChainScope();
  ~ParentChainScope();
  ParentChainScope(const ParentChainScope&) = delete;
  ParentChainScope& operator=(const ParentChainScope&) = delete;

  std::unordered_map<std::string, ledger::BurialParent> known;
  // The whole chain above each folder looked up: the objects of one folder share it.
  std::unordered_map<std::string, ledger::ParentChain> chains;

 private:
  ParentChainScope* outer_;
};

}  // namespace yeld::lifecycle::internal
