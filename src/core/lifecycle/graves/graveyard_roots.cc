#include "core/lifecycle/graves/graveyard_roots.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "core/fs/parallel.h"
#include "core/ledger/records.h"
#include "core/lifecycle/graves/graveyard_owner.h"
#include "core/lifecycle/graves/internal.h"
#include "core/lifecycle/model/volume_roots.h"
#include "core/pathcheck/pathcheck.h"
#include "hashing/sha256.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

using graves::fsOf;
using graves::storeOf;

constinit const Error::Sentinel kErrGraveEmpty("grave is empty");
const Error ErrGraveEmpty(kErrGraveEmpty);

namespace {

std::string AbsOrGiven(std::string_view path) {
  auto abs = pathutil::Abs(path);
  return abs ? *abs : std::string(path);
}

void AppendRoot(std::vector<std::string>& roots, const std::string& root) {
  for (const auto& r : roots) {
    if (pathcheck::SamePath(r, root)) return;
  }
  roots.push_back(root);
}

bool EqualOrInside(std::string_view path, std::string_view root) {
  return pathcheck::SamePath(path, root) || pathcheck::IsInside(path, root);
}

}  // namespace

std::string ledgerKey(const Service& s) {
  auto digest = hashing::Sha256Hex(ledger::ProjectKey(storeOf(s).Home));
  return digest.substr(0, 12);
}

std::string graveTimeText(Time t) {
  Civil c = Location::UTC().CivilOf(t);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string graveyardRoot(const Service& s, std::string_view path) {
  const std::string& home = storeOf(s).Home;
  std::string volume = volumeRootOf(s, AbsOrGiven(path));
  std::string homeVolume = volumeRootOf(s, AbsOrGiven(home));
  if (pathcheck::SamePath(volume, homeVolume)) return pathutil::Join({home, "graveyard"});
  return pathutil::Join({volume, ".velmoria", "graveyard", ledgerKey(s)});
}

namespace {

// The texts whose volumes' roots are wanted: `count` of them, the k-th given by `at` (an empty
// text stands for none).
using pathAt = std::function<std::string_view(size_t)>;

// Whether two texts are the same, their last bytes compared first: the paths of one folder share
// all but their last names, which a comparison from the front reaches only at the end.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  constexpr size_t kTail = 8;
  if (a.size() >= kTail &&
      std::memcmp(a.data() + a.size() - kTail, b.data() + b.size() - kTail, kTail) != 0) {
    return false;
  }
  return a == b;
}

// The data directory's root first, then the root of each path's volume, without repeats.
std::vector<std::string> rootsOfPaths(const Service& caller, size_t count, const pathAt& at) {
  // Nearly every path of the ledger lies on one volume: each folder is resolved once.
  const Service s = withVolumeRoots(caller);
  std::vector<std::string> roots{pathutil::Join({storeOf(s).Home, "graveyard"})};
  // Most items share their volume's text, and the data directory's volume is the same for all.
  const std::string& home = storeOf(s).Home;
  const std::string homeVolume = volumeRootOf(s, AbsOrGiven(home));
  // Records pinned on one volume all give its text, between the texts of their own paths: a text
  // equal to one of the last few taken is resolved once. A repeat from further back costs only
  // one more look at an answer already known; a set of every text costs more than it saves.
  // A long list is resolved in parts side by side, and the parts taken in their order. A part
  // asks for its paths a batch at a time and keeps only the volumes it has not met yet, in the
  // order it met them: the texts and answers of a batch take memory the next batch reuses,
  // where a list of every path and of every answer took megabytes of fresh pages at 100k
  // burials. A batch is long enough that each folder's answer is looked up again only a few
  // times per part.
  constexpr size_t kPerPart = 2048;
  constexpr size_t kParts = 4;
  constexpr size_t kBatch = 4096;
  const size_t parts = std::clamp<size_t>(count / kPerPart, 1, kParts);
  std::vector<std::vector<std::string>> volumes(parts);
  fs::EachBounded(parts, parts, [&](size_t part) {
    std::vector<std::string>& met = volumes[part];
    std::unordered_set<std::string> seen;
    std::vector<std::string_view> given;
    given.reserve(kBatch);
    auto answer = [&] {
      for (std::string& volume : s.op.volumes->ofEachAbsolute(given)) {
        // Paths of one volume come in runs: the last volume met is nearly always the one.
        if (!met.empty() && met.back() == volume) continue;
        if (!seen.insert(volume).second) continue;
        met.push_back(std::move(volume));
      }
      given.clear();
    };
    const size_t begin = count * part / parts;
    const size_t end = count * (part + 1) / parts;
    std::array<std::string_view, 4> recent{};
    size_t taken = 0;
    for (size_t i = begin; i < end; ++i) {
      const std::string_view path = at(i);
      if (path.empty() || std::any_of(recent.begin(), recent.end(),
                                      [&](std::string_view r) { return sameText(r, path); })) {
        continue;
      }
      recent[taken++ % recent.size()] = path;
      given.push_back(path);
      if (given.size() == kBatch) answer();
    }
    if (!given.empty()) answer();
  });
  // The volumes whose root is among the roots already.
  std::unordered_set<std::string_view> known;
  for (const std::vector<std::string>& part : volumes) {
    for (const std::string& volume : part) {
      if (!known.insert(volume).second) continue;
      AppendRoot(roots, pathcheck::SamePath(volume, homeVolume)
                            ? pathutil::Join({home, "graveyard"})
                            : pathutil::Join({volume, ".velmoria", "graveyard", ledgerKey(s)}));
    }
  }
  return roots;
}

std::vector<std::string> rootsOfPaths(const Service& caller,
                                      const std::vector<std::string_view>& paths) {
  return rootsOfPaths(caller, paths.size(), [&](size_t k) { return paths[k]; });
}

// The paths given and the volumes of the safety index, which the records' texts outlive.
std::vector<std::string_view> withIndexVolumes(const std::vector<std::string>& extra,
                                               const ledger::State& state) {
  std::vector<std::string_view> paths(extra.begin(), extra.end());
  if (state.GraveyardIndex) {
    paths.insert(paths.end(), state.GraveyardIndex->Volumes.begin(),
                 state.GraveyardIndex->Volumes.end());
  }
  return paths;
}

}  // namespace

