// The structural checks a loaded ledger must pass before it is used: the shapes of non-file
// objects and the intent journals, and the layout of a decoded store.json.
#pragma once

#include <set>
#include <string_view>

#include "core/ledger/state.h"

namespace yeld::ledger {

// Every item, burial and proposal candidate has a valid object shape, and the container and
// external intent journals are consistent. Fails with docker::ErrIdentityChanged or
// extres::ErrExternalIdentityChanged, unwrapped.
Error validateContainerState(const State& state);
// One object's shape: a file (no kind, no carrier), a valid container, a volume that passes its
// check, or a credential of the object's own provider kind.
Error validateObjectKind(std::string_view kind, const docker::Identity* container,
                         const docker::Volume* volume, const extres::Credential* credential,
                         const fs::Identity* identity);
Error validateContainerIntents(const State& state);
Error validateExternalIntents(const State& state);
Error validateExternalIntent(std::set<int64_t>& seen, const ExternalIntent& intent);
// A credential fit for a provider kind other than `container` and `docker-volume`.
bool ValidExternalCredential(std::string_view kind, const extres::Credential& credential);

// The structural check of a freshly decoded store.json: a legacy file (version 16 or lower)
// carries no graveyard reference; a split one (17 or higher) has its data ID, a well-formed
// reference and a safety index, no inline burials, a well-formed previous reference if any, and
// a sane index.
Error validateHotLedger(const State& state);
// A reference of the snapshot form: a 26-character generation of A-Z and 2-7, the file name
// "graveyard.<generation>.json" and a 64-character hash.
bool wellFormedGraveyardReference(const GraveyardReference& ref);

}  // namespace yeld::ledger
