// Purge intents, and the batched purge of expired file and folder graves that the automatic run
// uses: prefixes of up to 32 graves, each reserved in one confirming ledger update (an intent
// per grave, written durably before anything is deleted), deleted for about 100 milliseconds and
// committed in one update.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <span>
#include <system_error>
#include <unordered_map>

#include "core/ledger/audit.h"
#include "core/lifecycle/graves/grave_cleanup.h"
#include "core/lifecycle/graves/grave_manifest.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/purge/internal.h"

namespace yeld::lifecycle::internal {

using graves::fsOf;

namespace {

constexpr std::string_view kStageAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string hashRef(int64_t id) { return fmt::format("#{}", id); }

// The volume a burial's grave lies on, for telling a removed grave from an offline volume.
const fs::Identity* volumeOf(const ledger::Burial& burial) {
  if (burial.GraveID) return &*burial.GraveID;
  if (burial.Identity) return &*burial.Identity;
  return nullptr;
}

Error protectedGrave(int64_t id, const Error& err) {
  return Error(fmt::format("protected grave #{}: {}", id, err.Message()), {err});
}

// The burials of a state by ID, for one ledger step over a prefix.
std::unordered_map<int64_t, std::size_t> indexBurials(const ledger::State& state) {
  std::unordered_map<int64_t, std::size_t> index;
  index.reserve(state.Burials.size());
  for (std::size_t i = 0; i < state.Burials.size(); ++i) index.emplace(state.Burials[i].ID, i);
  return index;
}

// The ledger's record of a prefix's burial, when it still describes the same buried object.
ledger::Burial* sameRecord(ledger::State& state,
                           const std::unordered_map<int64_t, std::size_t>& index,
                           const ledger::Burial& copy) {
  auto it = index.find(copy.ID);
  if (it == index.end()) return nullptr;
  ledger::Burial& b = state.Burials[it->second];
  return sameBurial(b, copy) ? &b : nullptr;
}

struct Prefix {
  std::vector<GraveResult> results;
  std::optional<purgeInventory> inventory;  // of the last grave, when it is a folder
};

// Whether a file grave passes its first look as it stands: the plain look, and its object still
// the file that was buried (what inspectPurgeTree asks of a file's grave).
bool plainFileGrave(const Service& s, const ledger::Burial& b) {
  if (b.IsDir || !b.Identity || !plainGraveReady(s, b)) return false;
  auto seen = fsOf(s).Inspect(b.Grave);
  return seen && seen->Identity == *b.Identity && (seen->Mode & fs::ModeDir) == 0;
}

Prefix preparePurgePrefix(const Service& s, std::span<const ledger::Burial> remaining,
                          const purgeBatchMode& mode, const ledger::State& state,
                          std::size_t limit) {
  Prefix p;
  // The file graves before the first folder's (which may end the prefix) are looked at side by
  // side first; a grave whose plain look fails is looked at in full below, in its turn.
  std::vector<char> plain;
  if (mode.plain) {
    std::vector<const ledger::Burial*> files;
    for (const ledger::Burial& b : remaining) {
      if (files.size() >= limit || b.IsDir) break;
      files.push_back(&b);
    }
    plain = lookAtFiles(s, files, [&](const ledger::Burial& b) {
      return mode.plain(b) && plainFileGrave(s, b);
    });
  }
  for (std::size_t i = 0; i < remaining.size(); ++i) {
    const ledger::Burial& b = remaining[i];
    if (p.results.size() >= limit) break;
    if (i < plain.size() && plain[i]) {
      GraveResult r;
      r.Ref = hashRef(b.ID);
      r.Burial = b;
      p.results.push_back(std::move(r));
      continue;
    }
    GraveResult r = mode.inspect(b);
    bool last = false;
    if (r.Action.empty() && r.Error.empty()) {
      auto tree = inspectPurgeTree(s, b, state);
      if (!tree) {
        failPurge(r, protectedGrave(b.ID, tree.error()));
      } else if (*tree) {
        // At most one inventory per prefix: its watch must stay open until the reservation.
        p.inventory = std::move(**tree);
        last = true;
      }
    }
    p.results.push_back(std::move(r));
    if (last) break;
  }
  return p;
}

struct Reservation {
  std::size_t reserved = 0;
  Error auditLimit;
  Error err;
};

Reservation reservePurgeBatch(const Service& s, std::vector<GraveResult>& prefix,
                              const purgeInventory* inventory, const purgeBatchMode& mode) {
  Reservation out;
  std::vector<GraveResult> reserved = prefix;
  Error err = s.Store.Confirm([&](ledger::State& state) -> Error {
    reserved = prefix;
    out.reserved = 0;
    out.auditLimit = Error();
    const auto index = indexBurials(state);
    int64_t owed = ledger::PendingAuditCount(&state);
    for (std::size_t i = 0; i < reserved.size(); ++i) {
      GraveResult& r = reserved[i];
      ledger::Burial* b = sameRecord(state, index, *r.Burial);
      if (!b) return fs::ErrUnsafeToRecycle;
      if (i + 1 == reserved.size() && inventory) {
        if (Error refused = protect(inventory, state.Items)) {
          failPurge(r, protectedGrave(b->ID, refused));
        }
      }
      if (b->PurgeIntent) {
        r.Burial->PurgeIntent = b->PurgeIntent;
      } else if (r.Error.empty()) {
        if (owed >= ledger::kAuditBacklogLimit) {
          out.auditLimit = ledger::ErrAuditBacklogFull;
          break;
        }
        // A lost grave owes its event without an intent; any other gets one, and the intent
        // counts as owed from now on.
        ++owed;
        if (r.Action != kLost) {
          auto intent = newPurgeIntent(s, mode.basis(*b));
          if (!intent) return intent.error();
          b->PurgeIntent = *intent;
          r.Burial->PurgeIntent = *intent;
        }
      }
      ++out.reserved;
    }
    return Error();
  });
  out.err = err;
  if (!err) prefix = std::move(reserved);
  return out;
}

// Whether a grave's deletion can share one hold of its volume's guard with its neighbours': a
// file's grave goes in a few short steps.
bool heldTogether(const ledger::Burial& b) { return !b.IsDir && b.GraveID && b.Identity; }

std::size_t deletePurgePrefix(const Service& s, std::vector<GraveResult>& prefix,
                              std::size_t reserved, const ledger::State& state,
                              purgeGuards& guards, std::chrono::milliseconds budget) {
  const auto start = std::chrono::steady_clock::now();
  // Whether the result at this index may still be examined: the first always is.
  auto inTime = [&](std::size_t index) {
    return index == 0 || std::chrono::steady_clock::now() - start < budget;
  };
  // The verdict of a grave's look again: whether it is to be deleted; otherwise its result says
  // why not, or that it is purged already.
  auto lookedAgain = [&](GraveResult& r) {
    GraveResult again = inspectExpiredPurge(s, "", *r.Burial, state);
    if (!again.Error.empty()) {
      r = std::move(again);
      return false;
    }
    if (again.Action == kLost || again.Action == kPurged) {
      r.Action = std::string(kPurged);
      return false;
    }
    return true;
  };
  // File graves not yet looked at again: they are looked at together, a few at once, and those
  // to be deleted go together, within one hold of their volume's guard, once the run of them ends
  // (a folder's grave, another volume, kHeldGraves). A grave whose look has more to say than
  // "delete it" is looked at again on its own. A grave the time left no room for counts as not
  // examined, its look again wasted.
  std::vector<std::size_t> held;
  std::vector<const ledger::Burial*> heldBurials;
  std::vector<std::size_t> going;
  // The index of the first result not examined when time ran out during the deletions.
  std::optional<std::size_t> cut;
  auto deleteHeld = [&] {
    if (held.empty()) return;
    heldBurials.clear();
    for (std::size_t i : held) heldBurials.push_back(&*prefix[i].Burial);
    const std::vector<char> plain = lookAtFiles(
        s, heldBurials, [&](const ledger::Burial& b) { return plainGraveReady(s, b); });
    going.clear();
    heldBurials.clear();
    for (std::size_t k = 0; k < held.size(); ++k) {
      GraveResult& r = prefix[held[k]];
      if (!plain[k] && !lookedAgain(r)) continue;
      going.push_back(held[k]);
      heldBurials.push_back(&*r.Burial);
    }
    held.clear();
    const std::vector<Error> errs = purgeVerifiedFiles(
        s, heldBurials, guards, [&](std::size_t k) { return inTime(going[k]); });
    for (std::size_t k = 0; k < errs.size(); ++k) {
      GraveResult& r = prefix[going[k]];
      if (const Error& err = errs[k]) {
        failPurge(r, Error(fmt::format("#{}: {}", r.Burial->ID, err.Message()), {err}));
      } else {
        r.Action = std::string(kPurged);
      }
    }
    if (errs.size() < going.size()) cut = going[errs.size()];
  };
  std::size_t examined = 0;
  for (; examined < reserved && !cut; ++examined) {
    if (!inTime(examined)) break;
    GraveResult& r = prefix[examined];
    if (!r.Error.empty() || r.Action == kLost) continue;
    const ledger::Burial& b = *r.Burial;
    if (heldTogether(b)) {
      if (!held.empty() && (held.size() >= kHeldGraves ||
                            prefix[held.front()].Burial->GraveID->Serial != b.GraveID->Serial)) {
        deleteHeld();
        if (cut) break;
      }
      held.push_back(examined);
      continue;
    }
    deleteHeld();
    if (cut) break;
    if (!lookedAgain(r)) continue;
    if (Error err = purgeVerified(s, b, &guards)) {
      failPurge(r, Error(fmt::format("#{}: {}", b.ID, err.Message()), {err}));
    } else {
      r.Action = std::string(kPurged);
    }
  }
  deleteHeld();
  return cut ? *cut : examined;
}

struct Commit {
  int64_t pending = 0;
  Error err;
};

Commit commitPurgeBatch(const Service& s, std::vector<GraveResult>& examined,
                        const purgeBatchMode& mode) {
  Commit out;
  const Time at = now(s);
  std::vector<GraveResult> committed;
  out.err = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    committed = examined;
    const auto index = indexBurials(state);
    std::set<int64_t> gone;
    for (GraveResult& r : committed) {
      ledger::Burial* b = sameRecord(state, index, *r.Burial);
      if (!b) return fs::ErrUnsafeToRecycle;
      if (!r.Error.empty()) {
        recordPurgeRetry(*b, r.Error, at);
        r.Burial = *b;
        if (mode.failuresBlocked) r.Action = std::string(kBlocked);
        continue;
      }
      if (b->PurgeIntent) r.Action = std::string(kPurged);
      if (r.Action == kPurged) {
        ++state.Stats.Purged;
        state.Stats.PurgedBytes = ledger::SaturatingAdd(state.Stats.PurgedBytes, b->Size);
      }
      const ledger::Event e = purgeEvent(at, r.Action, *b, mode.detail);
      queueAudit(state, e.Time, e.Action, e.ID, e.Path, e.Detail);
      gone.insert(b->ID);
    }
    std::erase_if(state.Burials, [&](const ledger::Burial& b) { return gone.contains(b.ID); });
    out.pending = ledger::PendingAuditCount(&state);
    return Error();
  });
  if (!out.err || onlyAudit(out.err)) examined = std::move(committed);
  return out;
}

}  // namespace

