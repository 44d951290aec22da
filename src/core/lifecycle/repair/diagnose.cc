// The diagnosis of pending graves and the hard-link analysis of a grave: whether every other
// name of each hard-linked file inside it lies in a verified grave of this graveyard.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>

#include "core/fs/kept_helpers.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/repair/internal.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

using namespace internal;

namespace internal {

namespace {

// Explains pending graves and finds where the other names of their hard-linked files lie. One pass
// identifies the directories of the recorded graves, and the resulting map serves each diagnosis.
// A grave that is being purged, or whose error mentions hard links, is walked; the names of its
// multi-link files are resolved and looked up in that map. Names outside it count as external,
// names in other graves make those burials peers. Whatever cannot be settled marks the analysis
// incomplete or failed, and such an analysis never allows a forced purge.
fs::HardlinkInspector* inspectorOf(const Service& s) {
  return dynamic_cast<fs::HardlinkInspector*>(s.FS);
}

// Works on its own lower-cased copy, so "Hard links" matches too. The cast to unsigned char
// matters: tolower is undefined for negative char values.
bool speaksOfHardLinks(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("hard link") != std::string::npos;
}

// The walk of one grave. It holds references to the caller's objects and writes straight into the
// caller's analysis, so it must not outlive them. The index stays for the whole walk, which lets
// many files share one search of the graves.
struct hardlinkScan {
  const Service& s;
  fs::HardlinkInspector& inspector;
  const verifiedDirs& dirs;
  const ledger::Burial& burial;
  graveLinkIndex index;  // the verified graves on the volume
  std::set<int64_t> seen;
  int64_t counter = 0;
  hardlinkAnalysis& a;

  // Null means that no verified grave holds the path, which classify counts as outside. The grave
  // under analysis is itself among the candidates.
  const verifiedGraveDir* holder(const std::string& real) const {
    for (const auto& [id, v] : dirs) {
      if (pathWithinDir(s, real, v.real)) return &v;
    }
    return nullptr;
  }

  void classify(const std::string& path, const fs::HardlinkInspection& file) {
    ++a.hardlinkFiles;
    if (auto real = s.FS->RealPath(path); !real) {
      a.err = real.error();
      return;
    }
    auto names = hardlinkNamesOf(s, inspector, path, file, index);
    if (!names) {
      a.err = names.error();
      return;
    }
    // Every link must be accounted for. With Links 3, two listed names and none unnamed give 2 <
    // 3, so the analysis is incomplete; one found name with two unnamed outside gives 3 and
    // passes.
    if (names->incomplete ||
        static_cast<int64_t>(names->names.size()) + names->unnamedOutside < file.Links) {
      a.incomplete = true;
      return;
    }
    a.externalLinks += names->unnamedOutside;
    for (const std::string& name : names->names) {
      auto real = s.FS->RealPath(name);
      if (!real) {
        a.incomplete = true;
        return;
      }
      const verifiedGraveDir* v = holder(pathutil::Clean(*real));
      if (!v) {
        ++a.externalLinks;
        if (a.externalSamples.size() < 3) a.externalSamples.push_back(*real);
      } else if (v->burial.ID != burial.ID && seen.insert(v->burial.ID).second) {
        // A name in the analysed grave is neither external nor a peer. The set lets a peer that
        // shares several files be reported once, keeping peerIDs and peerPaths in step.
        a.peerIDs.push_back(v->burial.ID);
        a.peerPaths.push_back(v->burial.Path);
      }
    }
  }

