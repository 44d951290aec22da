// The provider of the kind "nerdctl-container": standalone containerd containers reached through
// nerdctl. Burial stops a container and keeps its writable layer, resurrection starts it, purge
// removes it. Kubernetes, Compose, pod, service and auto-remove containers are never accepted,
// and every action is pinned to the engine and namespace the container was registered on.
#pragma once

#include <memory>

#include "core/extres/extres.h"
#include "nerdctl/nerdctl.h"

namespace yeld::nerdctl {

inline constexpr std::string_view kKind = "nerdctl-container";

extres::Credential EncodeContainerCredential(const Identity& id);
// Refuses another kind or an empty or undecodable payload with ErrIdentityChanged.
Result<Identity> DecodeContainerCredential(const extres::Credential& cred);

class ContainerProvider : public extres::Provider,
                          public extres::IdentityMatcher,
                          public extres::RemovalVerifier,
                          public extres::IDsLister,
                          public extres::RetentionPolicy,
                          public extres::Doctor,
                          public extres::Discoverer {
 public:
  explicit ContainerProvider(std::shared_ptr<const Client> client) : client_(std::move(client)) {}

  std::pair<extres::GraveArtifact, Error> Bury(const Context& ctx, const extres::Credential& cred,
                                               const extres::MutateHooks& hooks) const override;
  Result<extres::Credential> Inspect(const Context& ctx, const std::string& ref) const override;
  std::string Kind() const override { return std::string(kKind); }
  Error Purge(const Context& ctx, const extres::Credential& cred, const extres::GraveArtifact&,
              const extres::MutateHooks& hooks) const override;
  Error Resurrect(const Context& ctx, const extres::Credential& cred, const extres::GraveArtifact&,
                  const extres::MutateHooks&) const override;
  // Decoded, valid (a target included), not in a Kubernetes namespace, and a key (when there is
  // one) that is the identity's own.
  Error Validate(const extres::Credential& cred) const override;
  std::pair<extres::Observation, Error> Verify(const Context& ctx,
                                               const extres::Credential& cred) const override;

  bool SameIdentity(const extres::Credential& a, const extres::Credential& b) const override;
  Error CheckRemoval(const Context& ctx, const extres::Credential& cred,
                     const std::vector<std::string>& before) const override;
  Result<std::vector<std::string>> ListIDs(const Context& ctx, const extres::Credential& cred) const override;
  bool ExcludeFromRecycleMode() const override { return true; }
  bool RequireElapsedRetention() const override { return true; }

  // The containers made during the session, each tied to the project it belongs to.
  Result<std::vector<extres::Candidate>> Discover(const Context& ctx,
                                                  const extres::SessionWindow& window) const override;
  std::pair<std::string, Error> Available(const Context& ctx) const override;
  std::vector<extres::DoctorCheck> Diagnose(const Context& ctx,
                                            const extres::DiagnoseRequest& request) const override;

 private:
  // The pinned start of every action: a valid identity outside Kubernetes, and a client.
  Result<Identity> pinned(const extres::Credential& cred) const;
  std::shared_ptr<const Client> client_;
};

}  // namespace yeld::nerdctl