Result<ledger::PurgeIntent> newPurgeIntent(const Service& s, std::string basis) {
  auto random = graves::randomBytes(26);
  if (!random) return Fail(random.error());
  ledger::PurgeIntent intent;
  intent.Stage = std::string(fs::PurgeStagePrefix);
  // 256 is a multiple of 32: every character is drawn uniformly.
  for (unsigned char b : *random) intent.Stage.push_back(kStageAlphabet[b % 32]);
  intent.VerifiedAt = now(s);
  intent.Basis = std::move(basis);
  return intent;
}

Error beginPurge(const Service& s, ledger::Burial& copy, const std::string& basis) {
  ledger::PurgeIntent intent;
  if (copy.PurgeIntent) {
    intent = *copy.PurgeIntent;
  } else {
    auto fresh = newPurgeIntent(s, basis);
    if (!fresh) return fresh.error();
    intent = *fresh;
  }
  const bool owesNew = !copy.PurgeIntent;
  Error err = s.Store.Confirm([&](ledger::State& state) -> Error {
    int index = state.BurialIndex(copy.ID);
    if (index < 0 || !sameBurial(state.Burials[index], copy)) return fs::ErrUnsafeToRecycle;
    if (owesNew && ledger::PendingAuditCount(&state) >= ledger::kAuditBacklogLimit) {
      return ledger::ErrAuditBacklogFull;
    }
    state.Burials[index].PurgeIntent = intent;
    return Error();
  });
  if (err) return err;
  copy.PurgeIntent = intent;
  return Error();
}

