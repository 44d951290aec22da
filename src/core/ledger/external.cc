/*
 * Checks the shape of container and volume identities and defines the errors for an identity that
 * changed. The checks read just the record's own fields and ask no engine, so a well-formed
 * identity may still name something that is gone.
 */
#include "core/ledger/external.h"

#include <string_view>
#include <vector>

namespace yeld::ledger {

namespace docker {

constinit const Error::Sentinel kErrIdentityChanged("container identity changed or is invalid");
const Error ErrIdentityChanged(kErrIdentityChanged);

namespace {

bool AlnumASCII(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Needs two characters or more, the first a letter or digit: "a.b" passes, "a" and ".ab" do not.
bool ValidVolumeName(std::string_view name) {
  if (name.size() < 2 || !AlnumASCII(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!AlnumASCII(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace

// The length test refuses a shortened ID at once. A missing target is accepted, but one that is
// present must be complete.
bool Identity::Valid() const {
  if (ID.size() != 64) return false;
  for (char c : ID) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (IsZero(Created)) return false;
  if (Target && (Target->Endpoint.empty() || Target->DaemonID.empty())) return false;
  return true;
}

Error Volume::Check() const {
  if (!ValidVolumeName(Name) || IsZero(CreatedAt) || Target.Endpoint.empty() ||
      Target.DaemonID.empty()) {
    return Error("invalid Docker volume identity");
  }
  // Comes after the identity test, so a malformed volume is reported as invalid even if its driver
  // is unsupported too.
  if (Driver != "local" || Scope != "local" || Target.OSType != "linux") {
    return Error("requires a Linux daemon and a local-scope, local-driver Docker volume");
  }
  // Any option at all is refused. The message names the keys but not their values, in the map's
  // sorted order.
  if (!Options.empty()) {
    std::string keys;
    for (const auto& [key, value] : Options) {
      if (!keys.empty()) keys += ", ";
      keys += key;
    }
    return Errorf("unsupported local volume option keys: {}", keys);
  }
  return Error();
}

}  // namespace docker

namespace extres {

constinit const Error::Sentinel kExternalIdentityChanged(
    "external resource identity changed or is invalid");
const Error ErrExternalIdentityChanged(kExternalIdentityChanged);
const Error& ExternalIdentityChanged() { return ErrExternalIdentityChanged; }

}  // namespace extres

}  // namespace yeld::ledger
