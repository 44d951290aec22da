// The folder-watch steps that the burial engine's seams and the folder watcher call: the scope
// and folder checks before a move, holding and verifying the watched object across the move, the
// watch-burial proposals and the exemptions. Each says in a REQUIRES line which of the data
// directory's locks its caller must hold. The rest stays in internal.h, for the watch libraries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/state.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"

namespace yeld::lifecycle::internal::watches {

// REQUIRES: nothing; lists the folder through the service's file system.
Result<std::vector<std::string>> listFolder(const Service& s, const std::string& path);
// REQUIRES: nothing; reads the state handed in.
Error checkWatchedFolders(const Service& s, const ledger::State& state, const std::string& path,
                          const fs::Identity* identity, bool is_dir);
// REQUIRES: nothing; reads the state handed in.
Error checkWatchScope(const Service& s, const ledger::State& state, const std::string& path,
                      std::string_view reason, const ledger::Item& item);
// REQUIRES: store.lock: called inside a ledger update on its state.
Result<fs::Release> holdWatchForMove(const Service& s, ledger::State& state,
                                     const std::string& path, std::string_view reason,
                                     const ledger::Item& item);
// REQUIRES: store.lock: called inside a ledger update on its state.
Error prepareWatchVerification(const Service& s, ledger::State& state, preparedBurial& p,
                               std::string_view reason);
// REQUIRES: nothing.
Error checkWatchOriginalDownload(const Service& s, const preparedBurial& p);
// REQUIRES: store.lock: called inside a ledger update on its state.
bool verifyWatchMovement(const Service& s, ledger::State& state, preparedBurial& p);
// REQUIRES: store.lock: called inside a ledger update on its state.
Error checkWatchBurialReview(const Service& s, ledger::State& state,
                             const ledger::Proposal& proposal);
// REQUIRES: nothing; takes store.lock for its own ledger update.
Outcome proposeWatchBurial(const Service& s, bool preview, Outcome out);
// REQUIRES: store.lock: called inside a ledger update on its state.
void dropWatchBurial(ledger::State& state, int64_t item_id);
// REQUIRES: store.lock: called inside a ledger update on its state.
void spareWatchObject(const Service& s, ledger::State& state, int64_t policy,
                      const fs::Identity* identity, const std::string& path,
                      std::string_view reason);

}  // namespace yeld::lifecycle::internal::watches
