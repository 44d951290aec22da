/*
 * Finds out whether graves can be deleted here by building a one-file grave under the scratch
 * folder and really purging it, so that a skipped test reports the actual error.
 */
#include <filesystem>

#include "core/lifecycle/purge/purge_test_support.h"
#include "support/temp_dir.h"

namespace yeld::lifecycle::testing {

std::string GravePurgeUnavailable(fs::FS& fs, const std::string& scratch) {
  const std::filesystem::path grave = Native(scratch) / "grave";
  std::filesystem::create_directories(grave);
  yeld::testing::WriteFileBytes(grave / "obj", "x");
  auto graveID = fs.Identify(Utf8(grave));
  auto objectID = fs.Identify(Utf8(grave / "obj"));
  if (!graveID || !objectID) return "cannot identify the probe grave";
  fs::PurgePlan plan;
  plan.Name = "obj";
  plan.Object = *objectID;
  plan.Stage = ".yeld-purge-AAAAAAAAAAAAAAAAAAAAAAAAAA";
  // The probe has nothing to protect, so its guard runs each step at once with an empty argument.
  plan.Guard = [](const fs::GuardStep& step) { return step({}); };
  Error err = fs.PurgeGrave(Utf8(grave), *graveID, plan);
  if (!err) return "";
  return "a probe grave cannot be purged on this system: " + err.Message();
}

}  // namespace yeld::lifecycle::testing
