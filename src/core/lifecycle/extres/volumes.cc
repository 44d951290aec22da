// Registering and burying Docker volumes, the sweep's step for them, and the settlement of an
// attempt a killed process left half done: its folder's manifest tells how far it got.
#include "core/lifecycle/extres/volumes.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/fs/fs.h"
#include "core/ledger/audit.h"
#include "core/ledger/store.h"
#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/extres/volume_archive.h"
#include "core/lifecycle/extres/volume_internal.h"
#include "core/lifecycle/graves/grave_manifest.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/seams/seams.h"
#include "docker/volume_file.h"
#include "docker/volume_provider.h"
#include "errors/context.h"
#include "jsonio/timefmt.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::volumes {

using internal::kBuried;
using internal::kRefused;
using internal::kRetry;
using internal::kVanished;

namespace stdfs = std::filesystem;

// Code here matches this error with Is to tell a tracked item that changed during the burial from
// a failure of the ledger itself; only the latter is also put in a result's Err.
constinit const Error::Sentinel kErrVolumeLifespanChanged(
    "docker volume lifespan changed during archival");
const Error ErrVolumeLifespanChanged(kErrVolumeLifespanChanged);

// Null both when the service has no external steps and when those steps carry no volume provider.
// The pointer is borrowed from the service's External, so it must not outlive that.
const extres::Provider* provider(const Service& s) {
  return s.External && s.External->volumes ? s.External->volumes.get() : nullptr;
}

namespace {

// dynamic_cast of a null pointer gives null, so a missing provider and one without a retention
// policy both answer false, and recycle mode then refuses the volume.
bool excludedFromRecycle(const Service& s) {
  const auto* policy = dynamic_cast<const extres::RetentionPolicy*>(provider(s));
  return policy ? policy->ExcludeFromRecycleMode() : false;
}

// Rounds down, so 12:00:05.9 is written as 12:00:05. Only the audit text uses it; the item keeps
// the expiry it was given.
std::string wholeSeconds(Time t) {
  return jsonio::FormatTime(std::chrono::floor<std::chrono::seconds>(t));
}

// Inspect's error is passed on as it came, because BuryDockerVolumes tests it for
// ErrVolumeNotFound to recognise a burial cut short after the removal.
Result<docker::Volume> inspectVolumeViaProvider(const Context& ctx, const extres::Provider& p,
                                                const std::string& name) {
  auto cred = p.Inspect(ctx, name);
  if (!cred) return Fail(cred.error());
  return docker::DecodeVolumeCredential(*cred);
}

// Compares the name together with the target, so the same name on two targets counts as two
// volumes and each may have its own item.
bool sameTarget(const ledger::docker::Volume& a, const ledger::docker::Volume& b) {
  return a.Name == b.Name && a.Target == b.Target;
}

// Adds the volume or, when it is tracked already, renews its item. The checks, the lookup and the
// change share one ledger update, so two callers cannot both find the volume missing and add it
// twice.
Result<ledger::Item> saveDockerVolumeItem(const Service& caller, const docker::Volume& v,
                                          const AddOptions& o) {
  auto [tracked, notify] = trackChanges(caller);
  auto [s, flush] = internal::auditBatch(tracked, false);
  const Time at = now(caller);
  ledger::Item saved;
  Error err = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    // Checked before anything is changed, so a full audit backlog turns away renewals as well as
    // new items.
    if (ledger::PendingAuditCount(&state) >= ledger::kAuditBacklogLimit) {
      return ledger::ErrAuditBacklogFull;
    }
    // A buried volume has to be resurrected rather than registered again: with burial #7 the
    // caller is told "docker volume is buried as #7; yeld resurrect 7".
    for (const ledger::Burial& b : state.Burials) {
      if (b.Kind == "docker-volume" && b.Volume && sameTarget(*b.Volume, v)) {
        return Errorf("docker volume is buried as #{}; yeld resurrect {}", b.ID, b.ID);
      }
    }
    for (ledger::Item& item : state.Items) {
      // Registering twice keeps one item: #12 at revision 3 stays #12, takes the new expiry and
      // note, and becomes revision 4. No new ID is taken.
      if (item.Kind == "docker-volume" && item.Volume && sameTarget(*item.Volume, v)) {
        item.ExpiresAt = o.ExpiresAt;
        item.Note = o.Note;
        item.Rev++;
        saved = item;
        return Error();
      }
    }
    ledger::Item item;
    item.Kind = "docker-volume";
    // Only this copy loses its mount point, holder and event start, so the ledger does not keep
    // what was seen of them at this inspection.
    docker::Volume stored = v;
    stored.Mountpoint.clear();
    stored.HolderID.clear();
    stored.EventStarted = Time{};
    item.Volume = stored;
    // Taken before the item joins the list, so running out of IDs, or another failure here, adds
    // nothing.
    auto next = state.TakeID();
    if (!next) return next.error();
    item.ID = *next;
    item.Rev = 1;
    // For this kind Path holds the volume's name and is no file path; interrupted() finds items by
    // it.
    item.Path = v.Name;
    item.CreatedAt = at;
    item.ExpiresAt = o.ExpiresAt;
    item.Note = o.Note;
    item.Source = o.Source.empty() ? "cli" : o.Source;
    state.Items.push_back(item);
    internal::queueAudit(state, at, "added", item.ID, item.Path,
                         "Docker volume expires " + wholeSeconds(o.ExpiresAt));
    saved = item;
    return Error();
  });
  err = internal::joinErr(err, flush());
  notify();
  // A failure that concerns the audit alone is not reported, since the item itself is already
  // saved. The notification above runs whatever the result.
  if (err && !internal::onlyAudit(err)) return Fail(err);
  return saved;
}

