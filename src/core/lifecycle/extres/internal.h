// The container steps' shared parts: the provider, the journal of container intents and the
// verification through the provider.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "core/extres/extres.h"
#include "core/ledger/decisions.h"
#include "core/ledger/state.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/model/service.h"
#include "docker/docker.h"
#include "docker/provider.h"

namespace yeld::lifecycle::containers {

using internal::joinErr;
using internal::queueAudit;

using ledger::ContainerIntent;

inline constexpr std::string_view kLost = "lost";
inline constexpr std::string_view kPurged = "purged";
inline constexpr std::string_view kOperationPending = "container operation pending; run yeld reap";

// The provider of the kind "container", or null.
const extres::Provider* provider(const Service& s);

int64_t subjectID(const ContainerIntent& in);
// The pinned identity of the intent's item, else its burial; null when missing.
const ledger::docker::Identity* pinned(const ContainerIntent& in);
ledger::docker::Identity* pinned(ContainerIntent& in);

// 26 characters of the base32 alphabet from the random source.
Result<std::string> newToken();

// ---- The journal. Each change is one ledger update that checks the caller's copy first.
Error checkIntent(const ledger::State& state, const ContainerIntent& in);
bool sameItem(const ledger::State& state, const ledger::Item& item);
// Gives a fresh token and time, then appends the intent after the begin rules.
Error beginIntent(const Service& s, ContainerIntent& in, bool mustBeDue);
Error updateIntent(const Service& s, ContainerIntent& in,
                   const std::function<void(ContainerIntent&)>& change);
// Records a same-name ambiguity as the intent's diagnostic; other errors are left alone.
Error actionError(const Service& s, ContainerIntent& in, const Error& err);
// Pins a legacy identity to the engine that answers for it.
Error bindContainer(const Service& s, ContainerIntent& in);
void removeIntent(ledger::State& state, const std::string& token);

// The live container as the provider sees it, mapped to the Docker errors.
std::tuple<extres::Observation, docker::Container, Error> verifyContainer(
    const Service& s, const ContainerIntent& in);

// ---- Graves.
Error checkBurial(const ledger::State& state, const ledger::Burial& burial);
void finishGrave(ledger::State& state, std::string_view action, Time at, std::string detail,
                 const ledger::Burial& burial);
std::optional<ContainerIntent> pendingGrave(const ledger::State& state, int64_t burialID);
Error settleGrave(const Service& s, GraveResult& r, ContainerIntent in);

// ---- The steps the service carries.
Outcome stopContainer(const Service& s, bool preview, std::string_view reason,
                      const ledger::Item& item);
std::pair<std::vector<Outcome>, Error> sweepContainers(const Service& s, ledger::State& snapshot,
                                                       bool preview);
Error resurrectContainer(const Service& s, GraveResult& r, const ledger::Burial& burial);
Error purgeContainer(const Service& s, GraveResult& r, bool dryRun);
Error checkMutation(const Service& s, const ledger::State& state, const ledger::Item& item);

}  // namespace yeld::lifecycle::containers

namespace yeld::lifecycle::external {

// The steps of the other provider kinds, twins of the container steps above.
Outcome stopExternal(const Service& s, bool preview, std::string_view reason,
                     const ledger::Item& item);
std::pair<std::vector<Outcome>, Error> sweepExternal(const Service& s, ledger::State& snapshot,
                                                     bool preview);
Error resurrectExternal(const Service& s, GraveResult& r, const ledger::Burial& burial);
Error purgeExternal(const Service& s, GraveResult& r, bool dryRun);
Error checkExternalMutation(const Service& s, const ledger::State& state, const ledger::Item& item);

}  // namespace yeld::lifecycle::external