std::vector<std::string> graveyardRoots(const Service& s, const std::vector<std::string>& extra,
                                        const ledger::State& state) {
  // The records' texts are taken where they stand, in this order: the paths given and the
  // index's volumes, each tracked file or folder's path and its identity's volume, each file or
  // folder burial's path and each restore cleanup's burial's path.
  const std::vector<std::string_view> head = withIndexVolumes(extra, state);
  const size_t items = 2 * state.Items.size();
  const size_t burials = state.Burials.size();
  const size_t count = head.size() + items + burials + state.RestoreCleanups.size();
  return rootsOfPaths(s, count, [&](size_t k) -> std::string_view {
    if (k < head.size()) return head[k];
    k -= head.size();
    if (k < items) {
      const ledger::Item& item = state.Items[k / 2];
      if (!item.IsFile()) return {};
      if (k % 2 == 0) return item.Path;
      return item.Identity ? std::string_view(item.Identity->Volume) : std::string_view();
    }
    k -= items;
    if (k < burials) {
      const ledger::Burial& burial = state.Burials[k];
      return burial.IsFile() ? std::string_view(burial.Path) : std::string_view();
    }
    const ledger::RestoreCleanup& cleanup = state.RestoreCleanups[k - burials];
    return cleanup.Burial.Grave.empty() ? std::string_view() : std::string_view(cleanup.Burial.Path);
  });
}

std::vector<std::string> registrationGraveyardRoots(const Service& s,
                                                    const std::vector<std::string>& paths,
                                                    const ledger::State& state) {
  std::vector<std::string_view> looked = withIndexVolumes(paths, state);
  looked.reserve(looked.size() + state.Items.size() + state.Burials.size() +
                 state.RestoreCleanups.size());
  // A tracked record's volume is the one its identity was pinned on; only records without one
  // (or with an identity that names no volume) need their path's folders examined.
  for (const auto& item : state.Items) {
    if (!item.IsFile()) continue;
    const bool pinned = item.Identity && !item.Identity->Volume.empty();
    looked.push_back(pinned ? std::string_view(item.Identity->Volume)
                            : std::string_view(item.Path));
  }
  for (const auto& burial : state.Burials) {
    if (burial.IsFile()) looked.push_back(burial.Path);
  }
  for (const auto& cleanup : state.RestoreCleanups) {
    if (!cleanup.Burial.Grave.empty()) looked.push_back(cleanup.Burial.Path);
  }
  return rootsOfPaths(s, looked);
}

std::vector<resolvedGraveyardRoot> resolveGraveyardRoots(const Service& s,
                                                         const std::vector<std::string>& extra,
                                                         const ledger::State& state) {
  return resolveMissingGraveyardRoots(s, {}, graveyardRoots(s, extra, state));
}

std::vector<resolvedGraveyardRoot> resolveMissingGraveyardRoots(
    const Service& s, std::vector<resolvedGraveyardRoot> resolved,
    const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    bool known = std::any_of(resolved.begin(), resolved.end(), [&](const auto& r) {
      return pathcheck::SamePath(r.path, root);
    });
    if (known) continue;
    resolvedGraveyardRoot entry{root, "", Error()};
    auto real = fsOf(s).RealPath(root);
    if (real) {
      entry.real = *real;
    } else {
      entry.err = real.error();
    }
    resolved.push_back(std::move(entry));
  }
  return resolved;
}

