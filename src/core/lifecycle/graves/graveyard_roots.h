// Where graves live, and the checks that a recorded grave is still the one the system made.
//
// An object never leaves its volume: each volume the system buries from has one graveyard root
// per data directory. The data directory's own volume uses `<data directory>/graveyard`; any
// other volume uses the keyed root `<volume root>/.velmoria/graveyard/<ledger key>`, guarded by
// an owner marker (graveyard_owner.h). Inside a root every burial gets a grave directory
// `<burial ID>-<UTC burial time>-<6 hex digits>` holding the object under its original leaf
// name, with the manifest `<grave directory>.json` beside it (grave_manifest.h).
//
// The operations are the service's (they read Store.Home, FS and the owner-marker caches of the
// Service record, see service.h) and are written as free functions taking the service.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/state.h"
#include "core/pathcheck/pathcheck.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::lifecycle {
struct Service;
}  // namespace yeld::lifecycle

namespace yeld::lifecycle::internal {

// "grave is empty": a grave directory whose object was removed outside the system.
extern const Error ErrGraveEmpty;

// One graveyard root prepared for scanning.
struct resolvedGraveyardRoot {
  std::string path;  // the root
  std::string real;  // its final path (FS::RealPath), when err is empty
  Error err;         // why the resolution failed
};

// The 12 lower-case hexadecimal digits that name this data directory's keyed roots: the first 6
// bytes of the SHA-256 of the data directory's path in project-key form (cleaned and, where
// names ignore case, lower-cased).
std::string ledgerKey(const Service& s);

// The burial time as grave names write it, in UTC: "20261220T134719Z".
std::string graveTimeText(Time t);

// The graveyard root of the volume holding `path`: `<data directory>/graveyard` on the data
// directory's own volume, else `<volume root>/.velmoria/graveyard/<ledger key>`.
std::string graveyardRoot(const Service& s, std::string_view path);

// The roots to scan: the data directory's first, then without repeats the roots of the extra
// paths, the ledger's graveyard index volumes, tracked file and folder items (path and identity
// volume), file and folder burials and the burials of restore cleanups.
std::vector<std::string> graveyardRoots(const Service& s, const std::vector<std::string>& extra,
                                        const ledger::State& state);

// The roots a registration of `paths` checks them against: graveyardRoots, but with each tracked
// record that has an identity standing for its identity's volume alone, which costs one look per
// volume instead of one per folder of the records.
std::vector<std::string> registrationGraveyardRoots(const Service& s,
                                                    const std::vector<std::string>& paths,
                                                    const ledger::State& state);

// graveyardRoots, each resolved.
std::vector<resolvedGraveyardRoot> resolveGraveyardRoots(const Service& s,
                                                         const std::vector<std::string>& extra,
                                                         const ledger::State& state);

// `resolved` with an entry added for every root path not yet in it.
std::vector<resolvedGraveyardRoot> resolveMissingGraveyardRoots(
    const Service& s, std::vector<resolvedGraveyardRoot> resolved,
    const std::vector<std::string>& roots);

// Whether `path` is, or lies inside, one of the roots (as given, or as resolved). A root whose
// resolution had failed is resolved again and its entry updated in place.
bool insideGraveyard(const Service& s, std::vector<resolvedGraveyardRoot>& roots,
                     std::string_view path);

// insideGraveyard for many paths against one list of roots, whose comparison forms are worked
// out once rather than for every path. The roots stay the caller's and must outlive it.
class graveyardCheck {
 public:
  graveyardCheck(const Service& s, std::vector<resolvedGraveyardRoot>& roots);
  bool inside(std::string_view path);

 private:
  const Service& s_;
  std::vector<resolvedGraveyardRoot>& roots_;
  std::vector<pathcheck::PreparedPath::Entry> paths_;
  // Each root's resolved form, as it was when worked out.
  std::vector<std::optional<std::pair<std::string, pathcheck::PreparedPath::Entry>>> reals_;
};

// Whether `err` means that the object at `path` is gone from a volume that is present (and,
// when `identity` is given, has that identity's serial number). An offline or replaced volume is
// never taken for a removed grave.
bool missingOnOnlineVolume(const Service& s, std::string_view path, const Error& err,
                           const fs::Identity* identity);

struct PreparedGrave {
  std::string object;   // where the object goes: <grave directory>/<leaf of the original path>
  fs::Identity graveID; // identity of the new grave directory
};

// Creates a fresh grave directory for a burial of `original` with this ID at this time, after
// checking (and, on a keyed root, writing) the root's owner marker. Up to 5 names are tried;
// "prepare grave: ..." otherwise. A failure after the directory was made removes it again.
Result<PreparedGrave> prepareGrave(const Service& s, std::string_view original, int64_t id,
                                   Time buried_at);

// The grave directory of a burial (the parent of Grave), checked to lie directly in the root of
// its original path's volume and to be named for the burial. Fails with "graveyard root and
// grave directory are gone: ..." (wrapping fs::ErrNotFound) when both vanished from a present
// volume.
Result<std::string> graveDir(const Service& s, const ledger::Burial& burial);

// While one is open on this thread, graveDir confirms each graveyard root's owner and resolves
// the root once, for a run over many graves that holds graveyard.lock throughout (a purge). Each
// grave folder is still identified on its own, so a root changed since is caught at its graves.
class graveRootsScope {
 public:
  graveRootsScope();
  ~graveRootsScope();
  graveRootsScope(const graveRootsScope&) = delete;
  graveRootsScope& operator=(const graveRootsScope&) = delete;

  // The real path of a root already resolved in this scope, or null.
  static const std::string* known(const std::string& root);
  static void remember(const std::string& root, const std::string& real);

 private:
  graveRootsScope* outer_;
  std::map<std::string, std::string> real_;
};

// Whether two paths name one directory: equal names (FS::SameName) with equal serial and file
// ID.
Result<bool> sameDirectory(const Service& s, const std::string& a, const std::string& b);

// The grave directory, once the grave is proven to hold exactly the buried object with its
// identity. An error wrapping fs::ErrUnsafeToRecycle means: never touch it. An empty grave gives
// the grave directory together with an error wrapping ErrGraveEmpty. `dirSeen` is the grave
// directory's identity as the caller has just read it, when it has.
struct VerifiedGrave {
  std::string dir;
  Error err;
};
VerifiedGrave verifyGrave(const Service& s, const ledger::Burial& burial,
                          const fs::Identity* dirSeen = nullptr);

}  // namespace yeld::lifecycle::internal
