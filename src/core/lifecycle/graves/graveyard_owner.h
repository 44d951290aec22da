// The owner marker of a keyed graveyard root: `<keyed root>.owner` records which data directory
// the root belongs to, by path and by identity, so that no data directory ever works in a root
// that belongs to another. Creating a grave writes it; every other use only checks it. The data
// directory's own root has none.
//
// Reads the service's owner-marker caches:
//   s.op.confirmedOwners  std::shared_ptr<std::set<std::string>>: keyed roots whose marker was
//                      written during the current burial operation (null: nothing remembered);
//   s.op.readOnlyOwners   bool: this copy never writes or upgrades a marker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/fs/fs.h"
#include "errors/error.h"
#include "jsonio/codec.h"

namespace yeld::lifecycle {
struct Service;
}  // namespace yeld::lifecycle

namespace yeld::lifecycle::internal {

struct graveyardOwner {
  int64_t Version = 0;
  std::string Path;  // the data directory, made absolute and cleaned
  fs::Identity Identity;
};

// Nothing when the root may be used. `create` is true only when a grave is about to be made;
// then a missing or legacy marker is written under `<marker>.lock`. Marker errors wrap
// fs::ErrUnsafeToRecycle. On Linux a keyed root whose `.velmoria` folders belong to another
// user or may be written by others is refused as well.
Error checkGraveyardOwner(const Service& s, const std::string& root, bool create);

struct OwnerRead {
  std::optional<graveyardOwner> record;  // absent when there is no marker
  bool legacy = false;                   // the marker held only the data directory's path
};

// The most of a marker that is read: a record of one path and one identity, with room to spare.
inline constexpr std::int64_t kMaxOwnerMarkerBytes = 64 * 1024;

// Reads the marker and checks it against the data directory `home` (absolute and cleaned); a
// marker over kMaxOwnerMarkerBytes is refused unread.
Result<OwnerRead> readGraveyardOwner(const Service& s, const std::string& marker,
                                     const std::string& home);

// Writes the marker for `home` (re-reading it first). Call only while holding its lock.
Error writeGraveyardOwner(const Service& s, const std::string& marker, const std::string& home);

}  // namespace yeld::lifecycle::internal

namespace yeld::jsonio {

template <>
struct Schema<lifecycle::internal::graveyardOwner> {
  using T = lifecycle::internal::graveyardOwner;
  static constexpr auto fields = std::tuple{
      Field("version", &T::Version),
      Field("path", &T::Path),
      Field("identity", &T::Identity),
  };
};

}  // namespace yeld::jsonio