// Sets the text but leaves r.Err empty, so toOutcome passes the refusal or retry on as a matter of
// this one item.
void fail(GraveResult& r, std::string_view action, const Error& err) {
  r.Action = std::string(action);
  r.Error = err.Message();
}

// classifyVolumeObservation: the action, its detail and whether the observation decided.
std::tuple<std::string, std::string, bool> classify(const extres::Observation& o, const Error& err) {
  // The verdict comes before the error: NotFound means vanished even if an error came with it.
  switch (o.Verdict) {
    case extres::Verdict::NotFound:
      return {std::string(kVanished), "", true};
    case extres::Verdict::Identity:
      return {std::string(kRefused), o.Detail.empty() ? "Docker volume identity changed" : o.Detail, true};
    case extres::Verdict::Busy:
      return {std::string(kRefused), o.Detail, true};
    case extres::Verdict::Unavailable:
      return {std::string(kRetry), err ? err.Message() : o.Detail, true};
    // Verdict::Present ends up here. Only without an error does it leave the matter undecided,
    // which is what lets buryOne go on to archive and remove the volume.
    default:
      if (err) return {std::string(kRetry), err.Message(), true};
      return {"", "", false};
  }
}

// Turns an item into a burial under the same ID: item #5 becomes burial #5, the buried count rises
// by one and the byte total by the burial's size. Both checks come before the first change, so a
// failed call leaves the state as it was.
Error entombDockerVolume(const Service& s, ledger::State& state, Time at, const ledger::Burial& b) {
  for (const ledger::Burial& other : state.Burials) {
    if (other.ID == b.ID) return Errorf("#{} is already in use", b.ID);
  }
  const int index = state.Index(b.ID);
  if (index < 0) return Errorf("#{} is no longer tracked", b.ID);
  state.Burials.push_back(b);
  state.Items.erase(state.Items.begin() + index);
  ++state.Stats.Buried;
  state.Stats.BuriedBytes += b.Size;
  (void)s;
  internal::queueAudit(state, at, std::string(kBuried), b.ID, b.Path, b.Grave);
  return Error();
}

// Records the burial when the tracked item still holds the archived volume.
Error commitBurial(const Service& s, const ledger::Item& item, const ledger::Burial& b) {
  // The item is looked up again inside the update, because archiving ran outside it and the item
  // may have been dropped or changed meanwhile.
  return s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    const int index = state.Index(item.ID);
    if (index < 0) return ErrVolumeLifespanChanged;
    const ledger::Item& now_ = state.Items[index];
    if (now_.Kind != "docker-volume" || !now_.Volume || !b.Volume ||
        !docker::Same(*now_.Volume, *b.Volume)) {
      return ErrVolumeLifespanChanged;
    }
    return entombDockerVolume(s, state, now(s), b);
  });
}

