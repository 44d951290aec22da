// What an agent session left running in its container engines: at every finish of the session
// each engine that can tell is asked which containers were made during it and which project
// each belongs to; those the ledger does not know yet are proposed, one proposal per project.
#include <algorithm>
#include <map>

#include "core/extres/extres.h"
#include "core/ledger/validate.h"
#include "core/lifecycle/proposals/proposals.h"
#include "docker/docker.h"
#include "docker/provider.h"
#include "pathutil/pathutil.h"
#include "project/project.h"
#include "registration/engine.h"

namespace yeld::registration {

namespace {

// Used when a discovered resource brings no lifespan of its own.
constexpr std::string_view kDefaultLifespan = "3d";

// Two views of one object: the provider itself and its discovery interface. Both are borrowed from
// the service's External, which must outlive them.
struct discoverer {
  const extres::Provider* provider;
  const extres::Discoverer* discover;
};

// The providers that can discover, in the sorted order of their kinds.
std::vector<discoverer> discoverers(const lifecycle::Service& s) {
  // The map gives the sorted order and keeps one provider per kind; a resource provider registered
  // under the containers' kind would replace that entry.
  std::map<std::string, const extres::Provider*> byKind;
  if (s.External) {
    if (s.External->containers) byKind[s.External->containers->Kind()] = s.External->containers.get();
    for (const std::string& kind : s.External->resources.Kinds()) {
      byKind[kind] = s.External->resources.Get(kind).get();
    }
  }
  std::vector<discoverer> out;
  for (const auto& [kind, p] : byKind) {
    // The cast yields null for a provider that cannot discover, and for a null pointer, so both
    // drop out here.
    if (const auto* d = dynamic_cast<const extres::Discoverer*>(p)) out.push_back({p, d});
  }
  return out;
}

// A provider may have its own idea of when two credentials mean the same resource; without one,
// equal keys decide.
bool sameExternal(const extres::Provider* p, const ledger::extres::Credential& a,
                  const ledger::extres::Credential& b) {
  if (const auto* m = dynamic_cast<const extres::IdentityMatcher*>(p)) return m->SameIdentity(a, b);
  return a.Key == b.Key;
}

// Burials count as known, so a container that was already dealt with is not offered again.
// Proposals count whatever their state, and there the container ID alone is compared.
bool knownContainer(const ledger::State& state, const ledger::docker::Identity& id) {
  for (const ledger::Item& item : state.Items) {
    if (item.Container && docker::Same(*item.Container, id)) return true;
  }
  for (const ledger::Burial& b : state.Burials) {
    if (b.Container && docker::Same(*b.Container, id)) return true;
  }
  for (const ledger::Proposal& p : state.Proposals) {
    for (const ledger::Candidate& c : p.Candidates) {
      if (c.Container && c.Container->ID == id.ID) return true;
    }
  }
  return false;
}

// The kind is checked first, because a key has meaning only within its kind and p can judge only
// its own.
bool knownExternal(const ledger::State& state, const extres::Provider* p, const ledger::extres::Credential& cred) {
  for (const ledger::Item& item : state.Items) {
    if (item.Kind == cred.Kind && item.External && sameExternal(p, *item.External, cred)) return true;
  }
  for (const ledger::Burial& b : state.Burials) {
    if (b.Kind == cred.Kind && b.External && sameExternal(p, *b.External, cred)) return true;
  }
  for (const ledger::Proposal& prop : state.Proposals) {
    for (const ledger::Candidate& c : prop.Candidates) {
      if (c.Kind == cred.Kind && c.External && c.External->Key == cred.Key) return true;
    }
  }
  return false;
}

// The ledger's candidate for one discovered resource, and the project it is grouped under; none
// for what cannot be decoded, is known already or lies outside the window.
std::optional<std::pair<std::string, ledger::Candidate>> externalCandidate(const lifecycle::Service& s,
                                                                           const ledger::State& state,
                                                                           const extres::SessionWindow& window,
                                                                           const extres::Candidate& found) {
  if (!pathutil::IsAbs(found.Project) || found.Reason.empty()) return std::nullopt;
  ledger::Candidate c;
  Time created = found.CreatedAt;
  if (found.Cred.Kind == "container") {
    auto id = docker::DecodeContainerCredential(found.Cred);
    if (!id || !id->Valid() || knownContainer(state, *id)) return std::nullopt;
    // The engine's listing may lack a creation time; the one inside the container's identity then
    // stands in for it.
    if (IsZero(created)) created = id->Created;
    c.Kind = "container";
    c.Container = *id;
    c.Path = found.Cred.Display.empty() ? docker::Display(*id) : found.Cred.Display;
  } else {
    if (!ledger::ValidExternalCredential(found.Cred.Kind, found.Cred)) return std::nullopt;
    const extres::Provider* p = s.External ? s.External->resources.Get(found.Cred.Kind).get() : nullptr;
    // Validate returns an error, so a true value here means the provider rejected the credential.
    if (!p || p->Validate(found.Cred) || knownExternal(state, p, found.Cred)) return std::nullopt;
    c.Kind = found.Cred.Kind;
    c.External = found.Cred;
    c.Path = found.Cred.Display;
  }
  // Without a creation time nothing shows that the resource was made during the session, so it is
  // left out.
  if (IsZero(created) || !window.Holds(created)) return std::nullopt;
  auto project = pathutil::LongAbs(found.Project);
  if (!project || project->empty()) return std::nullopt;
  c.Lifespan = found.Lifespan.empty() ? std::string(kDefaultLifespan) : found.Lifespan;
  c.Reason = found.Reason;
  return std::pair{*project, std::move(c)};
}

}  // namespace

// Marks when a session began; ExternalLeftovers later reads that time as the start of its window.
// The first call wins: if it runs at 10:00 and again at 12:00, the start stays 10:00, so resources
// made in between still count.
Error Engine::SnapshotSession(const std::string& project, const std::string& session) {
  auto root = pathutil::LongAbs(project);
  if (!root) return root.error();
  // ExternalLeftovers must build the same path from the same resolved root and session, or it will
  // not find the start time.
  const std::string path = SnapshotPath(Svc.Store.Home, *root, session);
  if (ReadSnapshot(path)) return Error();
  registration::Snapshot snap;
  snap.Project = *root;
  snap.Session = session;
  snap.At = now();
  return SaveSnapshot(path, snap, now());
}

// Asks each engine for what appeared between the snapshot and now, filters that against the
// ledger, and makes one proposal per project. Notices gathered before a failure are returned
// together with the error.
Notices Engine::ExternalLeftovers(const std::string& project, const std::string& session) {
  Notices out;
  if (Svc.Proposals() == "off") return out;
  const std::vector<discoverer> engines = discoverers(Svc);
  if (engines.empty()) return out;
  auto root = pathutil::LongAbs(project);
  if (!root) {
    out.err = root.error();
    return out;
  }
  auto snap = ReadSnapshot(SnapshotPath(Svc.Store.Home, *root, session));
  // With no recorded start there is no window to ask about, so this ends quietly and not as an
  // error.
  if (!snap || IsZero(snap->At)) return out;

  extres::SessionWindow window;
  window.Project = *root;
  window.Session = session;
  window.Started = snap->At;
  window.Ended = now();
  window.ResolvePath = [](const std::string& path) { return pathutil::LongAbs(path); };
  // Tells "no project here" (empty root, false, no error) apart from a lookup that failed. It
  // captures this, so the window must not outlive the engine.
  window.FindProject = [this](const std::string& path) -> std::tuple<std::string, bool, Error> {
    auto found = project::FindContext(lifecycle::storeContext(Svc), path, Tools);
    if (!found) return {"", false, found.error()};
    return {found->found ? found->Project.Root : "", found->found, Error()};
  };
  // Read once, before any engine is asked; every candidate is compared with this one state.
  auto state = Svc.Store.Read();
  if (!state) {
    out.err = state.error();
    return out;
  }

  // Grouped by project, in the order each project was first met.
  std::vector<std::string> order;
  std::map<std::string, std::vector<ledger::Candidate>> groups;
  const Context ctx = lifecycle::storeContext(Svc);
  for (const discoverer& d : engines) {
    auto found = d.discover->Discover(ctx, window);
    if (!found) continue;  // that engine is absent or not running: nothing of it this time
    for (const extres::Candidate& f : *found) {
      auto c = externalCandidate(Svc, *state, window, f);
      if (!c) continue;
      // Must come before the next line, since indexing the map creates the group and the project
      // would then never enter the order.
      if (!groups.contains(c->first)) order.push_back(c->first);
      groups[c->first].push_back(std::move(c->second));
    }
  }
  for (const std::string& group : order) {
    ProposeAnswer a;
    // When set, this hook replaces the direct ledger call; both ways fill the same answer, so the
    // checks below serve either.
    if (propose) {
      a = propose(Svc, "container", group, session, nullptr, groups[group]);
    } else {
      auto proposed = lifecycle::Propose(Svc, "container", group, session, groups[group]);
      if (!proposed) {
        a.err = proposed.error();
      } else {
        a.Proposal = proposed->proposal;
        a.Created = proposed->created;
        a.Added = static_cast<int>(proposed->added);
      }
    }
    if (a.err) {
      out.err = a.err;
      return out;
    }
    // An ID of 0 means that no proposal came of it, so there is nothing to report.
    if (a.Proposal.ID == 0) continue;
    const auto& told = a.Proposal.Notified;
    // Keeps a session from hearing twice about an unchanged proposal. If it was told before and
    // nothing was added, the group is passed over; with two new candidates, Added is 2 and it is
    // told again.
    if (!a.Created && a.Added == 0 && std::find(told.begin(), told.end(), session) != told.end()) continue;
    auto [notice, err] = settleNotice(Error(), Notice{a.Proposal, a.Created});
    if (err) {
      out.err = err;
      return out;
    }
    // Settling may decide that no notice is due, which is not an error.
    if (notice) out.notices.push_back(std::move(*notice));
  }
  return out;
}

}  // namespace yeld::registration
