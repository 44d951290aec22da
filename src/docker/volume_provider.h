// The provider of the kind "docker-volume": a burial archives the volume into the grave folder
// the lifecycle prepares, checks the archive from disk, and removes the volume with the engine's
// events as evidence; resurrection creates the volume again and restores a verified archive;
// purge hands the deletion of the archive back to the lifecycle.
#pragma once

#include <memory>

#include "core/extres/extres.h"
#include "docker/volume.h"

namespace yeld::docker {

// kind "docker-volume", key "docker-volume:" endpoint "/" daemon "/" name, display the name,
// payload the volume record's JSON.
extres::Credential EncodeVolumeCredential(const Volume& v);
// Refuses another kind or an empty or undecodable payload with ErrIdentityChanged.
Result<Volume> DecodeVolumeCredential(const extres::Credential& cred);

// The artifact as JSON (path, digest, size, holderId, eventStarted, metadata).
std::string EncodeGraveArtifact(const extres::GraveArtifact& a);
Result<extres::GraveArtifact> DecodeGraveArtifact(std::string_view json);

// The archive folders under the request's data directory that no committed burial accounts
// for, one warning each; nothing is written.
std::vector<extres::DoctorCheck> DiagnoseVolumeArchives(const extres::DiagnoseRequest& request);

class VolumeProvider : public extres::Provider,
                       public extres::RetentionPolicy,
                       public extres::LocalGraveArchive,
                       public extres::Doctor {
 public:
  explicit VolumeProvider(std::shared_ptr<const VolumeClient> client) : client_(std::move(client)) {}

  std::pair<extres::GraveArtifact, Error> Bury(const Context& ctx, const extres::Credential& cred,
                                               const extres::MutateHooks& hooks) const override;
  Result<extres::Credential> Inspect(const Context& ctx, const std::string& ref) const override;
  std::string Kind() const override { return "docker-volume"; }
  Error Purge(const Context& ctx, const extres::Credential& cred,
              const extres::GraveArtifact& artifact, const extres::MutateHooks& hooks) const override;
  Error Resurrect(const Context& ctx, const extres::Credential& cred,
                  const extres::GraveArtifact& artifact,
                  const extres::MutateHooks& hooks) const override;
  Error Validate(const extres::Credential& cred) const override;
  std::pair<extres::Observation, Error> Verify(const Context& ctx,
                                               const extres::Credential& cred) const override;

  bool ExcludeFromRecycleMode() const override { return true; }
  bool RequireElapsedRetention() const override { return true; }
  bool UsesLocalGraveArchive() const override { return true; }

  // "docker-unavailable" when the engine cannot be reached.
  std::pair<std::string, Error> Available(const Context& ctx) const override;
  std::vector<extres::DoctorCheck> Diagnose(const Context& ctx,
                                            const extres::DiagnoseRequest& request) const override;

  // No volume of the recorded name on its engine.
  Error EnsureAbsent(const Context& ctx, const extres::Credential& cred) const;
  // Checks the archive against `digest`, creates the volume and restores the archive into it.
  // A non-empty `token` is the restore token to label it with.
  Error ResurrectFrom(const Context& ctx, const extres::Credential& cred, extres::GraveFile& archive,
                      const std::string& digest, const std::string& token = "") const;

  // Removes the holder containers an interrupted burial of this volume left: ours (labelled),
  // never started and mounting the volume. Nothing else is touched.
  Error ReleaseOwnHolders(const Context& ctx, const extres::Credential& cred) const;

  const std::shared_ptr<const VolumeClient>& client() const { return client_; }

 private:
  std::shared_ptr<const VolumeClient> client_;
};

}  // namespace yeld::docker