// Leaves the order of archiving and removal to the provider and records the burial last. On an
// error the caller sets the retry action; r.Err is filled only when the ledger commit fails for a
// reason other than a changed lifespan.
Error archiveAndRemoveVolume(const Service& s, const extres::Provider& p, std::string_view reason,
                             GraveResult& r, const ledger::Item& item) {
  // Shared by both hooks by reference: PrepareGraveDir fills it in and BeforeSend writes to it, so
  // the folder must be prepared before the first phase is recorded.
  std::string manifest;
  extres::MutateHooks hooks;
  hooks.PrepareGraveDir = [&]() -> Result<std::pair<std::string, std::function<void()>>> {
    auto made = prepareVolumeArchiveDir(s, item.ID);
    if (made) manifest = pathutil::Join({made->first, std::string(kManifestName)});
    return made;
  };
  hooks.BeforeSend = [&](std::string_view phase, std::string_view evidence) -> Error {
    // The step hook runs before the manifest is written. If it stops at "volume-removed", the
    // manifest still tells of the phase before.
    if (s.hooks.afterBurialStep) {
      if (Error err = s.hooks.afterBurialStep(fmt::format("volume-{}", phase))) return err;
    }
    return writeVolumePhaseManifest(s, manifest, reason, phase, item, evidence);
  };
  auto [artifact, err] = p.Bury(storeContext(s), docker::EncodeVolumeCredential(*item.Volume), hooks);
  if (err) return err;
  const ledger::Burial b = volumeBurialFromArtifact(s, reason, item, artifact);
  // At this point the provider has finished but the ledger still tracks the item. Stopping here
  // keeps the manifest, from which settleLeftovers can later complete the burial.
  if (s.hooks.afterBurialStep) {
    if (Error stop = s.hooks.afterBurialStep("volume-commit")) return stop;
  }
  if (Error committed = commitBurial(s, item, b)) {
    if (!Is(committed, ErrVolumeLifespanChanged)) r.Err = committed;
    return committed;
  }
  r.Action = std::string(kBuried);
  r.Burial = b;
  r.Grave = b.Grave;
  // The manifest goes only after the ledger has the burial, since until then it is the record a
  // later attempt works from. A failed removal is ignored because the burial already stands.
  if (!manifest.empty()) {
    std::error_code ec;
    stdfs::remove(manifest, ec);
  }
  return Error();
}

Result<internal::burialManifest> readManifest(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link in the manifest's place counts as no manifest.
  // The ErrNotFound cause lets settleLeftovers tell an absent manifest from an unreadable one.
  if (!stdfs::is_regular_file(stdfs::symlink_status(path, ec))) {
    return Fail(Error("no manifest", {fs::ErrNotFound}));
  }
  // The size is checked before reading, which bounds the memory used. A size that cannot be read
  // is rejected too.
  if (stdfs::file_size(path, ec) > internal::kMaxManifestBytes || ec) {
    return Fail(Error("manifest exceeds 1 MiB"));
  }
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  internal::burialManifest m;
  if (Error err = jsonio::Unmarshal(data, m)) return Fail(err);
  return m;
}

// The digest of the archive on disk, once the whole file passes the archive check.
Result<std::string> archiveDigest(const std::string& path) {
  auto f = docker::OpenForReading(path);
  if (!f) return Fail(f.error());
  // The file is closed before the result is looked at, so that it is released on success and on
  // failure alike.
  auto a = docker::VerifyVolumeArchive(**f);
  (void)(*f)->Close();
  if (!a) return Fail(a.error());
  return a->Digest;
}