namespace {

// A root whose real path could not be had is asked again: it may have come back since.
void resolveAgain(const Service& s, resolvedGraveyardRoot& root) {
  auto real = fsOf(s).RealPath(root.path);
  if (real) {
    root.real = *real;
    root.err = Error();
  } else {
    root.real.clear();
    root.err = real.error();
  }
}

}  // namespace

bool insideGraveyard(const Service& s, std::vector<resolvedGraveyardRoot>& roots,
                     std::string_view path) {
  for (auto& root : roots) {
    if (EqualOrInside(path, root.path)) return true;
    if (root.err) resolveAgain(s, root);
    if (!root.err && !root.real.empty() && EqualOrInside(path, root.real)) return true;
  }
  return false;
}

graveyardCheck::graveyardCheck(const Service& s, std::vector<resolvedGraveyardRoot>& roots)
    : s_(s), roots_(roots), reals_(roots.size()) {
  paths_.reserve(roots.size());
  for (const auto& root : roots) paths_.emplace_back(root.path);
}

bool graveyardCheck::inside(std::string_view path) {
  const pathcheck::PreparedPath prepared(path);
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    resolvedGraveyardRoot& root = roots_[i];
    if (prepared.Same(paths_[i]) || prepared.Inside(paths_[i])) return true;
    if (root.err) resolveAgain(s_, root);
    if (root.err || root.real.empty()) continue;
    auto& known = reals_[i];
    if (!known || known->first != root.real) {
      known.emplace(root.real, pathcheck::PreparedPath::Entry(root.real));
    }
    if (prepared.Same(known->second) || prepared.Inside(known->second)) return true;
  }
  return false;
}

bool missingOnOnlineVolume(const Service& s, std::string_view path, const Error& err,
                           const fs::Identity* identity) {
  if (!graves::notExist(err)) return false;
  std::string volume = volumeRootOf(s, AbsOrGiven(path));
  if (!fsOf(s).RealPath(volume)) return false;
  auto id = fsOf(s).Identify(volume);
  if (!id) return false;
  return identity == nullptr || graves::sameVolume(*id, *identity);
}

Result<PreparedGrave> prepareGrave(const Service& s, std::string_view original, int64_t id,
                                   Time buried_at) {
  fs::FS& fs = fsOf(s);
  std::string root = graveyardRoot(s, original);
  if (Error err = checkGraveyardOwner(s, root, true)) return Fail(err);

  std::string dir;
  for (int attempt = 1;; ++attempt) {
    auto random = graves::randomBytes(3);
    if (!random) return Fail(random.error());
    std::string hex;
    for (unsigned char b : *random) hex += fmt::format("{:02x}", b);
    dir = pathutil::Join({root, fmt::format("{}-{}-{}", id, graveTimeText(buried_at), hex)});
    Error err = fs.MakeGrave(dir);
    if (!err) break;
    if (!Is(err, fs::ErrAlreadyExists) || attempt == 5) return Fail(Wrap(err, "prepare grave"));
  }

  auto graveID = fs.Identify(dir);
  if (!graveID) {
    (void)graves::removePath(dir);
    return Fail(graveID.error());
  }
  std::string leaf = pathutil::Base(original);
  std::string object = pathutil::Join({dir, leaf});
  if (pathutil::IsReservedLeaf(leaf)) {
    auto abs = pathutil::Abs(object);
    if (!abs) {
      (void)graves::removePath(dir);
      return Fail(abs.error());
    }
    object = *abs;
  }
  return PreparedGrave{object, *graveID};
}

Result<bool> sameDirectory(const Service& s, const std::string& a, const std::string& b) {
  fs::FS& fs = fsOf(s);
  auto same = fs.SameName(a, b);
  if (!same) return Fail(same.error());
  if (!*same) return false;
  auto ia = fs.Identify(a);
  if (!ia) return Fail(ia.error());
  auto ib = fs.Identify(b);
  if (!ib) return Fail(ib.error());
  return ia->Serial == ib->Serial && ia->FileID == ib->FileID;
}

namespace {

thread_local graveRootsScope* currentRoots = nullptr;

}  // namespace

graveRootsScope::graveRootsScope() : outer_(currentRoots) { currentRoots = this; }
graveRootsScope::~graveRootsScope() { currentRoots = outer_; }

const std::string* graveRootsScope::known(const std::string& root) {
  if (currentRoots == nullptr) return nullptr;
  auto found = currentRoots->real_.find(root);
  return found == currentRoots->real_.end() ? nullptr : &found->second;
}

void graveRootsScope::remember(const std::string& root, const std::string& real) {
  if (currentRoots != nullptr) currentRoots->real_.emplace(root, real);
}

