// Files the system owns inside hosts' trees, each vouched for by a receipt that records its
// owners and the digest of the bytes written; receipts kept in the data directory rather than
// beside project files; and shared registrations, one entry several hosts read, whose owners
// are the receipt of a small marker file. Everything here only plans: it reads files into
// Changes that Apply carries out. Nothing is written over or removed unless its receipt
// verifies, and the phases are chosen so that a plan stopped between two commits is planned
// again from whatever it left (the receipt's journal names the bytes it was about to replace).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "integrate/engine/engine.h"

namespace yeld::integrate {

struct ManagedAsset {
  std::string Path;  // absolute
  std::string ID;    // written into the receipt; a receipt with another ID is not this asset's
  std::string Owner;
  std::string Version;
  std::string Content;  // the exact bytes the file must hold
  bool Activation = false;  // its presence switches the integration on: written last, removed first
  int receiptSchema = 0;    // 2 for the shared MCP owners marker, else schema 1
};

struct AssetReceipt {
  int schema = 0;
  std::string id, file, version;
  std::vector<std::string> owners;
  std::string sha256;
  std::string previous;  // only in the journal written before the file: "absent" or a digest
};

// The receipts of a project asset or of a shared marker, kept in the data directory.
struct RelocatedAssetPlan {
  Change receipt;  // the relocated receipt as read; its path names the lock
  // As read, re-checked under the lock: file, relocated receipt, legacy receipt (project asset)
  // or sidecar marker, sidecar receipt, legacy marker, legacy receipt (shared registration).
  std::vector<Change> checks;
};

// One shared registration's five locations as read.
struct SidecarMigration {
  Change file, receipt, legacyFile, legacyReceipt, legacyLock;
};

struct ManagedAssetPlan {
  ManagedAsset asset;
  std::vector<std::string> owners;  // added on installation, taken away on removal
  bool uninstall = false;
  Change file, receipt;  // as read, before planning
  std::shared_ptr<SidecarMigration> migration;
  std::shared_ptr<RelocatedAssetPlan> receiptMove;
  std::shared_ptr<Change> legacyLock;  // an old lock file to delete when empty
};

struct SharedRegistrationPlan {
  std::shared_ptr<ManagedAssetPlan> asset;  // the owners marker
  Plan registration;                        // the caller's edits of the shared entry
};

// The skill text the shared skill planner installs: the shared-payload guard lets the shared
// skill ("agent-skills-velmoria", "qoder-skill") be brought to it whoever else owns it. Set by
// that planner before planning; empty, the guard has no exception.
std::string& SharedSkillText();

// Receipt encoding and checks.
std::string AssetHash(std::string_view bytes);
std::string EncodeAssetReceipt(const AssetReceipt& receipt);  // compact JSON and one line feed
// The receipt as decoded (also when invalid) and whether it is a valid receipt of the asset:
// known keys only, in canonical form, its ID and base name, owners non-empty and distinct,
// lower-case digests.
std::pair<AssetReceipt, bool> DecodeAssetReceipt(std::string_view bytes, const ManagedAsset& asset);
AssetReceipt MigrateSharedMCPReceipt(const std::vector<std::string>& planning, bool removal,
                                     AssetReceipt receipt, const ManagedAsset& asset);

// The receipt beside a file: path + ".velmoria-asset".
std::string ManagedAssetReceiptPath(const std::string& path);
// The data directory's name for a receipt about path: folder/<sha256 of the cleaned absolute
// path, lower-cased where names ignore case><suffix>.
Result<std::string> DataReceiptPath(const Scope& scope, const std::string& path,
                                    std::string_view folder, std::string_view suffix);
// The sidecar of an owners marker in "integration-receipts", keeping the marker's extension.
Result<std::string> SidecarPath(const Scope& scope, const std::string& markerPath);

// Two changes per asset (file, then receipt; three when an old receipt beside a project file is
// deleted), in the order given. Global assets keep their receipt beside the file, project assets
// in the data directory. An installation over a file the receipt does not vouch for fails
// ("<path> is unowned or changed since installation; left untouched"); a removal of such a file
// plans two preserves.
Result<Plan> PlanManagedAssets(const Scope& scope, bool removal, const std::vector<ManagedAsset>& assets);
// The asset changes, then the registration changes at phase 20 (installation) or -40 (removal).
Result<Plan> OrderManagedInstallation(const Plan& assets, const Plan& registration, bool removal);
// The file and receipt changes (exactly two) for the owners, from the changes as read.
Result<Plan> PlanAssetOwners(const std::vector<std::string>& owners, bool removal, const Change& file,
                             const Change& receipt, const ManagedAsset& asset);
// An asset whose receipt lives at receiptPath (in the data directory or a folder of the caller's).
Result<Plan> PlanManagedAssetReceipt(const Scope& scope, const std::string& receiptPath,
                                     const ManagedAsset& asset, bool removal);
Result<Plan> PlanRelocatedOwners(const std::vector<std::string>& owners, bool removal,
                                 const ManagedAsset& asset, const Change& file,
                                 const Change& relocated, const Change& legacy);
// The asset's receipt: the relocated one first in project scope, else the one beside the file.
Read ReadAssetReceipt(const Scope& scope, const std::string& assetPath);

// The marker's five locations read into a plan (owners and removal flag left to the caller).
Result<ManagedAssetPlan> ReadSharedAsset(const Scope& scope, const ManagedAsset& marker);
// The marker's receipt, the sidecar first.
Read ReadSharedReceipt(const Scope& scope, const std::string& markerPath);
// The marker's changes, then the registration changes (phase 20, or -40 on removal). A removal
// goes ahead only while the owners receipt verifies and lists the planning owners and no other;
// otherwise the entry stays, with a preserve when ownership cannot be confirmed.
Result<Plan> PlanSharedRegistration(const Scope& scope, bool removal, const ManagedAsset& marker,
                                    const Plan& registration, const std::vector<std::string>& owners);
Result<Plan> PlanSharedOwners(const std::shared_ptr<SharedRegistrationPlan>& plan);
// A project MCP file's "velmoria" entry shared by several hosts. mcp is the entry's change as
// the MCP planner made it (its Path the file as the caller names it); the marker is keyed by the
// file's link-resolved path. The entry's change comes first in the result.
Result<Plan> PlanSharedMCP(const Scope& scope, const Change& mcp, const std::string& owner,
                           const std::string& format, bool removal);
// An entry "velmoria" under "mcpServers" that no owners receipt records is refused.
Error CheckUnreceiptedMCP(const std::string& path, std::string_view bytes, const std::string& format);

// The distinct shared registrations of a plan in lock order (by marker path), and the relocated
// receipts that belong to none (by receipt path).
std::vector<std::shared_ptr<SharedRegistrationPlan>> SharedApplyIntents(const Plan& plan);
std::vector<std::shared_ptr<RelocatedAssetPlan>> RelocatedApplyIntents(const Plan& plan);

// Owned whole files and import references in a user's Markdown file.
// Where a marked block stands: begin at the begin marker, end just past the end marker; -1, -1
// when neither occurs. Refuses repeated or lone markers and markers not on lines of their own.
struct MarkedRange {
  long start = -1, end = -1;
};
Result<MarkedRange> MarkdownMarkedRange(std::string_view text, std::string_view begin,
                                        std::string_view end);
// A file the system writes whole; known holds the digests of its earlier contents (line ends
// normalised). A file that is not the system's own stops installation and is kept on removal.
Read PlanFile(const Scope& scope, const std::string& path, const std::string& want,
              const std::vector<std::string>& known, bool removal);
Read PlanVerifiedRemoval(const Scope& scope, const std::string& path, const std::string& detail);
// The three-line reference block holding importLine, added at the end or taken out; a block the
// user edited is preserved.
Read PlanReference(const Scope& scope, const std::string& path, const std::string& importLine,
                   bool removal);
// Claude's reference as a shared registration owned by "claude".
Result<Plan> PlanClaudeReference(const Scope& scope, bool removal, const Change& reference);

}  // namespace yeld::integrate
