// The guard decides whether a path may be handed to the lifecycle at all: registered with a
// lifespan, buried, settled, watched or restored into. It refuses relative paths, drive roots
// and mount points, graveyard folders, system and data locations, protected folders and every
// folder that contains one, links and junctions, and (unless forced) folders holding a Git
// repository. It only reads the file system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guard/tree.h"
#include "errors/context.h"
#include "errors/error.h"
#include "procrun/env.h"

namespace yeld::guard {

// A refusal. Only the Git-repository refusal is forceable; callers recognise refusals by type.
struct RefusedError {
  std::string Path;    // the path exactly as the caller gave it
  std::string Reason;  // one of the reason texts below, or another subsystem's own
  bool Forceable = false;

  // "refusing <path>: <reason>", with " (use --force to override)" when forceable.
  std::string Message() const;
};

// Makes a RefusedError value.
Error Refuse(std::string path, std::string reason, bool forceable = false);

// Reason texts, in the order the checks run. Those ending in "(" are followed by the matched
// location and ")".
inline constexpr std::string_view kReasonNotAbsolute = "path is not absolute";
// A volume's root: dialect::VolumeRootReason.
inline constexpr std::string_view kReasonGraveyard = "it is inside Velmoria's graveyard (";
inline constexpr std::string_view kReasonSystem = "it is inside a system or Velmoria location (";
inline constexpr std::string_view kReasonProtected = "it is or contains a protected folder (";
inline constexpr std::string_view kReasonLink =
    "it is a link or junction; give the real location instead";
inline constexpr std::string_view kReasonGit = "it contains a .git repository (";

// The reason CheckGiven refuses a path whose last element is `.` or `..`.
inline constexpr std::string_view kReasonDotName =
    "its last element is . or ..; give the folder's own path instead";

// The per-volume graveyard folder's name, at the volume root.
inline constexpr std::string_view kGraveyardFolder = ".velmoria";

inline constexpr int64_t kDefaultWalkLimit = 200000;

// Resolves the real location of the object a path names: links in the folders above it
// resolved, a final link not followed.
using CanonicalFunc = std::function<Result<std::string>(const std::string& path)>;
// The real locations of many paths, each as CanonicalFunc gives it, in their order.
using CanonicalAllFunc =
    std::function<std::vector<Result<std::string>>(const std::vector<std::string>& paths)>;

struct PreparedLists;

// A plain value without state; copies share nothing mutable and may be used from several
// threads at once.
struct Guard {
  // Protected folders: the folder itself and every folder containing it are refused; what lies
  // inside may be handled.
  std::vector<std::string> Keep;
  // Protected folders that may nevertheless carry a folder watch (the watch code drops them
  // from Keep before checking a watch's folder).
  std::vector<std::string> WatchAllowed;
  // The user's desktop folders, for IsDesktopDir.
  std::vector<std::string> DesktopDirs;
  // System and data locations: the location and everything inside it are refused, except what
  // Exempt frees.
  std::vector<std::string> System;
  // Folders inside a System location whose contents (not the folder itself) may be handled.
  // DefaultGuard may fill it on some targets; add to it rather than replacing it.
  std::vector<std::string> Exempt;
  // When set, every location check runs on the given path and again on its real location.
  CanonicalFunc Canonical;
  // When set beside Canonical, RealLocations asks it rather than Canonical once per path.
  CanonicalAllFunc CanonicalAll;
  // When set, the volume root of a path (pathutil::VolumeRoot) comes from it: an operation that
  // checks many paths passes the volumes it has already resolved.
  std::function<std::string(std::string_view path)> VolumeRootOf;
  // Most entries walked when searching a folder for a Git repository; <= 0 means 200000.
  int64_t WalkLimit = 0;
  // Where link-level status and folder listings come from; null means the running system.
  std::shared_ptr<const TreeReader> Reader;
  // The entries of System and Keep in their comparison form, made by Prepare once the lists are
  // settled, and shared by copies: a command checks thousands of paths against the same lists.
  // ProtectedReason uses them only while the lists are still the ones they were made from; a
  // guard never prepared, or changed since, has each entry compared as it stands.
  std::shared_ptr<const PreparedLists> Prepared;

  // Makes Prepared from the lists as they are now.
  void Prepare();

