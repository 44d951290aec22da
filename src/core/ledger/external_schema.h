// The JSON field tables of the external-resource records.
#pragma once

#include "core/ledger/external.h"
#include "jsonio/codec.h"

namespace yeld::jsonio {

// Each key is left out when empty, so an incomplete target can be written; Volume::Check and
// Identity::Valid are what refuse a blank endpoint or daemon.
template <>
struct Schema<ledger::docker::Target> {
  using T = ledger::docker::Target;
  static constexpr auto fields = std::tuple{
      Field("context", &T::Context, kOmitEmpty),
      Field("endpoint", &T::Endpoint, kOmitEmpty),
      Field("daemonId", &T::DaemonID, kOmitEmpty),
      Field("osType", &T::OSType, kOmitEmpty),
  };
};

// A container without a target has no "target" key, which Identity::Valid accepts.
template <>
struct Schema<ledger::docker::Identity> {
  using T = ledger::docker::Identity;
  static constexpr auto fields = std::tuple{
      Field("startedAt", &T::StartedAt, kOmitEmpty),
      Field("target", &T::Target, kOmitEmpty),
      Field("id", &T::ID),
      Field("created", &T::Created),
      Field("name", &T::Name),
      Field("shortId", &T::ShortID),
  };
};

// Mountpoint, HolderID and EventStarted have no rows, yet operator== compares them, so a volume
// with one of them set does not equal its copy read back.
template <>
struct Schema<ledger::docker::Volume> {
  using T = ledger::docker::Volume;
  static constexpr auto fields = std::tuple{
      Field("name", &T::Name),
      Field("driver", &T::Driver),
      Field("scope", &T::Scope),
      Field("createdAt", &T::CreatedAt),
      Field("labels", &T::Labels, kOmitEmpty),
      Field("options", &T::Options, kOmitEmpty),
      Field("target", &T::Target),
      Field("restoreLabelOwned", &T::RestoreLabelOwned, kOmitEmpty),
  };
};

// "kind", "key" and "display" are always written; an empty payload leaves no key.
template <>
struct Schema<ledger::extres::Credential> {
  using T = ledger::extres::Credential;
  static constexpr auto fields = std::tuple{
      Field("kind", &T::Kind),
      Field("key", &T::Key),
      Field("display", &T::Display),
      Field("payload", &T::Payload, kOmitEmpty),
  };
};

}  // namespace yeld::jsonio
