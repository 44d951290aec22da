/*
 * Decides whether a path may be handled, by running cheap location rules first and a search for
 * Git repositories last. The public checks all lead into one private check, which resolves the
 * real location, tests both spellings against the lists, refuses links, and then walks a real
 * folder depth first. The walk counts each entry against its limits and may have helper threads
 * list folders ahead of it. Refusals, file-system errors and an ended context come back through
 * the same Error, so callers tell a refusal by its type.
 */
#include "core/guard/guard.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/fs/parallel.h"
#include "core/guard/defaults.h"
#include "core/guard/dialect.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::guard {
namespace {

// Ends the repository walk; reported as "more than N entries", never returned as it is.
constinit const Error::Sentinel kErrWalkLimit("walk limit reached");
const Error errWalkLimit(kErrWalkLimit);
// Ends a search the caller finishes itself; never returned.
constinit const Error::Sentinel kErrSearchHandedOn("search handed on");
const Error errSearchHandedOn(kErrSearchHandedOn);

std::string clean(const std::string& path) { return pathutil::Clean(path); }

// Turns `/` into an empty string, so both sides of a comparison have to be trimmed.
std::string trimSeparators(std::string_view path) {
  while (!path.empty() && pathutil::IsSeparator(path.back())) path.remove_suffix(1);
  return std::string(path);
}

std::vector<std::string> cleanAll(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    if (!p.empty()) out.push_back(clean(p));
  }
  return out;
}

// Gives an empty string when the name ends in a separator; CheckGiven trims first for that reason.
std::string lastElement(std::string_view name) {
  size_t i = name.size();
  while (i > 0 && !pathutil::IsSeparator(name[i - 1])) --i;
  return std::string(name.substr(i));
}

bool isRealDir(fs::Mode mode) { return (mode & fs::ModeDir) != 0 && !pathcheck::IsLink(mode); }

// Bytes outside A to Z stay as they are, so UTF-8 names are not damaged.
std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string RefusedError::Message() const {
  std::string text = fmt::format("refusing {}: {}", Path, Reason);
  if (Forceable) text += " (use --force to override)";
  return text;
}

Error Refuse(std::string path, std::string reason, bool forceable) {
  return Error::Typed(
      RefusedError{.Path = std::move(path), .Reason = std::move(reason), .Forceable = forceable});
}

Guard Guard::WithCanonical(CanonicalFunc resolver) const {
  // The copy also shares Prepared. If a list grows below, ProtectedReason sees that the forms no
  // longer match and compares plain entries until Prepare is called again.
  Guard out = *this;
  auto extend = [&](const std::vector<std::string>& entries) {
    std::vector<std::string> list = entries;
    for (const auto& entry : entries) {
      // An entry that does not resolve keeps its given spelling, so a failure here never shortens
      // a list.
      auto real = resolver(entry);
      if (real && !pathcheck::SamePath(*real, entry)) list.push_back(clean(*real));
    }
    return list;
  };
  out.Keep = extend(Keep);
  out.System = extend(System);
  out.Exempt = extend(Exempt);
  out.DesktopDirs = extend(DesktopDirs);
  // Moved last, because `extend` calls the resolver by reference.
  out.Canonical = std::move(resolver);
  return out;
}

Error Guard::Check(const std::string& path, bool force) const {
  return CheckContext(Context::Background(), path, force);
}

// What Prepare keeps: the lists as they were, to tell whether they still are, and their forms.
struct PreparedLists {
  std::vector<std::string> system, keep;
  std::vector<pathcheck::PreparedPath::Entry> systemForms, keepForms;
};

void Guard::Prepare() {
  // A new object is filled and then swapped in, so copies of the guard holding the earlier one are
  // not disturbed.
  auto lists = std::make_shared<PreparedLists>();
  lists->system = System;
  lists->keep = Keep;
  // Forms are stored in list order: ProtectedReason pairs them with the entries by index.
  for (const auto& entry : System) lists->systemForms.emplace_back(entry);
  for (const auto& entry : Keep) lists->keepForms.emplace_back(entry);
  Prepared = std::move(lists);
}