// An earlier attempt at this item, cut short: with the volume still there, the attempt is
// dropped (its holder and folder removed) and the burial starts afresh; with the volume gone,
// an attempt whose manifest says the archive was verified, and whose archive still verifies,
// becomes the burial. Anything else is left for the doctor.
std::optional<GraveResult> settleLeftovers(const Service& s, const extres::Provider& p,
                                           const ledger::Item& item, const std::vector<std::string>& dirs,
                                           extres::Verdict verdict) {
  const std::string root = archiveRoot(s);
  std::vector<std::pair<internal::burialManifest, std::string>> candidates;
  for (const std::string& name : dirs) {
    const std::string dir = pathutil::Join({root, name});
    auto m = readManifest(pathutil::Join({dir, std::string(kManifestName)}));
    // The folder's name alone is not enough: the manifest must be of version 1 and name this kind,
    // this item and this same volume.
    const bool ours = m && m->Version == 1 && m->Kind == "docker-volume" && m->ID == item.ID &&
                      m->Volume && docker::Same(*m->Volume, *item.Volume);
    // A folder with no manifest was cut short before its first phase was recorded, and with the
    // volume still there it can go. A manifest that is unreadable or belongs to another volume
    // keeps its folder.
    if (verdict == extres::Verdict::Present && (ours || (!m && missing(m.error())))) {
      std::error_code ec;
      stdfs::remove_all(dir, ec);
      continue;
    }
    if (verdict == extres::Verdict::NotFound && ours) candidates.emplace_back(std::move(*m), dir);
  }
  // Attempts that recorded the removal are tried first, and the stable sort keeps the folders'
  // order otherwise: A, B (removed), C becomes B, A, C.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return (a.first.VolumePhase == "removed") > (b.first.VolumePhase == "removed");
  });
  for (auto& [m, dir] : candidates) {
    ledger::Burial b = m.burial();
    auto name = resolveVolumeArchiveDir(s, b);
    // The grave named in the manifest must lead back to the folder the manifest was found in;
    // otherwise the candidate is passed over.
    if (!name || pathutil::Join({root, *name}) != dir) continue;
    // The archive is read again in full and must match the recorded digest, because with the
    // volume gone it is what the burial will rest on.
    auto digest = archiveDigest(b.Grave);
    if (!digest || *digest != b.VolumeArchiveDigest) continue;
    GraveResult r;
    r.Ref = r.Path = item.Path;
    // The first candidate that passes the checks ends the search. If the commit fails, its folder
    // and manifest stay for the next try.
    if (Error err = commitBurial(s, item, b)) {
      r.Action = std::string(kRetry);
      r.Error = err.Message();
      if (!Is(err, ErrVolumeLifespanChanged)) r.Err = err;
      return r;
    }
    r.Action = std::string(kBuried);
    r.Burial = b;
    r.Grave = b.Grave;
    std::error_code ec;
    stdfs::remove(pathutil::Join({dir, std::string(kManifestName)}), ec);
    return r;
  }
  (void)p;
  // With nothing settled, buryOne goes on with the verdict it has: a present volume is buried
  // afresh, a missing one is reported as vanished.
  return std::nullopt;
}

// The one tracked volume item of this name that has folders of an earlier attempt.
std::optional<ledger::Item> interrupted(const Service& s, const std::string& name) {
  auto state = s.Store.Read();
  if (!state) return std::nullopt;
  const auto left = leftoverFolders(s, *state);
  std::optional<ledger::Item> found;
  for (const ledger::Item& item : state->Items) {
    if (item.Kind != "docker-volume" || item.Path != name || !left.contains(item.ID)) continue;
    // Two interrupted items of one name, say on different targets, cannot be told apart by name,
    // so neither is chosen.
    if (found) return std::nullopt;
    found = item;
  }
  return found;
}

