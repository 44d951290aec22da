// The tracking library's internal operations, shared by its files: the steps of the sweep that
// the tick reuses, the lifespan changes' common path, and registration's overlap checks.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/ledger/state.h"
#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/model/service.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/tracking/extend.h"
#include "core/lifecycle/tracking/register.h"
#include "core/lifecycle/tracking/sweep.h"
#include "errors/context.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::lifecycle::internal {

// ---- The sweep's steps, shared with the tick.

// The sweep with a skip set of item IDs that it must not settle.
Outcomes sweep(const Service& s, bool preview, std::set<int64_t> skip);

// Settles the due files and folders of the snapshot one by one (a preview, or recycle mode),
// appending to `outcomes`; returns them with `kept` joined with the audit-only errors met, or
// with the error that stopped the walk.
Outcomes sweepItems(const Service& s, bool preview, std::vector<resolvedGraveyardRoot>& roots,
                    const std::set<int64_t>& skip, std::vector<Outcome> outcomes,
                    const ledger::State& snapshot, Error kept);

// ---- Shared with the other lifespan changes.

// Changes the item at `index` of the state, and says whether the item leaves the ledger: it is
// then taken out once every reference is resolved, and no later reference finds it.
using LifespanChange = std::function<bool(ledger::State& state, int index)>;
// Handles a reference that names no tracked item, filling its result; false leaves the result
// to the untracked error.
using UntrackedChange = std::function<bool(ledger::State& state, ItemResult& r)>;
ItemResults mutate(const Service& s, const std::vector<std::string>& refs,
                   std::string_view action, const LifespanChange& change,
                   const UntrackedChange& untracked = {});

// The error for a reference that names no tracked item: an unfinished resurrection's hint,
// "#N was buried with #B; yeld resurrect B" (kind already_buried), or "R is not tracked" (kind
// untracked). May load the graveyard part of the state.
Error untrackedLifespanHint(const Service& s, ledger::State& state, std::string_view reference);


// The check before a tracked item's lifespan changes: an item whose burial is half done or that
// already lies in the graveyard is refused. `state` may get its graveyard part loaded.
Error checkItemMutation(const Service& s, ledger::State& state, const ledger::Item& item,
                        const std::string& path, std::vector<resolvedGraveyardRoot>& roots);

// ---- Registration.
// The overlap checks of a new automatic registration.
Error checkAutomaticNew(const Service& s, ledger::State& state, const candidate& c,
                        std::vector<resolvedGraveyardRoot>& roots);
Error checkNew(const Service& s, ledger::State& state, const candidate& c,
               std::vector<resolvedGraveyardRoot>& roots);
// Adds an automatic receipt for every result that carries a record, when AutoClass is set.
void recordAutoReceipts(ledger::State& state, const std::vector<ItemResult>& results, Time now,
                        const AddOptions& options);

}  // namespace yeld::lifecycle::internal
