/*
 * Finds which project owns a path and whether Git tracks it, and hands these answers to the
 * lifecycle service. Owner asks for a single path, while OwnerBatch groups paths by project root
 * and sends each project one query. PrepareOwners does the discovery and opens the indexes ahead,
 * then returns a function that answers from that shared state and falls back to OwnerBatch when an
 * index could not be observed or its metadata is stale. Batch answers can carry callbacks that
 * repeat the discovery, so that a caller can check an answer again later. In a batch, a path whose
 * lookup fails is reported as tracked, together with its error.
 */
#include "registration/owners.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "pathutil/pathutil.h"
#include "project/index.h"

namespace yeld::registration {

namespace {

using lifecycle::Ownership;

// The system clock's own tick differs between platforms, so the time is cast to the Duration that
// Time uses.
Time wallNow() {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

// Has three states: err set when the lookup failed, found false without an error when the path
// lies in no project, and found true, the only state in which project is filled.
struct discoveredOwner {
  project::Project project;
  bool found = false;
  Error err;
};

// Holds either an observer or the error of trying to get one, so a failure can be remembered like
// a success.
struct preparedIndex {
  std::optional<project::IndexObserver> observer;
  Error err;
};

// What a prepared batch found; shared by the batch function and the checks of its answers, all
// used from the one task that runs the sweep.
struct prepared {
  project::Tools tools;
  // Failures and misses are stored too, but ownerGroups reuses only entries with found set and
  // looks the others up again. The callbacks of the answers overwrite entries with what they find.
  std::map<std::string, discoveredOwner> discovered;  // by path
  std::map<std::string, std::shared_ptr<preparedIndex>> indexes;  // by project root
  std::set<std::string> longForm;  // paths already absolute and in long form
};

discoveredOwner discover(const Context& ctx, const std::string& path,
                         const project::Tools& tools) {
  discoveredOwner d;
  auto found = project::FindContext(ctx, path, tools);
  if (!found) {
    d.err = found.error();
    return d;
  }
  d.found = found->found;
  if (d.found) d.project = found->Project;
  return d;
}

std::shared_ptr<preparedIndex> observeIndex(const Context& ctx, prepared& p,
                                            const project::Project& project) {
  auto& slot = p.indexes[project.Root];
  if (slot) return slot;
  // The slot is filled before the outcome is known, so a failed attempt is kept as well. Later
  // calls for this root get the same error back without another try.
  slot = std::make_shared<preparedIndex>();
  auto observed = project::ObserveIndex(ctx, project);
  if (observed) {
    slot->observer = std::move(*observed);
  } else {
    slot->err = observed.error();
  }
  return slot;
}

// Fills Root, Err and Tracked of every answer and returns the indexes of each project's paths.
std::map<std::string, std::pair<project::Project, std::vector<std::size_t>>> ownerGroups(
    const Context& ctx, const std::vector<std::string>& paths, prepared* cache,
    const project::Tools& tools, std::vector<Ownership>& out) {
  std::map<std::string, std::pair<project::Project, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // On cancellation the remaining paths are closed with the context's error: if it comes at the
    // third of five, the last three are marked and the first two stay in their groups.
    if (ctx.Done()) {
      for (std::size_t j = i; j < paths.size(); ++j) {
        out[j].Tracked = true;
        out[j].Err = ctx.Err();
      }
      break;
    }
    discoveredOwner d;
    const discoveredOwner* hit = nullptr;
    if (cache) {
      auto it = cache->discovered.find(paths[i]);
      if (it != cache->discovered.end() && it->second.found) hit = &it->second;
    }
    if (hit) {
      d = *hit;
    } else {
      d = discover(ctx, paths[i], tools);
      if (cache) cache->discovered[paths[i]] = d;
    }
    Ownership& answer = out[i];
    answer.Err = d.err;
    // An unknown owner counts as tracked, so a caller looking only at the flag does not take the
    // path for untracked.
    answer.Tracked = static_cast<bool>(d.err);
    if (d.err) continue;
    if (!d.found) {
      // A path outside every project is finished here: its Root stays empty and it joins no group,
      // so no index is asked about it.
      answer.CheckedAt = wallNow();
      continue;
    }
    answer.Root = d.project.Root;
    auto& group = groups[d.project.Root];
    group.first = d.project;
    group.second.push_back(i);
  }
  return groups;
}

std::vector<Ownership> plainOwners(const Context& ctx, const std::vector<std::string>& paths,
                                   const project::Tools& tools) {
  std::vector<Ownership> out(paths.size());
  auto groups = ownerGroups(ctx, paths, nullptr, tools, out);
  for (auto& [root, group] : groups) {
    const auto& [project, indexes] = group;
    std::vector<std::string> query;
    for (std::size_t i : indexes) query.push_back(paths[i]);
    // A context that is already done saves the Git query, and its error goes to every path of the
    // group.
    auto [flags, err] = ctx.Done() ? std::pair<std::vector<bool>, Error>{{}, ctx.Err()}
                                   : project.TrackedBatchContext(ctx, query);
    const Time at = wallNow();
    for (std::size_t k = 0; k < indexes.size(); ++k) {
      Ownership& answer = out[indexes[k]];
      answer.Err = err;
      // A missing flag counts as tracked: with three paths and two flags, the third is reported as
      // tracked.
      answer.Tracked = err || k >= flags.size() || flags[k];
      answer.CheckedAt = at;
    }
  }
  return out;
}

// The prepared query, or nothing when the prepared answers must give way to the plain query.
std::optional<std::vector<Ownership>> preparedOwners(const Context& ctx,
                                                     const std::vector<std::string>& paths,
                                                     const std::shared_ptr<prepared>& p) {
  std::vector<Ownership> out(paths.size());
  auto groups = ownerGroups(ctx, paths, p.get(), p->tools, out);
  for (auto& [root, group] : groups) {
    const auto& [project, indexes] = group;
    std::vector<std::string> query;
    bool all_long = true;
    for (std::size_t i : indexes) {
      query.push_back(paths[i]);
      // One path not known to be in long form sends the whole group to the general query. Paths
      // that were not among the prepared ones are never in this set.
      all_long = all_long && p->longForm.count(paths[i]) > 0;
    }
    std::shared_ptr<preparedIndex> index = observeIndex(ctx, *p, project);
    // Returning nothing drops the answers of groups already done as well, so the caller repeats
    // the whole batch by the plain query.
    if (index->err) return std::nullopt;
    Error err = ctx.Err();
    std::vector<bool> flags;
    std::optional<project::IndexSnapshot> snapshot;
    if (!err) {
      auto answer = all_long ? index->observer->TrackedRealSnapshot(ctx, query)
                             : index->observer->TrackedSnapshot(ctx, query);
      // Only stale metadata gives up the prepared route; other errors stay with the paths of this
      // group.
      if (!answer && Is(answer.error(), project::ErrGitMetadataStale)) return std::nullopt;
      if (answer) {
        flags = std::move(answer->flags);
        snapshot = std::move(answer->snapshot);
      } else {
        err = answer.error();
      }
    }
    const Time at = wallNow();
    for (std::size_t k = 0; k < indexes.size(); ++k) {
      // The callbacks outlive this loop and the caller's list, so they need copies of the path and
      // the root.
      const std::string path = paths[indexes[k]];
      Ownership& answer = out[indexes[k]];
      answer.Err = err;
      answer.Tracked = err || k >= flags.size() || flags[k];
      answer.CheckedAt = at;
      // Without a snapshot there is nothing to compare with later, so these answers get neither
      // callback.
      if (!snapshot) continue;
      const std::string owner = project.Root;
      // Holding p keeps the shared state alive for as long as an answer exists, even after the
      // batch function is gone.
      answer.CurrentRoot = [p, path, owner](const Context& c) -> std::pair<bool, Error> {
        discoveredOwner d = discover(c, path, p->tools);
        p->discovered[path] = d;
        if (d.err) return {false, d.err};
        return {d.found && d.project.Root == owner, Error()};
      };
      answer.Current = [p, path, owner, snap = *snapshot](
                           const Context& c) -> std::tuple<bool, Time, Error> {
        // Read before the checks start, so the time returned is not later than the state it
        // vouches for.
        const Time began = wallNow();
        discoveredOwner d = discover(c, path, p->tools);
        p->discovered[path] = d;
        if (d.err || !d.found || d.project.Root != owner) return {false, Time{}, d.err};
        auto same = snap.Current(c);
        if (!same) return {false, began, same.error()};
        return {*same, began, Error()};
      };
    }
  }
  return out;
}

}  // namespace

// Runs on the background context, so a caller cannot cancel it. A path outside every project
// returns with an empty Root and no error.
lifecycle::OwnerAnswer Owner(const std::string& path, const project::Tools& tools) {
  lifecycle::OwnerAnswer out;
  auto found = project::FindContext(Context::Background(), path, tools);
  if (!found) {
    out.Err = found.error();
    return out;
  }
  if (!found->found) return out;
  out.Root = found->Project.Root;
  auto [tracked, err] = found->Project.Tracked(path);
  out.Tracked = tracked;
  out.Err = err;
  return out;
}

std::vector<Ownership> OwnerBatch(const Context& ctx, const std::vector<std::string>& paths,
                                  const project::Tools& tools) {
  std::vector<Ownership> out = plainOwners(ctx, paths, tools);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].CurrentRoot = [path = paths[i], root = out[i].Root,
                          tools](const Context& c) -> std::pair<bool, Error> {
      discoveredOwner d = discover(c, path, tools);
      if (d.err) return {false, d.err};
      // An empty root means no project was recorded. A path that has since come to lie in a
      // project, or has left its own, is no longer current; the line below then compares the
      // roots.
      if (d.found != !root.empty()) return {false, Error()};
      return {!d.found || d.project.Root == root, Error()};
    };
  }
  return out;
}