bool inspectEmptyPurge(const Service& s, GraveResult& r, const std::string& dir,
                       const Error& verification, const ledger::Burial& burial) {
  if (!Is(verification, ErrGraveEmpty) || !burial.PurgeIntent) {
    failPurge(r, Error("refusing to purge: " + verification.Message(), {verification}));
    return false;
  }
  const std::string manifest = dir + ".json";
  auto seen = fsOf(s).Inspect(manifest);
  if (seen || !missingOnOnlineVolume(s, manifest, seen.error(), volumeOf(burial))) {
    failPurge(r, Error("empty grave has pending recovery evidence; run yeld reap first"));
    return false;
  }
  if (Error err = discardEmptyGrave(s, manifest, burial)) {
    failPurge(r, err);
    return false;
  }
  r.Action = std::string(kLost);
  return true;
}

GraveResult inspectExpiredPurge(const Service& s, const std::string& block,
                                const ledger::Burial& burial, const ledger::State& state) {
  GraveResult r;
  r.Ref = hashRef(burial.ID);
  r.Burial = burial;
  if (!burial.Kind.empty()) {
    r.Action = std::string(kBlocked);
    failPurge(r, Errorf("#{}: external burial cannot use file batch purge", burial.ID));
    return r;
  }
  if (!burial.IdentityMismatch.empty() || !block.empty()) {
    r.Action = std::string(kBlocked);
    failPurge(r, Error(!burial.IdentityMismatch.empty() ? burial.IdentityMismatch.str() : block));
    return r;
  }
  auto dir = graveDir(s, burial);
  if (!dir && !Is(dir.error(), fs::ErrNotFound)) {
    failPurge(r, Error("refusing to purge: " + dir.error().Message(), {dir.error()}));
    return r;
  }
  if (!dir) {
    r.Action = std::string(kLost);
  } else {
    auto seen = fsOf(s).Inspect(*dir);
    if (!seen && missingOnOnlineVolume(s, *dir, seen.error(), volumeOf(burial))) {
      r.Action = std::string(kLost);
    } else if (Error err = verifyGrave(s, burial, seen ? &seen->Identity : nullptr).err) {
      if (!inspectEmptyPurge(s, r, *dir, err, burial)) return r;
    }
  }
  if (r.Action == kLost && burial.PurgeIntent) r.Action = std::string(kPurged);
  if (Error err = cleanRecordedManifest(s, burial, state)) {
    r.Action.clear();
    failPurge(r, err);
  }
  return r;
}

