// The JSON field tables of the ledger records, for the units that encode or decode them.
#pragma once

#include "core/ledger/external_schema.h"
#include "core/ledger/records.h"
#include "jsonio/codec.h"

namespace yeld::jsonio {

// Each specialisation here ties JSON names to members, and a member left out of its table does not
// reach the text. The names are part of ledgers already saved, so a renamed key no longer matches
// what was written under the old one.
template <>
struct Schema<fs::Identity> {
  using T = fs::Identity;
  static constexpr auto fields = std::tuple{
      Field("volume", &T::Volume),
      Field("serial", &T::Serial),
      Field("fileId", &T::FileID),
  };
};

template <>
struct Schema<fs::WatchSnapshot> {
  using T = fs::WatchSnapshot;
  // tree and directory drop out when empty. identity, size and modified carry no flag, so a size
  // of 0 is in the text as a value and not as a gap.
  static constexpr auto fields = std::tuple{
      Field("identity", &T::Identity),
      Field("size", &T::Size),
      Field("modified", &T::Modified),
      Field("tree", &T::Tree, kOmitEmpty),
      Field("directory", &T::Directory, kOmitEmpty),
  };
};

template <>
struct Schema<ledger::WatchTiming> {
  using T = ledger::WatchTiming;
  // No field has an omit flag, so automatic and snapshot keep their keys even when they hold
  // nothing.
  static constexpr auto fields = std::tuple{
      Field("age", &T::Age),
      Field("lifespan", &T::Lifespan),
      Field("automatic", &T::Automatic),
      Field("stableSince", &T::StableSince),
      Field("snapshot", &T::Snapshot),
  };
};

template <>
struct Schema<ledger::Item> {
  using T = ledger::Item;
  // Fields without a flag, such as id, rev, path and expiresAt, are written for each item, the
  // others only when set. With Attempts at 0 there is no attempts key. nextAttempt is a time and
  // drops out through kOmitZero; at the zero Time, expiry alone decides Item::Due.
  static constexpr auto fields = std::tuple{
      Field("kind", &T::Kind, kOmitEmpty),
      Field("container", &T::Container, kOmitEmpty),
      Field("volume", &T::Volume, kOmitEmpty),
      Field("id", &T::ID),
      Field("rev", &T::Rev),
      Field("external", &T::External, kOmitEmpty),
      Field("path", &T::Path),
      Field("isDir", &T::IsDir),
      Field("identity", &T::Identity, kOmitEmpty),
      Field("createdAt", &T::CreatedAt),
      Field("expiresAt", &T::ExpiresAt),
      Field("force", &T::Force, kOmitEmpty),
      Field("note", &T::Note, kOmitEmpty),
      Field("source", &T::Source, kOmitEmpty),
      Field("project", &T::Project, kOmitEmpty),
      Field("session", &T::Session, kOmitEmpty),
      Field("watchId", &T::WatchID, kOmitEmpty),
      Field("watch", &T::Watch, kOmitEmpty),
      Field("attempts", &T::Attempts, kOmitEmpty),
      Field("nextAttempt", &T::NextAttempt, kOmitZero),
      Field("lastError", &T::LastError, kOmitEmpty),
  };
};

template <>
struct Schema<ledger::BurialParent> {
  using T = ledger::BurialParent;
  // Only reparse may be absent; path and identity keep their keys whatever they hold.
  static constexpr auto fields = std::tuple{
      Field("path", &T::Path),
      Field("identity", &T::Identity),
      Field("reparse", &T::Reparse, kOmitEmpty),
  };
};

// A parent chain reads and writes as the list it holds.
template <>
struct Codec<ledger::ParentChain> {
  static constexpr std::string_view kName = "array";
  // Burial marks its parents field kOmitEmpty, and this is the answer that decides whether the key
  // is left out there.
  static bool Empty(const ledger::ParentChain& v) { return v.empty(); }
  static void Write(Writer& w, const ledger::ParentChain& v) {
    // Null and empty are kept apart: a null chain writes null, a chain without entries writes an
    // array.
    if (v.IsNull()) {
      w.Null();
    } else {
      detail::WriteArray<std::vector<ledger::BurialParent>, ledger::BurialParent>(w, v.list());
    }
  }
  // Decodes into a local list and assigns only after success, so on an error v still holds what it
  // held before the call.
  static Error Read(Decoder& d, const Value& j, ledger::ParentChain& v) {
    List<ledger::BurialParent> list;
    if (Error err = Codec<List<ledger::BurialParent>>::Read(d, j, list)) return err;
    v = ledger::ParentChain(std::move(list));
    return Error();
  }
  // Follows the same order as Read for the streaming reader: v is replaced only once the whole
  // list has been read, and a false return leaves it alone.
  static bool Stream(Reader& r, ledger::ParentChain& v) {
    List<ledger::BurialParent> list;
    if (!Codec<List<ledger::BurialParent>>::Stream(r, list)) return false;
    v = ledger::ParentChain(std::move(list));
    return true;
  }
};

template <>
struct Schema<ledger::BuriedChild> {
  using T = ledger::BuriedChild;
  // identity has no omit flag on purpose of the format: a child with ID 3, no watch and no
  // identity writes {"id":3,"identity":null}. Adding kOmitEmpty would change that text, while
  // watchId at 0 already leaves no key.
  static constexpr auto fields = std::tuple{
      Field("watchId", &T::WatchID, kOmitEmpty),
      Field("id", &T::ID),
      Field("identity", &T::Identity),
  };
};

template <>
struct Schema<ledger::PurgeIntent> {
  using T = ledger::PurgeIntent;
  // stage can be missing from the text; verifiedAt and basis are written with each intent, even at
  // their zero values.
  static constexpr auto fields = std::tuple{
      Field("stage", &T::Stage, kOmitEmpty),
      Field("verifiedAt", &T::VerifiedAt),
      Field("basis", &T::Basis),
  };
};

template <>
struct Schema<ledger::RestoreIntent> {
  using T = ledger::RestoreIntent;
  static constexpr auto fields = std::tuple{
      Field("parent", &T::Parent),
      Field("name", &T::Name),
  };
};

template <>
struct Schema<ledger::BurialOperation> {
  using T = ledger::BurialOperation;
  // session and project are left out when empty, so an operation outside both has just id and
  // startedAt.
  static constexpr auto fields = std::tuple{
      Field("id", &T::ID),
      Field("startedAt", &T::StartedAt),
      Field("session", &T::Session, kOmitEmpty),
      Field("project", &T::Project, kOmitEmpty),
  };
};

template <>
struct Schema<ledger::Burial> {
  using T = ledger::Burial;
  // Shares many keys with Item, such as kind, identity, source and watchId; keep the spelling
  // alike in both tables. The JSON of a docker::Volume leaves out its HolderID and EventStarted,
  // so the burial has keys of its own for a holder and an event start. The two times that may be
  // unset, volumeEventStarted and nextPurgeAttempt, use kOmitZero.
  static constexpr auto fields = std::tuple{
      Field("kind", &T::Kind, kOmitEmpty),
      Field("container", &T::Container, kOmitEmpty),
      Field("volume", &T::Volume, kOmitEmpty),
      Field("external", &T::External, kOmitEmpty),
      Field("volumeArchiveDigest", &T::VolumeArchiveDigest, kOmitEmpty),
      Field("volumeHolderId", &T::VolumeHolderID, kOmitEmpty),
      Field("volumeEventStarted", &T::VolumeEventStarted, kOmitZero),
      Field("id", &T::ID),
      Field("path", &T::Path),
      Field("grave", &T::Grave),
      Field("graveId", &T::GraveID, kOmitEmpty),
      Field("parents", &T::Parents, kOmitEmpty),
      Field("longNames", &T::LongNames, kOmitEmpty),
      Field("isDir", &T::IsDir),
      Field("identity", &T::Identity, kOmitEmpty),
      Field("size", &T::Size),
      Field("buriedAt", &T::BuriedAt),
      Field("purgeAt", &T::PurgeAt),
      Field("reason", &T::Reason),
      Field("note", &T::Note, kOmitEmpty),
      Field("source", &T::Source, kOmitEmpty),
      Field("project", &T::Project, kOmitEmpty),
      Field("session", &T::Session, kOmitEmpty),
      Field("watchId", &T::WatchID, kOmitEmpty),
      Field("operation", &T::Operation, kOmitEmpty),
      Field("contains", &T::Contains, kOmitEmpty),
      Field("children", &T::Children, kOmitEmpty),
      Field("purgeAttempts", &T::PurgeAttempts, kOmitEmpty),
      Field("nextPurgeAttempt", &T::NextPurgeAttempt, kOmitZero),
      Field("lastPurgeError", &T::LastPurgeError, kOmitEmpty),
      Field("purgeIntent", &T::PurgeIntent, kOmitEmpty),
      Field("identityMismatch", &T::IdentityMismatch, kOmitEmpty),
  };
};

template <>
struct Schema<ledger::RestoreCleanup> {
  using T = ledger::RestoreCleanup;
  // The JSON name and the member differ for one field: resurrect is read into and written from
  // Restore. Changing the string to match the member would lose the key in ledgers already saved.
  static constexpr auto fields = std::tuple{
      Field("kind", &T::Kind),
      Field("burial", &T::Burial),
      Field("path", &T::Path, kOmitEmpty),
      Field("resurrect", &T::Restore, kOmitEmpty),
      Field("committedAt", &T::CommittedAt),
  };
};

template <>
struct Schema<ledger::Stats> {
  using T = ledger::Stats;
  // containersLost and deleteBuried appear only once they are not empty; the other counters are
  // written even at 0.
  static constexpr auto fields = std::tuple{
      Field("containersLost", &T::ContainersLost, kOmitEmpty),
      Field("deleteBuried", &T::DeleteBuried, kOmitEmpty),
      Field("buried", &T::Buried),
      Field("buriedBytes", &T::BuriedBytes),
      Field("purged", &T::Purged),
      Field("purgedBytes", &T::PurgedBytes),
      Field("resurrected", &T::Resurrected),
      Field("resurrectedBytes", &T::ResurrectedBytes),
  };
};

template <>
struct Schema<ledger::ProjectState> {
  using T = ledger::ProjectState;
  static constexpr auto fields = std::tuple{
      Field("consent", &T::Consent),
      Field("at", &T::At),
  };
};

template <>
struct Schema<ledger::GraveyardReference> {
  using T = ledger::GraveyardReference;
  // No part may be omitted: generation, file and hash are written together even when one of them
  // is empty or zero.
  static constexpr auto fields = std::tuple{
      Field("generation", &T::Generation),
      Field("file", &T::File),
      Field("hash", &T::Hash),
  };
};

template <>
struct Schema<ledger::graveyardIndex> {
  using T = ledger::graveyardIndex;
  // An index without keys or volumes still writes maxId and reservedAudit, so both numbers can be
  // read from an otherwise empty index.
  static constexpr auto fields = std::tuple{
      Field("keys", &T::Keys, kOmitEmpty),
      Field("volumes", &T::Volumes, kOmitEmpty),
      Field("maxId", &T::MaxID),
      Field("reservedAudit", &T::ReservedAudit),
  };
};

template <>
struct Schema<ledger::Event> {
  using T = ledger::Event;
  // Only detail may be missing; an event with an empty path still writes the path key.
  static constexpr auto fields = std::tuple{
      Field("time", &T::Time),
      Field("action", &T::Action),
      Field("id", &T::ID),
      Field("path", &T::Path),
      Field("detail", &T::Detail, kOmitEmpty),
  };
};

}  // namespace yeld::jsonio