lifecycle::OwnerBatchFunc PrepareOwners(const Context& ctx, const std::vector<std::string>& paths,
                                        std::map<std::string, std::string>& groups,
                                        const project::Tools& tools) {
  auto p = std::make_shared<prepared>();
  p->tools = tools;
  // Discovery is done once per directory: a hundred files in one folder cost a single lookup.
  std::map<std::string, discoveredOwner> by_dir;
  for (const std::string& path : paths) {
    if (ctx.Done()) {
      p->discovered[path].err = ctx.Err();
      continue;
    }
    auto long_form = pathutil::LongAbs(path);
    if (!long_form) {
      p->discovered[path].err = long_form.error();
      continue;
    }
    if (*long_form == path) p->longForm.insert(path);
    std::error_code ec;
    const bool is_dir = std::filesystem::is_directory(std::filesystem::u8path(path), ec);
    // A directory is looked up as itself, since it may be a project's root; a file, or a path
    // whose type cannot be read, goes by its parent.
    const std::string dir = is_dir && !ec ? path : pathutil::Parent(path);
    auto known = by_dir.find(dir);
    if (known == by_dir.end()) known = by_dir.emplace(dir, discover(ctx, dir, tools)).first;
    const discoveredOwner& d = known->second;
    p->discovered[path] = d;
    if (d.err || !d.found) continue;
    // Paths that failed or have no project get no entry, so the caller must expect groups to be
    // smaller than paths.
    groups[path] = d.project.Root;
    observeIndex(ctx, *p, d.project);
  }
  // The returned function shares ownership of the prepared state, which thus lasts across all its
  // calls.
  return [p](const Context& c, const std::vector<std::string>& asked) {
    if (auto answers = preparedOwners(c, asked, p)) return std::move(*answers);
    return OwnerBatch(c, asked, p->tools);
  };
}

// Each function keeps its own copy of tools, so the caller's object need not outlive the service.
void InstallOwners(lifecycle::Service& s, const project::Tools& tools) {
  s.Owner = [tools](const std::string& path) { return Owner(path, tools); };
  s.OwnerBatch = [tools](const Context& ctx, const std::vector<std::string>& paths) {
    return OwnerBatch(ctx, paths, tools);
  };
  s.PrepareOwners = [tools](const Context& ctx, const std::vector<std::string>& paths,
                            std::map<std::string, std::string>& groups) {
    return PrepareOwners(ctx, paths, groups, tools);
  };
}

}  // namespace yeld::registration