bool plainGraveReady(const Service& s, const ledger::Burial& burial) {
  if (!burial.Kind.empty() || !burial.IdentityMismatch.empty()) return false;
  // A root this thread has not resolved would be resolved and its owner confirmed here: that is
  // the full look's to do.
  if (!graveRootsScope::known(graveyardRoot(s, burial.Path))) return false;
  auto dir = graveDir(s, burial);
  if (!dir) return false;
  auto seen = fsOf(s).Inspect(*dir);
  if (!seen || verifyGrave(s, burial, &seen->Identity).err) return false;
  const std::string manifest = manifestPath(burial);
  std::error_code ec;
  (void)std::filesystem::symlink_status(
      std::filesystem::path(std::u8string(manifest.begin(), manifest.end())), ec);
  return ec == std::errc::no_such_file_or_directory;
}

PurgeResults purgeExpiredBatches(const Service& s, std::vector<ledger::Burial> expired,
                                 const std::map<int64_t, std::string>& blocks,
                                 const ledger::State& state) {
  purgeBatchMode mode;
  mode.inspect = [&](const ledger::Burial& b) {
    auto block = blocks.find(b.ID);
    return inspectExpiredPurge(s, block == blocks.end() ? "" : block->second, b, state);
  };
  mode.basis = [](const ledger::Burial&) { return std::string(kBasisRetention); };
  mode.plain = [&](const ledger::Burial& b) { return !blocks.contains(b.ID); };
  return purgeBatches(s, std::move(expired), mode, state);
}