Result<std::string> graveDir(const Service& s, const ledger::Burial& burial) {
  fs::FS& fs = fsOf(s);
  std::string dir = pathutil::Dir(burial.Grave);
  std::string root = graveyardRoot(s, burial.Path);
  Result<std::string> realRoot = Fail(Error("unresolved"));
  if (const std::string* known = graveRootsScope::known(root)) {
    realRoot = *known;
  } else {
    if (Error err = checkGraveyardOwner(s, root, false)) return Fail(err);
    realRoot = fs.RealPath(root);
    if (realRoot) graveRootsScope::remember(root, *realRoot);
  }
  if (!realRoot) {
    const fs::Identity* volume = burial.GraveID   ? &*burial.GraveID
                                 : burial.Identity ? &*burial.Identity
                                                   : nullptr;
    if (missingOnOnlineVolume(s, root, realRoot.error(), volume)) {
      auto look = fs.Inspect(dir);
      if (!look && missingOnOnlineVolume(s, dir, look.error(), volume)) {
        Error gone = Wrap(look.error(), "graveyard root and grave directory are gone");
        if (!Is(gone, fs::ErrNotFound)) gone = Error(gone.Message(), {gone, fs::ErrNotFound});
        return Fail(gone);
      }
      return Fail(Wrapf(fs::ErrUnsafeToRecycle,
                        "#{}: expected graveyard root is missing; burial layout or ownership is "
                        "unsupported",
                        burial.ID));
    }
    return Fail(Error("resolve graveyard root: " + realRoot.error().Message()));
  }
  // A grave's folder lies straight in its root: a parent spelt as the root is the folder just
  // resolved, and needs neither a second resolution nor a comparison with itself.
  const std::string parent = pathutil::Dir(dir);
  const bool spelt_as_root = parent == root;
  auto realParent = spelt_as_root ? realRoot : fs.RealPath(parent);
  if (!realParent) return Fail(Error("resolve grave parent: " + realParent.error().Message()));

  auto same = spelt_as_root ? Result<bool>(true) : sameDirectory(s, *realParent, *realRoot);
  if (!same) return Fail(same.error());
  std::string name = pathutil::Base(dir);
  std::string prefix = fmt::format("{}-", burial.ID);
  if (*same && name.compare(0, prefix.size(), prefix) == 0 &&
      pathcheck::SamePath(pathutil::Base(burial.Grave), pathutil::Base(burial.Path))) {
    return dir;
  }
  return Fail(Errorf("#{}: {} is not a grave in the graveyard", burial.ID, burial.Grave));
}

VerifiedGrave verifyGrave(const Service& s, const ledger::Burial& burial,
                          const fs::Identity* dirSeen) {
  fs::FS& fs = fsOf(s);
  if (!burial.IdentityMismatch.empty()) {
    return {"", Wrapf(fs::ErrUnsafeToRecycle, "#{}: identity mismatch; never purge: {}",
                      burial.ID, burial.IdentityMismatch)};
  }
  auto dir = graveDir(s, burial);
  if (!dir) return {"", dir.error()};
  if (!burial.GraveID || !burial.Identity) {
    return {"", Errorf("#{}: the burial record lacks the identities needed to verify its grave",
                       burial.ID)};
  }
  auto found = dirSeen ? Result<fs::Identity>(*dirSeen) : fs.Identify(*dir);
  if (!found) return {"", Wrapf(found.error(), "#{}: grave {}", burial.ID, *dir)};
  if (!(*found == *burial.GraveID)) {
    return {"", Wrapf(fs::ErrUnsafeToRecycle, "#{}: {} is no longer the grave Velmoria made",
                      burial.ID, *dir)};
  }
  auto names = graves::listDirectory(fs, *dir, *found);
  if (!names) return {"", names.error()};
  if (names->empty()) {
    return {*dir, Error(fmt::format("#{}: {}; its object was removed outside Velmoria; yeld purge "
                                    "{} clears the record",
                                    burial.ID, ErrGraveEmpty.Message(), burial.ID),
                        {ErrGraveEmpty})};
  }
  bool onlyObject = names->size() == 1;
  if (onlyObject) {
    auto same = fs.SameName((*names)[0], pathutil::Base(burial.Grave));
    onlyObject = same && *same;
  }
  if (!onlyObject) {
    return {"", Wrapf(fs::ErrUnsafeToRecycle,
                      "#{}: grave {} holds something besides the buried object", burial.ID,
                      *dir)};
  }
  auto object = fs.Identify(burial.Grave);
  if (!object) return {"", Wrapf(object.error(), "#{}", burial.ID)};
  if (!(*object == *burial.Identity)) {
    return {"", Wrapf(fs::ErrUnsafeToRecycle, "#{}: {} is not the object that was buried",
                      burial.ID, burial.Grave)};
  }
  return {*dir, Error()};
}

}  // namespace yeld::lifecycle::internal
