// Measuring objects and graves against the size limit, and the usage of the graveyard.
#include <fmt/format.h>

#include "core/lifecycle/graves/graves.h"
#include "core/ledger/records.h"
#include "core/lifecycle/graves/sizes_platform.h"
#include "core/lifecycle/quota/internal.h"

namespace yeld::lifecycle {

using namespace internal;

namespace internal {

// Only the entry itself is examined first, so a link or other special entry takes the default
// branch and gives 0. A failed stat is passed on as an error instead of a size of 0, because
// checkQuota would take 0 as an object that fits.
Result<int64_t> measureLocalSize(const std::string& path) {
  auto st = statEntry(path);
  if (!st) return Fail(st.error());
  switch (st->kind) {
    case EntryKind::kDirectory:
      return measureDirSize(path, false);
    case EntryKind::kFile:
      return st->size;
    default:
      return int64_t{0};
  }
}

bool countedBurial(const ledger::Burial& burial) {
  return burial.IsFile() && burial.Source != kQuotaDecisionSource;
}

int64_t effectiveBurialBytes(const ledger::Burial& burial) {
  if (!countedBurial(burial)) return 0;
  // The recorded size wins, and the disk is read only when the record holds 0 or less. A grave
  // that cannot be measured counts as 0, so one unreadable grave does not stop a total over many.
  if (burial.Size > 0) return burial.Size;
  if (burial.Grave.empty()) return 0;
  auto measured = measureLocalSize(burial.Grave);
  return measured && *measured > 0 ? *measured : 0;
}

std::string quotaProposalRule(int64_t size, int64_t limit) {
  return fmt::format(
      "单件体积 {} 超出墓地容量上限 {}，未移入墓地；请选择永久删除、延长、不再跟踪，或调高墓地容量上限",
      formatQuotaBytes(size), formatQuotaBytes(limit));
}

std::string quotaOverflowDetail(const std::string& path, int64_t size, int64_t limit) {
  return fmt::format(
      "{} ({}) exceeds graveyard capacity limit {}; left in place and moved to pending decisions "
      "without evicting existing graves; ask the user to decide in Velmoria or raise "
      "graveyard.max_size; do not bypass Velmoria with raw rm",
      path, formatQuotaBytes(size), formatQuotaBytes(limit));
}

std::string quotaAuditDetail(int64_t size, int64_t limit, int64_t proposal) {
  return fmt::format(
      "graveyard_capacity_exceeded: size={} limit={} proposal=#{}; left in place for user "
      "decision",
      size, limit, proposal);
}

}  // namespace internal

// Values below 1024, negative ones included, are printed as plain bytes. For 1048575 the quotient
// is 1023, so the loop does not run and the unit stays KiB; the value 1023.999 then rounds to
// "1024.0 KiB".
std::string formatQuotaBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr char kUnits[] = "KMGTPE";
  int divisions = 1;
  int64_t q = n / 1024;
  while (q >= 1024 && divisions < 6) {
    q /= 1024;
    ++divisions;
  }
  double value = static_cast<double>(n);
  for (int i = 0; i < divisions; ++i) value /= 1024.0;
  return fmt::format("{:.1f} {}iB", value, kUnits[divisions - 1]);
}

DiskUsage GraveyardDiskUsage(const Service& s) {
  DiskUsage usage;
  auto state = s.Store.Inspect();
  if (!state) {
    usage.err = state.error();
    return usage;
  }
  for (const ledger::Burial& b : state->Burials) {
    if (!countedBurial(b)) continue;
    ++usage.graves;
    // The sum stops at INT64_MAX, so two graves of that size still report INT64_MAX instead of a
    // negative figure.
    usage.bytes = ledger::SaturatingAdd(usage.bytes, effectiveBurialBytes(b));
  }
  return usage;
}

Result<std::string> GraveyardSnapshotHash(const Service& s) {
  auto state = s.Store.Inspect();
  if (!state) return Fail(state.error());
  return state->Graveyard ? state->Graveyard->Hash : std::string();
}

}  // namespace yeld::lifecycle
