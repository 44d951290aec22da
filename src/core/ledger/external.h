// The records of containers, Docker volumes and other external resources that the ledger carries
// inside its items, burials and candidates. Their meaning belongs to the container adapters and
// the external-resource lifecycle; the ledger only stores them and checks their shape.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "errors/error.h"
#include "jsonio/timefmt.h"
#include "jsonio/types.h"
#include "timeutil/time.h"

namespace yeld::ledger {

namespace docker {

// "container identity changed or is invalid"
extern const Error ErrIdentityChanged;

// The engine a container or volume belongs to.
struct Target {
  std::string Context;
  std::string Endpoint;
  std::string DaemonID;
  std::string OSType;

  friend bool operator==(const Target&, const Target&) = default;
};

// The pinned identity of a Docker container.
struct Identity {
  std::string StartedAt;  // as the engine reports it
  std::optional<docker::Target> Target;
  std::string ID;  // the full container ID
  Time Created{};
  std::string Name;
  std::string ShortID;

  // ID is 64 lower-case hexadecimal digits, Created is set, and a target, when present, names
  // its endpoint and daemon.
  bool Valid() const;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// The identity of a Docker named volume.
struct Volume {
  std::string Name;
  std::string Driver;
  std::string Scope;
  Time CreatedAt{};
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Options;
  docker::Target Target;
  bool RestoreLabelOwned = false;
  // Held in memory only, never written with the volume (a burial keeps the last two itself).
  std::string Mountpoint;
  std::string HolderID;
  Time EventStarted{};

  // "invalid Docker volume identity", "requires a Linux daemon and a local-scope, local-driver
  // Docker volume" or "unsupported local volume option keys: <sorted keys>"; empty when usable.
  Error Check() const;

  friend bool operator==(const Volume&, const Volume&) = default;
};

}  // namespace docker

namespace extres {

// "external resource identity changed or is invalid"
extern const Error ErrExternalIdentityChanged;
// The same value, made on first use: what another file's globals are built from.
const Error& ExternalIdentityChanged();

// The identity of a resource of another provider kind (a Podman or nerdctl container).
struct Credential {
  std::string Kind;     // the provider kind; equals the kind of the record carrying it
  std::string Key;      // stable key, also the candidate key
  std::string Display;  // how it is shown
  jsonio::Raw Payload;  // the provider's own identity record, kept byte for byte

  friend bool operator==(const Credential&, const Credential&) = default;
};

}  // namespace extres

}  // namespace yeld::ledger