std::string Guard::ProtectedReason(const std::string& path) const {
  std::string root = VolumeRootOf ? VolumeRootOf(path) : pathutil::VolumeRoot(path);
  // Trimming makes `/mnt/disk/` equal to a root given as `/mnt/disk`.
  if (trimSeparators(path) == trimSeparators(root)) return std::string(dialect::VolumeRootReason());

  // Every entry of the lists is compared with this one path.
  const pathcheck::PreparedPath p(path);
  std::string graves = pathutil::Join({root, kGraveyardFolder});
  if (p.Same(graves) || p.Inside(graves)) {
    return fmt::format("{}{})", kReasonGraveyard, graves);
  }

  // Comparing the whole lists also proves equal lengths, which keeps the indexes below within the
  // prepared forms.
  const PreparedLists* lists =
      Prepared && Prepared->system == System && Prepared->keep == Keep ? Prepared.get() : nullptr;
  for (std::size_t i = 0; i < System.size(); ++i) {
    const bool within = lists ? p.Same(lists->systemForms[i]) || p.Inside(lists->systemForms[i])
                              : p.Same(System[i]) || p.Inside(System[i]);
    if (!within) continue;
    // An exemption lifts just the System entry that contains it. With `/var` in System and
    // `/var/tmp` exempt, `/var/tmp/x` passes this entry and `/var/tmp` itself does not; a data
    // directory at `/var/tmp/d` is an entry of its own and still refuses `/var/tmp/d/x`.
    bool exempt = std::any_of(Exempt.begin(), Exempt.end(), [&](const std::string& free) {
      return p.Inside(free) && pathcheck::IsInside(free, System[i]);
    });
    if (!exempt) return fmt::format("{}{})", kReasonSystem, System[i]);
  }

  for (std::size_t i = 0; i < Keep.size(); ++i) {
    // The test runs the other way from System: with `/home/a/Documents` kept, `/home/a` is refused
    // and `/home/a/Documents/x` is not.
    const bool kept = lists ? p.Same(lists->keepForms[i]) || p.Holds(lists->keepForms[i])
                            : p.Same(Keep[i]) || p.Holds(Keep[i]);
    if (kept) {
      return fmt::format("{}{})", kReasonProtected, Keep[i]);
    }
  }
  return {};
}

