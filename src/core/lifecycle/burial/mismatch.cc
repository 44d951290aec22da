// Identity-mismatch retention: when a pinned move reports that the object it moved was not the
// expected one and could not be put back, the content stays where it is, the grave's manifest
// becomes an identity-mismatch manifest and the grave is never purged.
#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/graves/grave_manifest.h"

namespace yeld::lifecycle::internal {

std::string retainedMismatch(const Error& err) {
  const auto* mismatch = As<fs::MoveMismatchError>(err);
  if (!mismatch || mismatch->Retained.empty()) return std::string();
  return mismatch->Message();
}

Error writeMismatchManifest(const ledger::Burial& burial) {
  ledger::Burial copy = burial;
  copy.Size = 0;
  return writeGraveManifest(manifestPath(copy), makeManifest(kManifestIdentityMismatch, copy));
}

Error retainMoveMismatch(preparedBurial& p, const Error& err) {
  std::string text = retainedMismatch(err);
  if (text.empty()) return Error();
  p.retained = true;
  p.burial.IdentityMismatch = text;
  p.out.Grave = p.burial.Grave;
  p.out.GraveID = p.burial.GraveID;
  return writeMismatchManifest(p.burial);
}

Error retainRestoreMismatch(const Service& s, const Error& err, const ledger::Burial& burial) {
  std::string text = retainedMismatch(err);
  if (text.empty()) return Error();
  ledger::Burial copy = burial;
  copy.IdentityMismatch = text;
  Error written = writeMismatchManifest(copy);
  Error updated = s.Store.UpdateGraveyard([&](ledger::State& state) {
    int index = state.BurialIndex(burial.ID);
    if (index >= 0) state.Burials[index].IdentityMismatch = text;
    return Error();
  });
  return joinErr(written, updated);
}

}  // namespace yeld::lifecycle::internal
