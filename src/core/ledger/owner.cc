/*
 * Keeps the ledger's old bytes when its version moves up, and ties a data directory to its ledger
 * through a marker file. prepareLedgerMigration names each backup after its version and hash, and
 * PruneMigrationBackups reads both back from the name to decide what may go. prepareDataOwner puts
 * one DataID in both the marker and the state. VerifyDataOwner later passes only if the two still
 * agree and the marker names the directory it lies in.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <system_error>

#include "core/fs/fs.h"
#include "core/ledger/internal.h"
#include "core/ledger/validate.h"

namespace yeld::ledger {

namespace {

// Directory holds the identity of the folder the marker was written for, so a marker copied into
// another folder does not match there.
struct dataOwner {
  std::string Owner;
  std::string DataID;
  std::string Directory;
};

struct versionOnly {
  int64_t Version = 0;
};

struct backup {
  std::string name;
  std::string hash;
  int64_t version = 0;
  Time modified{};
};

}  // namespace

}  // namespace yeld::ledger

namespace yeld::jsonio {
template <>
struct Schema<ledger::dataOwner> {
  using T = ledger::dataOwner;
  static constexpr auto fields = std::tuple{
      Field("owner", &T::Owner),
      Field("dataId", &T::DataID),
      Field("directory", &T::Directory),
  };
};
template <>
struct Schema<ledger::versionOnly> {
  static constexpr auto fields = std::tuple{Field("version", &ledger::versionOnly::Version)};
};
}  // namespace yeld::jsonio

namespace yeld::ledger {

// Leaves state.Version as it is: the only change to the state is a pending audit event, added once
// the backup is written.
Error prepareLedgerMigration(const Store& s, State& state) {
  if (state.Version == CurrentVersion) return Error();
  auto dir = dataDir::Open(s.Home);
  if (!dir) return dir.error();
  auto old = dir->Read(std::string(kStoreFile));
  if (!old) {
    if (Is(old.error(), fs::ErrNotFound)) return Error();
    return old.error();
  }
  versionOnly v;
  if (Error err = jsonio::Unmarshal(*old, v)) return err;
  // The version in the file decides, not the one in `state`: a file already at the current version
  // needs no backup.
  if (v.Version >= CurrentVersion) return Error();
  // A version 3 ledger gives "store.v3-", 64 hash digits and ".json.bak". The same bytes give the
  // same name, so a repeated attempt adds no second file.
  const std::string name = fmt::format("store.v{}-{}.json.bak", v.Version, sha256Hex(*old));
  const std::string path = s.PathOf(name);
  auto existing = dir->Read(name);
  if (existing) {
    // Different bytes under this name are never overwritten; the error stops the migration
    // instead.
    if (*existing != *old) return Errorf("migration backup differs from original ledger: {}", path);
  } else if (!Is(existing.error(), fs::ErrNotFound)) {
    return Wrap(existing.error(), "read migration backup");
  }
  // Also runs when an equal backup exists. A write whose commit is merely unconfirmed counts as
  // done.
  if (Error err = fileio::WriteDurably(path, *old); err && !fileio::IsCommitUnconfirmed(err)) {
    return Wrap(err, "preserve migration backup");
  }
  state.PendingAudit.push_back(Event{
      SystemClock().Now(), "store-migrated", 0, s.PathOf(kStoreFile),
      fmt::format("ledger v{} to v{}; original bytes retained in {}", v.Version, CurrentVersion,
                  name)});
  return Error();
}

// Fails only if the directory cannot be opened or identified. Any later trouble returns success
// with DataID still empty, so the next call tries again.
Error prepareDataOwner(const Store& s, State& state) {
  if (!state.DataID.empty()) return Error();
  auto dir = dataDir::Open(s.Home);
  if (!dir) return dir.error();
  auto directory = dir->DirectoryID();
  if (!directory) return directory.error();
  const std::string name(kOwnerFile);
  auto bytes = dir->Read(name);
  if (!bytes) {
    // Only a missing marker is replaced by a new one; a marker that exists but cannot be read
    // stays untouched.
    if (!Is(bytes.error(), fs::ErrNotFound)) return Error();
    dataOwner marker{std::string(kDataOwner), randomName(), *directory};
    auto text = jsonio::MarshalExact(marker);
    if (!text) return Error();
    text->push_back('\n');
    Error err = fileio::WriteDurably(s.PathOf(name), *text);
    // Set after the write, so the state never takes an ID whose marker failed to be written.
    if (!err || fileio::IsCommitUnconfirmed(err)) state.DataID = marker.DataID;
    return Error();
  }
  dataOwner marker;
  if (jsonio::Unmarshal(*bytes, marker)) return Error();
  if (marker.Owner == kDataOwner && marker.Directory == *directory && !marker.DataID.empty()) {
    state.DataID = marker.DataID;
  }
  return Error();
}

// Accepts just the form prepareLedgerMigration writes; anything else gives nullopt and so is never
// pruned.
std::optional<migrationBackupName> parseMigrationBackupName(std::string_view name) {
  constexpr std::string_view kPrefix = "store.v";
  constexpr std::string_view kSuffix = ".json.bak";
  constexpr size_t kHashLength = 64;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kSuffix.size());
  const size_t dash = name.find('-');
  // For version 3 the trimmed name has 66 characters with the dash at 1, and 66 - 1 - 1 = 64.
  if (dash == std::string_view::npos || name.size() - dash - 1 != kHashLength) return std::nullopt;
  const std::string_view digits = name.substr(0, dash);
  const std::string_view hash = name.substr(dash + 1);
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const auto isHex = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); };
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return std::nullopt;
  if (!std::all_of(hash.begin(), hash.end(), isHex)) return std::nullopt;
  migrationBackupName out;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.version);
  // Catches a run of digits too large for the version's type, which the digit check lets through.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  out.hash = std::string(hash);
  return out;
}

Error Store::PruneMigrationBackups(Time now) const {
  auto dir = dataDir::Open(Home);
  if (!dir) return dir.error();
  auto names = dir->List();
  if (!names) return names.error();
  std::vector<backup> backups;
  for (const std::string& n : *names) {
    auto parsed = parseMigrationBackupName(n);
    if (!parsed) continue;
    auto facts = dir->Stat(n);
    if (!facts || !facts->Regular) continue;
    backups.push_back(backup{n, std::move(parsed->hash), parsed->version, facts->Modified});
  }
  // Highest version first, then latest modified, so index 0 is the backup to keep.
  std::sort(backups.begin(), backups.end(), [](const backup& a, const backup& b) {
    if (a.version != b.version) return a.version > b.version;
    return a.modified > b.modified;
  });
  std::vector<Error> errs;
  // Starts at 1: the first backup stays whatever its age. One failure does not stop the rest;
  // errors are joined at the end.
  for (size_t i = 1; i < backups.size(); ++i) {
    const backup& b = backups[i];
    // 720 hours are 30 days; a backup exactly that old is no longer skipped.
    if (now - b.modified < std::chrono::hours(720)) continue;
    auto bytes = dir->Read(b.name);
    if (!bytes) {
      errs.push_back(bytes.error());
      continue;
    }
    // A file whose bytes no longer match the hash in its name is kept, without an error.
    if (sha256Hex(*bytes) != b.hash) continue;
    if (Error err = dir->Remove(b.name)) errs.push_back(err);
  }
  return errs.empty() ? Error() : Join(errs);
}

// Changes nothing on disk; an error means that ownership is not proven.
Error VerifyDataOwner(const dataDir& dir) {
  const std::string marker_name(kOwnerFile);
  const std::string store_name(kStoreFile);
  auto marker_facts = dir.Stat(marker_name);
  if (!marker_facts) return Wrap(marker_facts.error(), "data retained: ownership marker unavailable");
  auto store_facts = dir.Stat(store_name);
  if (!store_facts) return Wrap(store_facts.error(), "data retained: ledger unavailable");
  if (!marker_facts->Regular || !store_facts->Regular) {
    return Error("data retained: ownership evidence is not regular files");
  }
  auto marker_bytes = dir.Read(marker_name);
  if (!marker_bytes) return marker_bytes.error();
  dataOwner marker;
  if (Error err = jsonio::Unmarshal(*marker_bytes, marker)) return err;
  auto store_bytes = dir.Read(store_name);
  if (!store_bytes) return store_bytes.error();
  auto state = unmarshalLedger(*store_bytes);
  if (!state) return state.error();
  // Above version 16 the graveyard snapshot must also be readable and decode against this state.
  if (state->Version > 16) {
    if (Error err = validateHotLedger(*state)) return err;
    auto snapshot = dir.Read(state->Graveyard->File);
    if (!snapshot) return Wrap(snapshot.error(), "data retained: referenced graveyard unavailable");
    auto cold = decodeGraveyard(*snapshot, *state);
    if (!cold) return cold.error();
  }
  auto directory = dir.DirectoryID();
  if (!directory) return directory.error();
  // An empty DataID is refused separately, since two empty IDs would compare equal.
  if (marker.Owner != kDataOwner || marker.Directory != *directory || marker.DataID.empty() ||
      marker.DataID != state->DataID || state->Version < 1 || state->Version > CurrentVersion ||
      state->NextID <= 0) {
    return Error("data retained: directory marker and ledger ownership do not match");
  }
  return Error();
}

}  // namespace yeld::ledger