// Null leftovers means the folders are not known yet and are looked up here; an empty list means
// there are known to be none. Leftovers are settled before a fresh burial is tried.
GraveResult buryOne(const Service& s, std::string_view reason, const ledger::Item& item,
                    const std::vector<std::string>* leftovers) {
  GraveResult r;
  r.Ref = r.Path = item.Path;
  if (!item.Volume) {
    fail(r, kRefused, Error("record has no Docker volume identity"));
    return r;
  }
  if (recycleMode(s) && !excludedFromRecycle(s)) {
    fail(r, kRefused, fs::ErrUnsupported);
    return r;
  }
  const extres::Provider* p = provider(s);
  if (!p) {
    fail(r, kRetry, docker::ErrVolumeOperationsUnavailable);
    return r;
  }
  const extres::Credential cred = docker::EncodeVolumeCredential(*item.Volume);
  std::vector<std::string> found;
  if (!leftovers) {
    // If the ledger cannot be read, the list stays empty and the item is treated as having no
    // earlier attempt.
    if (auto state = s.Store.Read()) {
      auto all = leftoverFolders(s, *state);
      found = all[item.ID];
    }
    leftovers = &found;
  }
  // Holders of the earlier attempt are released before Verify, so that it looks at the volume
  // without them. Providers of another type skip this, and a failed release is left for Verify to
  // show.
  if (!leftovers->empty()) {
    if (const auto* dp = dynamic_cast<const docker::VolumeProvider*>(p)) {
      (void)dp->ReleaseOwnHolders(storeContext(s), cred);
    }
  }
  auto [o, err] = p->Verify(storeContext(s), cred);
  // Folders are touched only when the volume is clearly there or clearly gone. A busy, changed or
  // unreachable one leaves them as they are.
  if (!leftovers->empty() &&
      (o.Verdict == extres::Verdict::Present || o.Verdict == extres::Verdict::NotFound)) {
    if (auto settled = settleLeftovers(s, *p, item, *leftovers, o.Verdict)) return *settled;
  }
  auto [action, detail, decided] = classify(o, err);
  if (decided) {
    r.Action = action;
    r.Error = detail;
    return r;
  }
  if (Error failed = archiveAndRemoveVolume(s, *p, reason, r, item)) {
    r.Action = std::string(kRetry);
    r.Error = failed.Message();
  }
  return r;
}

Outcome toOutcome(const ledger::Item& item, const GraveResult& r) {
  Outcome out;
  out.Item = item;
  out.Path = item.Path;
  out.Action = r.Action;
  out.Detail = r.Error;
  out.Burial = r.Burial;
  out.Grave = r.Grave;
  out.Size = r.BurialSize();
  out.err = r.Err;
  return out;
}

// Shared by the sweep and the single settlement. The recycle check comes before the preview's
// answer, so a preview shows that refusal as well.
Outcome settleWith(const Service& s, bool preview, std::string_view reason, const ledger::Item& item,
                   const std::vector<std::string>* leftovers) {
  Outcome out;
  out.Item = item;
  out.Path = item.Path;
  if (recycleMode(s) && !excludedFromRecycle(s)) {
    out.Action = std::string(kRefused);
    out.Detail = fs::ErrUnsupported.Message();
    return out;
  }
  // A preview answers without asking the provider, so "buried" here means that the burial would be
  // tried.
  if (preview) {
    out.Action = std::string(kBuried);
    return out;
  }
  // Any reason other than an explicit burial is recorded as expiry.
  const std::string_view why =
      reason == internal::kReasonBury ? internal::kReasonBury : internal::kReasonExpired;
  return toOutcome(item, buryOne(s, why, item, leftovers));
}

}  // namespace

Outcome settleDockerVolume(const Service& s, bool preview, std::string_view reason,
                           const ledger::Item& item) {
  return settleWith(s, preview, reason, item, nullptr);
}

// Takes the volume items out of the snapshot once they are handled, leaving the other kinds to the
// caller. Returning early with an error leaves the snapshot's items whole.
std::pair<std::vector<Outcome>, Error> sweepDockerVolumes(const Service& s, ledger::State& snapshot,
                                                          bool preview, const std::set<int64_t>& skip) {
  std::vector<Outcome> outcomes;
  Error kept;
  jsonio::List<ledger::Item> others;
  std::vector<ledger::Item> volumes;
  for (const ledger::Item& item : snapshot.Items) {
    (item.Kind == "docker-volume" ? volumes : others).push_back(item);
  }
  // The folders are listed once for the whole sweep, and not at all for a preview.
  auto leftovers = preview ? std::map<int64_t, std::vector<std::string>>{}
                           : leftoverFolders(s, snapshot);
  dropResurrectedFolders(s, snapshot, leftovers);
  // Passed in place of null for items without folders, so that buryOne does not list the folders
  // again for each of them.
  static const std::vector<std::string> none;
  for (const ledger::Item& item : volumes) {
    if (skip.contains(item.ID) || !item.Due(now(s))) continue;
    ledger::Item claimed = item;
    if (!preview) {
      // The snapshot may be out of date, so the item is claimed in the ledger and the claimed copy
      // is the one used from here on.
      auto c = internal::claim(s, item.ID);
      if (!c) return {std::move(outcomes), c.error()};
      if (!c->claimed || c->item.Kind != "docker-volume") continue;
      claimed = c->item;
    }
    auto left = leftovers.find(claimed.ID);
    Outcome out = settleWith(s, preview, internal::kReasonExpired, claimed,
                             left == leftovers.end() ? &none : &left->second);
    outcomes.push_back(out);
    // A buried item was already recorded by commitBurial and a refused one stays as it is, so only
    // the other outcomes, such as retry and vanished, are committed below.
    if (preview || out.Action == kBuried || out.Action == kRefused) continue;
    Error committed = internal::commit(s, out);
    // A ledger failure ends the sweep with the outcomes so far, this one included. Audit failures
    // are gathered in `kept` and the sweep goes on.
    if (committed && !internal::onlyAudit(committed)) return {std::move(outcomes), committed};
    kept = internal::joinErr(kept, committed);
    kept = internal::joinErr(kept, s.Store.RecordCommitted({ledger::Event{
                                       now(s), out.Action, claimed.ID, out.Path, out.Detail}}));
  }
  snapshot.Items = std::move(others);
  return {std::move(outcomes), kept};
}

}  // namespace yeld::lifecycle::volumes

