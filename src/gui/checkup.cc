// The space checkup and the suggested watch folders as the window offers them. Both take the
// call mutex only while they copy what they need from the service and the ledger; the probe and
// the scan, which touch the disk, run without it, within their own time budgets.
#include <fmt/format.h>

#include <set>
#include <unordered_set>

#include "checkup/dirfs.h"
#include "checkup/scanner.h"
#include "checkup/suggest.h"
#include "core/ledger/watchfilter.h"
#include "core/lifecycle/watch/watch.h"
#include "gui/api.h"
#include "pathutil/pathutil.h"
#include "procrun/env.h"

namespace yeld::gui {

namespace {

// On both paths one context with this budget covers the probe and the checks on each folder it
// found. When it runs out, the folders accepted so far are still used.
constexpr std::chrono::milliseconds kProbeBudget{1500};

// The object, whatever volume path names it: a bind mount shows a folder under a mount point
// of its own, with the same serial and file ID.
std::string idKey(const fs::Identity& id) {
  // Only the serial and the file ID go into the key, so two mounts of one object give the same
  // text. The separator keeps serial 1 with ID 23 apart from serial 12 with ID 3.
  const fs::Identity n = id.Normalized();
  return fmt::format("{}\x1f{}", n.Serial, n.FileID);
}

// Trailing separators are dropped so that two spellings of one folder compare equal. A key made
// only of separators ends up empty, which the comparisons below treat as matching nothing.
std::string compareKey(std::string_view path) {
  if (path.empty()) return "";
  std::string k = checkup::dirfs::Key(path);
  while (!k.empty() && (k.back() == '/' || k.back() == '\\')) k.pop_back();
  return k;
}

// Whether b is a or lies inside it.
bool sameOrAncestor(std::string_view a, std::string_view b) {
  const std::string ka = compareKey(a), kb = compareKey(b);
  if (ka.empty() || kb.empty()) return false;
  if (ka == kb) return true;
  // The 2 stands for a separator and at least one character after it. With a = "/a/b" (4
  // characters), "/a/b/c" has 6 and a separator at index 4, so it lies inside; "/a/bc" is too
  // short, and "/a/bcd" has no separator there.
  return kb.size() >= ka.size() + 2 && kb.starts_with(ka) &&
         (kb[ka.size()] == '/' || kb[ka.size()] == '\\');
}

// Expects keys already made by compareKey. Equality does not count: SuggestedFolders marks a
// folder that is itself watched, but drops one that lies below a watch.
bool strictlyInside(std::string_view key, std::string_view root) {
  std::string r(root);
  while (!r.empty() && (r.back() == '/' || r.back() == '\\')) r.pop_back();
  return !r.empty() && key.size() >= r.size() + 2 && key.starts_with(r) &&
         (key[r.size()] == '/' || key[r.size()] == '\\');
}

// Appends the path as given and, where it resolves to different text, the resolved one too, so
// later comparisons by text work for either spelling. A path that cannot be resolved is kept as
// given.
void appendPathAndReal(fs::FS* fsys, const std::string& path, std::vector<std::string>& out) {
  if (path.empty()) return;
  out.push_back(path);
  if (fsys == nullptr) return;
  if (auto real = fsys->RealPath(path); real && !real->empty() && *real != path) {
    out.push_back(*real);
  }
}

struct WatchRule {
  ledger::WatchPolicy policy;
  std::vector<std::string> roots;
};

// What one scan keeps out, taken from the ledger once and read only afterwards.
struct RadarSnapshot {
  // watchPaths holds the path of every watch, approved or not, and keeps folders from being
  // offered; watchRules holds only the watches that pass qualifies, and hides by their filters.
  std::vector<std::string> trackedPaths, sparedPaths, watchPaths, excludeDirs;
  std::unordered_set<std::string> excludedIDs;
  std::vector<WatchRule> watchRules;
  guard::Guard guard;
  // Borrowed from the service and used after the call mutex is released. When null, the identity
  // and real path checks are skipped.
  fs::FS* fsys = nullptr;

