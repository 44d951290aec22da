// Automatic exemptions and receipts. An object the user spared or resurrected is "kept by
// resurrect or spare until its next write": automatic registration refuses it, anything inside
// it and every folder above it until an agent is seen writing to it, or the sweep finds it gone
// or changed. Receipts record which tracked records were registered automatically.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/observation.h"
#include "core/ledger/state.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"

namespace yeld::lifecycle {

// The refusal automatic registration gives an exempt object.
inline constexpr std::string_view kKeptUntilNextWrite = "kept by resurrect or spare until its next write";

// Inside an update: adds or replaces the exemption of the object, with a snapshot of it when one
// can be taken. An absent identity does nothing.
void spareAutomaticObject(const Service& s, ledger::State& state, const fs::Identity* identity,
                          const std::string& path);
// Whether an exemption holds for the candidate (the object itself, a folder above it or
// anything inside it, unchanged since it was kept).
Result<bool> AutomaticExempt(const Service& s, const ledger::State& state,
                             const std::string& path, const fs::Identity& identity);
// Drops the exemptions of objects that are gone or changed (the sweep, under sweep.lock).
Error pruneAutomaticExemptions(const Service& s);
// Drops the exemptions that an agent's write, observed after they were kept, ends.
Error ObserveAutomaticWrite(const Service& s, const ledger::Observation& observation);
Error MarkReceiptsTold(const Service& s, const std::vector<int64_t>& ids);
// Inside an update: the record is cancelled; an automatic container or external resource
// becomes a rejected leftover so it is not proposed again.
void forgetAutoReceipt(const Service& s, ledger::State& state, const ledger::Item& item);

// A snapshot of the object at `path` as the watch observation takes it: for a folder the whole
// tree (at most 4096 objects) with its tree hash. Nothing stays held.
Result<fs::WatchSnapshot> observeObjectTree(const Service& s, const std::string& path,
                                            const fs::Identity& expected, bool folder);

// Hands the operations above to the lower libraries that call them (spare, resurrect, sweep,
// registration checks) through the service record.
void InstallAutomaticExemptions(Service& s);

}  // namespace yeld::lifecycle
