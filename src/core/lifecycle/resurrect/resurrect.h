// Resurrection: buried files and folders come back to the place they were buried from, by
// burial ID or path, without ever overwriting anything there. One resurrection verifies the
// grave, pins or recreates the folder chain it restores into, writes a restore intent into the
// grave manifest, moves the object back by handle under a name that does not exist yet
// ("<name> (resurrected)", "<name> (resurrected 2)", ...), commits the ledger and cleans the
// grave away. An attempt interrupted at any point is finished or undone by the next one.
//
// The entry point is Service::Resurrect (service.h): one GraveResult per reference, in order.
// Consecutive references (32, then twice as many each time up to 256) share one hold of
// graveyard.lock, one ledger read and one commit of the objects they brought back. The restore
// intents of up to 64 of them, each restoring into a folder that was there already, are written
// and flushed together, their folder flushed once, before the first of them moves; each object
// is moved back before the commit and its grave cleaned after it. sweep.lock is taken only for
// the recovery of an unknown reference.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/state.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/graves/restore_intents.h"
#include "core/lifecycle/model/service.h"
#include "core/lifecycle/resurrect/restore_parents.h"
#include "errors/error.h"

namespace yeld::lifecycle::internal {

// The warning and audit note of a folder brought back while its purge was under way.
inline constexpr std::string_view kInterruptedPurge =
    "purge was interrupted; the restored folder may be incomplete";

// The path to try at attempt n (0 to 1000): the path itself, then "<stem> (resurrected)<ext>",
// then "<stem> (resurrected n)<ext>", shortened to 255 UTF-16 units.
std::string resurrectName(const std::string& path, int n);


// A resurrection stopped just before its restore intent is written: its parent chain is pinned
// (nothing had to be created) and the intent's bytes are ready, so that the intents of a batch
// are written and flushed together, and their folder flushed once, before the first move.
struct stagedRestore {
  GraveResult* result = nullptr;
  ledger::Burial burial;
  std::unique_ptr<restoreParentChain> chain;
  std::string name;   // the planned name in the pinned parent
  std::string bytes;  // the manifest with the intent
  Error written;      // why the intent could not be put in place
};

// The per-burial steps; each fills `result` and returns only a batch-ending error. The purge's
// recovery of a grave stuck in purge calls them under its own hold of graveyard.lock.
// Where restoreBurial leaves the rest of a resurrection, instead of doing it: its intent to be
// written with those of other members (`staged`), or the commit of an object it moved back
// (`moved`); and how what waits there is done before a step that updates the ledger itself.
struct deferredCommits {
  std::vector<stagedRestore> staged;
  std::vector<MovedResurrection> moved;
  std::function<void()> flush;

  bool empty() const { return staged.empty() && moved.empty(); }
};

Error resurrectBurial(const Service& s, GraveResult& result, const ledger::Burial& burial,
                      const ledger::State& state, deferredCommits* deferred = nullptr);
Error restoreBurial(const Service& s, GraveResult& result, const ledger::Burial& burial,
                    const ledger::State& state, deferredCommits* deferred = nullptr);
// Fills the result of a restored burial from its commit; the error ends the batch.
Error finishRestore(GraveResult& result, const ledger::Burial& burial,
                    const CommitResult& committed);
Error restorePendingDirectory(const Service& s, GraveResult& result, const PendingGrave& grave,
                              const ledger::State& state);
// Settles an earlier attempt at this burial found in its manifest; whether it handled it.
std::pair<bool, Error> recoverRecordedResurrection(const Service& s, GraveResult& result,
                                                   const ledger::Burial& burial,
                                                   const ledger::State& state);

// The move back into the pinned parent under the first free name.
struct Renamed {
  std::string path;
  bool unavailable = false;  // the file system could not report the final path
  Error err;
};
// `first` is the first attempt tried (a staged member's attempt 0 was made already).
Renamed renameResurrection(const Service& s, fs::RestoreParent& parent,
                           const ledger::Burial& burial, int first = 0);
// A RefusedError when the guard protects the planned path or its place in the pinned parent.
Error checkResurrectionTarget(const Service& s, const std::string& planned,
                              fs::RestoreParent& parent);
// The audit detail of a resurrection.
std::string resurrectionDetail(const std::string& buried, const std::string& restored,
                               bool unavailable);

// Resurrection of external resources (containers, Docker volumes and the other providers'
// resources); each writes the result itself.
Error resurrectDockerVolume(const Service& s, GraveResult& result, const ledger::Burial& burial);
Error resurrectContainer(const Service& s, GraveResult& result, const ledger::Burial& burial);
Error resurrectExternal(const Service& s, GraveResult& result, const ledger::Burial& burial);

}  // namespace yeld::lifecycle::internal

namespace yeld::lifecycle {

// As Service::Resurrect, for a service opened without its guard: `guard` makes the guard while
// the ledger is first read (its reading of the user's folders and the password database then
// waits on nothing), and every check of every batch runs against it. Nothing is checked before
// that reading; a command that reads nothing never makes it.
Service::BuryResults ResurrectGuardedLater(const Service& s, const std::vector<std::string>& refs,
                                           const std::function<guard::Guard()>& guard);

}  // namespace yeld::lifecycle