  bool matchesRule(const WatchRule& rule, const std::string& parent,
                   const std::optional<fs::Identity>& parentID) const {
    // Identity is compared for the direct parent only, so it recognises a watched folder reached
    // by another path but not its subfolders; those are matched by the roots below. An empty file
    // ID must not match, or two unknown identities would count as the same folder.
    if (parentID && parentID->Serial == rule.policy.Identity.Serial &&
        parentID->FileID == rule.policy.Identity.FileID && !parentID->FileID.empty()) {
      return true;
    }
    for (const auto& root : rule.roots) {
      if (sameOrAncestor(root, parent)) return true;
    }
    return false;
  }

  bool excludedByWatchRule(const std::string& path, bool is_dir) const {
    std::string real = path;
    if (fsys != nullptr) {
      // The rules are applied to the resolved path, so an entry reached through a link is judged
      // by the folder and name it really has. If resolving fails, the given path is used.
      if (auto r = fsys->RealPath(path); r && !r->empty()) real = *r;
    }
    const std::string parent = pathutil::Dir(real);
    const std::string base = pathutil::Base(real);
    std::optional<fs::Identity> parentID;
    if (fsys != nullptr) {
      if (auto id = fsys->IdentifyFollowing(parent)) parentID = *id;
    }
    std::optional<int64_t> size;
    for (const auto& rule : watchRules) {
      if (!matchesRule(rule, parent, parentID)) continue;
      // A folder is tested against the extension list alone; size filters have no say. If this
      // rule does not hide it, a later one still may.
      if (is_dir) {
        if (!rule.policy.IgnoreExts.empty() &&
            ledger::WatchMatchesIgnoreExt(base, rule.policy.IgnoreExts)) {
          return true;
        }
        continue;
      }
      // The size is read once at most, and only when a matching rule filters by size. It becomes
      // -1 first, so a failed read or anything but a regular file stays marked as unknown and is
      // not looked up again for the next rule.
      if (!size && rule.policy.HasSizeFilter()) {
        size = -1;
        {
          if (auto info = checkup::dirfs::Lstat(real); info && info->kind == checkup::dirfs::Kind::File) {
            size = info->size;
          }
        }
      }
      // One matching rule that gives a reason is enough, so under overlapping watches a file is
      // hidden as soon as either would skip it.
      if (!ledger::WatchFilterSkipReason(base, size.value_or(-1), false, rule.policy).empty()) {
        return true;
      }
    }
    return false;
  }

  bool isExcluded(const Context&, const std::string& path, bool is_dir) const {
    // Identity comes first because it still finds a tracked or exempted object after a rename,
    // when its recorded path no longer matches. If the path cannot be identified, the watch rules
    // still decide.
    if (!excludedIDs.empty() && fsys != nullptr) {
      if (auto id = fsys->Identify(path); id && excludedIDs.contains(idKey(*id))) return true;
    }
    return !watchRules.empty() && excludedByWatchRule(path, is_dir);
  }

