// Grave manifests: the write-ahead record of a grave, `<grave directory>.json` beside the grave
// directory. A manifest is written before anything moves, so that after a crash the grave can be
// recognised, verified and settled; it also records a resurrection about to happen (version 2),
// a watched object's final observation (version 3) and an identity mismatch that keeps a grave
// from ever being purged (version 4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fileio/fileio.h"
#include "core/fs/fs.h"
#include "core/ledger/records.h"
#include "core/ledger/records_schema.h"
#include "errors/error.h"
#include "jsonio/codec.h"

namespace yeld::lifecycle::internal {

// Manifest versions.
inline constexpr int64_t kManifestBurial = 1;
inline constexpr int64_t kManifestResurrect = 2;
inline constexpr int64_t kManifestWatchCheck = 3;
inline constexpr int64_t kManifestIdentityMismatch = 4;

// The largest manifest, its final line feed included.
inline constexpr std::size_t kMaxManifestBytes = 1048576;

// "version", then every key of the burial record at the same level, then the manifest's own.
struct burialManifest : ledger::Burial {
  int64_t Version = 0;
  std::optional<ledger::RestoreIntent> Resurrect;
  std::optional<fs::WatchSnapshot> WatchCheck;
  std::string WatchError;
  // Phase of a volume archive; never set in a grave manifest.
  std::string VolumePhase;

  const ledger::Burial& burial() const { return *this; }
  ledger::Burial& burial() { return *this; }
};

// A manifest of `version` holding a copy of the burial record.
burialManifest makeManifest(int64_t version, const ledger::Burial& burial);

// The manifest path of a burial: the grave directory (the parent of Grave) followed by ".json".
std::string manifestPath(const ledger::Burial& burial);

// Encodes the manifest compactly with one line feed and writes it durably (through
// `<path>.tmp`). A manifest above kMaxManifestBytes fails with "too many registered entries in
// this directory for a burial manifest; spare some entries or bury them separately: unsafe to
// recycle" (wrapping fs::ErrUnsafeToRecycle) and nothing is written.
Error writeGraveManifest(const std::string& path, const burialManifest& manifest);
// A failure to write the manifest at path, naming it ("write grave manifest <path>: ..."): the
// durable write's own text speaks of the store, which is not what failed. No error gives none.
Error manifestWriteError(const std::string& path, const Error& err);
// The bytes writeGraveManifest would write, failing as it does, for callers that write many new
// graves' manifests together (fileio::BeginReplacement) and flush their folder once.
Result<std::string> encodeGraveManifest(const burialManifest& manifest);

// Reads a manifest strictly: a regular file (links are not followed) of at most
// kMaxManifestBytes holding exactly one JSON object with no unknown key (entries of "children"
// ignore unknown keys). On failure `partial`, when given, receives the burial record as far as
// it could be decoded (nothing when the file could not be read).
Result<burialManifest> readBurialManifest(const std::string& path,
                                          std::optional<ledger::Burial>* partial = nullptr);

// The number before the first "-" of a manifest's file name without its extension; 0 when it
// does not parse.
int64_t manifestNameID(std::string_view name);

// The rules on versions, IDs, identities, times, reason, children and contained IDs. Returns
// the identities to check: identity, graveId, then each child's identity.
Result<std::vector<fs::Identity>> validateManifestMetadata(int64_t name_id,
                                                           const burialManifest& manifest);

// `name` is the manifest's file name without its extension: "<id>-<buriedAt>-<6 hex digits>",
// and the grave directory, the grave object and the original path agree with it.
Error validateManifestName(std::string_view name, const ledger::Burial& burial);

// Normalises the identities in place; each must have a 32-digit file ID and a volume whose root
// is the grave's volume root.
Error validateManifestIdentities(std::vector<fs::Identity>& identities,
                                 const ledger::Burial& burial);

}  // namespace yeld::lifecycle::internal

namespace yeld::jsonio {

// The version, the burial record's fields as the ledger writes them, then the manifest's own.
template <>
struct Schema<lifecycle::internal::burialManifest> {
  using T = lifecycle::internal::burialManifest;
  static constexpr auto fields =
      std::tuple_cat(std::tuple{Field("version", &T::Version)}, Schema<ledger::Burial>::fields,
                     std::tuple{
                         Field("resurrect", &T::Resurrect, kOmitEmpty),
                         Field("watchCheck", &T::WatchCheck, kOmitEmpty),
                         Field("watchError", &T::WatchError, kOmitEmpty),
                         Field("volumePhase", &T::VolumePhase, kOmitEmpty),
                     });
};

}  // namespace yeld::jsonio
