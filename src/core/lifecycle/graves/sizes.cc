// Burial sizes and the summary. A grave is measured after its object moved, outside every lock;
// the size is then saved in a small ledger update that keeps the lifetime byte count in step.
#include "core/lifecycle/graves/internal.h"
#include "core/lifecycle/graves/sizes_platform.h"
#include "core/lifecycle/seams/seams.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

using namespace internal;

Result<int64_t> internal::measureDirSize(const std::string& path, bool tolerant) {
  return sumRegularFiles(path, tolerant);
}

// Never fails: an entry that cannot be examined, a link or a special file counts as 0, and
// unreadable parts of a folder are left out of its sum.
int64_t internal::treeSize(const std::string& path) {
  auto st = statEntry(path);
  if (!st) return 0;
  switch (st->kind) {
    case EntryKind::kFile:
      return st->size;
    case EntryKind::kDirectory: {
      auto size = measureDirSize(path, true);
      return size ? *size : 0;
    }
    default:
      return 0;
  }
}

// The returned update owns its list, so it may run after the caller's list is gone.
std::function<Error(ledger::State&)> internal::saveBurialSizes(const Service&,
                                                     std::vector<ledger::Burial> burials) {
  return [burials = std::move(burials)](ledger::State& state) {
    for (const auto& measured : burials) {
      int index = state.BurialIndex(measured.ID);
      // Measuring takes no lock, so the burial may have left the ledger since.
      if (index < 0) continue;
      ledger::Burial& recorded = state.Burials[index];
      // The ID alone is not enough: unless both sides carry the same grave identity, the measured
      // size may belong to another grave.
      if (!recorded.GraveID || !measured.GraveID || !(*recorded.GraveID == *measured.GraveID)) {
        continue;
      }
      // Adds the difference, so it must come before the new size is stored. A burial recorded with
      // 0 and measured at 140 adds 140; saving the same size again adds 0.
      state.Stats.BuriedBytes = ledger::SaturatingAdd(state.Stats.BuriedBytes, measured.Size - recorded.Size);
      recorded.Size = measured.Size;
    }
    return Error();
  };
}

Error internal::sizeRecoveredBurials(const Service& s, std::vector<ledger::Burial>& burials) {
  if (burials.empty()) return Error();
  // Measured before the update starts, so that a slow walk does not hold the store.
  for (auto& burial : burials) burial.Size = treeSize(burial.Grave);
  return s.Store.UpdateGraveyard(saveBurialSizes(s, burials));
}

Result<Summary> Service::Summarize() const {
  auto read = Store.ReadSummary();
  if (!read) return Fail(read.error());
  Summary sum;
  const ledger::State& state = read->state;
  sum.Tracked = static_cast<int64_t>(state.Items.size());
  sum.Graves = read->summary.Count;
  sum.GraveBytes = read->summary.Bytes;
  sum.GraveMaxBytes = options.GraveyardMaxBytes;
  if (options.GraveyardMaxBytes > 0) sum.GraveQuotaBytes = read->summary.LocalBytes;
  sum.Lifetime = state.Stats;
  for (const auto& p : state.Proposals) {
    if (p.Kind == "graveyard-quota") sum.QuotaPendingCount++;
  }
  for (const auto& item : state.Items) {
    // Keeps the earliest expiry; without items NextDue stays unset.
    if (!sum.NextDue || item.ExpiresAt < *sum.NextDue) sum.NextDue = item.ExpiresAt;
  }
  if (read->summary.Count > 0) sum.NextPurge = read->summary.NextPurge;
  return sum;
}

}  // namespace yeld::lifecycle