namespace yeld::lifecycle {

std::pair<std::vector<ItemResult>, Error> AddDockerVolume(const Service& s,
                                                          const std::vector<std::string>& names,
                                                          const AddOptions& o) {
  const extres::Provider* p = volumes::provider(s);
  if (!p) return {{}, docker::ErrVolumeOperationsUnavailable};
  // An expiry equal to the present moment is rejected too.
  if (o.ExpiresAt <= now(s)) return {{}, Error("expiry must be in the future")};
  if (Error err = internal::ValidateMetadata("note", o.Note)) return {{}, err};
  std::vector<ItemResult> results;
  for (const std::string& name : names) {
    ItemResult r;
    r.Ref = name;
    auto v = volumes::inspectVolumeViaProvider(storeContext(s), *p, name);
    if (!v) {
      r.Error = v.error().Message();
      r.Err = v.error();
      results.push_back(std::move(r));
      continue;
    }
    auto saved = volumes::saveDockerVolumeItem(s, *v, o);
    // An inspection failure stays with its name, but a failed save ends the call without results.
    // Volumes saved earlier in the loop stay registered.
    if (!saved) return {{}, saved.error()};
    r.Action = "added";
    r.Item = *saved;
    results.push_back(std::move(r));
  }
  return {std::move(results), Error()};
}

// Each volume is registered before it is buried, so when the burial fails the volume is still
// tracked and a later sweep can take it up.
std::pair<std::vector<GraveResult>, Error> BuryDockerVolumes(const Service& s,
                                                             const std::vector<std::string>& names,
                                                             const std::string& note) {
  const extres::Provider* p = volumes::provider(s);
  if (!p) return {{}, docker::ErrVolumeOperationsUnavailable};
  std::vector<GraveResult> results;
  for (const std::string& name : names) {
    GraveResult r;
    r.Ref = name;
    auto v = volumes::inspectVolumeViaProvider(storeContext(s), *p, name);
    if (!v) {
      // Gone from the engine: an earlier burial of it that was cut short after the removal
      // is finished from its archive.
      if (auto item = volumes::interrupted(s, name); item && Is(v.error(), docker::ErrVolumeNotFound)) {
        GraveResult settled = volumes::buryOne(s, internal::kReasonBury, *item, nullptr);
        settled.Ref = name;
        results.push_back(std::move(settled));
        continue;
      }
      r.Error = v.error().Message();
      results.push_back(std::move(r));
      continue;
    }
    AddOptions o;
    // This expiry matters only if the burial below does not go through: with a retention of 7
    // days, the item falls due for the sweep 7 days from now.
    o.ExpiresAt = now(s) + retention(s);
    o.Note = note;
    o.Source = "delete-command";
    auto saved = volumes::saveDockerVolumeItem(s, *v, o);
    if (!saved) {
      r.Error = saved.error().Message();
      results.push_back(std::move(r));
      continue;
    }
    GraveResult buried = volumes::buryOne(s, internal::kReasonBury, *saved, nullptr);
    buried.Ref = name;
    results.push_back(std::move(buried));
  }
  return {std::move(results), Error()};
}

}  // namespace yeld::lifecycle