  // A copy with Canonical set and Keep, System, Exempt and DesktopDirs each extended by the
  // real locations of their entries (where they resolve to another path). This guard is left
  // as it is.
  Guard WithCanonical(CanonicalFunc resolver) const;

  // CheckContext with a context that never ends.
  Error Check(const std::string& path, bool force) const;

  // No error when the path may be handled; otherwise a RefusedError, the context's error, or
  // the file system's error (a missing path is not a refusal). force skips only the
  // Git-repository search.
  Error CheckContext(const Context& ctx, const std::string& path, bool force) const;
  // CheckContext for a path the caller has just examined without following a last link, giving
  // its mode; the guard's own reader, when it has one, is still asked. When the repository
  // search ran to its end, *searched (if given) is set to the number of entries it met.
  // `real`, when given, is the path's real location as RealLocations gave it, taken after the
  // caller examined the path: the check uses it instead of asking Canonical again.
  Error CheckInspected(const Context& ctx, const std::string& path, fs::Mode mode, bool force,
                       int64_t* searched = nullptr,
                       const Result<std::string>* real = nullptr) const;
  // CheckInspected without force, except that the repository search stops, without a verdict,
  // at the entry after the first `upTo` it met (the folder itself counted) when the folder holds
  // more: then *unfinished is set and *searched (if given) is upTo + 1. A caller that sees
  // *unfinished must search the whole folder itself before anything relies on it, and ask
  // CheckInspected for the refusal when its own search finds a name the search looks for.
  Error CheckInspectedUpTo(const Context& ctx, const std::string& path, fs::Mode mode,
                           int64_t upTo, bool* unfinished, int64_t* searched = nullptr,
                           const Result<std::string>* real = nullptr) const;

  // The real location of each path as Canonical gives it, in the paths' order; none at all when
  // Canonical is unset.
  std::vector<Result<std::string>> RealLocations(const std::vector<std::string>& paths) const;

  // The reason of the first location rule (root, graveyard, system, protected folder) that
  // refuses the path, or "". Reads nothing but the volume layout and uses no resolver.
  std::string ProtectedReason(const std::string& path) const;

  // True when the path, or its real location, is one of DesktopDirs (not inside one).
  bool IsDesktopDir(const std::string& path) const;

 private:
  Error check(const Context& ctx, const std::string& path, std::optional<fs::Mode> mode,
              bool force, int64_t* searched, const Result<std::string>* real = nullptr,
              int64_t upTo = 0, bool* unfinished = nullptr) const;
};

// Refuses what the path as the user spelled it makes unsafe, before it is made absolute: a last
// element `.` or `..` (trailing separators aside), which names the working folder or a folder's
// parent and which rm refuses too, as a RefusedError; and a spelling the system resolves to
// another place than its cleaned text (pathutil::KernelAgrees), with that error.
Error CheckGiven(const std::string& path);

// What DefaultGuard reads of the system besides the environment. Only Linux reads it: the home
// folder the password database names for this user, every home folder it names, and the mount
// points of the mounted file systems.
struct SystemFacts {
  std::string OwnHome;
  std::vector<std::string> Homes;
  std::vector<std::string> MountPoints;
};

// The running system's facts; empty on Windows.
SystemFacts ReadSystemFacts();

// Builds the guard over a data directory, protecting the extra folders too. Keep holds the
// extra folders, the user's folders from the environment (and, on Linux, the user's own home
// from the password database, /home and every other home it names) and the data directory;
// System the system locations and the data directory. On Linux /mnt and /media are system
// locations, and the file systems mounted below them are exempt, as other drives are on
// Windows.
Guard DefaultGuard(const std::string& dataDir, const std::vector<std::string>& extra,
                   const procrun::Env& env, const SystemFacts& facts);
// DefaultGuard with the running system's facts.
Guard DefaultGuard(const std::string& dataDir, const std::vector<std::string>& extra,
                   const procrun::Env& env);

// True when the last element of name has the extension .lnk, .url, .desktop or .appref-ms, in
// any case.
bool IsDesktopShortcut(std::string_view name);

// True when the last element of name is .DS_Store or Thumbs.db, in any case.
bool IsSystemMetadata(std::string_view name);

}  // namespace yeld::guard