  // Depth first. The flags checked on entry stop the remaining siblings as well, and directories
  // and symlinks count towards the limit: path 50001 makes the analysis incomplete.
  void walk(const std::string& path) {
    if (a.incomplete || a.err) return;
    if (++counter > kHardlinkScanLimit) {
      a.incomplete = true;
      return;
    }
    auto seen = inspector.InspectHardlinks(path);
    if (!seen) {
      a.err = seen.error();
      return;
    }
    // Hard links cannot cross volumes, so an entry with another serial does not belong to this
    // analysis. It ends the walk as incomplete instead of being passed over.
    if (seen->Identity.Serial != burial.GraveID->Serial || (seen->Mode & fs::ModeIrregular)) {
      a.incomplete = true;
      return;
    }
    // Links are not followed, which keeps the walk inside the grave's own tree.
    if (seen->Mode & fs::ModeSymlink) return;
    if (seen->Mode & fs::ModeDir) {
      auto names = graves::listDirectory(*s.FS, path);
      if (!names) {
        a.err = names.error();
        return;
      }
      for (const std::string& name : *names) walk(pathutil::Join({path, name}));
      return;
    }
    if (seen->Links < 2) return;
    classify(path, *seen);
  }
};

}  // namespace

// Compares by name first, then by identity: for /g/7/x/y and /g/7 it climbs to /g/7/x, then /g/7,
// and asks whether that is the same directory. The path itself need not exist below it. A failed
// comparison counts as not inside.
bool pathWithinDir(const Service& s, const std::string& path, const std::string& dir) {
  auto same = [&](const std::string& a) {
    auto r = sameDirectory(s, a, dir);
    return r && *r;
  };
  if (pathcheck::SamePath(path, dir)) return same(path);
  if (!pathcheck::IsInside(path, dir)) return false;
  // The leading part of the path that names the directory must be the directory itself.
  std::string lead = pathutil::Clean(path);
  for (std::string up = pathutil::Dir(lead); up != lead; up = pathutil::Dir(lead)) {
    lead = up;
    if (pathcheck::SamePath(lead, dir)) return same(lead);
  }
  return false;
}

// Admits a burial only if its directory still has the recorded identity. Failures drop the burial
// silently, so names in its grave later count as outside, which leans towards refusing a purge.
// Users of the map rely on GraveID being set in every entry.
verifiedDirs verifiedBurialDirs(const Service& s, const ledger::State& state) {
  verifiedDirs dirs;
  for (const ledger::Burial& b : state.Burials) {
    if (!b.Kind.empty() || !b.GraveID || !b.Identity || !b.IdentityMismatch.empty()) continue;
    auto dir = graveDir(s, b);
    if (!dir) continue;
    auto id = s.FS->Identify(*dir);
    if (!id || !(*id == *b.GraveID)) continue;
    auto real = s.FS->RealPath(*dir);
    if (!real) continue;
    dirs.emplace(b.ID, verifiedGraveDir{b, *dir, pathutil::Clean(*real)});
  }
  return dirs;
}

std::vector<std::string> allowedGraveDirsForVolume(const verifiedDirs& dirs,
                                                   const ledger::Burial& burial) {
  std::vector<std::string> out;
  if (!burial.GraveID) return out;
  for (const auto& [id, v] : dirs) {
    if (v.burial.GraveID->Serial == burial.GraveID->Serial) out.push_back(v.real);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Starts at the buried object, not at the grave directory around it. Counts gathered before an
// early stop remain in the result, so read them together with incomplete and err.
hardlinkAnalysis analyzeBurialHardlinks(const Service& s, const verifiedDirs& dirs,
                                        const ledger::Burial& burial) {
  hardlinkAnalysis a;
  fs::HardlinkInspector* inspector = inspectorOf(s);
  if (!inspector || !dirs.contains(burial.ID)) {
    a.incomplete = true;
    return a;
  }
  graveLinkIndex index;
  index.graveDirs = allowedGraveDirsForVolume(dirs, burial);
  hardlinkScan scan{s, *inspector, dirs, burial, std::move(index), {}, 0, a};
  scan.walk(burial.Grave);
  return a;
}

Result<linkNames> hardlinkNamesOf(const Service& s, fs::HardlinkInspector& inspector,
                                  const std::string& path, const fs::HardlinkInspection& file,
                                  graveLinkIndex& index) {
  linkNames out;
  auto listed = inspector.HardlinkNames(path);
  if (listed) {
    out.names = std::move(*listed);
    return out;
  }
  // Only a system that cannot list names leads to the search through the graves; other errors go
  // to the caller.
  if (!Is(listed.error(), fs::ErrUnsupported)) return Fail(listed.error());
  if (!index.built) {
    // Set before the walk, so a search that fails is not repeated for the next file; its
    // incomplete flag answers for that file too.
    index.built = true;
    // One counter for all grave directories together, not one for each.
    int64_t counter = 0;
    std::function<void(const std::string&)> look = [&](const std::string& p) {
      if (index.incomplete) return;
      if (++counter > kHardlinkScanLimit) {
        index.incomplete = true;
        return;
      }
      auto seen = inspector.InspectHardlinks(p);
      if (!seen) {
        index.incomplete = true;
        return;
      }
      if (seen->Mode & fs::ModeSymlink) return;
      if (seen->Mode & fs::ModeDir) {
        auto names = graves::listDirectory(*s.FS, p);
        if (!names) {
          index.incomplete = true;
          return;
        }
        for (const std::string& name : *names) look(pathutil::Join({p, name}));
        return;
      }
      if (seen->Links >= 2) {
        // Keyed by volume and file ID, names of the same file gather in one entry even when they
        // lie in different graves.
        index.names[{seen->Identity.Serial, seen->Identity.FileID}].push_back(p);
      }
    };
    for (const std::string& dir : index.graveDirs) look(dir);
  }
  // After a partial search a missing name may lie in the part not reached, so it must not be
  // counted as outside.
  if (index.incomplete) {
    out.incomplete = true;
    return out;
  }
  if (auto found = index.names.find({file.Identity.Serial, file.Identity.FileID});
      found != index.names.end()) {
    out.names = found->second;
  }
  const int64_t found = static_cast<int64_t>(out.names.size());
  // Links 3 with two names found leaves 1 outside. If more names than links were found, the count
  // stays 0.
  if (found < file.Links) out.unnamedOutside = file.Links - found;
  return out;
}

// Sets a kind from the status first; the hard-link analysis may then replace it. Without a burial
// record only the path is known and no repair is offered.
GraveDiagnostic diagnosePendingGrave(const Service& s, const verifiedDirs& dirs,
                                     const PendingGrave& p) {
  GraveDiagnostic d;
  d.ID = p.Number();
  d.Manifest = p.Manifest;
  d.Status = p.Status;
  d.Error = p.Error;
  d.Kind = p.Status == kPendingEmpty     ? "empty"
           : p.Status == kPendingPending ? "pending"
           : p.Status == kPendingPurging ? "purging_stuck"
                                         : "other";
  if (!p.Burial) {
    d.Path = p.Path.empty() ? p.Manifest : p.Path;
    return d;
  }
  const ledger::Burial& b = *p.Burial;
  d.Path = b.Path;
  d.Grave = b.Grave;
  d.IsDir = b.IsDir;
  d.Size = b.Size;
  if (!b.Kind.empty()) return d;
  if (!verifyGrave(s, b).err) {
    d.CanResurrect = p.Status == kPendingPurging || p.Status == kPendingPending;
  }
  if (p.Status == kPendingPurging || speaksOfHardLinks(p.Error)) {
    hardlinkAnalysis a = analyzeBurialHardlinks(s, dirs, b);
    d.HardlinkFiles = a.hardlinkFiles;
    d.ExternalLinks = a.externalLinks;
    d.ExternalSamples = a.externalSamples;
    d.PeerBurialIDs = a.peerIDs;
    d.PeerPaths = a.peerPaths;
    // One external name is enough to decide, even in a partial analysis. The internal verdict
    // needs a complete one: two hard-linked files with incomplete set keep the earlier kind.
    if (a.externalLinks > 0) {
      d.Kind = "external_hardlink";
      d.CanForcePurge = false;
    } else if (a.hardlinkFiles > 0 && !a.incomplete && !a.err) {
      d.Kind = "internal_hardlink";
      d.CanForcePurge = true;
    }
  }
  return d;
}

// Meant for an analysis already judged a refusal: with no external links and no error, it reports
// incomplete verification. Counted external links take precedence over an error.
std::string formatExternalHardlinkRefusal(int64_t id, const hardlinkAnalysis& a) {
  if (a.externalLinks == 0 && a.err) {
    return fmt::format("#{}: refusing to purge: cannot verify hard links: {}", id, a.err.Message());
  }
  if (a.externalLinks == 0) {
    return fmt::format("#{}: refusing to purge: hard-link verification incomplete: {}", id,
                       fs::ErrUnsafeToRecycle.Message());
  }
  const std::string sample =
      a.externalSamples.empty() ? std::string() : " (" + a.externalSamples[0] + ")";
  return fmt::format("#{}: refusing to purge: {} hard link(s) still exist outside the graveyard{}: {}",
                     id, a.externalLinks, sample, fs::ErrUnsafeToRecycle.Message());
}

}  // namespace internal

namespace {

// The pending view's error travels beside the list and does not stop the diagnoses.
Diagnoses diagnose(const Service& s, const ledger::State& state) {
  Diagnoses out;
  PendingList pending = pendingGraves(s, state);
  out.err = pending.err;
  // Identifying every grave's folder is the costly part; without a pending grave it is not needed.
  if (pending.graves.empty()) return out;
  const verifiedDirs dirs = verifiedBurialDirs(s, state);
  for (const PendingGrave& p : pending.graves) out.graves.push_back(diagnosePendingGrave(s, dirs, p));
  out.err = pending.err;
  return out;
}

}  // namespace

Diagnoses DiagnosePendingGraves(const Service& caller) {
  Service s = graves::readOnlyCopy(caller);
  auto state = s.Store.Inspect();
  if (!state) {
    Diagnoses out;
    out.err = state.error();
    return out;
  }
  return diagnose(s, *state);
}

// A state with its burials loaded is used directly; otherwise they are loaded into a copy, as the
// caller's state is const.
Diagnoses DiagnosePendingGraves(const Service& caller, const ledger::State& state) {
  Service s = graves::readOnlyCopy(caller);
  if (state.graveyardLoaded) return diagnose(s, state);
  // Only the snapshot is read; store.json is taken as the caller read it. The copy, tens of
  // thousands of records once its burials are in, is freed on a kept helper: the diagnoses hold
  // nothing of it, and a resident's caller (the tray's refresh) waits for nothing else.
  auto whole = std::make_shared<ledger::State>(state);
  Diagnoses out;
  if (Error err = s.Store.LoadGraveyard(*whole)) {
    out.err = err;
  } else {
    out = diagnose(s, *whole);
  }
  fs::ReleaseWithKeptHelpers([whole = std::move(whole)]() mutable { whole.reset(); });
  return out;
}

}  // namespace yeld::lifecycle