namespace {

// Sorting by name makes the walk independent of the order the reader lists in, so the same tree
// gives the same hit and reaches a limit at the same entry.
Result<std::vector<DirEntry>> sortedListing(const TreeReader& reader, const std::string& path) {
  auto entries = reader.ReadDir(path);
  if (entries) {
    std::sort(entries->begin(), entries->end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  }
  return entries;
}

// Folders of the running system are listed ahead of the search on a few threads; the search
// still takes each listing in its own order, so it meets the entries, the limit and the errors as
// a search on one thread does.
using listingsAhead = fs::LookAhead<std::string, Result<std::vector<DirEntry>>>;
constexpr unsigned kMaxListingHelpers = 4;
constexpr std::size_t kListingsAhead = 64;  // listings held that the search has not taken
// A search that stops at a bound meets only its first few folders: listings far ahead of it
// would mostly be thrown away.
constexpr std::size_t kListingsAheadOfBoundedSearch = kMaxListingHelpers;

struct Walk {
  const Context& ctx;
  const TreeReader& reader;
  int64_t limit;
  // Lists folders ahead of the search; null lists each one as it is reached.
  listingsAhead* ahead = nullptr;
  int64_t upTo = 0;  // > 0: the search stops without a verdict past this many entries
  int64_t visits = 0;

  // Counts one entry against the limit.
  Error count() {
    if (ctx.Done()) return ctx.Err();
    // Each bound admits exactly its own number: with upTo 8, the ninth entry stops the search with
    // visits at 9. The hard limit is tested first, so it wins when both are passed at once.
    if (++visits > limit) return errWalkLimit;
    if (upTo > 0 && visits > upTo) return errSearchHandedOn;
    return {};
  }

  // Searches the real directory at `path`, already counted, whose sorted listing is `entries`;
  // sets found when the walk is over. Only folders and a hit get a path of their own.
  Error visit(const std::string& path, Result<std::vector<DirEntry>> entries, std::string& found) {
    if (!entries) {
      // An ended context takes precedence over whatever error the listing gave.
      if (ctx.Done()) return ctx.Err();
      return entries.error();
    }
    std::vector<std::shared_ptr<listingsAhead::Task>> below;
    if (ahead) {
      for (const auto& entry : *entries) {
        if (!isRealDir(entry.mode)) continue;
        auto f = std::make_shared<listingsAhead::Task>();
        f->in = pathutil::Join({path, entry.name});
        below.push_back(std::move(f));
      }
      // Helpers take the task queued last, so queueing in reverse gives them the walk's next
      // folder first: for a, b, c the queue gets c, b, a and a helper starts with a.
      for (auto it = below.rbegin(); it != below.rend(); ++it) ahead->queue(*it);
    }
    std::size_t next = 0;
    for (const auto& entry : *entries) {
      if (Error err = count()) return err;
      // Tested before the type, so a `.git` that is a file or a link counts as well as a folder.
      if (dialect::IsGitName(entry.name)) {
        found = pathutil::Join({path, entry.name});
        return {};
      }
      if (!isRealDir(entry.mode)) continue;
      Error err;
      if (ahead) {
        // `next` moves on only for real folders, so this loop must skip the same entries as the
        // one that filled `below`; otherwise a listing would be paired with the wrong folder.
        listingsAhead::Task& f = *below[next++];
        err = visit(f.in, ahead->take(f), found);
      } else {
        std::string sub = pathutil::Join({path, entry.name});
        err = visit(sub, sortedListing(reader, sub), found);
      }
      if (err) return err;
      // A hit travels up as a non-empty `found` without an error, and each level stops here.
      if (!found.empty()) return {};
    }
    return {};
  }
};

}  // namespace

Error Guard::CheckContext(const Context& ctx, const std::string& path, bool force) const {
  // Without a mode, the check asks the reader for the path's status itself.
  return check(ctx, path, std::nullopt, force, nullptr);
}

Error Guard::CheckInspected(const Context& ctx, const std::string& path, fs::Mode mode,
                            bool force, int64_t* searched, const Result<std::string>* real) const {
  return check(ctx, path, mode, force, searched, real);
}

// `unfinished` must not be null, as it is written at once. With upTo at 0 or below the search runs
// unbounded.
Error Guard::CheckInspectedUpTo(const Context& ctx, const std::string& path, fs::Mode mode,
                                int64_t upTo, bool* unfinished, int64_t* searched,
                                const Result<std::string>* real) const {
  *unfinished = false;
  return check(ctx, path, mode, false, searched, real, upTo, unfinished);
}

std::vector<Result<std::string>> Guard::RealLocations(const std::vector<std::string>& paths) const {
  if (!Canonical) return {};
  if (CanonicalAll) return CanonicalAll(paths);
  std::vector<Result<std::string>> out;
  out.reserve(paths.size());
  for (const auto& path : paths) out.push_back(Canonical(path));
  return out;
}

Error Guard::check(const Context& ctx, const std::string& path, std::optional<fs::Mode> mode,
                   bool force, int64_t* searched, const Result<std::string>* given,
                   int64_t upTo, bool* unfinished) const {
  if (ctx.Done()) return ctx.Err();
  if (!pathutil::IsAbs(path)) return Refuse(path, std::string(kReasonNotAbsolute));

  std::vector<std::string> candidates{path};
  if (Canonical) {
    auto real = given ? *given : Canonical(path);
    // A location that cannot be resolved fails the check, even with force, rather than leaving the
    // real place untested.
    if (!real) return Wrapf(real.error(), "resolve real location of {}", path);
    // A path that is its own real location is not checked twice.
    std::string cleaned = clean(*real);
    if (cleaned != path) candidates.push_back(std::move(cleaned));
  }
  if (ctx.Done()) return ctx.Err();

  for (const auto& candidate : candidates) {
    std::string reason = ProtectedReason(candidate);
    // The refusal names the path as the caller gave it, even when its real location is what
    // matched.
    if (!reason.empty()) return Refuse(path, std::move(reason));
  }

  const TreeReader& reader = Reader ? *Reader : *SystemTreeReader();
  std::string target = clean(path);
  Result<fs::Mode> status = mode && !Reader ? Result<fs::Mode>(*mode) : reader.Lstat(target);
  if (!status) return status.error();
  if (pathcheck::IsLink(*status)) return Refuse(path, std::string(kReasonLink));

  // With force, or for anything but a real folder, the search is skipped and *searched stays
  // untouched.
  if (isRealDir(*status) && !force) {
    const bool bounded = unfinished != nullptr && upTo > 0;
    // A reader given in place of the system's may not be used from several threads.
    std::optional<listingsAhead> ahead;
    if (!Reader) {
      // `ahead` lives until the end of this block and joins its threads there, so an early return
      // still waits for a listing in progress.
      ahead.emplace([&](const std::string& folder) { return sortedListing(reader, folder); },
                    kMaxListingHelpers,
                    bounded ? kListingsAheadOfBoundedSearch : kListingsAhead);
    }
    Walk walk{.ctx = ctx,
              .reader = reader,
              .limit = WalkLimit > 0 ? WalkLimit : kDefaultWalkLimit,
              .ahead = ahead ? &*ahead : nullptr,
              .upTo = bounded ? upTo : 0};
    std::string found;
    // The folder itself is the first entry counted, as visit expects: a folder holding three files
    // ends with visits at 4.
    Error err = walk.count();
    if (!err) err = walk.visit(target, sortedListing(reader, target), found);
    if (err) {
      if (ctx.Done()) return ctx.Err();
      // Reaching upTo is no failure: the caller gets no error and has to look at *unfinished
      // before relying on the result.
      if (err.SameAs(errSearchHandedOn)) {
        *unfinished = true;
        if (searched) *searched = walk.visits;
        return Error();
      }
      if (err.SameAs(errWalkLimit)) err = Errorf("more than {} entries", walk.limit);
      return Wrapf(err, "check {} for .git repositories", path);
    }
    if (!found.empty()) return Refuse(path, fmt::format("{}{})", kReasonGit, found), true);
    if (searched) *searched = walk.visits;
  }
  // Catches a context that ended after the last entry was counted, so that it is not taken for
  // approval.
  return ctx.Err();
}

bool Guard::IsDesktopDir(const std::string& path) const {
  if (path.empty() || DesktopDirs.empty()) return false;
  std::vector<std::string> candidates{clean(path)};
  if (Canonical) {
    // Unlike in the check, a failed resolution is ignored here and just the given spelling is
    // compared.
    if (auto real = Canonical(path)) candidates.push_back(clean(*real));
  }
  for (const auto& candidate : candidates) {
    for (const auto& dir : DesktopDirs) {
      if (pathcheck::SamePath(candidate, dir)) return true;
    }
  }
  return false;
}

bool IsDesktopShortcut(std::string_view name) {
  std::string leaf = lastElement(name);
  // The last dot decides: `a.lnk.txt` is no shortcut, while a name that is just `.lnk` is one.
  size_t dot = leaf.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = asciiLower(leaf.substr(dot));
  return ext == ".lnk" || ext == ".url" || ext == ".desktop" || ext == ".appref-ms";
}

bool IsSystemMetadata(std::string_view name) {
  std::string leaf = asciiLower(lastElement(name));
  return leaf == ".ds_store" || leaf == "thumbs.db";
}

Error CheckGiven(const std::string& path) {
  std::string_view rest = path;
  // With the volume name cut off, `C:..` is seen as `..`.
  rest.remove_prefix(pathutil::VolumeName(rest).size());
  while (!rest.empty() && pathutil::IsSeparator(rest.back())) rest.remove_suffix(1);
  // `a/../` is refused here, whereas `a/../b` goes on to KernelAgrees.
  const std::string last = lastElement(rest);
  if (last == "." || last == "..") return Refuse(path, std::string(kReasonDotName));
  return pathutil::KernelAgrees(path);
}

Guard DefaultGuard(const std::string& dataDir, const std::vector<std::string>& extra,
                   const procrun::Env& env) {
  return DefaultGuard(dataDir, extra, env, ReadSystemFacts());
}

Guard DefaultGuard(const std::string& dataDir, const std::vector<std::string>& extra,
                   const procrun::Env& env, const SystemFacts& facts) {
  DefaultLists lists = PlatformDefaults(dataDir, extra, env, facts);
  // DesktopDirs, WatchAllowed, Canonical and Prepared stay empty for the caller to fill; Prepare
  // belongs after the last change to the lists.
  Guard guard;
  guard.Keep = cleanAll(lists.Keep);
  guard.System = cleanAll(lists.System);
  guard.Exempt = cleanAll(lists.Exempt);
  return guard;
}

}  // namespace yeld::guard