PurgeResults purgeBatches(const Service& s, std::vector<ledger::Burial> remaining,
                          const purgeBatchMode& mode, const ledger::State& state) {
  PurgeResults out;
  Error kept;
  purgeGuards guards;
  std::size_t front = 0;  // the graves before it are done
  std::vector<ledger::Burial> list = std::move(remaining);
  std::size_t limit = static_cast<std::size_t>(kBatchSize);
  if (mode.large) {
    // Owed events from before the run leave less room: the first prefix fits in what is left.
    const int64_t room = ledger::kAuditBacklogLimit - ledger::PendingAuditCount(&state);
    limit = static_cast<std::size_t>(std::clamp<int64_t>(
        room, kBatchSize, static_cast<int64_t>(kLargestPurgePrefix)));
  }
  while (front < list.size()) {
    Prefix p = preparePurgePrefix(s, std::span(list).subspan(front), mode, state, limit);
    Reservation reserved =
        reservePurgeBatch(s, p.results, p.inventory ? &*p.inventory : nullptr, mode);
    if (p.inventory) p.inventory->close();
    if (reserved.err) {
      for (GraveResult& r : p.results) {
        r.Action = std::string(kNotExecuted);
        failPurge(r, reserved.err);
        out.results.push_back(std::move(r));
      }
      out.err = joinErr(kept, reserved.err);
      return out;
    }
    if (Error err = afterStep(s, "purge-intent")) {
      out.err = joinErr(kept, err);
      return out;
    }
    // A grown prefix has as much more time to delete as it has more graves.
    const auto budget = kPurgeBudget * (static_cast<int64_t>(limit) / kBatchSize);
    const std::size_t examined =
        deletePurgePrefix(s, p.results, reserved.reserved, state, guards, budget);
    // Reserved graves the budget left keep their new intents and lead the next prefix.
    for (std::size_t i = examined; i < reserved.reserved; ++i) list[front + i] = *p.results[i].Burial;
    if (Error err = afterStep(s, "purge-deleted")) {
      out.err = joinErr(kept, err);
      return out;
    }
    p.results.resize(examined);
    int64_t pending = 0;
    if (examined > 0) {
      Commit c = commitPurgeBatch(s, p.results, mode);
      pending = c.pending;
      if (c.err && !onlyAudit(c.err)) {
        for (GraveResult& r : p.results) {
          r.Error = r.Error.empty() ? c.err.Message() : r.Error + "\n" + c.err.Message();
          if (!r.Err) r.Err = c.err;
          out.results.push_back(std::move(r));
        }
        out.err = joinErr(kept, c.err);
        return out;
      }
      kept = joinErr(kept, c.err);
    }
    for (GraveResult& r : p.results) out.results.push_back(std::move(r));
    if (reserved.auditLimit) {
      out.err = joinErr(kept, reserved.auditLimit);
      return out;
    }
    front += examined;
    // After a prefix deleted whole, the next one of an explicit run is as large as allowed; the
    // owed events must leave room for all of it below the backlog limit.
    if (mode.large && examined == reserved.reserved) limit = kLargestPurgePrefix;
    const int64_t room = ledger::kAuditBacklogLimit - static_cast<int64_t>(limit);
    if (pending >= std::min(kPurgeFlushAt, room)) {
      if (Error err = s.Store.FlushAudit()) {
        out.err = joinErr(kept, err);
        return out;
      }
    }
  }
  out.err = kept;
  return out;
}

}  // namespace yeld::lifecycle::internal
