// The provider of the kind "container": standalone Docker containers. Burial stops a container
// and keeps its writable layer, resurrection starts it, purge removes it.
#pragma once

#include <memory>

#include "core/extres/extres.h"
#include "docker/docker.h"

namespace yeld::docker {

// kind "container", key Key, display Display, payload the identity's JSON.
extres::Credential EncodeContainerCredential(const Identity& id);
// Refuses another kind or an empty or undecodable payload with ErrIdentityChanged.
Result<Identity> DecodeContainerCredential(const extres::Credential& cred);

class ContainerProvider : public extres::Provider,
                          public extres::IDsLister,
                          public extres::RetentionPolicy,
                          public extres::Doctor,
                          public extres::Discoverer {
 public:
  explicit ContainerProvider(std::shared_ptr<const Client> client) : client_(std::move(client)) {}

  std::pair<extres::GraveArtifact, Error> Bury(const Context& ctx, const extres::Credential& cred,
                                               const extres::MutateHooks& hooks) const override;
  Result<extres::Credential> Inspect(const Context& ctx, const std::string& ref) const override;
  std::string Kind() const override { return "container"; }
  Error Purge(const Context& ctx, const extres::Credential& cred, const extres::GraveArtifact&,
              const extres::MutateHooks& hooks) const override;
  Error Resurrect(const Context& ctx, const extres::Credential& cred,
                  const extres::GraveArtifact&, const extres::MutateHooks&) const override;
  Error Validate(const extres::Credential& cred) const override;
  std::pair<extres::Observation, Error> Verify(const Context& ctx,
                                               const extres::Credential& cred) const override;

  Result<std::vector<std::string>> ListIDs(const Context& ctx,
                                           const extres::Credential& cred) const override;
  bool ExcludeFromRecycleMode() const override { return true; }
  bool RequireElapsedRetention() const override { return true; }

  // "docker-unavailable" when the engine cannot be reached.
  // The containers made during the session, each tied to the project it belongs to.
  Result<std::vector<extres::Candidate>> Discover(const Context& ctx,
                                                  const extres::SessionWindow& window) const override;
  std::pair<std::string, Error> Available(const Context& ctx) const override;
  // The target check, then the engine check.
  std::vector<extres::DoctorCheck> Diagnose(const Context& ctx,
                                            const extres::DiagnoseRequest& request) const override;

  const std::shared_ptr<const Client>& client() const { return client_; }

 private:
  Result<Identity> recorded(const extres::Credential& cred) const;
  std::shared_ptr<const Client> client_;
};

}  // namespace yeld::docker
