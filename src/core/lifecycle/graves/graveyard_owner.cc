#include "core/lifecycle/graves/graveyard_owner.h"

#include <chrono>
#include <set>

#include "core/fileio/fileio.h"
#include "core/ledger/records_schema.h"
#include "core/ledger/store.h"
#include "core/lifecycle/graves/internal.h"
#include "errors/quote.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

using graves::fsOf;
using graves::storeOf;

namespace {

Error InvalidMarker(const std::string& marker) {
  return Wrapf(fs::ErrUnsafeToRecycle, "invalid graveyard owner marker {}", marker);
}

// The marker's lock under the store's context and lock deadline.
Result<fileio::Release> LockMarker(const ledger::Store& store, const std::string& lock) {
  Context ctx = store.Context();
  Time deadline = store.LockDeadline();
  if (!IsZero(deadline)) {
    // The store's deadline is a time of the system's clock.
    auto left = deadline - SystemClock().Now();
    auto [limited, cancel] = Context::WithTimeout(ctx, left);
    auto release = ledger::lockFileContext(limited, lock, true);
    cancel();
    return release;
  }
  if (ctx.CanEnd()) return ledger::lockFileContext(ctx, lock, true);
  return ledger::LockFile(lock, true);
}

}  // namespace

Result<OwnerRead> readGraveyardOwner(const Service& s, const std::string& marker,
                                     const std::string& home) {
  fs::FS& fs = fsOf(s);
  auto bytes = fileio::ReadShared(marker, kMaxOwnerMarkerBytes);
  if (!bytes) {
    // Missing, or a volume root that is not a folder (so no graveyard can be under it).
    if (graves::notExist(bytes.error())) return OwnerRead{};
    return Fail(bytes.error());
  }

  OwnerRead read;
  graveyardOwner record;
  std::string legacyPath;
  if (jsonio::Unmarshal(*bytes, legacyPath).ok() && !legacyPath.empty()) {
    read.legacy = true;
    record.Path = legacyPath;
  } else {
    if (jsonio::Unmarshal(*bytes, record) || record.Version != 1 ||
        record.Identity.FileID.empty()) {
      return Fail(InvalidMarker(marker));
    }
  }
  if (!pathutil::IsAbs(record.Path)) return Fail(InvalidMarker(marker));

  auto current = fs.IdentifyFollowing(home);
  if (!current) return Fail(current.error());

  bool match = false;
  if (read.legacy) {
    auto same = fs.SameName(record.Path, home);
    if (!same) return Fail(same.error());
    auto recorded = fs.IdentifyFollowing(record.Path);
    if (!recorded) return Fail(recorded.error());
    match = *same && recorded->Serial == current->Serial && recorded->FileID == current->FileID;
    record.Version = 1;
    record.Identity = *recorded;
  } else {
    match = record.Identity.Serial == current->Serial && record.Identity.FileID == current->FileID;
  }
  if (!match) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle,
                      "graveyard ledger key collision or data directory identity changed at {}: "
                      "recorded home {}, current YELD_HOME {}; after confirming ownership, remove "
                      "{} to reclaim this root",
                      marker, Quote(record.Path), Quote(home), Quote(marker)));
  }
  read.record = std::move(record);
  return read;
}

Error writeGraveyardOwner(const Service& s, const std::string& marker, const std::string& home) {
  auto read = readGraveyardOwner(s, marker, home);
  if (!read) return read.error();
  graveyardOwner record;
  if (read->record) {
    record = *read->record;
  } else {
    auto id = fsOf(s).IdentifyFollowing(home);
    if (!id) return id.error();
    record = graveyardOwner{1, home, *id};
  }
  auto encoded = jsonio::MarshalExact(record);
  if (!encoded) return encoded.error();
  // The durable write speaks of the store; the marker lies on another volume, whose own lack of
  // space or write access is what the user has to see.
  return Wrapf(fileio::WriteDurably(marker, *encoded + "\n"), "write graveyard owner marker {}",
               marker);
}

Error checkGraveyardOwner(const Service& s, const std::string& root, bool create) {
  fs::FS& fs = fsOf(s);
  const ledger::Store& store = storeOf(s);
  auto home = pathutil::Abs(store.Home);
  if (!home) return home.error();
  auto rootAbs = pathutil::Abs(root);
  if (!rootAbs) return rootAbs.error();
  std::string keyed = pathutil::Clean(*rootAbs);

  auto own = fs.SameName(keyed, pathutil::Join({*home, "graveyard"}));
  if (!own) return own.error();
  if (*own) return Error();

  if (s.op.confirmedOwners && s.op.confirmedOwners->count(keyed)) return Error();
  const std::string marker = keyed + ".owner";
  if (Error err = graves::checkKeyedRootFolders(pathutil::VolumeRoot(keyed), keyed)) return err;

  auto read = readGraveyardOwner(s, marker, *home);
  if (!read) return read.error();
  if (!create) {
    if (!read->record || !read->legacy) return Error();
    if (s.op.readOnlyOwners) return Error();
  }
  if (s.op.readOnlyOwners) {
    return Wrapf(fs::ErrUnsafeToRecycle, "graveyard owner marker {} cannot be written here",
                 marker);
  }

  // The parent folder of the keyed root, made the way graves are made (owner-only, hidden).
  Error made = fs.MakeGrave(pathutil::Dir(keyed));
  if (made && !Is(made, fs::ErrAlreadyExists)) return made;
  // The folders just made are held to the same rule (on Windows, closed to other users) before
  // anything is buried in them.
  if (Error err = graves::checkKeyedRootFolders(pathutil::VolumeRoot(keyed), keyed)) return err;

  auto release = LockMarker(store, marker + ".lock");
  if (!release) return release.error();
  Error written = writeGraveyardOwner(s, marker, *home);
  if (!written && s.op.confirmedOwners) s.op.confirmedOwners->insert(keyed);
  (*release)();
  return written;
}

}  // namespace yeld::lifecycle::internal
