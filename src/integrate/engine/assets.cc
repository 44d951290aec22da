/*
 * Plans the writing, keeping and removal of files whose ownership is recorded in a receipt: who
 * wants the file and the digest of its content. PlanAssetOwners is the centre; it proves the file
 * against the receipt, then plans an installation or a removal. PlanRelocatedOwners wraps it to
 * move a receipt into the data folder, and PlanSharedOwners wraps it to tie a host registration to
 * the remaining owners. Files are only read here; the result is a list of changes whose phase
 * numbers rank the steps. The file's change stands at index 0 and its receipt's at index 1, and
 * the relocation helpers depend on that.
 */
#include "integrate/engine/assets.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "hashing/sha256.h"
#include "integrate/configedit/configedit.h"
#include "integrate/json/json.h"
#include "pathutil/pathutil.h"
#include "userdirs/paths.h"

namespace yeld::integrate {
namespace {

// Owner name that MigrateSharedMCPReceipt adds to a schema 1 receipt. It counts as one more owner,
// so it holds a shared registration in place until an installation by claude drops it.
constexpr std::string_view kLegacyUnverified = "legacy-unverified";

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// Digests are compared as plain strings, so only one spelling is accepted; upper-case hex does not
// count as a digest.
bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// For telling whether two destinations are the same, not for opening files: the path is cleaned
// first, then turned into its comparison form.
std::string pathKey(const std::string& path) {
  return pathutil::ComparisonPath(pathutil::Clean(path));
}

// A missing file reads as empty text, which DecodeAssetReceipt reports as no valid receipt, so
// callers need no separate test.
std::string currentBytes(const Change& c) { return c.existed ? c.orig : std::string(); }

// The strings of a JSON array of strings; nullopt when it is anything else.
std::optional<std::vector<std::string>> stringArray(std::string_view raw) {
  std::vector<std::string> out;
  if (raw.empty() || raw[0] != '[') return std::nullopt;
  auto pos = SkipSpace(raw, 1, {});
  if (!pos) return std::nullopt;
  size_t p = *pos;
  // "[]" gives an empty list, which is not the same as nullopt; DecodeAssetReceipt refuses it
  // later because a receipt needs an owner.
  if (p < raw.size() && raw[p] == ']') return out;
  for (;;) {
    if (p >= raw.size() || raw[p] != '"') return std::nullopt;
    auto end = ScanValue(raw, p, {});
    if (!end) return std::nullopt;
    auto s = DecodeString(raw.substr(p, *end - p));
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
    auto next = SkipSpace(raw, *end, {});
    if (!next || *next >= raw.size()) return std::nullopt;
    if (raw[*next] == ']') return out;
    if (raw[*next] != ',') return std::nullopt;
    auto after = SkipSpace(raw, *next + 1, {});
    if (!after) return std::nullopt;
    // The next round must find a quote at this position, so a trailing comma as in ["a",] ends in
    // nullopt rather than in a list of one.
    p = *after;
  }
}

// Three outcomes: a missing member gives an empty string, a member that is no string gives
// nullopt, and anything else its decoded text. DecodeAssetReceipt can therefore leave missing
// members to its later checks on the values.
std::optional<std::string> stringMember(const Object& o, std::string_view name) {
  const std::string* raw = o.get(name);
  if (!raw) return std::string();
  if (raw->empty() || (*raw)[0] != '"') return std::nullopt;
  auto s = DecodeString(*raw);
  if (!s) return std::nullopt;
  return *s;
}

// The old line receipt of the shared skill: "velmoria-skill-v1\n<digest>" or
// "velmoria-skill-pending-v1\n<previous>\n<digest>".
std::pair<AssetReceipt, bool> decodeLegacySharedSkill(std::string_view data, const ManagedAsset& asset) {
  std::string text(data);
  // One final newline is dropped, so "velmoria-skill-v1\n<digest>\n" splits into two lines. A
  // second newline would leave a third, empty line and the receipt would be refused.
  if (text.ends_with('\n')) text.pop_back();
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The line form names no owner, file or version, so those are filled in here with codex as the
  // sole owner; the result then passes through the same planning as a JSON receipt.
  AssetReceipt r{1, asset.ID, "SKILL.md", "1", {"codex"}, "", ""};
  if (lines.size() == 2 && lines[0] == "velmoria-skill-v1" && lowerHex64(lines[1])) {
    r.sha256 = lines[1];
    return {r, true};
  }
  // The middle line is the digest of the file before the interrupted write, "absent" when there
  // was none, or empty. It becomes previous, so a file still holding the old text is recognised.
  if (lines.size() == 3 && lines[0] == "velmoria-skill-pending-v1" && lowerHex64(lines[2]) &&
      (lines[1].empty() || lines[1] == "absent" || lowerHex64(lines[1]))) {
    r.sha256 = lines[2];
    r.previous = lines[1];
    return {r, true};
  }
  return {AssetReceipt{}, false};
}

// Marks every change of the result (not its next steps) as belonging to the plan.
void link(Plan& changes, const std::shared_ptr<ManagedAssetPlan>& plan) {
  for (Change& c : changes) c.asset = plan;
}

// An asset that leaves the schema at 0 or 1 gets schema 1; only a larger number is written as
// given.
int schemaOf(const ManagedAsset& asset) { return asset.receiptSchema > 1 ? asset.receiptSchema : 1; }

// Merges the planning hosts into the recorded owners and plans the file with its receipt. When the
// file has to change, the receipt is written twice, first as a journal and then in its final form,
// so that an interruption between the steps leaves a file that can still be proved ours.
Result<Plan> planAssetInstall(const ManagedAssetPlan& plan, std::vector<std::string> owners) {
  const ManagedAsset& asset = plan.asset;
  for (const auto& o : plan.owners) {
    if (!contains(owners, o)) owners.push_back(o);
  }
  // A fixed order makes the same set of owners encode to the same bytes, so installing again does
  // not rewrite the receipt.
  std::sort(owners.begin(), owners.end());
  const Change& file = plan.file;
  // The shared skill may be replaced although several hosts own it, but only by the text set in
  // SharedSkillText; while that is unset the exemption does not apply.
  const bool skill = (asset.ID == "agent-skills-velmoria" || asset.ID == "qoder-skill") &&
                     !SharedSkillText().empty() && asset.Content == SharedSkillText();
  // owners already includes the newcomer. With "a" recorded and "b" joining with other content the
  // count is 2 and the plan fails, since b would change a's file; "a" alone may update its own.
  if (file.existed && owners.size() > 1 && file.orig != asset.Content && !skill) {
    std::string list;
    for (const auto& o : owners) list += (list.empty() ? "" : ", ") + o;
    return Fail(Errorf("{} is shared by {}; a different payload requires coordinated installation",
                       asset.Path, list));
  }
  AssetReceipt final{schemaOf(asset), asset.ID, pathutil::Base(asset.Path), asset.Version, owners,
                     AssetHash(asset.Content), ""};
  const std::string finalBytes = EncodeAssetReceipt(final);
  Change f = file;
  if (!f.existed) {
    f.Action = "create";
    f.data = asset.Content;
  } else {
    SetIntegrationData(f, asset.Content);
  }
  Change finalReceipt = plan.receipt;
  SetIntegrationData(finalReceipt, finalBytes);
  // Ranks the file before its final receipt: -20 and -10, or 10 and 15 for an activation asset.
  // Both pairs stay below the 20 that registrations get on installation.
  f.phase = asset.Activation ? 10 : -20;
  finalReceipt.phase = asset.Activation ? 15 : -10;
  // With the file already right there is no file write to be interrupted, so the receipt goes
  // straight to its final form without a journal.
  if (f.Action == "unchanged") return Plan{f, finalReceipt};

  // The journal names both contents. Going from digest A to digest B it holds sha256 B and
  // previous A, so whether the file write happened or not, PlanAssetOwners finds the file's digest
  // in it.
  AssetReceipt journal = final;
  journal.previous = file.existed ? AssetHash(file.orig) : "absent";
  const std::string journalBytes = EncodeAssetReceipt(journal);
  Change j = plan.receipt;
  SetIntegrationData(j, journalBytes);
  j.phase = asset.Activation ? 5 : -30;
  Change after = plan.receipt;
  // This second step meets the journal on disk, not what was there at planning time. Its original
  // is therefore the journal's bytes, and it exists even if no receipt did before.
  after.existed = true;
  after.orig = journalBytes;
  after.Action = "update";
  after.data = finalBytes;
  after.del = false;
  after.phase = asset.Activation ? 15 : -10;
  // The copy came from the planned receipt, so any follow-up it carried is cut off; the chain is
  // the journal and then this step.
  after.next = nullptr;
  j.next = std::make_shared<Change>(std::move(after));
  return Plan{f, j};
}

// Takes the planning owners out of the receipt, and takes the file away only when none are left.
Plan planAssetRemoval(const ManagedAssetPlan& plan, const std::vector<std::string>& recorded, bool matched,
                      AssetReceipt receipt) {
  const ManagedAsset& asset = plan.asset;
  bool ours = std::any_of(plan.owners.begin(), plan.owners.end(),
                          [&](const std::string& o) { return contains(recorded, o); });
  // Without a match at this point neither file nor receipt exists, and without a recorded owner
  // among ours there is nothing to give up. Both cases return the changes as read.
  if (!matched || !ours) return Plan{plan.file, plan.receipt};
  std::vector<std::string> remaining;
  for (const auto& o : recorded) {
    if (!contains(plan.owners, o)) remaining.push_back(o);
  }
  Change f = plan.file, r = plan.receipt;
  // Other hosts still want the file, so its change stays as read and only the owner list shrinks:
  // {claude, codex} without codex leaves {claude}. The digests stay as recorded.
  if (!remaining.empty()) {
    receipt.owners = remaining;
    SetIntegrationData(r, EncodeAssetReceipt(receipt));
  } else {
    // The file may already be gone while its receipt remains; then only the receipt is removed.
    if (f.existed) {
      f.Action = "remove";
      f.del = true;
    }
    r.Action = "remove";
    r.del = true;
  }
  // The file ranks before its receipt. If removal stops between them, a receipt without a file
  // still counts as a match and the next removal can finish.
  f.phase = asset.Activation ? -30 : -20;
  r.phase = asset.Activation ? -25 : -10;
  return Plan{f, r};
}

// The same step carried out at the relocated receipt's path.
Change relocateAssetReceipt(bool removal, const Change& planned, const Change& relocated) {
  // A receipt that is to be deleted needs no step at the new path, so that place is returned as
  // read. The callers remove the old receipt with a change of its own.
  if (removal && planned.del) return relocated;
  Change out = relocated;
  // An unchanged receipt still has to be written at the new path, so its original bytes serve as
  // the data there.
  SetIntegrationData(out, planned.Action == "unchanged" ? planned.orig : planned.data);
  out.phase = planned.phase;
  if (planned.next) {
    Change n = *planned.next;
    // The follow-up step must hit the same place as the first, so everything that says where it
    // goes is taken from the new receipt. The identity belonged to the old file and is cleared;
    // the expected original stays the journal, which the first step writes there.
    n.Path = relocated.Path;
    n.location = relocated.location;
    n.project = relocated.project;
    n.backup = relocated.backup;
    n.identity.reset();
    out.next = std::make_shared<Change>(std::move(n));
  }
  return out;
}

// True when the unverified mark is recorded and the other recorded owners are all being planned
// now. {legacy-unverified, pi} with pi planning gives true; one more owner outside the plan gives
// false.
bool onlyUnverifiedMCPOwners(const std::vector<std::string>& planning, const AssetReceipt& receipt,
                             const ManagedAsset& marker) {
  if (marker.receiptSchema != 2 || !contains(receipt.owners, kLegacyUnverified)) return false;
  return std::all_of(receipt.owners.begin(), receipt.owners.end(), [&](const std::string& o) {
    return o == kLegacyUnverified || contains(planning, o);
  });
}

// Takes back the planned edits of a registration that has to stay. Where the reason is merely that
// other hosts still own it, the change becomes a plain "unchanged"; unproved ownership is reported
// as "preserve" with an explanation.
void preserveRegistration(Plan& registration, const Plan& marker, bool valid, const AssetReceipt& receipt,
                          const ManagedAssetPlan& plan) {
  const bool markerPreserved = static_cast<bool>(PreservedError(marker));
  for (Change& c : registration) {
    // Noted before the action is overwritten, so that a change with nothing to do is not reported
    // as preserved.
    const bool was = c.Action == "unchanged";
    c.Action = "unchanged";
    c.data.clear();
    c.del = false;
    if (was) continue;
    if (!valid || markerPreserved) {
      c.Action = "preserve";
      c.Described(Describe("shared ownership is unverified; registration preserved"));
    }
    // Tested after the general case, so this action and its more specific message are set last.
    if (onlyUnverifiedMCPOwners(plan.owners, receipt, plan.asset)) {
      c.Action = "preserve";
      c.Described(Describe(
          "legacy shared MCP owners need manual verification; registration retained; rerun yeld "
          "init --agent claude --mcp to confirm Claude ownership"));
    }
  }
}

// Recreates the marker at its new place for the hosts that stay. The shortened receipt from the
// removal plan is treated as the one on disk, and the old file's bytes are the payload, so the
// owners who stay keep the content they had.
Result<Plan> relocateRemainingOwners(const Plan& changes, const ManagedAssetPlan& plan) {
  const SidecarMigration& m = *plan.migration;
  auto [rewritten, ok] = DecodeAssetReceipt(changes[1].data, plan.asset);
  if (!ok) return Fail(Errorf("invalid remaining owners for {}", plan.asset.Path));
  Change receipt = plan.receipt;
  receipt.existed = true;
  receipt.orig = changes[1].data;
  ManagedAsset asset = plan.asset;
  asset.Content = m.legacyFile.orig;
  return PlanAssetOwners(rewritten.owners, false, m.file, receipt, asset);
}

Result<Plan> relocateSidecarWrites(Plan changes, const ManagedAssetPlan& plan) {
  const SidecarMigration& m = *plan.migration;
  // Nothing moves when the plan already works on the sidecar, or when both layouts come to the
  // same path.
  if (plan.file.Path != m.legacyFile.Path || m.file.Path == m.legacyFile.Path) return changes;
  if (!plan.uninstall) {
    // The first plan was aimed at the old marker, so it is made again for the new file, with the
    // receipt that was found as proof of the recorded owners.
    auto again = PlanAssetOwners(plan.owners, false, m.file, plan.receipt, plan.asset);
    if (!again) return again;
    changes = std::move(*again);
  } else if (changes[1].del) {
    // The last owner is leaving, so no marker is written at the new place; migrateSidecarPlan adds
    // the removal of the old pair.
    changes[0] = m.file;
  } else {
    auto again = relocateRemainingOwners(changes, plan);
    if (!again) return again;
    changes = std::move(*again);
  }
  changes[1] = relocateAssetReceipt(plan.uninstall, changes[1], m.receipt);
  return changes;
}

// Adds to a marker plan the move from beside the host's file to the data folder, with the old
// files taken out afterwards. A plan that preserves something is returned untouched.
Result<Plan> migrateSidecarPlan(Plan changes, const ManagedAssetPlan& plan) {
  if (!plan.migration || PreservedError(changes)) return changes;
  const SidecarMigration& m = *plan.migration;
  // A removal with nothing to do ends here, unless receipts exist in both layouts; then the old
  // pair is still cleared away.
  if (plan.uninstall && !Pending(changes) && !(m.receipt.existed && m.legacyReceipt.existed)) {
    return changes;
  }
  if (m.legacyFile.existed || m.legacyReceipt.existed) {
    auto [legacy, ok] = DecodeAssetReceipt(currentBytes(m.legacyReceipt), plan.asset);
    if (ok && m.legacyFile.existed) {
      const std::string h = AssetHash(m.legacyFile.orig);
      // The old file may be deleted only if its digest is one of the two in its receipt. A receipt
      // whose file is gone passes, while a file without a receipt stops the plan.
      ok = h == legacy.sha256 || h == legacy.previous;
    }
    if (!ok || !m.legacyReceipt.existed) {
      return Fail(Errorf("{}: unverified legacy sidecar; left untouched", m.legacyFile.Path));
    }
  }
  auto moved = relocateSidecarWrites(std::move(changes), plan);
  if (!moved) return moved;
  changes = std::move(*moved);
  auto rp = std::make_shared<RelocatedAssetPlan>();
  rp->receipt = m.receipt;
  // The four files as read travel with the changes, so the state the plan was based on stays
  // available beside them.
  rp->checks = {m.file, m.receipt, m.legacyFile, m.legacyReceipt};
  for (const Change* legacy : {&m.legacyFile, &m.legacyReceipt}) {
    if (!legacy->existed) continue;
    Change d = *legacy;
    d.Action = "remove";
    d.del = true;
    // Higher than the other phases set here, so the old pair ranks after the writes that put the
    // new one in place.
    d.phase = 50;
    changes.push_back(std::move(d));
  }
  // The lock file goes only when it is empty and an old receipt stood beside it; one with content
  // is left where it is. Its phase of 49 ranks it just before the old pair.
  if (m.legacyReceipt.existed && m.legacyLock.existed && m.legacyLock.orig.empty()) {
    Change d = m.legacyLock;
    d.Action = "remove";
    d.del = true;
    d.phase = 49;
    changes.push_back(std::move(d));
  }
  for (Change& c : changes) {
    c.relocated = rp;
    // Follow-up steps are marked as well, since the final receipt written after a journal belongs
    // to the same move.
    if (c.next) c.next->relocated = rp;
  }
  return changes;
}

Result<Plan> planManagedAsset(const Scope& scope, bool removal, const ManagedAsset& asset) {
  // In a project the receipt is kept in the data folder, under a name derived from the asset's
  // path, so the project holds only the asset. In user scope it lies beside the file.
  if (!scope.Global) {
    auto receipt = DataReceiptPath(scope, asset.Path, "integration-receipts", ".velmoria-asset");
    if (!receipt) return Fail(receipt.error());
    return PlanManagedAssetReceipt(scope, *receipt, asset, removal);
  }
  Read file = ReadIntegrationChange(scope, asset.Path);
  if (file.err) return Fail(file.err);
  Read receipt = ReadIntegrationChange(scope, ManagedAssetReceiptPath(asset.Path));
  if (receipt.err) return Fail(receipt.err);
  return PlanAssetOwners({asset.Owner}, removal, file.change, receipt.change, asset);
}

Read readData(const Scope& scope, const std::string& path) {
  return ReadIntegrationChange(DataScope(scope), path);
}

}  // namespace

// Hands out the one text held for the whole process, by reference so that it can be set. It starts
// out empty.
std::string& SharedSkillText() {
  static std::string text;
  return text;
}

std::string AssetHash(std::string_view bytes) { return hashing::Sha256Hex(bytes); }

// DecodeAssetReceipt encodes what it read and compares the text, so member order and spacing here
// are part of the format; changing them makes existing receipts unreadable. previous is written
// only when set, which is how a journal differs from a final receipt.
std::string EncodeAssetReceipt(const AssetReceipt& r) {
  std::string out = fmt::format("{{\"schema\":{},\"id\":{},\"file\":{},\"version\":{},\"owners\":[",
                                r.schema, EncodeString(r.id), EncodeString(r.file), EncodeString(r.version));
  for (size_t i = 0; i < r.owners.size(); ++i) {
    if (i) out.push_back(',');
    out.append(EncodeString(r.owners[i]));
  }
  out.append("],\"sha256\":").append(EncodeString(r.sha256));
  if (!r.previous.empty()) out.append(",\"previous\":").append(EncodeString(r.previous));
  out.append("}\n");
  return out;
}

// Reads a receipt strictly, since a valid one is what permits replacing or deleting a file.
// Whatever is not exactly what EncodeAssetReceipt writes gives false, apart from surrounding white
// space and the older line form of the shared skill. Callers must look at the flag before using
// the fields.
std::pair<AssetReceipt, bool> DecodeAssetReceipt(std::string_view bytes, const ManagedAsset& asset) {
  const std::string data = trimmed(bytes);
  if (asset.ID == "agent-skills-velmoria" && !data.starts_with('{')) {
    return decodeLegacySharedSkill(bytes, asset);
  }
  AssetReceipt r;
  auto object = ParseObject(data);
  // Empty text is tested too because ParseObject takes it for an empty object.
  if (!object || data.empty()) return {r, false};
  static const std::set<std::string, std::less<>> known{"schema", "id", "file", "version",
                                                         "owners", "sha256", "previous"};
  for (const auto& k : object->keys()) {
    if (!known.contains(k)) return {r, false};
  }
  if (const std::string* schema = object->get("schema")) {
    int n = 0;
    for (char c : *schema) {
      // The bound is tested before each multiplication, so n never exceeds 1000 * 10 + 9 and a
      // long run of digits cannot overflow. Signs, fractions and quoted numbers fail on the digit
      // test.
      if (c < '0' || c > '9' || n > 1000) return {r, false};
      n = n * 10 + (c - '0');
    }
    r.schema = n;
  }
  auto id = stringMember(*object, "id"), file = stringMember(*object, "file"),
       version = stringMember(*object, "version"), sha = stringMember(*object, "sha256"),
       previous = stringMember(*object, "previous");
  if (!id || !file || !version || !sha || !previous) return {r, false};
  r.id = *id;
  r.file = *file;
  r.version = *version;
  r.sha256 = *sha;
  r.previous = *previous;
  if (const std::string* owners = object->get("owners")) {
    auto list = stringArray(*owners);
    if (!list) return {r, false};
    r.owners = std::move(*list);
  }
  // Schema 1 is readable for any asset, so older receipts can be carried over; schema 2 is taken
  // only where the asset itself uses it.
  const bool schemaOK = r.schema == 1 || (r.schema == 2 && asset.receiptSchema == 2);
  if (!schemaOK || r.id != asset.ID || r.file != pathutil::Base(asset.Path) || r.version.empty() ||
      r.owners.empty()) {
    return {r, false};
  }
  // Catches what the member checks let through: another order, extra spaces, a repeated name or a
  // different escape all encode to other text than was read.
  if (trimmed(EncodeAssetReceipt(r)) != data) return {r, false};
  std::set<std::string> seen;
  for (const auto& o : r.owners) {
    // An owner listed twice or without a name would upset the question of whether any owner is
    // left, so the receipt is refused.
    if (o.empty() || !seen.insert(o).second) return {r, false};
  }
  if (!lowerHex64(r.sha256)) return {r, false};
  if (!r.previous.empty() && r.previous != "absent" && !lowerHex64(r.previous)) return {r, false};
  return {r, true};
}

// Brings the owners of a schema 2 asset up to date in memory. A schema 1 receipt with {pi} becomes
// {legacy-unverified, pi}; when claude installs, the mark is dropped again and {pi} remains, to
// which planAssetInstall then adds claude.
AssetReceipt MigrateSharedMCPReceipt(const std::vector<std::string>& planning, bool removal,
                                     AssetReceipt receipt, const ManagedAsset& asset) {
  if (asset.receiptSchema != 2 || receipt.schema == 0) return receipt;
  std::vector<std::string> owners = receipt.owners;
  if (receipt.schema == 1 && !contains(owners, kLegacyUnverified)) owners.emplace_back(kLegacyUnverified);
  if (!removal && contains(planning, "claude")) {
    std::erase(owners, std::string(kLegacyUnverified));
  }
  receipt.schema = 2;
  std::sort(owners.begin(), owners.end());
  receipt.owners = std::move(owners);
  return receipt;
}

std::string ManagedAssetReceiptPath(const std::string& path) { return path + ".velmoria-asset"; }

// Names the receipt by the digest of the asset's absolute path, so receipts of many files share
// one folder without their names clashing. The same path must always give the same key, or an
// existing receipt would not be found again.
Result<std::string> DataReceiptPath(const Scope& scope, const std::string& path, std::string_view folder,
                                    std::string_view suffix) {
  auto abs = pathutil::Abs(path);
  if (!abs) return abs;
  if (scope.DataDir.empty()) return Fail(Error("the data directory is not known; receipts cannot be kept"));
  std::string key = pathutil::Clean(*abs);
  if (userdirs::NamesIgnoreCase()) {
    // Folded before hashing, because two spellings of one file could no longer be matched
    // afterwards. Only A to Z are folded.
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  std::string name = hashing::Sha256Hex(key);
  name.append(suffix);
  return pathutil::Join({scope.DataDir, folder, name});
}

Result<std::string> SidecarPath(const Scope& scope, const std::string& markerPath) {
  std::string base = pathutil::Base(markerPath);
  // The extension runs from the last dot: "mcp.json.velmoria-owners" keeps ".velmoria-owners", and
  // a name without a dot gets no suffix.
  size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
  return DataReceiptPath(scope, markerPath, "integration-receipts", ext);
}

// Decides whether file and receipt belong together before anything is planned. With neither
// present the plan starts with no recorded owners; a valid receipt without its file still counts,
// so an installation recreates the file.
Result<Plan> PlanAssetOwners(const std::vector<std::string>& owners, bool removal, const Change& file,
                             const Change& receipt, const ManagedAsset& asset) {
  auto plan = std::make_shared<ManagedAssetPlan>();
  plan->asset = asset;
  plan->owners = owners;
  plan->uninstall = removal;
  plan->file = file;
  plan->receipt = receipt;
  auto [recorded, valid] = receipt.existed ? DecodeAssetReceipt(receipt.orig, asset)
                                           : std::pair<AssetReceipt, bool>{AssetReceipt{}, false};
  bool matched = valid;
  if (matched && file.existed) {
    const std::string h = AssetHash(file.orig);
    // Either digest will do: previous covers a file whose replacement was journaled but not
    // carried out.
    matched = h == recorded.sha256 || h == recorded.previous;
  }
  // An unproved file stops an installation with an error, whereas a removal goes on and marks both
  // files as preserved, so one edited file does not block the rest of an uninstall.
  if ((file.existed || receipt.existed) && !matched) {
    if (!removal) {
      return Fail(Errorf("{} is unowned or changed since installation; left untouched", asset.Path));
    }
    Change f = file, r = receipt;
    f.Action = "preserve";
    f.Described(Describe("unowned or user-edited managed asset preserved"));
    r.Action = "preserve";
    r.Described(Describe("unverified asset receipt preserved"));
    Plan out{f, r};
    link(out, plan);
    return out;
  }
  std::vector<std::string> recordedOwners;
  if (matched) {
    // Must come before the owners are copied out, so that both branches below see the unverified
    // mark added or dropped.
    recorded = MigrateSharedMCPReceipt(owners, removal, recorded, asset);
    recordedOwners = recorded.owners;
  }
  Plan out;
  if (removal) {
    out = planAssetRemoval(*plan, recordedOwners, matched, recorded);
  } else {
    auto installed = planAssetInstall(*plan, recordedOwners);
    if (!installed) return installed;
    out = std::move(*installed);
  }
  link(out, plan);
  return out;
}

Result<Plan> PlanManagedAssets(const Scope& scope, bool removal, const std::vector<ManagedAsset>& assets) {
  Plan out;
  std::set<std::string> seen;
  for (const ManagedAsset& asset : assets) {
    if (asset.ID.empty() || asset.Owner.empty() || asset.Version.empty() || !pathutil::IsAbs(asset.Path)) {
      return Fail(Error("managed asset requires absolute path, ID, owner and version"));
    }
    // The name beside the asset is reserved along with the asset, so one asset cannot be planned
    // onto another's receipt. The first clash or failure ends the whole list and no partial plan
    // is returned.
    for (const std::string& dest : {asset.Path, ManagedAssetReceiptPath(asset.Path)}) {
      if (!seen.insert(pathKey(dest)).second) {
        return Fail(Errorf("duplicate managed asset destination {}", dest));
      }
    }
    auto planned = planManagedAsset(scope, removal, asset);
    if (!planned) return planned;
    out.insert(out.end(), planned->begin(), planned->end());
  }
  return out;
}

Result<Plan> OrderManagedInstallation(const Plan& assets, const Plan& registration, bool removal) {
  if (removal) {
    // If the registration has to stay, the files it refers to must stay as well, so the removal
    // fails as a whole.
    if (Error preserved = PreservedError(registration)) {
      return Fail(Error("plugin registration could not be removed: " + preserved.Message(), {preserved}));
    }
  }
  Plan out = assets;
  for (Change c : registration) {
    if (c.next) return Fail(Error("registration changes cannot contain receipt transactions"));
    // On removal -40 ranks the registration before the files go (-30 and up); on installation 20
    // ranks it after they are written (15 at most). The host is thus not pointed at files that are
    // not there.
    c.phase = removal ? -40 : 20;
    out.push_back(std::move(c));
  }
  return out;
}

Result<Plan> PlanManagedAssetReceipt(const Scope& scope, const std::string& receiptPath,
                                     const ManagedAsset& asset, bool removal) {
  if (asset.ID.empty() || asset.Owner.empty() || asset.Version.empty() || !pathutil::IsAbs(asset.Path) ||
      !pathutil::IsAbs(receiptPath)) {
    return Fail(Error("managed asset requires absolute paths, ID, owner and version"));
  }
  const std::string legacyPath = ManagedAssetReceiptPath(asset.Path);
  const std::string key = pathKey(receiptPath);
  // The receipt beside the asset is removed once the new one is in use, so an equal path would be
  // written and deleted by the same plan.
  if (key == pathKey(asset.Path) || key == pathKey(legacyPath)) {
    return Fail(Error("relocated receipt requires a separate destination"));
  }
  Read file = ReadIntegrationChange(scope, asset.Path);
  if (file.err) return Fail(file.err);
  Read relocated = readData(scope, receiptPath);
  if (relocated.err) return Fail(relocated.err);
  Read legacy = ReadIntegrationChange(scope, legacyPath);
  if (legacy.err) return Fail(legacy.err);
  return PlanRelocatedOwners({asset.Owner}, removal, asset, file.change, relocated.change, legacy.change);
}

Result<Plan> PlanRelocatedOwners(const std::vector<std::string>& owners, bool removal,
                                 const ManagedAsset& asset, const Change& file, const Change& relocated,
                                 const Change& legacy) {
  // A receipt at the new place decides even if an old one is still there; the old one is consulted
  // only when the new is missing.
  const bool fromLegacy = !relocated.existed && legacy.existed;
  const Change& decided = fromLegacy ? legacy : relocated;
  auto planned = PlanAssetOwners(owners, removal, file, decided, asset);
  if (!planned) return planned;
  Plan out = std::move(*planned);
  // Ends before the old receipt is touched when something is preserved or a removal has nothing to
  // do. An installation goes on even if nothing is pending, so that an old receipt still moves.
  if (PreservedError(out) || (removal && !Pending(out))) return out;
  // The old receipt is about to be deleted, so it must prove itself even when the new one made the
  // decision.
  if (legacy.existed && !DecodeAssetReceipt(legacy.orig, asset).second) {
    return Fail(Errorf("{}: unverified legacy receipt; left untouched", legacy.Path));
  }
  if (fromLegacy) out[1] = relocateAssetReceipt(removal, out[1], relocated);
  Change old = legacy;
  old.phase = 0;
  if (old.existed) {
    old.Action = "remove";
    old.del = true;
  }
  out.push_back(std::move(old));
  auto rp = std::make_shared<RelocatedAssetPlan>();
  rp->receipt = relocated;
  rp->checks = {file, relocated, legacy};
  // Replaces the plan that PlanAssetOwners attached, because this one also carries the receipt's
  // move.
  auto plan = std::make_shared<ManagedAssetPlan>();
  plan->asset = asset;
  plan->owners = owners;
  plan->uninstall = removal;
  plan->file = file;
  plan->receipt = decided;
  plan->receiptMove = rp;
  for (Change& c : out) {
    c.asset = plan;
    c.relocated = rp;
    if (c.next) c.next->relocated = rp;
  }
  return out;
}

// Looks in the data folder first for a project and falls back to the place beside the asset, the
// same preference PlanRelocatedOwners has. A read error is returned at once and not taken for a
// missing receipt.
Read ReadAssetReceipt(const Scope& scope, const std::string& assetPath) {
  if (!scope.Global) {
    auto path = DataReceiptPath(scope, assetPath, "integration-receipts", ".velmoria-asset");
    if (!path) return {Change{}, path.error()};
    Read r = readData(scope, *path);
    if (r.err || r.change.existed) return r;
  }
  return ReadIntegrationChange(scope, ManagedAssetReceiptPath(assetPath));
}

Result<ManagedAssetPlan> ReadSharedAsset(const Scope& scope, const ManagedAsset& marker) {
  auto sidecar = SidecarPath(scope, marker.Path);
  if (!sidecar) return Fail(sidecar.error());
  auto m = std::make_shared<SidecarMigration>();
  struct Step {
    Change* into;
    std::string path;
    bool data;
  } steps[] = {
      {&m->file, *sidecar, true},
      {&m->receipt, ManagedAssetReceiptPath(*sidecar), true},
      {&m->legacyFile, marker.Path, false},
      {&m->legacyReceipt, ManagedAssetReceiptPath(marker.Path), false},
      {&m->legacyLock, marker.Path + ".lock", false},
  };
  for (const Step& s : steps) {
    Read r = s.data ? readData(scope, s.path) : ReadIntegrationChange(scope, s.path);
    if (r.err) return Fail(r.err);
    *s.into = std::move(r.change);
  }
  ManagedAssetPlan plan;
  plan.asset = marker;
  // One sidecar file is enough to choose that layout, and file and receipt are then taken from it
  // together. A file from one layout is never judged by the receipt of the other.
  const bool sidecarLayout = m->file.existed || m->receipt.existed;
  plan.file = sidecarLayout ? m->file : m->legacyFile;
  plan.receipt = sidecarLayout ? m->receipt : m->legacyReceipt;
  plan.migration = std::move(m);
  return plan;
}

Read ReadSharedReceipt(const Scope& scope, const std::string& markerPath) {
  auto sidecar = SidecarPath(scope, markerPath);
  if (!sidecar) return {Change{}, sidecar.error()};
  Read r = readData(scope, ManagedAssetReceiptPath(*sidecar));
  if (r.err || r.change.existed) return r;
  return ReadIntegrationChange(scope, ManagedAssetReceiptPath(markerPath));
}

Result<Plan> PlanSharedRegistration(const Scope& scope, bool removal, const ManagedAsset& marker,
                                    const Plan& registration, const std::vector<std::string>& owners) {
  auto read = ReadSharedAsset(scope, marker);
  if (!read) return Fail(read.error());
  auto plan = std::make_shared<ManagedAssetPlan>(std::move(*read));
  plan->owners = owners;
  plan->uninstall = removal;
  auto shared = std::make_shared<SharedRegistrationPlan>();
  shared->asset = plan;
  shared->registration = registration;
  return PlanSharedOwners(shared);
}

// Plans a marker file whose receipt lists the hosts sharing one registration, together with the
// registration's own changes. The marker is planned first, since its recorded owners decide
// whether a removal may touch the registration.
Result<Plan> PlanSharedOwners(const std::shared_ptr<SharedRegistrationPlan>& shared) {
  const ManagedAssetPlan& plan = *shared->asset;
  auto finish = [&](Plan out) {
    for (Change& c : out) {
      // The changes are handed on as one shared plan, so the link to the single asset is cleared.
      c.shared = shared;
      c.asset = nullptr;
    }
    return out;
  };
  // A registration that cannot be removed is still in use, so marker and receipt are returned as
  // read and the host stays on record as an owner.
  if (plan.uninstall && PreservedError(shared->registration)) {
    Plan out{plan.file, plan.receipt};
    out.insert(out.end(), shared->registration.begin(), shared->registration.end());
    return finish(std::move(out));
  }
  auto marker = PlanAssetOwners(plan.owners, plan.uninstall, plan.file, plan.receipt, plan.asset);
  if (!marker) return marker;
  Plan registration = shared->registration;
  // PlanAssetOwners returns only changes, so the receipt is decoded and migrated once more to
  // learn who is recorded.
  auto [receipt, valid] = plan.receipt.existed ? DecodeAssetReceipt(plan.receipt.orig, plan.asset)
                                               : std::pair<AssetReceipt, bool>{AssetReceipt{}, false};
  receipt = MigrateSharedMCPReceipt(plan.owners, plan.uninstall, receipt, plan.asset);
  bool ours = false, foreign = false;
  for (const auto& o : receipt.owners) {
    if (contains(plan.owners, o)) {
      ours = true;
    } else {
      foreign = true;
    }
  }
  if (plan.uninstall) {
    // The registration is removed only for its last proven owner. With {omp, pi} recorded,
    // removing pi finds omp as foreign: the receipt shrinks to {omp} and the registration stays.
    // The unverified mark counts as foreign in the same way.
    const bool keep = valid && ours && !foreign && !PreservedError(*marker);
    if (!keep) preserveRegistration(registration, *marker, valid, receipt, plan);
  }
  for (Change& c : registration) c.phase = plan.uninstall ? -40 : 20;
  for (Change& c : *marker) {
    c.generated = true;
    if (c.next) c.next->generated = true;
  }
  auto migrated = migrateSidecarPlan(std::move(*marker), plan);
  if (!migrated) return migrated;
  Plan out = std::move(*migrated);
  if (plan.legacyLock && plan.receipt.existed && !PreservedError(out) && plan.legacyLock->existed &&
      plan.legacyLock->orig.empty()) {
    Change d = *plan.legacyLock;
    d.Action = "remove";
    d.del = true;
    d.generated = true;
    // Ranks the empty lock file just before the receipt's -10.
    d.phase = -11;
    out.push_back(std::move(d));
  }
  // Done again after the migration, which may have planned the marker anew and appended removals.
  // The registration joins afterwards and so does not get the mark.
  for (Change& c : out) c.generated = true;
  out.insert(out.end(), registration.begin(), registration.end());
  return finish(std::move(out));
}

// Stops a first installation from taking over an entry that no receipt accounts for. A file
// without mcpServers, or without our name in it, passes; the entry's value does not matter, only
// its presence.
Error CheckUnreceiptedMCP(const std::string& path, std::string_view bytes, const std::string& format) {
  auto plain = ConfigJSON(bytes, format.empty() ? "json" : format);
  if (!plain) return plain.error();
  auto root = ParseObject(*plain);
  if (!root) return root.error();
  const std::string* servers = root->get("mcpServers");
  if (!servers) return Error();
  auto table = ParseObject(*servers);
  if (!table) return Error(fmt::format("mcpServers: parent is not an object: {}", table.error().Message()),
                           {table.error()});
  if (table->get("velmoria")) {
    return Errorf("{}: existing velmoria MCP has no shared owner receipt; retained", path);
  }
  return Error();
}

// Plans a server entry in a file that several hosts may read, with an owners marker named after
// that file. The change returned first is the edit of the file itself.
Result<Plan> PlanSharedMCP(const Scope& scope, const Change& mcp, const std::string& owner,
                           const std::string& format, bool removal) {
  std::error_code ec;
  std::string resolved = mcp.Path;
  // The path is UTF-8, which Windows's narrow file names are not.
  auto canonical = std::filesystem::canonical(std::filesystem::path(std::u8string(mcp.Path.begin(), mcp.Path.end())), ec);
  if (!ec) {
    const std::u8string u8 = canonical.u8string();
    resolved.assign(u8.begin(), u8.end());
  } else if (ec != std::errc::no_such_file_or_directory) {
    return Fail(Errorf("{}: {}", mcp.Path, ec.message()));
  }
  Change edit = mcp;
  edit.Path = resolved;
  ManagedAsset marker{resolved + ".velmoria-owners", "pi-omp-mcp", owner, "1",
                      "Velmoria Pi/OMP MCP registration\n", false, 2};
  auto read = ReadSharedAsset(scope, marker);
  if (!read) return Fail(read.error());
  auto plan = std::make_shared<ManagedAssetPlan>(std::move(*read));
  ManagedAsset codebuddy = marker;
  codebuddy.ID = "codebuddy-mcp";
  codebuddy.Content = "Velmoria shared registration: codebuddy-mcp\n";
  // A receipt already written under the other id would not decode for this marker, so the plan
  // takes over that id and content and the owners recorded there are kept.
  if (plan->receipt.existed && DecodeAssetReceipt(plan->receipt.orig, codebuddy).second) {
    plan->asset = codebuddy;
  }
  // Only an installation without a receipt needs the check; with one, the receipt's owners answer
  // for the entry.
  if (!removal && !plan->receipt.existed) {
    if (Error err = CheckUnreceiptedMCP(mcp.Path, mcp.orig, format)) return Fail(err);
  }
  plan->owners = {owner};
  plan->uninstall = removal;
  auto shared = std::make_shared<SharedRegistrationPlan>();
  shared->asset = plan;
  shared->registration = {edit};
  auto out = PlanSharedOwners(shared);
  if (!out || out->empty()) return out;
  // The single registration change is last in the shared plan; this moves it to the front, so
  // [file, receipt, edit] becomes [edit, file, receipt].
  std::rotate(out->begin(), out->end() - 1, out->end());
  return out;
}

// Collects one shared plan for each marker path, although many changes point to the same one.
// Sorting by path makes the order independent of how the hosts were listed.
std::vector<std::shared_ptr<SharedRegistrationPlan>> SharedApplyIntents(const Plan& plan) {
  std::vector<std::shared_ptr<SharedRegistrationPlan>> out;
  std::set<std::string> seen;
  for (const Change& c : plan) {
    if (c.shared && c.shared->asset && seen.insert(c.shared->asset->asset.Path).second) {
      out.push_back(c.shared);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a->asset->asset.Path < b->asset->asset.Path; });
  return out;
}

std::vector<std::shared_ptr<RelocatedAssetPlan>> RelocatedApplyIntents(const Plan& plan) {
  std::vector<std::shared_ptr<RelocatedAssetPlan>> out;
  std::set<std::string> seen;
  for (const Change& c : plan) {
    // Moves that belong to a shared plan are left out, as SharedApplyIntents already returns that
    // plan; the rest are counted once by the new receipt's path.
    if (c.relocated && !c.shared && seen.insert(c.relocated->receipt.Path).second) {
      out.push_back(c.relocated);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a->receipt.Path < b->receipt.Path; });
  return out;
}

}  // namespace yeld::integrate