  bool allowPath(const Context& ctx, const std::string& path, bool is_dir) const {
    if (guard.CheckContext(ctx, path, false)) return false;
    if (!is_dir) {
      // A file with more than one name is refused by every burial and every add: offering it
      // would only lead to that refusal.
      if (fsys == nullptr) return true;
      auto id = fsys->Identify(path);
      // Only ErrUnsafeToRecycle withholds the file; any other failure to identify it leaves it on
      // offer.
      return id || !Is(id.error(), fs::ErrUnsafeToRecycle);
    }
    // A folder that is a watched folder or holds one is withheld, since acting on it would take
    // the watch's folder along: with "/t/holder/w2" watched, "/t/holder" is refused. A folder
    // below a watch passes this test.
    for (const auto& w : watchPaths) {
      if (sameOrAncestor(path, w)) return false;
    }
    return true;
  }
};

// Consent holds only for the revision it was given to: Rev 3 with ApprovedRev 2 does not qualify,
// and neither do two zeros. A watch without filters has nothing to hide, so it needs no rule.
bool qualifies(const ledger::WatchPolicy& w) {
  return w.Consent == "approved" && w.Rev > 0 && w.Rev == w.ApprovedRev && w.HasFilters();
}

RadarSnapshot buildRadarSnapshot(const ledger::State& state, const std::string& data_dir,
                                 const std::string& config_dir, fs::FS* fsys,
                                 const guard::Guard& guard) {
  RadarSnapshot s;
  s.fsys = fsys;
  s.guard = guard;
  s.excludeDirs = {data_dir, config_dir};
  for (const auto& item : state.Items) {
    if (!item.Kind.empty()) continue;
    appendPathAndReal(fsys, item.Path, s.trackedPaths);
    if (item.Identity) s.excludedIDs.insert(idKey(*item.Identity));
  }
  for (const auto& e : state.WatchExemptions) {
    appendPathAndReal(fsys, e.Path, s.sparedPaths);
    s.excludedIDs.insert(idKey(e.Identity));
  }
  // These add an identity and no path, so the object itself is kept out wherever it now lies.
  for (const auto& e : state.AutoExemptions) s.excludedIDs.insert(idKey(e.Identity));
  for (const auto& w : state.Watches) {
    appendPathAndReal(fsys, w.Path, s.watchPaths);
    if (!qualifies(w)) continue;
    // The policy is copied because the ledger state it comes from is gone once the locked block in
    // ScanSpaceRadar ends.
    WatchRule rule{w, {}};
    appendPathAndReal(fsys, w.Path, rule.roots);
    for (const auto& alias : w.Aliases) appendPathAndReal(fsys, alias, rule.roots);
    s.watchRules.push_back(std::move(rule));
  }
  return s;
}

// Looks at the last name first and then at each parent: "/r/.git/hooks" tests "hooks", then
// ".git", and stops. Only ASCII letters are lowered, so ".GIT" counts too.
bool insideGitDir(const std::string& path) {
  std::string p = pathutil::Clean(path);
  while (!p.empty()) {
    std::string base = pathutil::Base(p);
    std::string lowered = base;
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lowered == ".git") return true;
    const std::string parent = pathutil::Dir(p);
    // At the top the parent is the path itself; without this check the loop would not end.
    if (parent == p) break;
    p = parent;
  }
  return false;
}

}  // namespace

bool suggestedFolderAllowed(const Context& ctx, fs::FS* fsys, const std::string& path,
                            const guard::Guard& guard) {
  if (guard.CheckContext(ctx, path, true)) return false;
  if (insideGitDir(path)) return false;
  if (fsys != nullptr) {
    // Any entry named .git, folder or file, marks the top of a repository, which is not suggested.
    // The next check drops folders that cannot be identified, such as ones that do not exist.
    if (fsys->Identify(pathutil::Join({path, ".git"}))) return false;
    if (!fsys->Identify(path)) return false;
  }
  return true;
}

Result<checkup::Report> API::ScanSpaceRadar(const SpaceRadarOptions& options) {
  RadarSnapshot snap;
  Time now{};
  {
    std::lock_guard lock(mu_);
    auto svc = service();
    if (!svc) return Fail(svc.error());
    auto state = svc->Store.Inspect();
    if (!state) return Fail(state.error());
    // Everything needed from the service is copied here, so the ledger may change during the scan
    // without affecting it.
    snap = buildRadarSnapshot(*state, svc->Store.Home, deps_.ConfigDir, svc->FS, svc->Guard);
    now = this->now();
  }
  std::vector<checkup::AppRoot> apps;
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kProbeBudget);
    const procrun::Env& env = procrun::ProcessEnv();
    auto [found, err] = checkup::DiscoverSuggestedFolders(
        ctx, [&env](const Context& c) { return checkup::PlatformSuggestedCandidates(c, env); },
        checkup::ShallowFolderStats);
    (void)err;
    for (const auto& f : found) {
      if (ctx.Done()) break;
      if (suggestedFolderAllowed(ctx, snap.fsys, f.Path, snap.guard)) {
        apps.push_back({f.Path, f.AppKey});
      }
    }
    cancel();
  }
  checkup::Options o;
  o.DownloadsDir = existingUserDir(userdirs::Downloads);
  o.DesktopDir = existingUserDir(userdirs::Desktop);
  o.ScreenshotsDir = existingUserDir(userdirs::Screenshots);
  o.AppRoots = std::move(apps);
  {
    // The first lock ended with its block, and SetTempDir may run in between, so the shared field
    // is copied under a lock of its own.
    std::lock_guard lock(mu_);
    o.TempDir = tempDir_;
  }
  o.IncludeTemp = options.IncludeTemp;
  o.ExcludeDirs = snap.excludeDirs;
  o.TrackedPaths = snap.trackedPaths;
  o.SparedPaths = snap.sparedPaths;
  // Both callbacks refer to snap, which lives until this function returns. Options kept for longer
  // would need their own copy.
  o.IsExcluded = [&snap](const Context& c, const std::string& p, bool d) {
    return snap.isExcluded(c, p, d);
  };
  o.AllowPath = [&snap](const Context& c, const std::string& p, bool d) {
    return snap.allowPath(c, p, d);
  };
  // The time read under the lock is handed out however often the scan asks, so a long scan
  // measures against one moment.
  o.Now = [now] { return now; };
  return checkup::Scan(Context::Background(), o);
}

