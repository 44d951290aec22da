/*
 * Plans the install and removal of SKILL.md files together with the receipts that prove who wrote
 * them. PlanSkillContent resolves the path for a host: claude gets a file and receipt pair planned
 * by PlanOwnedSkill, while codex goes to PlanSkillAsset, where a shared ID brings in owner
 * tracking. PlanSharedSkill and PlanMigratedSharedSkill also end in PlanSkillAsset, the latter
 * adding the removal of an earlier copy. Ownership rests on digests: a file that does not match
 * its receipt is refused on install and preserved on removal.
 */
#include "integrate/blocks/skill.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "errors/quote.h"
#include "integrate/blocks/mcptoml.h"
#include "integrate/payloads/payloads.h"
#include "pathutil/pathutil.h"
#include "userdirs/agentdirs.h"

namespace yeld::integrate::blocks {
namespace {

constexpr std::string_view kFinalMarker = "velmoria-skill-v1\n";
constexpr std::string_view kPendingMarker = "velmoria-skill-pending-v1\n";

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The two digests of a pending receipt ("absent" allowed for the first), or nothing.
std::optional<std::pair<std::string, std::string>> pendingParts(std::string_view receipt) {
  // A pending receipt is the marker line, the digest of the bytes replaced or "absent", and the
  // digest of the bytes to come. The final newline may be missing, but a further line or a
  // malformed digest makes the whole receipt count as not pending.
  if (!receipt.starts_with(kPendingMarker)) return std::nullopt;
  std::string_view rest = receipt.substr(kPendingMarker.size());
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  const size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view previous = rest.substr(0, nl), next = rest.substr(nl + 1);
  if (next.find('\n') != std::string_view::npos) return std::nullopt;
  if (!(previous == "absent" || isHex64(previous)) || !isHex64(next)) return std::nullopt;
  return std::pair{std::string(previous), std::string(next)};
}

std::string pendingReceipt(std::string_view previous, std::string_view next) {
  return fmt::format("{}{}\n{}\n", kPendingMarker, previous, next);
}

void useSharedSkillText() {
  // The text is one value shared by the process, so it is set a single time even when several
  // threads plan at once.
  static std::once_flag once;
  std::call_once(once, [] { SharedSkillText() = std::string(payloads::SkillMarkdown()); });
}

// Every change of the SKILL.md file still without a detail says what it is.
void label(Plan& plan, const std::string& path) {
  for (Change& c : plan) {
    if (c.Path == path && c.Detail.empty()) c.Described(Describe("Agent Skill → %s", {path}));
  }
}

std::string skillFile(const std::string& folder) {
  return pathutil::Join({folder, "velmoria", "SKILL.md"});
}

Scope volumeScope(const Scope& scope, const std::string& folder) {
  // Only a global scope is adapted to the folder; a project scope passes through unchanged.
  return scope.Global ? NativeSpecialScope(scope, folder) : scope;
}

}  // namespace

std::string_view SkillText() { return payloads::SkillMarkdown(); }

Result<std::string> SkillPath(const Scope& scope, std::string_view host, const procrun::Env& env) {
  if (host == "claude") {
    if (!scope.Global) return pathutil::Join({scope.Project, ".claude", "skills", "velmoria", "SKILL.md"});
    userdirs::Dir d = userdirs::ClaudeDir(env);
    if (d.err) return Fail(d.err);
    return pathutil::Join({d.path, "skills", "velmoria", "SKILL.md"});
  }
  if (host == "codex") {
    if (!scope.Global) return pathutil::Join({scope.Project, ".agents", "skills", "velmoria", "SKILL.md"});
    userdirs::Dir d = userdirs::AgentSkillsDir(env);
    if (d.err) return Fail(d.err);
    return skillFile(d.path);
  }
  return Fail(Errorf("unsupported agent {}", Quote(host)));
}

std::string SkillReceipt(std::string_view content) { return fmt::format("{}{}\n", kFinalMarker, AssetHash(content)); }

// A receipt left by an interrupted run fits three states: no file, the old bytes, or the new
// bytes. With "absent" as the first digest, an existing file has to match the second.
bool PendingSkillMatches(std::string_view receipt, const Change& file) {
  auto parts = pendingParts(receipt);
  if (!parts) return false;
  if (!file.existed) return true;
  const std::string digest = AssetHash(file.orig);
  return digest == parts->first || digest == parts->second;
}

Result<Plan> PlanOwnedSkill(Change file, Change receipt, std::string_view text, bool uninstall) {
  // The file is ours when the receipt names exactly its present bytes, or when a pending receipt
  // names them as old or new. One edited byte changes the digest and makes this false.
  const bool owned = file.existed && receipt.existed &&
                     (receipt.orig == SkillReceipt(file.orig) || PendingSkillMatches(receipt.orig, file));
  // The file is gone but its receipt remains, so install may write the file again and removal only
  // has the receipt to clear.
  const bool receiptOnly = !file.existed && receipt.existed &&
                           (receipt.orig.starts_with(kFinalMarker) || PendingSkillMatches(receipt.orig, file));
  // True for a file with no matching receipt, and for a lone receipt in neither known format.
  const bool conflict = (file.existed && !owned) || (receipt.existed && !owned && !receiptOnly);
  receipt.phase = 1;
  if (conflict) {
    if (!uninstall) return Fail(Errorf("{} is unowned or changed since installation; left untouched", file.Path));
    // The detail goes on the file if there is one, otherwise on the receipt; neither is marked for
    // deletion.
    Change& kept = file.existed ? file : receipt;
    kept.Action = "preserve";
    kept.Described(Describe("unowned or user-edited skill preserved"));
    return Plan{file, receipt};
  }
  if (uninstall) {
    if (owned) {
      file.Action = "remove";
      file.del = true;
    }
    if (owned || receiptOnly) {
      receipt.Action = "remove";
      receipt.del = true;
    }
    return Plan{file, receipt};
  }
  SetIntegrationData(file, std::string(text));
  const std::string final = SkillReceipt(text);
  // The right bytes are already on disk, so no journal is needed and the final receipt is planned
  // directly. This also completes a run that stopped after writing the file but before its final
  // receipt.
  if (file.Action == "unchanged") {
    SetIntegrationData(receipt, final);
    return Plan{file, receipt};
  }
  // The write is journalled: a pending receipt naming the bytes replaced and the bytes written
  // comes first, so a run cut short after it still finds the file ours, whichever it holds.
  const std::string pending = pendingReceipt(file.existed ? AssetHash(file.orig) : "absent", AssetHash(text));
  // Copied before the receipt turns into the pending one, so that one receipt path gets two
  // writes: pending in phase -1, then final in phase 1, with the file between them in phase 0.
  Change follow = receipt;
  SetIntegrationData(receipt, pending);
  receipt.phase = -1;
  file.phase = 0;
  follow.existed = true;
  // By the time this step runs the receipt holds the pending text, so that is recorded as its
  // original content, not what was read at planning.
  follow.orig = pending;
  follow.data = final;
  follow.Action = "update";
  follow.phase = 1;
  receipt.next = std::make_shared<Change>(std::move(follow));
  return Plan{file, receipt};
}

Result<Plan> PlanSkillContent(const Scope& scope, std::string_view host, std::string_view text, bool uninstall,
                              const procrun::Env& env) {
  auto path = SkillPath(scope, host, env);
  if (!path) return Fail(path.error());
  if (host == "codex") {
    // Going up twice from `.agents/skills/velmoria/SKILL.md` gives `.agents/skills`, to which
    // PlanSkillAsset adds the last two elements again.
    return PlanSkillAsset(scope, pathutil::Dir(pathutil::Dir(*path)), std::string(kSharedSkillID), "codex", text,
                          uninstall);
  }
  Read file = ReadIntegrationChange(scope, *path);
  if (file.err) return Fail(file.err);
  const std::string receiptPath = pathutil::Join({pathutil::Dir(*path), kSkillReceiptName});
  Read receipt = ReadIntegrationChange(scope, receiptPath);
  if (receipt.err) return Fail(receipt.err);
  file.change.generated = true;
  receipt.change.generated = true;
  // The files are checked again under the lock of a sidecar in the data directory before
  // anything is written; nothing is written at the sidecar itself.
  Scope user = DataScope(scope);
  user.Project.clear();
  auto sidecar = SidecarPath(user, *path);
  if (!sidecar) return Fail(sidecar.error());
  Read side = ReadIntegrationChange(user, *sidecar);
  if (side.err) return Fail(side.err);
  auto rp = std::make_shared<RelocatedAssetPlan>();
  rp->receipt = side.change;
  // Copies of both changes as read, taken before PlanOwnedSkill alters them, so the later check
  // compares with the bytes the plan was based on.
  rp->checks = {file.change, receipt.change};
  file.change.relocated = rp;
  receipt.change.relocated = rp;
  auto planned = PlanOwnedSkill(file.change, receipt.change, text, uninstall);
  if (!planned) return planned;
  for (Change& c : *planned) {
    if (c.next) c.next->relocated = rp;
  }
  label(*planned, *path);
  return planned;
}

Result<Plan> PlanSkillAsset(const Scope& scope, const std::string& folder, const std::string& id,
                            const std::string& owner, std::string_view content, bool uninstall) {
  if (owner.empty() || id.empty() || !pathutil::IsAbs(folder)) {
    return Fail(Error("skill requires an absolute directory and a nonempty owner and ID"));
  }
  // A project scope with a relative root is refused even when the folder itself is absolute.
  if (!scope.Global && !pathutil::IsAbs(scope.Project)) {
    return Fail(Errorf("{} skill requires an absolute project directory", owner));
  }
  useSharedSkillText();
  const std::string path = skillFile(folder);
  ManagedAsset asset{path, id, owner, "1", std::string(content)};
  const Scope s = volumeScope(scope, folder);
  Result<Plan> planned;
  // The shared ID allows several owners of one file, so file, receipt and lock are read here and
  // handed to the owner planner. Other IDs take the plain managed-asset route.
  if (id == kSharedSkillID) {
    Read file = ReadIntegrationChange(s, path);
    if (file.err) return Fail(file.err);
    Read receipt = ReadIntegrationChange(s, pathutil::Join({pathutil::Dir(path), kSkillReceiptName}));
    if (receipt.err) return Fail(receipt.err);
    Read lock = ReadIntegrationChange(s, path + ".lock");
    if (lock.err) return Fail(lock.err);
    auto ap = std::make_shared<ManagedAssetPlan>();
    ap->asset = asset;
    ap->owners = {owner};
    ap->uninstall = uninstall;
    ap->file = file.change;
    ap->receipt = receipt.change;
    ap->legacyLock = std::make_shared<Change>(lock.change);
    auto shared = std::make_shared<SharedRegistrationPlan>();
    shared->asset = ap;
    planned = PlanSharedOwners(shared);
    if (planned && uninstall) {
      // The apply lock beside the receipt goes with it, so the last owner's removal leaves
      // nothing behind in the host's folder.
      const bool last = std::any_of(planned->begin(), planned->end(),
                                    [&](const Change& c) { return c.Path == receipt.change.Path && c.del; });
      Read held = ReadIntegrationChange(s, receipt.change.Path + ".lock");
      if (held.err) return Fail(held.err);
      // A lock file with content in it is left in place; only an empty one is removed.
      if (last && held.change.existed && held.change.orig.empty()) {
        held.change.Action = "remove";
        held.change.del = true;
        held.change.generated = true;
        held.change.phase = 60;
        planned->push_back(std::move(held.change));
      }
    }
  } else {
    planned = PlanManagedAssets(s, uninstall, {asset});
  }
  if (!planned) return planned;
  label(*planned, path);
  return planned;
}

Result<Plan> PlanSharedSkill(const Scope& scope, const std::string& owner, bool uninstall, const procrun::Env& env) {
  std::string folder;
  if (scope.Global) {
    userdirs::Dir d = userdirs::AgentSkillsDir(env);
    if (d.err) return Fail(d.err);
    folder = d.path;
  } else {
    // Matches the project path that SkillPath gives for codex, so both routes plan the same file.
    folder = pathutil::Join({scope.Project, ".agents", "skills"});
  }
  return PlanSkillAsset(scope, folder, std::string(kSharedSkillID), owner, SkillText(), uninstall);
}

Result<Plan> PlanMigratedSharedSkill(const Scope& scope, const std::string& sharedFolder,
                                     const std::string& earlierFolder, const std::string& earlierID,
                                     const std::string& owner, bool uninstall) {
  // When both folders are the same after cleaning there is nothing to move, and going on would
  // plan a removal and an install of the same SKILL.md.
  if (pathutil::Clean(sharedFolder) == pathutil::Clean(earlierFolder)) {
    return PlanSkillAsset(scope, sharedFolder, std::string(kSharedSkillID), owner, SkillText(), uninstall);
  }
  if (owner.empty() || earlierID.empty() || !pathutil::IsAbs(earlierFolder)) {
    return Fail(Error("skill requires an absolute directory and a nonempty owner and ID"));
  }
  ManagedAsset earlier{skillFile(earlierFolder), earlierID, owner, "1", std::string(SkillText())};
  auto removal = PlanManagedAssets(volumeScope(scope, earlierFolder), true, {earlier});
  if (!removal) return removal;
  if (!uninstall) {
    // An earlier skill that would have to be preserved stops the install before the shared one is
    // planned. On removal it is tolerated, and the plan goes on with that file kept.
    if (Error preserved = PreservedError(*removal)) {
      return Fail(Error(fmt::format("previous {} skill requires review: {}", owner, preserved.Message()), {preserved}));
    }
  }
  auto shared = PlanSkillAsset(scope, sharedFolder, std::string(kSharedSkillID), owner, SkillText(), uninstall);
  if (!shared) return shared;
  // PlanSkillAsset has labelled the shared file already; the earlier one has a different path and
  // needs its own call.
  label(*removal, earlier.Path);
  shared->insert(shared->end(), removal->begin(), removal->end());
  return shared;
}

}  // namespace yeld::integrate::blocks
