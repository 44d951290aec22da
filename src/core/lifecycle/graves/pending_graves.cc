#include "core/lifecycle/graves/pending_graves.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "core/fs/parallel.h"

#include "core/lifecycle/graves/grave_manifest.h"
#include "core/lifecycle/graves/graveyard_owner.h"
#include "core/lifecycle/graves/internal.h"
#include "core/lifecycle/graves/sizes_platform.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

using namespace internal;

using graves::fsOf;
using graves::storeOf;

namespace {

// A file burial with nothing noted against it: its grave needs a look only if it seems empty.
bool plainFileBurial(const ledger::Burial& b) {
  return b.IsFile() && b.IdentityMismatch.empty() && !b.PurgeIntent;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool IsManifestName(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && EqualFoldASCII(name.substr(dot), ".json");
}

// The manifests' names in a root, sorted by their bytes: the root listed as listDirectory lists
// it, failing as it does, keeping only the names of manifests, which are few beside the graves.
Result<std::vector<std::string>> manifestNames(fs::FS& fs, const std::string& root) {
  std::vector<std::string> names;
  Error err = graves::eachDirectoryName(fs, root, [&](std::string& name) {
    if (IsManifestName(name)) names.push_back(std::move(name));
  });
  if (err) return Fail(err);
  std::sort(names.begin(), names.end());
  return names;
}

char FoldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t foldedHash(std::string_view name) {
  std::uint64_t h = 14695981039346656037ull;
  for (char c : name) h = (h ^ static_cast<unsigned char>(FoldASCII(c))) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

}  // namespace

void internal::folderNames::add(std::string_view name) {
  text_.append(name);
  ends_.push_back(text_.size());
}

std::string_view internal::folderNames::name(std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(text_).substr(begin, ends_[i] - begin);
}

void internal::folderNames::seal() {
  // Open addressing over at least twice as many slots as names: a probe ends at an empty slot.
  std::size_t slots = 16;
  while (slots < 2 * ends_.size() + 1) slots *= 2;
  slots_.assign(slots, 0);
  count_ = 0;
  for (std::size_t i = 0; i < ends_.size(); ++i) {
    const std::string_view n = name(i);
    for (std::size_t at = foldedHash(n) & (slots - 1);; at = (at + 1) & (slots - 1)) {
      if (slots_[at] == 0) {
        slots_[at] = i + 1;
        ++count_;
        break;
      }
      if (EqualFoldASCII(name(slots_[at] - 1), n)) break;
    }
  }
}

bool internal::folderNames::contains(std::string_view n) const {
  if (slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = foldedHash(n) & mask; slots_[at] != 0; at = (at + 1) & mask) {
    if (EqualFoldASCII(name(slots_[at] - 1), n)) return true;
  }
  return false;
}

namespace {

// The roots of the state, resolved and scanned, and whether the grave of each burial (a plain
// file burial only; false for the others) seems to be gone. The looks at the graves are
// independent of each other, of the roots' resolution and of the listing of the data directory's
// own root (the one that holds the graves), and at thousands of graves they are most of the
// view's time: a few threads share them all. The scan, which needs the resolved roots, follows.
// What the look at a grave found, beside 0 (in place) and 1 (nothing at the grave's path): its
// folder is not in the listing of the data directory's root.
constexpr char kFolderAbsent = 2;

struct scannedState {
  std::vector<resolvedGraveyardRoot> roots;
  PendingList scanned;
  std::vector<char> missing;
  // For each task of looks, in their order, the file burials of its part that the ledger pass
  // asks about: those with something noted against them, and those whose grave seems gone with
  // its folder still listed. Every other burial the pass would pass over.
  std::vector<std::vector<size_t>> asked;
  // The data directory's own root and the names of everything in it, from the one listing that
  // also gave its manifests; none when that listing failed.
  std::string home;
  bool homeClean = false;
  // The characters that separate names here, found by a search rather than asked one by one.
  std::string separators;

  // Where the first separator stands in text, or npos: one search of the text for each
  // separator (one here, two on Windows). find_first_of would search the set once for each byte,
  // a call of its own every time: most of the looks' time at 100k burials.
  std::size_t firstSeparator(std::string_view text) const {
    std::size_t first = std::string_view::npos;
    for (const char c : separators) first = std::min(first, text.substr(0, first).find(c));
    return first;
  }
  std::optional<folderNames> homeNames;

  // Where the folder of a grave spelt <home>/<folder>/<name> starts in its text, which cleaning
  // leaves as it is (nearly every grave is spelt so); none for any other spelling.
  std::optional<std::size_t> belowHome(std::string_view grave) const {
    if (!homeClean || grave.size() <= home.size() + 1 || !grave.starts_with(home) ||
        !pathutil::IsSeparator(grave[home.size()])) {
      return std::nullopt;
    }
    const std::string_view rest = grave.substr(home.size() + 1);
    const std::size_t sep = firstSeparator(rest);
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string_view dir = rest.substr(0, sep);
    const std::string_view name = rest.substr(sep + 1);
    auto plain = [](std::string_view part) { return !part.empty() && part != "." && part != ".."; };
    if (!plain(dir) || !plain(name) || firstSeparator(name) != std::string_view::npos) {
      return std::nullopt;
    }
    return home.size() + 1;
  }

  // Whether the grave of a burial in the data directory's root has no folder there: then its
  // grave cannot be an empty one to report, and it needs no look of its own.
  bool folderAbsent(const ledger::Burial& burial) const {
    if (!homeNames) return false;
    const folderNames* listed = &*homeNames;
    const std::string_view grave = burial.Grave;
    if (const auto below = belowHome(grave)) {
      const std::string_view rest = grave.substr(*below);
      return !listed->contains(rest.substr(0, firstSeparator(rest)));
    }
    const std::string folder = pathutil::Dir(burial.Grave);
    if (pathutil::Dir(folder) != home) return false;
    return !listed->contains(pathutil::Base(folder));
  }
};

scannedState scanWithGraveLooks(const Service& s, const ledger::State& state,
                                listedHome* given) {
  const std::vector<ledger::Burial>& burials = state.Burials;
  scannedState out;
  out.missing.assign(burials.size(), 0);
  listedHome listed;
  if (given) listed = std::move(*given);
  listedRoot home{pathutil::Join({storeOf(s).Home, "graveyard"})};
  out.home = home.path;
  out.homeClean = pathutil::Clean(out.home) == out.home;
  for (char c : {'/', '\\'}) {
    if (pathutil::IsSeparator(c)) out.separators.push_back(c);
  }
  // The roots are resolved, the data directory's root is listed once (for its manifests and
  // its grave folders) unless the caller listed it, and the graves are looked at, all side by
  // side: the looks need neither.
  // The scan, which needs the roots and the listing, follows.
  constexpr size_t kPerTask = 256;
  constexpr size_t kPerThread = 1024;
  constexpr size_t kMaxThreads = 8;
  constexpr size_t kFirstLook = 2;
  const size_t looks = (burials.size() + kPerTask - 1) / kPerTask;
  const size_t threads = std::min(kMaxThreads, burials.size() / kPerThread + 1);
  // The graves below the data directory's root are looked at from the root, held open.
  const heldFolder homeFolder(out.home);
  out.asked.resize(looks);
  // Set once the listing is done and homeNames holds it, when most graves have no folder there.
  std::atomic<bool> fewFolders{false};
  fs::EachBounded(looks + kFirstLook, std::max<size_t>(threads, 2), [&](size_t task) {
    if (task == 0) {
      out.roots = resolveGraveyardRoots(s, {}, state);
      return;
    }
    if (task == 1) {
      if (!given) listed = listHomeGraves(s);
      home = std::move(listed.manifests);
      out.homeNames = std::move(listed.folders);
      if (out.homeNames && out.homeNames->size() * 2 < burials.size()) fewFolders.store(true);
      return;
    }
    const size_t begin = (task - kFirstLook) * kPerTask;
    const size_t end = std::min(burials.size(), begin + kPerTask);
    const bool byName = fewFolders.load();
    std::vector<size_t>& asked = out.asked[task - kFirstLook];
    for (size_t i = begin; i < end; ++i) {
      if (!burials[i].IsFile()) continue;
      if (!plainFileBurial(burials[i])) {
        asked.push_back(i);
        continue;
      }
      // A grave whose folder is gone is missing to this look too, and the ledger pass then
      // tells it by the listing. Where most folders are gone, the listing, once made, spares
      // the looks at them; else a look costs less than finding the folder's name among many.
      const ledger::Burial& burial = burials[i];
      if (byName && out.folderAbsent(burial)) {
        out.missing[i] = kFolderAbsent;
        continue;
      }
      const auto below = out.belowHome(burial.Grave);
      out.missing[i] = (below ? homeFolder.entryMissing(burial.Grave, *below)
                              : entryMissing(burial.Grave))
                           ? 1
                           : 0;
      if (out.missing[i]) asked.push_back(i);
    }
  });
  out.scanned = scanGraveyardRoots(s, out.roots, state, &home);
  return out;
}

std::string Stem(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return std::string(name.substr(0, dot));
}

bool EqualOrInside(std::string_view path, std::string_view root) {
  return pathcheck::SamePath(path, root) || pathcheck::IsInside(path, root);
}

bool SameOptional(const std::optional<fs::Identity>& a, const std::optional<fs::Identity>& b) {
  return a && b && *a == *b;
}

bool SameVolume(const ledger::docker::Volume& a, const ledger::docker::Volume& b) {
  return a.Name == b.Name && a.CreatedAt == b.CreatedAt && a.Driver == b.Driver &&
         a.Scope == b.Scope && a.Target == b.Target && a.Labels == b.Labels &&
         a.Options == b.Options;
}

// The manifest's checks of paths against the root being scanned.
Error validateManifestRoot(const Service& s, const std::string& root,
                           const ledger::Burial& burial) {
  fs::FS& fs = fsOf(s);
  auto realRoot = fs.RealPath(root);
  if (!realRoot) return realRoot.error();
  auto realParent = fs.RealPath(pathutil::Dir(pathutil::Dir(burial.Grave)));
  if (!realParent) return realParent.error();
  auto realExpected = fs.RealPath(graveyardRoot(s, burial.Path));
  if (!realExpected) return realExpected.error();

  auto parentSame = sameDirectory(s, *realParent, *realRoot);
  auto expectedSame = sameDirectory(s, *realExpected, *realRoot);
  if (!parentSame || !expectedSame) {
    return Join({parentSame ? Error() : parentSame.error(),
                 expectedSame ? Error() : expectedSame.error()});
  }
  if (!*parentSame || !*expectedSame) {
    return Error("manifest grave escapes this ledger's graveyard root");
  }
  if (EqualOrInside(burial.Path, root) || EqualOrInside(burial.Path, *realRoot)) {
    return Error("manifest original path is inside the graveyard");
  }
  auto realOriginalParent = fs.RealPath(pathutil::Dir(burial.Path));
  if (realOriginalParent && EqualOrInside(*realOriginalParent, *realRoot)) {
    return Error("manifest original parent resolves into the graveyard");
  }
  return Error();
}

void inspectUnrecordedManifest(const Service& s, PendingGrave& pg, const burialManifest& m) {
  fs::FS& fs = fsOf(s);
  std::string dir = pathutil::Dir(m.Grave);
  auto look = fs.Inspect(dir);
  if (!look) {
    pg.Error = look.error().Message();
    return;
  }
  if (!(look->Mode & fs::ModeDir) || pathcheck::IsLink(look->Mode)) {
    pg.Error = "grave is not a plain directory";
    return;
  }
  auto id = fs.Identify(dir);
  if (!id) {
    pg.Error = id.error().Message();
    return;
  }
  if (!(*id == *m.GraveID)) {
    pg.Error = "grave directory identity does not match the manifest";
    return;
  }
  auto names = graves::listDirectory(fs, dir, *id);
  if (!names) {
    pg.Error = names.error().Message();
    return;
  }
  if (names->empty()) {
    pg.Status = kPendingEmpty;
    return;
  }
  VerifiedGrave verified = verifyGrave(s, m.burial());
  if (verified.err) {
    pg.Error = verified.err.Message();
    return;
  }
  auto object = fs.Inspect(m.Grave);
  if (!object) {
    pg.Error = object.error().Message();
    return;
  }
  bool isDir = (object->Mode & fs::ModeDir) != 0;
  if (isDir != m.IsDir || pathcheck::IsLink(object->Mode)) {
    pg.Error = "buried object type does not match the manifest";
    return;
  }
  if (m.WatchCheck) {
    pg.Error = fmt::format(
        "watch object needs manual attention; content is retained at {}; original location {}; {}",
        m.Grave, m.Path, m.WatchError);
    return;
  }
  pg.Status = kPendingPending;
}

// Where a tracked object is now, when that is inside the graveyard: found by its identity, or,
// where the file system cannot locate by identity, at its recorded path if that still holds it.
// `locates` starts true and turns false once the file system says it cannot locate by identity
// at all, so that the items after it go straight to their paths.
std::optional<std::string> LocateTrackedInGraveyard(const Service& s, graveyardCheck& roots,
                                                    const ledger::Item& item, bool& locates) {
  fs::FS& fs = fsOf(s);
  if (locates) {
    auto found = fs.Locate(*item.Identity);
    if (found) {
      if (!roots.inside(*found)) return std::nullopt;
      return *found;
    }
    if (!Is(found.error(), fs::ErrUnsupported)) return std::nullopt;
    locates = false;
  }
  // The path decides before its object is looked at: nearly every item lies outside.
  if (!roots.inside(item.Path)) return std::nullopt;
  auto at = fs.Identify(item.Path);
  if (at && *at == *item.Identity) return item.Path;
  return std::nullopt;
}

}  // namespace

int64_t PendingGrave::Number() const {
  if (id > 0) return id;
  if (Burial) return Burial->ID;
  return 0;
}

const ledger::Burial* PendingGrave::VerifiedBurial() const {
  return verified && Burial ? &*Burial : nullptr;
}

bool internal::sameBurial(const ledger::Burial& a, const ledger::Burial& b) {
  if (a.Kind != b.Kind || a.ID != b.ID || !pathcheck::SamePath(a.Grave, b.Grave) ||
      !pathcheck::SamePath(a.Path, b.Path) || a.BuriedAt != b.BuriedAt ||
      a.PurgeAt != b.PurgeAt || a.Reason != b.Reason || a.IdentityMismatch != b.IdentityMismatch) {
    return false;
  }
  if (a.Kind == "docker-volume") {
    return a.Volume && b.Volume && SameVolume(*a.Volume, *b.Volume) &&
           !a.VolumeArchiveDigest.empty() && a.VolumeArchiveDigest == b.VolumeArchiveDigest &&
           a.VolumeHolderID == b.VolumeHolderID && a.VolumeEventStarted == b.VolumeEventStarted;
  }
  if (!a.Kind.empty()) return false;
  if (!SameOptional(a.GraveID, b.GraveID) || !SameOptional(a.Identity, b.Identity) ||
      a.LongNames != b.LongNames || a.IsDir != b.IsDir || a.Parents.size() != b.Parents.size() ||
      a.Children.size() != b.Children.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.Parents.size(); ++i) {
    const auto &pa = a.Parents[i], &pb = b.Parents[i];
    if (pa.Path != pb.Path || !(pa.Identity == pb.Identity) || pa.Reparse != pb.Reparse) {
      return false;
    }
  }
  for (std::size_t i = 0; i < a.Children.size(); ++i) {
    const auto &ca = a.Children[i], &cb = b.Children[i];
    if (ca.ID != cb.ID || !SameOptional(ca.Identity, cb.Identity)) return false;
  }
  return true;
}

PendingGrave internal::inspectManifest(const Service& s, const std::string& root,
                             const std::string& manifest, const ledger::State& state) {
  PendingGrave pg;
  pg.Manifest = manifest;
  pg.Status = kPendingUnverifiable;
  const std::string stem = Stem(pathutil::Base(manifest));
  pg.id = manifestNameID(stem);

  if (Error err = checkGraveyardOwner(s, root, false)) {
    pg.Error = err.Message();
    return pg;
  }
  std::optional<ledger::Burial> partial;
  auto read = readBurialManifest(manifest, &partial);
  if (!read) {
    pg.partial = std::move(partial);
    pg.Error = read.error().Message();
    return pg;
  }
  const burialManifest& m = *read;
  pg.Burial = m.burial();

  auto identities = validateManifestMetadata(pg.id, m);
  Error invalid = identities ? Error() : identities.error();
  if (!invalid) invalid = validateManifestName(stem, m);
  if (!invalid) invalid = validateManifestRoot(s, root, m);
  if (!invalid) invalid = validateManifestIdentities(*identities, m);
  if (invalid) {
    pg.Error = invalid.Message();
    return pg;
  }
  pg.verified = true;

  if (!m.IdentityMismatch.empty()) {
    pg.Status = kPendingIdentityMismatch;
    pg.Error = m.IdentityMismatch;
    return pg;
  }
  if (m.Resurrect) {
    pg.restore = m.Resurrect;
    inspectRestoreIntent(s, pg, state);
    return pg;
  }
  if (int index = state.BurialIndex(m.ID); index >= 0) {
    if (sameBurial(state.Burials[index], m.burial())) {
      pg.Status = kPendingRecorded;
    } else {
      pg.Error = "manifest conflicts with the recorded burial";
    }
    return pg;
  }
  if (state.ProposalIndex(m.ID) >= 0) {
    pg.Error = "manifest ID belongs to a proposal";
    return pg;
  }
  inspectUnrecordedManifest(s, pg, m);
  return pg;
}

PendingList internal::scanGraveyardRoots(const Service& s, std::vector<resolvedGraveyardRoot>& roots,
                                         const ledger::State& state, listedRoot* listed) {
  fs::FS& fs = fsOf(s);
  PendingList out;
  std::vector<Error> errs;
  auto rootEntry = [&](const std::string& root, const Error& cause) {
    Error err = Wrapf(cause, "scan {}", root);
    errs.push_back(err);
    PendingGrave pg;
    pg.Manifest = root;
    pg.root = root;
    pg.Status = kPendingUnverifiable;
    pg.Error = err.Message();
    out.graves.push_back(std::move(pg));
  };
  for (auto& root : roots) {
    if (Error err = checkGraveyardOwner(s, root.path, false)) {
      rootEntry(root.path, err);
      continue;
    }
    if (root.err) {
      if (!missingOnOnlineVolume(s, root.path, root.err, nullptr)) rootEntry(root.path, root.err);
      continue;
    }
    Result<std::vector<std::string>> names = Fail(Error("not listed"));
    if (listed && root.path == listed->path) {
      names = std::move(listed->names);
      listed = nullptr;
    } else {
      names = manifestNames(fs, root.path);
    }
    if (!names) {
      rootEntry(root.path, names.error());
      continue;
    }
    for (const auto& name : *names) {
      PendingGrave pg = inspectManifest(s, root.path, pathutil::Join({root.path, name}), state);
      // A manifest removed since the folder was listed belonged to a burial or resurrection
      // that another process has ended: nothing of it is pending any more.
      if (!pg.Burial) {
        auto there = fs.Identify(pg.Manifest);
        if (!there && graves::notExist(there.error())) continue;
      }
      out.graves.push_back(std::move(pg));
    }
  }
  appendCleanupReceipts(s, out.graves, state);
  out.err = Join(std::move(errs));
  return out;
}

listedRoot internal::listHomeRoot(const Service& s) {
  listedRoot home{pathutil::Join({storeOf(s).Home, "graveyard"})};
  home.names = manifestNames(fsOf(s), home.path);
  return home;
}

PendingList internal::scanManifests(const Service& s, const std::vector<std::string>& extra,
                                    const ledger::State& state, listedRoot* given) {
  // The data directory's own root is listed while the roots are resolved, as for the view,
  // unless it was listed already.
  const std::string path = pathutil::Join({storeOf(s).Home, "graveyard"});
  listedRoot own;
  listedRoot* home = given && given->path == path && given->names ? given : &own;
  std::vector<resolvedGraveyardRoot> roots;
  fs::EachBounded(home == &own ? 2 : 1, 2, [&](size_t task) {
    if (task == 0) {
      roots = resolveGraveyardRoots(s, extra, state);
    } else {
      *home = listHomeRoot(s);
    }
  });
  // A listing that failed is not taken: the root may have been made since.
  PendingList out = scanGraveyardRoots(s, roots, state, home->names ? home : nullptr);
  // A listing serves one scan.
  if (home == given) given->names = Fail(Error("taken"));
  return out;
}

PendingList internal::pendingGraves(const Service& s, const ledger::State& state) {
  return pendingGraves(s, state, nullptr);
}

listedHome internal::listHomeGraves(const Service& s) {
  listedHome out;
  out.manifests.path = pathutil::Join({storeOf(s).Home, "graveyard"});
  std::vector<std::string> manifests;
  folderNames names;
  Error err = graves::eachDirectoryName(fsOf(s), out.manifests.path, [&](std::string& name) {
    if (IsManifestName(name)) {
      manifests.push_back(name);
    } else {
      names.add(name);
    }
  });
  if (err) {
    out.manifests.names = Fail(err);
    return out;
  }
  names.seal();
  std::sort(manifests.begin(), manifests.end());
  out.manifests.names = std::move(manifests);
  out.folders = std::move(names);
  return out;
}

PendingList internal::pendingGraves(const Service& s, const ledger::State& state,
                                    listedHome* home) {
  fs::FS& fs = fsOf(s);
  scannedState looked = scanWithGraveLooks(s, state, home);
  std::vector<resolvedGraveyardRoot>& roots = looked.roots;
  const PendingList& scanned = looked.scanned;

  PendingList out;
  out.err = scanned.err;
  for (const auto& pg : scanned.graves) {
    if (pg.Status != kPendingRecorded) out.graves.push_back(pg);
  }
  // The numbers of the entries kept so far: the ledger pass adds none that it asks about.
  std::unordered_set<int64_t> numbers;
  for (const PendingGrave& pg : out.graves) numbers.insert(pg.Number());
  auto listed = [&](int64_t id) { return numbers.count(id) > 0; };
  std::vector<PendingGrave> fromLedger;
  // A plain look first: one examination of each grave, the full one only for a grave that seems
  // empty. Nearly every grave is in place and needs nothing more, not even a copy.
  const std::vector<char>& missing = looked.missing;
  for (const std::vector<size_t>& part : looked.asked) {
    for (size_t i : part) {
      const ledger::Burial& burial = state.Burials[i];
      if (listed(burial.ID)) continue;
      // A grave whose folder is gone is told before anything is copied for it.
      Error empty;
      if (burial.IdentityMismatch.empty() && !burial.PurgeIntent) {
        if (missing[i] == kFolderAbsent || looked.folderAbsent(burial)) continue;
        auto look = fs.Inspect(burial.Grave);
        if (look || !graves::notExist(look.error())) continue;
        VerifiedGrave verified = verifyGrave(s, burial);
        if (!Is(verified.err, ErrGraveEmpty)) continue;
        empty = verified.err;
      }
      PendingGrave pg;
      pg.Manifest = pathutil::Dir(burial.Grave);
      pg.Burial = burial;
      pg.verified = true;
      pg.id = burial.ID;
      if (!burial.IdentityMismatch.empty()) {
        pg.Status = kPendingIdentityMismatch;
        pg.Error = burial.IdentityMismatch;
      } else if (burial.PurgeIntent) {
        pg.Status = kPendingPurging;
        pg.Error = burial.LastPurgeError;
      } else {
        pg.Status = kPendingEmpty;
        pg.Error = empty.Message();
      }
      fromLedger.push_back(std::move(pg));
    }
  }
  out.graves.insert(out.graves.end(), fromLedger.begin(), fromLedger.end());

  bool locates = true;
  graveyardCheck inGraveyard(s, roots);
  for (const auto& item : state.Items) {
    if (!item.IsFile() || !item.Identity) continue;
    auto found = LocateTrackedInGraveyard(s, inGraveyard, item, locates);
    if (!found) continue;
    bool explained = std::any_of(
        scanned.graves.begin(), scanned.graves.end(), [&](const PendingGrave& pg) {
          if (pg.id == item.ID) return true;
          return pg.Burial && std::find(pg.Burial->Contains.begin(), pg.Burial->Contains.end(),
                                        item.ID) != pg.Burial->Contains.end();
        });
    if (explained) continue;
    PendingGrave pg;
    pg.Manifest = *found;
    pg.id = item.ID;
    pg.Status = kPendingUnverifiable;
    pg.Error = "tracked object is in the graveyard without a matching manifest";
    out.graves.push_back(std::move(pg));
  }
  return out;
}

}  // namespace yeld::lifecycle

namespace yeld::lifecycle {

Result<PendingList> PendingGraves(const Service& s) {
  Service view = graves::readOnlyCopy(s);
  auto state = view.Store.Inspect();
  if (!state) return Fail(state.error());
  return pendingGraves(view, *state);
}

}  // namespace yeld::lifecycle