Result<SuggestedFoldersReply> API::SuggestedFolders() {
  // The budget starts before the mutex is taken, so time spent waiting for another call counts
  // against it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kProbeBudget);
  SuggestedFoldersReply reply;
  guard::Guard guard;
  fs::FS* fsys = nullptr;
  std::vector<ledger::WatchPolicy> watches;
  Error readErr;
  {
    std::lock_guard lock(mu_);
    auto svc = service();
    if (!svc) {
      cancel();
      reply.Error = svc.error().Message();
      return reply;
    }
    guard = svc->Guard;
    fsys = svc->FS;
    auto hot = svc->Store.ReadHot();
    if (hot) {
      watches = hot->Watches;
    } else {
      // An unreadable watch list does not stop the suggestions: folders are still returned, though
      // none can be marked or dropped, and the error goes into the reply.
      readErr = hot.error();
    }
  }
  const procrun::Env& env = procrun::ProcessEnv();
  auto [found, probeErr] = checkup::DiscoverSuggestedFolders(
      ctx, [&env](const Context& c) { return checkup::PlatformSuggestedCandidates(c, env); },
      checkup::ShallowFolderStats);
  for (auto& f : found) {
    if (ctx.Done()) break;
    if (!suggestedFolderAllowed(ctx, fsys, f.Path, guard)) continue;
    std::vector<std::string> keys{compareKey(f.Path)};
    std::optional<fs::Identity> id;
    if (fsys != nullptr) {
      if (auto real = fsys->RealPath(f.Path); real && compareKey(*real) != keys[0]) {
        keys.push_back(compareKey(*real));
      }
      if (auto i = fsys->Identify(f.Path)) id = *i;
    }
    bool inside = false, watched = false;
    for (const auto& w : watches) {
      std::vector<std::string> roots{compareKey(w.Path)};
      if (fsys != nullptr && !w.Path.empty()) {
        if (auto real = fsys->RealPath(w.Path)) roots.push_back(compareKey(*real));
      }
      for (const auto& a : w.Aliases) {
        if (!a.empty()) roots.push_back(compareKey(a));
      }
      for (const auto& k : keys) {
        for (const auto& r : roots) inside = inside || strictlyInside(k, r);
      }
      // Finds a watched folder that was renamed after the watch was set, when neither its path nor
      // an alias matches.
      if (id && *id == w.Identity) watched = true;
      for (const auto& k : keys) {
        if (k == compareKey(w.Path)) watched = true;
        for (const auto& a : w.Aliases) watched = watched || k == compareKey(a);
      }
    }
    // Lying inside one watch wins over being watched by another: the folder is dropped, not
    // marked.
    if (inside) continue;
    f.AlreadyWatched = watched;
    reply.Folders.push_back(std::move(f));
  }
  cancel();
  std::vector<Error> errs;
  if (readErr) errs.push_back(readErr);
  // Running out of time is not reported; the page gets a shorter list without an error.
  if (probeErr && !Is(probeErr, ErrDeadlineExceeded) && !Is(probeErr, ErrCanceled)) {
    errs.push_back(probeErr);
  }
  if (Error joined = Join(std::move(errs))) reply.Error = joined.Message();
  return reply;
}

void API::SetTempDir(std::string dir) {
  std::lock_guard lock(mu_);
  tempDir_ = std::move(dir);
}

}  // namespace yeld::gui
