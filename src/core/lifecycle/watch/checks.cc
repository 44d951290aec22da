// What keeps folder policies away from what they must not touch: the folder must still be the
// approved one, an item must still be inside its policy's automatic scope, downloads still in
// progress are left alone, excluded folders and filtered children are not taken, and spared
// objects stay exempt.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/ledger/watchfilter.h"
#include "core/fs/locator.h"
#include "core/lifecycle/watch/internal.h"
#include "errors/quote.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

using namespace internal::watches;

namespace {

// Compared with names already in lower case, so each entry here must be lower case as well.
constexpr std::array<std::string_view, 16> kDownloadSuffixes = {
    ".crdownload", ".crswap", ".part", ".partial", ".download", ".filepart", ".tmp", ".td",
    ".td.cfg",     ".xltd",   ".!qb",  ".!ut",     ".!bt",      ".bc!",      ".opdownload",
    ".aria2"};

// The size test must come first: without it the subtraction would wrap around for a text shorter
// than the suffix.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The pointer leads into state.Watches and is valid only until that vector changes. Null means
// that no policy has this ID.
const ledger::WatchPolicy* policyOf(const ledger::State& state, int64_t id) {
  for (const auto& p : state.Watches) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

// An exemption holds for one policy and one object, so an object spared from one policy can still
// be taken by another.
bool exempted(const ledger::State& state, int64_t policy, const fs::Identity& identity) {
  return std::any_of(state.WatchExemptions.begin(), state.WatchExemptions.end(),
                     [&](const ledger::WatchExemption& e) {
                       return e.WatchID == policy && sameObject(e.Identity, identity);
                     });
}

bool metadataName(std::string_view name) {
  return pathutil::IsExplorerMetadata(name) || guard::IsSystemMetadata(name);
}

}  // namespace

namespace internal::watches {

// Builds a guard for folder policies from a copy, leaving s.Guard as it is. A kept path is lifted
// only when it is the same path as an allowed one; one merely inside an allowed folder stays kept.
guard::Guard watchGuard(const Service& s) {
  guard::Guard g = s.Guard;
  std::erase_if(g.Keep, [&](const std::string& kept) {
    return std::any_of(g.WatchAllowed.begin(), g.WatchAllowed.end(),
                       [&](const std::string& allowed) { return pathcheck::SamePath(kept, allowed); });
  });
  return g;
}

bool isDesktopWatch(const Service& s, const ledger::WatchPolicy& policy) {
  if (s.Guard.IsDesktopDir(policy.Path)) return true;
  return std::any_of(policy.Aliases.begin(), policy.Aliases.end(),
                     [&](const std::string& alias) { return s.Guard.IsDesktopDir(alias); });
}

// Tests the suffix of the last name, then climbs the path looking for a folder called "dwnldata"
// in any case. For /d/dwnldata/a/b.txt no suffix fits, but the climb passes b.txt and a and stops
// with true at dwnldata. Whole names are compared, so /d/DwnlDatax/b.txt is no match.
bool watchDownload(std::string_view path) {
  const std::string name = lowerAscii(pathutil::Base(path));
  for (std::string_view suffix : kDownloadSuffixes) {
    if (endsWith(name, suffix)) return true;
  }
  std::string current = pathutil::Clean(path);
  for (;;) {
    if (lowerAscii(pathutil::Base(current)) == "dwnldata") return true;
    std::string parent = pathutil::Dir(current);
    // At the top Dir returns its own argument, which ends the climb.
    if (parent == current) return false;
    current = std::move(parent);
  }
}

Result<std::vector<std::string>> listFolder(const Service& s, const std::string& path) {
  auto id = s.FS->Identify(path);
  if (!id) return Fail(id.error());
  return fs::ListFolder(*s.FS, path, *id);
}

// `entries` must be the names in the folder of `path`. The suffix is added to the full name:
// video.mp4 is held back by Video.MP4.aria2 but not by video.aria2. The message shows the sidecar
// in the spelling it has on disk.
Error watchSidecar(const std::string& path, const std::vector<std::string>& entries) {
  const std::string sidecar = lowerAscii(pathutil::Base(path)) + ".aria2";
  for (const auto& entry : entries) {
    if (lowerAscii(entry) == sidecar) {
      return Errorf("download resume sidecar is still present: {}",
                    pathutil::Join({pathutil::Dir(path), entry}));
    }
  }
  return Error();
}

// The name is tested before the folder is listed, so a temporary name is reported even where
// listing fails. A failed listing is returned as an error and not taken to mean that there is no
// sidecar.
Error checkWatchDownload(const Service& s, const std::string& path) {
  if (watchDownload(path)) return Errorf("download temporary name is still present: {}", path);
  auto entries = listFolder(s, pathutil::Dir(path));
  if (!entries) return entries.error();
  return watchSidecar(path, *entries);
}

// Maps each name in lower case to its spelling on disk. One such map serves
// checkWatchDownloadAmong for many items of a folder, where checkWatchDownload lists the folder
// for each call.
Result<siblingNames> lowerNames(const Service& s, const std::string& folder) {
  auto entries = listFolder(s, folder);
  if (!entries) return Fail(entries.error());
  siblingNames names;
  for (const auto& e : *entries) names.emplace(lowerAscii(e), e);
  return names;
}

// `siblings` must come from lowerNames for the folder that holds `path`; the lookup depends on its
// lower-case keys.
Error checkWatchDownloadAmong(const std::string& path, const siblingNames& siblings) {
  if (watchDownload(path)) return Errorf("download temporary name is still present: {}", path);
  const std::string sidecar = lowerAscii(pathutil::Base(path)) + ".aria2";
  auto found = siblings.find(sidecar);
  if (found == siblings.end()) return Error();
  // Passing the one name found through watchSidecar keeps the message the same as in
  // checkWatchDownload.
  return watchSidecar(path, {found->second});
}

// Refuses an item that is an excluded folder or contains one, since burying a parent would take
// the excluded folder along. An exclusion of /w/a/keep therefore also stops /w/a.
Error checkWatchExclusions(const Service& s, const std::string& path, const fs::Identity& identity,
                           const ledger::WatchPolicy& policy) {
  for (const auto& exclusion : policy.Exclusions) {
    bool excluded = sameObject(exclusion.Identity, identity) ||
                    pathcheck::SamePath(path, exclusion.Path) ||
                    pathcheck::IsInside(exclusion.Path, path);
    if (!excluded) {
      // The recorded path did not match, but the folder may have moved since, so its present place
      // is looked up by identity. If it is not found or lookup is unsupported, the next exclusion
      // is tried; any other error stops the check, because the item could not be shown to be free
      // of exclusions.
      auto located = s.FS->Locate(exclusion.Identity);
      if (!located) {
        if (Is(located.error(), fs::ErrNotFound) || Is(located.error(), fs::ErrUnsupported)) {
          continue;
        }
        return located.error();
      }
      excluded = pathcheck::SamePath(path, *located) || pathcheck::IsInside(*located, path);
    }
    if (excluded) {
      return guard::Refuse(
          path, fmt::format("excluded folder #{}; explicitly clear its watch exclusion to resume",
                            exclusion.ID));
    }
  }
  return Error();
}

// Returns no error when the item passes. The size is read only for files under a size filter;
// otherwise it stays 0.
Error checkWatchFilter(const Service& s, const std::string& path, const fs::Identity& identity,
                       bool is_dir, const ledger::WatchPolicy& policy) {
  if (!policy.HasFilters()) return Error();
  int64_t size = 0;
  if (!is_dir && policy.HasSizeFilter()) {
    auto observation = s.FS->ObserveWatch(path, false);
    if (!observation) return observation.error();
    observation->Release();
    // The size was read through the path, so it counts only if the same object is still there.
    // Without this test a file swapped in under the name would be judged in place of the item.
    if (!sameObject(observation->Snapshot.Identity, identity)) {
      return Wrap(fs::ErrUnsafeToRecycle, "object identity changed during filter check");
    }
    size = observation->Snapshot.Size;
  }
  std::string reason = ledger::WatchFilterSkipReason(path, size, is_dir, policy);
  if (!reason.empty()) return guard::Refuse(path, reason);
  return Error();
}

// Removes an item from the state once a filter has refused it, and returns the event to record.
// Only a RefusedError does this; after a failed read, for example, the item stays. An empty result
// means the state was not changed, which is also the case for items of another source or policy.
std::optional<ledger::Event> dropFilteredWatchItem(const Service& s, ledger::State& state,
                                                   int64_t policy, const std::string& path,
                                                   const fs::Identity& identity,
                                                   const Error& refusal) {
  const auto* refused = As<guard::RefusedError>(refusal);
  if (!refused) return std::nullopt;
  int index = state.FindIdentity(identity);
  if (index < 0) return std::nullopt;
  // A copy, because the erase below destroys the element while the event still needs its ID.
  const ledger::Item item = state.Items[index];
  if (item.Source != "watch" || item.WatchID != policy) return std::nullopt;
  dropWatchBurial(state, item.ID);
  state.Items.erase(state.Items.begin() + index);
  return ledger::Event{now(s), "canceled", item.ID, path,
                       "folder policy filter: " + refused->Reason};
}

// Keeps a directory from being taken when it is a watched folder or has one inside. Without an
// `identity` only paths are compared, and files pass at once.
Error checkWatchedFolders(const Service& s, const ledger::State& state, const std::string& path,
                          const fs::Identity* identity, bool is_dir) {
  if (!is_dir || state.Watches.empty()) return Error();
  auto real = s.FS->RealPath(path);
  if (!real) return real.error();
  for (const auto& policy : state.Watches) {
    bool refused = (identity && *identity == policy.Identity) ||
                   pathcheck::SamePath(*real, policy.Path) ||
                   pathcheck::IsInside(policy.Path, *real);
    // The recorded path may be out of date. If the policy's own folder is no longer there, it is
    // located by identity: with /w/dl moved to /w/elsewhere/dl, the recorded path does not stop
    // /w/elsewhere, but the located one does.
    if (!refused) {
      std::string folder;
      auto at = s.FS->Identify(policy.Path);
      if (at && sameObject(*at, policy.Identity)) {
        folder = policy.Path;
      } else {
        auto located = s.FS->Locate(policy.Identity);
        if (!located) {
          // A folder that cannot be found gives no path to compare, so this policy is passed over.
          // Other errors leave the answer open and end the check.
          if (Is(located.error(), fs::ErrNotFound) || Is(located.error(), fs::ErrUnsupported)) {
            continue;
          }
          return located.error();
        }
        folder = *located;
      }
      refused = pathcheck::SamePath(folder, *real) || pathcheck::IsInside(folder, *real);
    }
    if (refused) return guard::Refuse(path, "it is or contains a watched folder");
  }
  return Error();
}

// Decides whether checkWatchScope applies at all: the item must come from a policy, and either its
// lifespan ran out or an approved watch is set on the service. Any other move passes that check
// untouched.
bool watchMove(const Service& s, std::string_view reason, const ledger::Item& item) {
  return item.Source == "watch" && (reason == kReasonExpired || s.op.approvedWatch != nullptr);
}

Error checkWatchScope(const Service& s, const ledger::State& state, const std::string& path,
                      std::string_view reason, const ledger::Item& item) {
  if (!watchMove(s, reason, item)) return Error();
  const ledger::WatchPolicy* policy = policyOf(state, item.WatchID);
  if (!policy) return guard::Refuse(path, "folder policy is no longer active");
  if (!WatchApproved(*policy)) {
    // Waiting for approval is a plain error and not a refusal, so code that looks for a
    // RefusedError, as dropFilteredWatchItem does, does not take it for one. Consent given at
    // revision 3 no longer covers a policy now at revision 4, which waits as well.
    if (policy->Consent == "pending" ||
        (policy->Consent == "approved" && policy->ApprovedRev != policy->Rev)) {
      return Error("folder policy awaits approval; existing lifespan paused");
    }
    return guard::Refuse(path, "folder policy is no longer active");
  }
  // Without an identity no exemption could be recognized, so such an item is refused like a spared
  // one.
  if (!item.Identity || exempted(state, policy->ID, *item.Identity)) {
    return guard::Refuse(path, "object was explicitly spared or restored");
  }
  if (auto folder = WatchPath(s, *policy); !folder) return folder.error();
  auto real = s.FS->RealPath(path);
  if (!real) return real.error();
  // Only direct children of the watched folder are in scope, compared by identity and not by path.
  // An item moved from dl/a.bin to dl/sub/a.bin has left, although it is still below dl.
  auto parent = s.FS->IdentifyFollowing(pathutil::Dir(*real));
  if (!parent) return parent.error();
  if (!sameObject(*parent, policy->Identity)) {
    return guard::Refuse(path, "it left the watched folder");
  }
  const std::string name = pathutil::Base(*real);
  if (metadataName(name)) return guard::Refuse(path, "system metadata is never buried automatically");
  if (isDesktopWatch(s, *policy) && guard::IsDesktopShortcut(name)) {
    return guard::Refuse(path, "desktop shortcut is protected by default");
  }
  if (Error err = checkWatchExclusions(s, path, *item.Identity, *policy)) return err;
  return checkWatchFilter(s, *real, *item.Identity, item.IsDir, *policy);
}

// Does nothing for policy 0, a missing identity or a policy not in the state. An existing
// exemption is left alone, so the first reason and time stay.
void spareWatch(ledger::State& state, int64_t policy, const fs::Identity* identity,
                const std::string& path, std::string_view reason, Time at) {
  if (policy == 0 || !identity || !policyOf(state, policy)) return;
  if (exempted(state, policy, *identity)) return;
  ledger::WatchExemption exemption;
  exemption.WatchID = policy;
  exemption.Identity = *identity;
  exemption.Path = path;
  exemption.Reason = std::string(reason);
  exemption.KeptAt = at;
  state.WatchExemptions.push_back(std::move(exemption));
}

// Exempts an object from the named policy and from each policy whose folder encloses `path`. The
// climb starts at the parent, so a watched folder is not exempted from its own policy by it.
void spareWatchObject(const Service& s, ledger::State& state, int64_t policy,
                      const fs::Identity* identity, const std::string& path,
                      std::string_view reason) {
  // Done apart from the climb, because the object may no longer lie under the folder of this
  // policy.
  spareWatch(state, policy, identity, path, reason, now(s));
  if (!identity) return;
  std::string dir = pathutil::Dir(path);
  for (;;) {
    auto id = s.FS->IdentifyFollowing(dir);
    // spareWatch appends to WatchExemptions and not to Watches, so this loop stays valid. The path
    // comparison still finds a policy when the folder cannot be identified.
    for (const auto& w : state.Watches) {
      if ((id && sameObject(*id, w.Identity)) || pathcheck::SamePath(w.Path, dir)) {
        spareWatch(state, w.ID, identity, path, reason, now(s));
      }
    }
    std::string parent = pathutil::Dir(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
}

}  // namespace internal::watches

std::vector<ledger::WatchExemption> WatchExemptionDetails(const Service& s,
                                                          const ledger::State& state,
                                                          int64_t policy) {
  std::vector<ledger::WatchExemption> out;
  for (const auto& e : state.WatchExemptions) {
    if (e.WatchID != policy) continue;
    ledger::WatchExemption shown = e;
    std::string folder;
    for (const auto& p : state.Watches) {
      if (p.ID == policy) folder = p.Path;
    }
    // The policy's folder and the recorded path are given as places to look near. If the object is
    // not found, the recorded path is shown.
    if (auto located = fs::LocateNear(*s.FS, e.Identity, {folder, e.Path})) shown.Path = *located;
    if (shown.Reason.empty()) shown.Reason = "unknown (legacy exemption)";
    out.push_back(std::move(shown));
  }
  return out;
}

// Lists the folder once and gives at most one skip per entry. A download and its sidecar both
// appear: video.mp4 because of the sidecar, Video.MP4.aria2 because of its own suffix.
Result<std::vector<WatchSkip>> WatchDownloadSkips(const Service& s, const std::string& folder) {
  auto entries = listFolder(s, folder);
  if (!entries) return Fail(entries.error());
  std::vector<WatchSkip> skips;
  for (const auto& name : *entries) {
    const std::string path = pathutil::Join({folder, name});
    std::string message;
    if (watchDownload(path)) {
      message = fmt::format("download temporary name is still present: {}", path);
    } else if (Error err = watchSidecar(path, *entries)) {
      message = err.Message();
    }
    if (message.empty()) continue;
    // The path is quoted because a file name may hold shell syntax, such as $( ), that would
    // otherwise run with the command.
    skips.push_back(WatchSkip{path, "因为像下载临时文件而跳过：" + message,
                              fmt::format("yeld add {} <lifespan>", shownShellQuote(path))});
  }
  return skips;
}

std::optional<ledger::Stability> WatchStatus(const Service& s, const ledger::Item& item,
                                              Time at) {
  return ledger::WatchStatus(item, at, s.options.WatchStableWindow);
}

}  // namespace yeld::lifecycle
