// Registering a container: the reference is resolved through the provider before the ledger is
// locked, and every check against the ledger is made again inside the one update that writes it.
#include <fmt/format.h>

#include "core/ledger/audit.h"
#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/extres/containers.h"
#include "core/lifecycle/extres/internal.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/seams/seams.h"
#include "errors/context.h"
#include "jsonio/timefmt.h"

namespace yeld::lifecycle {

using ledger::docker::Identity;

namespace {

// RFC 3339 with whole seconds and the zone offset ("Z" for UTC).
std::string wholeSeconds(Time t) {
  // Rounds down, so an expiry at 12:00:00.9 is shown as 12:00:00.
  return jsonio::FormatTime(std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

std::pair<std::optional<ledger::Item>, Error> AddContainer(const Service& caller,
                                                           const std::string& ref,
                                                           const AddOptions& o) {
  // The provider turns the reference into a credential, which is decoded to the identity that
  // RegisterContainer stores. A failure at any of these steps returns before the ledger is
  // touched.
  const extres::Provider* p = containers::provider(caller);
  if (!p) return {std::nullopt, docker::ErrDockerUnavailable};
  auto cred = p->Inspect(storeContext(caller), ref);
  if (!cred) return {std::nullopt, cred.error()};
  auto id = docker::DecodeContainerCredential(*cred);
  if (!id) return {std::nullopt, id.error()};
  return RegisterContainer(caller, *id, o);
}

std::pair<std::optional<ledger::Item>, Error> RegisterContainer(const Service& caller,
                                                                const Identity& id,
                                                                const AddOptions& o) {
  // Identity, metadata and lifespan are checked before the update, as they need nothing from the
  // ledger.
  if (!id.Valid()) return {std::nullopt, docker::ErrIdentityChanged};
  for (auto [name, value] : {std::pair<std::string_view, const std::string&>{"note", o.Note},
                             {"session", o.Session},
                             {"source", o.Source}}) {
    if (Error err = internal::ValidateMetadata(name, value)) return {std::nullopt, err};
  }
  const Time at = now(caller);
  // The expiry must lie strictly after now, and at most 3650 days ahead: an expiry equal to now is
  // refused, one exactly 3650 days away is accepted.
  if (o.ExpiresAt <= at || o.ExpiresAt > at + std::chrono::days(3650)) {
    return {std::nullopt,
            Error("container lifespan must be positive and within the maximum lifespan")};
  }

  auto [tracked, notify] = trackChanges(caller);
  auto [s, flush] = internal::auditBatch(tracked, false);
  std::optional<ledger::Item> result;
  Error err = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    // Cleared at the start of the closure, so a run that ends in an error leaves no item from
    // before.
    result.reset();
    if (ledger::PendingAuditCount(&state) >= ledger::kAuditBacklogLimit) {
      return ledger::ErrAuditBacklogFull;
    }
    // A buried container is not registered again beside its grave; the error names the burial to
    // resurrect instead.
    for (const ledger::Burial& b : state.Burials) {
      if (b.Container && docker::Same(*b.Container, id)) {
        return Errorf("container is buried as #{}; yeld resurrect {}", b.ID, b.ID);
      }
    }
    int index = -1;
    for (std::size_t i = 0; i < state.Items.size(); ++i) {
      const ledger::Item& item = state.Items[i];
      if (!item.Container || item.Container->ID != id.ID) continue;
      // The same container ID on another endpoint or daemon is a different container and gets its
      // own item. When either side has no target the two cannot be told apart, so the ID alone
      // makes a candidate.
      if (item.Container->Target && id.Target &&
          (item.Container->Target->Endpoint != id.Target->Endpoint ||
           item.Container->Target->DaemonID != id.Target->DaemonID)) {
        continue;
      }
      index = static_cast<int>(i);
      break;
    }
    // A candidate that shares the ID but fails the full identity comparison is refused; adding a
    // second item for it would leave two entries for one ID.
    if (index >= 0 && !docker::Same(*state.Items[index].Container, id)) {
      return docker::ErrIdentityChanged;
    }
    // With OnlyNew an existing item is returned unchanged and counts as success: no new expiry, no
    // Rev step and no audit record.
    if (index >= 0 && o.OnlyNew) {
      result = state.Items[index];
      return Error();
    }
    ledger::Item item;
    item.Kind = "container";
    item.Container = id;
    item.Path = docker::Display(id);
    item.ExpiresAt = o.ExpiresAt;
    item.Note = o.Note;
    item.Source = o.Source.empty() ? "cli" : o.Source;
    item.Project = o.Project;
    item.Session = o.Session;
    // Re-registering keeps ID and CreatedAt and replaces the rest, so an empty note clears the old
    // one. The Rev step matters to a stop in progress: begun at Rev 3, it finds Rev 4 in
    // commitStop and turns into a resume.
    if (index >= 0) {
      const ledger::Item& old = state.Items[index];
      item.ID = old.ID;
      item.CreatedAt = old.CreatedAt;
      item.Rev = old.Rev + 1;
      state.Items[index] = item;
    } else {
      auto next = state.TakeID();
      if (!next) return next.error();
      item.ID = *next;
      item.CreatedAt = at;
      item.Rev = 1;
      state.Items.push_back(item);
      // Receipts are written for new items alone; rewriting an existing one adds none.
      if (!o.AutoClass.empty()) {
        state.AddAutoReceipts({ledger::AutoReceipt{.ID = item.ID, .Class = o.AutoClass,
                                                   .Project = o.Project, .Session = o.Session,
                                                   .At = at}});
      }
    }
    internal::queueAudit(state, at, "added", item.ID, item.Path,
                         "container expires " + wholeSeconds(o.ExpiresAt));
    result = item;
    return Error();
  });
  // The flush runs even when the update failed, and its error is joined to the update's.
  err = internal::joinErr(err, flush());
  notify();
  // When auditing is all that failed, the item is in the ledger, so it is returned together with
  // the error. Callers must not read an error as proof that nothing was registered.
  if (err && !internal::onlyAudit(err)) return {std::nullopt, err};
  return {result, err};
}

std::shared_ptr<const ExternalSteps> ContainerSteps(
    std::shared_ptr<const extres::Provider> p,
    std::vector<std::shared_ptr<const extres::Provider>> resources) {
  // Fills the table through which a Service reaches these steps. `p` becomes what
  // containers::provider returns, and with a null `p` container actions report Docker as
  // unavailable; the other providers go into the registry.
  auto steps = std::make_shared<ExternalSteps>();
  steps->sweepContainers = containers::sweepContainers;
  steps->stopContainer = containers::stopContainer;
  steps->resurrectContainer = containers::resurrectContainer;
  steps->purgeContainer = containers::purgeContainer;
  steps->checkMutation = containers::checkMutation;
  steps->containers = std::move(p);
  steps->sweepExternal = external::sweepExternal;
  steps->stopExternal = external::stopExternal;
  steps->resurrectExternal = external::resurrectExternal;
  steps->purgeExternal = external::purgeExternal;
  steps->checkExternalMutation = external::checkExternalMutation;
  steps->resources = extres::Registry(std::move(resources));
  return steps;
}

}  // namespace yeld::lifecycle
