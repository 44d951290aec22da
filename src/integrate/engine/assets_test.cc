/*
 * Plans asset, shared-entry and Markdown changes against real files in a temporary directory,
 * applies many of them, and compares the bytes left on disk. Expected receipts are encoded through
 * EncodeAssetReceipt, so those comparisons cover whole byte strings rather than parsed fields. A
 * plan records what it read from disk, so a step that builds on an earlier one has to be planned
 * after that one is applied; several tests break this order on purpose by writing files between
 * the two. SharedTest adds a project scope and an MCP file to the base fixture, while the last
 * three tests stand alone.
 */
#include "integrate/engine/assets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/fileio/fileio.h"
#include "support/temp_dir.h"

namespace yeld::integrate {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFileBytes;

// Goes round the planner, so it can stand for a user's edit or for the state a stopped run left
// behind. Parents are created first because the target tree may not exist yet.
void Write(const std::string& path, const std::string& bytes) {
  fsys::create_directories(fsys::path(path).parent_path());
  testing::WriteFileBytes(path, bytes);
}

// The schema is 1 for a receiptSchema of 0 or 1, and the value itself above that, so 2 stays 2.
// The owners come from the argument and a.Owner is ignored: a caller must list them in the sorted
// order the planner writes, and can also pass repeated or empty names to build an invalid receipt.
// An empty previous gives the final form, a filled one the journal form.
std::string Receipt(const ManagedAsset& a, std::vector<std::string> owners, std::string sha,
                    std::string previous = "") {
  return EncodeAssetReceipt({a.receiptSchema > 1 ? a.receiptSchema : 1, a.ID, fsys::path(a.Path).filename().string(),
                             a.Version, std::move(owners), std::move(sha), std::move(previous)});
}

// Each test gets its own directory, so receipts from one cannot vouch for files in another.
class AssetsTest : public ::testing::Test {
 protected:
  // Native separators matter because the tests compare these strings exactly with paths in plans
  // and error messages.
  std::string at(const std::string& name) { return (dir / name).make_preferred().string(); }
  // Path, ID and version are the same for every owner, so two calls with different owners describe
  // one file with two claims on it. Since the version stays "1" even for other content, the digest
  // is what tells two payloads apart.
  ManagedAsset skill(const std::string& owner, std::string content = "skill v1\n") {
    return {at("skills/velmoria/SKILL.md"), "skill-test", owner, "1", std::move(content), false, 0};
  }
  // Fills in a data directory when the caller gave none, leaving a caller's own choice alone. A
  // planning error is recorded as a test failure and gives an empty plan, so the error result is
  // not dereferenced.
  Plan plan(const ManagedAsset& a, bool removal, Scope scope = {}) {
    if (scope.DataDir.empty()) scope.DataDir = at("data");
    auto p = PlanManagedAssets(scope, removal, {a});
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : Plan{};
  }
  void apply(const Plan& p) {
    Error err = Apply(p);
    EXPECT_FALSE(err) << err.Message();
  }
  testing::TempDir dir;
};

TEST_F(AssetsTest, OwnersComeAndGoAndTheFileGoesWithTheLastOne) {
  const ManagedAsset claude = skill("claude"), codex = skill("codex");
  const std::string receipt = ManagedAssetReceiptPath(claude.Path);

  Plan first = plan(claude, false);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Action, "create");
  // The receipt change is a chain of two writes: data holds the journal, and next the final
  // receipt.
  ASSERT_TRUE(first[1].next) << "the journal comes first";
  // With no file on disk the journal's previous is "absent". Once applied, the receipt has lost
  // that field, which is why the expectation after apply passes no fourth argument.
  EXPECT_EQ(first[1].data, Receipt(claude, {"claude"}, AssetHash(claude.Content), "absent"));
  apply(first);
  EXPECT_EQ(ReadFileBytes(claude.Path), claude.Content);
  EXPECT_EQ(ReadFileBytes(receipt), Receipt(claude, {"claude"}, AssetHash(claude.Content)));

  // A second host with the same content: the receipt alone, in one step, owners sorted.
  Plan second = plan(codex, false);
  EXPECT_EQ(second[0].Action, "unchanged");
  // The file already holds the right bytes, so there is no replacement to journal and the chain
  // shrinks to one write.
  EXPECT_FALSE(second[1].next);
  apply(second);
  EXPECT_EQ(ReadFileBytes(receipt), Receipt(claude, {"claude", "codex"}, AssetHash(claude.Content)));

  // Different content shared with another owner needs both of them.
  auto refused = PlanManagedAssets(Scope{}, false, {skill("codex", "skill v2\n")});
  // The request names one owner while the receipt lists two, and the new bytes would change the
  // file under the other. Planning fails without writing, so the steps below still start from
  // "skill v1" with both owners.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            claude.Path + " is shared by claude, codex; a different payload requires coordinated installation");

  // A host that owns nothing removes nothing.
  EXPECT_FALSE(Pending(plan(skill("gemini"), true)));
  apply(plan(claude, true));
  EXPECT_EQ(ReadFileBytes(receipt), Receipt(claude, {"codex"}, AssetHash(claude.Content)));
  EXPECT_TRUE(fsys::exists(claude.Path));
  Plan last = plan(codex, true);
  // On removal the file (-20) goes before its receipt (-10), the reverse of installation, where
  // the journal comes first. Were the receipt deleted first, a stop between the two would leave a
  // file nothing vouches for, and the next removal would preserve it.
  EXPECT_EQ(last[0].phase, -20);
  EXPECT_EQ(last[1].phase, -10);
  apply(last);
  EXPECT_FALSE(fsys::exists(claude.Path));
  EXPECT_FALSE(fsys::exists(receipt));
}

TEST_F(AssetsTest, AnUpdateJournalsThePreviousDigestAndAStopAfterAnyStepIsPlannedAgain) {
  const ManagedAsset v1 = skill("claude"), v2 = skill("claude", "skill v2\n");
  apply(plan(v1, false));
  const std::string receipt = ManagedAssetReceiptPath(v1.Path);
  // The state between the two versions: sha256 is already the digest of v2, while previous is the
  // digest of v1. Whichever of the two contents is on disk, one of the fields matches it.
  const std::string journal = Receipt(v2, {"claude"}, AssetHash(v2.Content), AssetHash(v1.Content));

  // Stopped after the journal: the old file is matched through "previous".
  Write(receipt, journal);
  Plan again = plan(v2, false);
  EXPECT_EQ(again[0].Action, "update");
  EXPECT_EQ(again[1].Action, "unchanged") << "the journal is already there";
  ASSERT_TRUE(again[1].next);
  // Stopped after the file: only the final receipt is left to write.
  Write(v1.Path, v2.Content);
  Plan rest = plan(v2, false);
  EXPECT_EQ(rest[0].Action, "unchanged");
  EXPECT_EQ(rest[1].data, Receipt(v2, {"claude"}, AssetHash(v2.Content)));
  apply(rest);
  EXPECT_EQ(ReadFileBytes(receipt), Receipt(v2, {"claude"}, AssetHash(v2.Content)));
}

TEST_F(AssetsTest, AReceiptThatDoesNotVerifyIsNeverAdopted) {
  const ManagedAsset a = skill("claude");
  const std::string sha = AssetHash(a.Content);
  const std::string good = Receipt(a, {"claude"}, sha);
  // One defect per row, with the file itself correct, so a refusal can come from the receipt
  // alone. The pretty-printed row has the right fields and fails on form. The extra key row cuts
  // the closing brace and line feed (two characters) from a good receipt and appends a key, which
  // keeps it valid JSON. The short digest has 63 digits, and "another digest" is well formed but
  // does not match the file.
  const struct {
    const char* name;
    std::string receipt;
  } cases[] = {
      {"pretty-printed", "{\n  \"schema\": 1, \"id\": \"skill-test\", \"file\": \"SKILL.md\", \"version\": \"1\", "
                         "\"owners\": [\"claude\"], \"sha256\": \"" + sha + "\"\n}\n"},
      {"extra key", good.substr(0, good.size() - 2) + ",\"x\":1}\n"},
      {"repeated owner", Receipt(a, {"claude", "claude"}, sha)},
      {"empty owner", Receipt(a, {"", "claude"}, sha)},
      {"no owner", Receipt(a, {}, sha)},
      {"upper-case digest", Receipt(a, {"claude"}, std::string(64, 'A'))},
      {"short digest", Receipt(a, {"claude"}, sha.substr(1))},
      {"another ID", EncodeAssetReceipt({1, "other", "SKILL.md", "1", {"claude"}, sha, ""})},
      {"another name", EncodeAssetReceipt({1, "skill-test", "OTHER.md", "1", {"claude"}, sha, ""})},
      {"schema 2", EncodeAssetReceipt({2, "skill-test", "SKILL.md", "1", {"claude"}, sha, ""})},
      {"another digest", Receipt(a, {"claude"}, std::string(64, 'a'))},
      {"not JSON", "velmoria\n"},
  };
  // Both files are written again for every row, so no row depends on what the one before it left.
  for (const auto& c : cases) {
    Write(a.Path, a.Content);
    Write(ManagedAssetReceiptPath(a.Path), c.receipt);
    auto install = PlanManagedAssets(Scope{}, false, {a});
    ASSERT_FALSE(install) << c.name;
    EXPECT_EQ(install.error().Message(), a.Path + " is unowned or changed since installation; left untouched");
    Plan removal = plan(a, true);
    ASSERT_EQ(removal.size(), 2u) << c.name;
    EXPECT_EQ(removal[0].Action, "preserve") << c.name;
    EXPECT_EQ(removal[1].Action, "preserve") << c.name;
    Error err = Apply(removal);
    // A preserve makes Apply return an error even though nothing is touched, so the caller learns
    // that something was left behind. The message has one line per preserved change, in plan
    // order.
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), a.Path + " preserved: unowned or user-edited managed asset preserved\n" +
                                 ManagedAssetReceiptPath(a.Path) + " preserved: unverified asset receipt preserved");
    EXPECT_EQ(ReadFileBytes(a.Path), a.Content) << c.name;
  }
  // A file without any receipt stops installation as well.
  fsys::remove(ManagedAssetReceiptPath(a.Path));
  EXPECT_FALSE(PlanManagedAssets(Scope{}, false, {a}));
}

TEST_F(AssetsTest, AssetDescriptionsAndDestinationsAreChecked) {
  ManagedAsset a = skill("claude");
  ManagedAsset relative = a;
  relative.Path = "SKILL.md";
  ManagedAsset twin = a;
  // Still an absolute path, but spelled with "./": the duplicate check has to compare cleaned
  // paths, while the message quotes the path as it was given.
  twin.Path = (dir / "skills/velmoria/./SKILL.md").string();
  ManagedAsset receiptClash = a;
  // This asset's file would land exactly on the first asset's receipt, so receipt paths count as
  // destinations too.
  receiptClash.Path = ManagedAssetReceiptPath(a.Path);
  EXPECT_EQ(PlanManagedAssets({}, false, {relative}).error().Message(),
            "managed asset requires absolute path, ID, owner and version");
  EXPECT_EQ(PlanManagedAssets({}, false, {a, twin}).error().Message(),
            "duplicate managed asset destination " + twin.Path);
  EXPECT_EQ(PlanManagedAssets({}, false, {a, receiptClash}).error().Message(),
            "duplicate managed asset destination " + receiptClash.Path);
  // Empty content still creates the file.
  ManagedAsset empty = a;
  // Zero bytes is a content of its own and differs from no file. The refused plans above wrote
  // nothing, so this one starts from an absent path.
  empty.Content.clear();
  apply(plan(empty, false));
  EXPECT_TRUE(fsys::exists(a.Path));
  EXPECT_EQ(ReadFileBytes(a.Path), "");
}

TEST_F(AssetsTest, ActivationAssetsAndRegistrationsAreOrderedAroundEachOther) {
  ManagedAsset plugin{at("plugins/velmoria/index.js"), "plugin", "opencode", "1", "main", true, 0};
  ManagedAsset manifest{at("plugins/velmoria/package.json"), "plugin-manifest", "opencode", "1", "{}", false, 0};
  auto assets = PlanManagedAssets(Scope{}, false, {plugin, manifest});
  ASSERT_TRUE(assets);
  Read reg = ReadIntegrationChange(Scope{}, at("opencode.json"));
  SetIntegrationData(reg.change, "{\"plugin\":[]}");
  auto ordered = OrderManagedInstallation(*assets, {reg.change}, false);
  ASSERT_TRUE(ordered);
  std::vector<std::pair<std::string, int>> phases;
  for (const Change& c : *ordered) {
    phases.emplace_back(fsys::path(c.Path).filename().string(), c.phase);
    if (c.next) phases.emplace_back(fsys::path(c.next->Path).filename().string() + " (final)", c.next->phase);
  }
  // Changes are listed in plan order, not in the order they run. By phase it is the manifest's
  // journal (-30), the manifest (-20), its receipt (-10), then the activation file between its two
  // receipt writes (5, 10, 15), and the registration at 20. The host's configuration therefore
  // names the plugin after every file is in place.
  EXPECT_EQ(phases, (std::vector<std::pair<std::string, int>>{{"index.js", 10},
                                                               {"index.js.velmoria-asset", 5},
                                                               {"index.js.velmoria-asset (final)", 15},
                                                               {"package.json", -20},
                                                               {"package.json.velmoria-asset", -30},
                                                               {"package.json.velmoria-asset (final)", -10},
                                                               {"opencode.json", 20}}));
  apply(*ordered);
  auto removal = PlanManagedAssets(Scope{}, true, {plugin});
  ASSERT_TRUE(removal);
  // An activation asset leaves at -30 and -25, ahead of the -20 and -10 of ordinary assets but
  // after registrations at -40, so the entry naming it is gone first.
  EXPECT_EQ((*removal)[0].phase, -30);
  EXPECT_EQ((*removal)[1].phase, -25);

  // If the registration has to stay, the removal is refused as a whole; otherwise the host's
  // configuration would go on naming a plugin that had been deleted.
  Change preserved = reg.change;
  preserved.Action = "preserve";
  preserved.Detail = "user-edited";
  auto blocked = OrderManagedInstallation(*removal, {preserved}, true);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(),
            "plugin registration could not be removed: " + at("opencode.json") + " preserved: user-edited");
}

TEST_F(AssetsTest, AProjectAssetKeepsItsReceiptInTheDataDirectoryAndMovesAnOldOne) {
  Scope project;
  project.Global = false;
  project.Project = at("project");
  project.DataDir = at("data");
  fsys::create_directories(project.Project);
  ManagedAsset a{at("project/.qoder/skills/velmoria/SKILL.md"), "qoder-skill", "qoder", "1", "skill\n", false, 0};
  const std::string legacy = ManagedAssetReceiptPath(a.Path);
  Write(a.Path, a.Content);
  Write(legacy, Receipt(a, {"qoder"}, AssetHash(a.Content)));
  auto relocated = DataReceiptPath(project, a.Path, "integration-receipts", ".velmoria-asset");
  ASSERT_TRUE(relocated);
  // Just the folder is checked, since the rest of the name is a digest of the asset's path.
  EXPECT_TRUE(relocated->starts_with(at("data/integration-receipts/")));

  Plan p = plan(a, false, project);
  // The third change deletes the receipt that stood beside the project file. Had it not verified,
  // the file would have been refused, because no relocated receipt exists yet.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[1].Path, *relocated);
  EXPECT_EQ(p[2].Path, legacy);
  EXPECT_EQ(p[2].Action, "remove");
  apply(p);
  EXPECT_FALSE(fsys::exists(legacy));
  EXPECT_EQ(ReadFileBytes(*relocated), Receipt(a, {"qoder"}, AssetHash(a.Content)));
  std::vector<std::string> left;
  // Walking the whole project tree also catches a lock, journal or temporary file left behind, not
  // just the old receipt.
  for (const auto& e : fsys::recursive_directory_iterator(project.Project)) {
    if (e.is_regular_file()) left.push_back(fsys::path(e.path()).make_preferred().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{a.Path}) << "the project holds the file alone";

  // A corrupt old receipt beside a relocated one stops the plan.
  Write(legacy, "corrupt");
  auto refused = PlanManagedAssets(project, false, {a});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), legacy + ": unverified legacy receipt; left untouched");
  fsys::remove(legacy);

  // The last owner's removal deletes the file and the relocated receipt.
  apply(plan(a, true, project));
  EXPECT_FALSE(fsys::exists(a.Path));
  EXPECT_FALSE(fsys::exists(*relocated));

  // The path beside the asset is refused as the place for a relocated receipt; with both names
  // equal, the move would write and delete the same file.
  EXPECT_EQ(PlanManagedAssetReceipt(project, legacy, a, false).error().Message(),
            "relocated receipt requires a separate destination");
}

// Puts the base fixture in project scope, with one MCP file whose entry several owners share.
// Tests hand in the entry's change ready made, so what they check is whether PlanSharedMCP lets it
// through.
class SharedTest : public AssetsTest {
 protected:
  void SetUp() override {
    scope.Global = false;
    scope.Project = at("project");
    scope.DataDir = at("data");
    fsys::create_directories(scope.Project);
  }
  // The MCP file with or without the system's entry, as the MCP planner would plan it.
  Change mcp(bool entry) {
    // Read afresh on every call, so the change carries the bytes now on disk as its starting
    // point. A change kept from an earlier step would be stale once that step was applied.
    Read r = ReadIntegrationChange(scope, file);
    EXPECT_FALSE(r.err) << r.err.Message();
    SetIntegrationData(r.change, entry ? std::string("{\"mcpServers\":{\"velmoria\":{\"command\":\"yeld\"}}}")
                                       : std::string("{\"mcpServers\":{}}"));
    return r.change;
  }
  // On removal the change passed in takes the entry out, whoever the owner is; holding it back for
  // the remaining owners is up to the planner.
  Plan shared(const std::string& owner, bool removal) {
    auto p = PlanSharedMCP(scope, mcp(!removal), owner, "json", removal);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : Plan{};
  }
  // Built from the path as written, whereas PlanSharedMCP keys the marker by the link-resolved
  // path. The two agree as long as the temporary directory's path contains no links.
  std::string receipt() {
    auto sidecar = SidecarPath(scope, file + ".velmoria-owners");
    EXPECT_TRUE(sidecar);
    return ManagedAssetReceiptPath(*sidecar);
  }
  Scope scope;
  // The initialiser may call at() because the base class, and dir with it, is constructed before
  // this member.
  std::string file = at("project/.mcp.json");
};

TEST_F(SharedTest, TheEntryStaysUntilItsLastOwnerRemovesIt) {
  Plan pi = shared("pi", false);
  EXPECT_EQ(pi[0].Path, file) << "the entry comes first";
  EXPECT_EQ(pi[0].phase, 20);
  apply(pi);
  apply(shared("omp", false));
  const ManagedAsset marker{file + ".velmoria-owners", "pi-omp-mcp", "pi", "1",
                            "Velmoria Pi/OMP MCP registration\n", false, 2};
  // The receipt names the marker's own base name, not the hashed name of the sidecar it sits
  // beside, and lists the owners sorted, not in order of arrival.
  EXPECT_EQ(ReadFileBytes(receipt()), Receipt(marker, {"omp", "pi"}, AssetHash(marker.Content)));
  EXPECT_FALSE(fsys::exists(file + ".velmoria-owners")) << "the marker lives in the data directory";

  Plan one = shared("pi", true);
  // The change handed in would have removed the entry, but the planner turns it into "unchanged"
  // and takes one owner off the receipt.
  EXPECT_EQ(one[0].Action, "unchanged") << "another owner still reads the entry";
  apply(one);
  EXPECT_EQ(ReadFileBytes(receipt()), Receipt(marker, {"omp"}, AssetHash(marker.Content)));
  EXPECT_NE(ReadFileBytes(file).find("velmoria"), std::string::npos);

  // A host that owns nothing changes nothing.
  EXPECT_FALSE(Pending(shared("codebuddy", true)));
  Plan last = shared("omp", true);
  EXPECT_EQ(last[0].Action, "update");
  EXPECT_EQ(last[0].phase, -40);
  apply(last);
  // The last removal takes the entry out and keeps the user's file, here with an empty server map.
  EXPECT_EQ(ReadFileBytes(file), "{\"mcpServers\":{}}");
  EXPECT_FALSE(fsys::exists(receipt()));
}

TEST_F(SharedTest, AnEntryNoReceiptRecordsIsNeitherAdoptedNorRemoved) {
  Write(file, "{\"mcpServers\":{\"velmoria\":{\"command\":\"theirs\"}}}");
  auto install = PlanSharedMCP(scope, mcp(true), "pi", "json", false);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().Message(), file + ": existing velmoria MCP has no shared owner receipt; retained");
  // Where installation fails outright, removal still yields a plan, with the entry's change
  // replaced by a preserve. Apply then reports it as an error and leaves the bytes alone.
  Plan removal = shared("pi", true);
  EXPECT_EQ(removal[0].Action, "preserve");
  EXPECT_EQ(removal[0].Detail, "shared ownership is unverified; registration preserved");
  EXPECT_TRUE(Apply(removal));
  EXPECT_EQ(ReadFileBytes(file), "{\"mcpServers\":{\"velmoria\":{\"command\":\"theirs\"}}}");
}

TEST_F(SharedTest, ASchemaOneReceiptKeepsTheEntryUntilClaudeConfirmsIt) {
  const ManagedAsset marker{file + ".velmoria-owners", "pi-omp-mcp", "pi", "1",
                            "Velmoria Pi/OMP MCP registration\n", false, 2};
  Write(file, "{\"mcpServers\":{\"velmoria\":{\"command\":\"yeld\"}}}");
  Write(marker.Path, marker.Content);
  // An old-style receipt beside the project file, valid except that its schema is 1. Its owner
  // list is not taken as complete, so even the one owner it names cannot remove the entry.
  Write(ManagedAssetReceiptPath(marker.Path),
        EncodeAssetReceipt({1, marker.ID, fsys::path(marker.Path).filename().string(), "1", {"pi"},
                            AssetHash(marker.Content), ""}));
  Plan removal = shared("pi", true);
  EXPECT_EQ(removal[0].Action, "preserve");
  EXPECT_EQ(removal[0].Detail,
            "legacy shared MCP owners need manual verification; registration retained; rerun yeld init "
            "--agent claude --mcp to confirm Claude ownership");
  // The error comes from the preserved entry, yet the other changes are still carried out: the
  // checks below find the marker's receipt moved to the data directory.
  EXPECT_TRUE(Apply(removal));
  // The old marker moved into the data directory with the placeholder owner.
  EXPECT_FALSE(fsys::exists(marker.Path));
  EXPECT_FALSE(fsys::exists(ManagedAssetReceiptPath(marker.Path)));
  EXPECT_EQ(ReadFileBytes(receipt()), Receipt(marker, {"legacy-unverified"}, AssetHash(marker.Content)));
  // The confirming owner replaces the placeholder instead of joining it, which leaves a list of
  // real owners.
  apply(shared("claude", false));
  EXPECT_EQ(ReadFileBytes(receipt()), Receipt(marker, {"claude"}, AssetHash(marker.Content)));
}

TEST_F(SharedTest, AHeldLockStopsTheSecondApplicationBeforeAnyWrite) {
  Plan pi = shared("pi", false);
  // The lock sits beside the relocated receipt, and as no plan has been applied yet, its folder
  // has to be made by hand.
  fsys::create_directories(at("data/integration-receipts"));
  const std::string lock = receipt() + ".lock";
  auto held = fileio::TryLockExclusive(lock);
  ASSERT_TRUE(held && held->acquired);
  Error busy = Apply(pi);
  ASSERT_TRUE(busy);
  EXPECT_TRUE(busy.Message().starts_with(lock + ": shared installation busy or unavailable; run yeld init again: "))
      << busy.Message();
  EXPECT_TRUE(Is(busy, ErrPermissionDenied));
  EXPECT_FALSE(fsys::exists(file));
  EXPECT_FALSE(fsys::exists(receipt()));
  held->release();
  // The same plan still applies, since the refused run wrote neither the file nor the receipt and
  // what the plan had read still holds.
  apply(pi);
  // Released after the application: it can be taken again at once, and the file stays.
  auto again = fileio::TryLockExclusive(lock);
  ASSERT_TRUE(again && again->acquired);
  again->release();
  EXPECT_TRUE(fsys::exists(lock));
}

TEST_F(SharedTest, AGuardedFileEditedAfterPlanningFailsUnderTheLock) {
  apply(shared("pi", false));
  Plan omp = shared("omp", false);
  // One trailing space is enough: the receipt is compared byte for byte with what was read at
  // planning, not by meaning. The write must come after the plan is made, or the plan would simply
  // read the changed bytes.
  Write(receipt(), ReadFileBytes(receipt()) + " ");
  Error err = Apply(omp);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("changed after the changes were planned"), std::string::npos) << err.Message();
}

TEST(OwnedFiles, AnOwnedFileIsRefreshedOnlyWhenItIsTheSystemsOwn) {
  testing::TempDir dir;
  const std::string path = (dir / "YELD.md").string();
  const std::string want = "line one\nline two\n";
  const std::string earlier = "old text\n";
  const std::vector<std::string> known{AssetHash(earlier)};
  // Each row gives the state on disk and the action expected for installing and for removing. The
  // earlier version is stored with CR LF although its known digest was taken over "old text\n", so
  // it matches only once line ends are normalised. A file of the user's own is an error on
  // installation but "unchanged" on removal.
  const struct {
    const char* name;
    std::optional<std::string> on_disk;
    std::string install, remove;
  } cases[] = {
      {"absent", std::nullopt, "create", "unchanged"},
      {"identical", want, "unchanged", "remove"},
      {"CR LF", "line one\r\nline two\r\n", "update", "remove"},
      {"earlier version", "old text\r\n", "update", "remove"},
      {"the user's", "mine\n", "error", "unchanged"},
  };
  for (const auto& c : cases) {
    fsys::remove(path);
    if (c.on_disk) Write(path, *c.on_disk);
    Read install = PlanFile(Scope{}, path, want, known, false);
    if (c.install == "error") {
      ASSERT_TRUE(install.err) << c.name;
      EXPECT_EQ(install.err.Message(),
                path + " exists and was not written by Cairnbox; move it away, then run yeld init again");
    } else {
      EXPECT_FALSE(install.err) << c.name;
      EXPECT_EQ(install.change.Action, c.install) << c.name;
      EXPECT_TRUE(install.change.generated);
    }
    // The install plan above was not applied, so removal is planned against the row's original
    // file.
    Read removal = PlanFile(Scope{}, path, want, known, true);
    EXPECT_FALSE(removal.err) << c.name;
    EXPECT_EQ(removal.change.Action, c.remove) << c.name;
  }
  EXPECT_EQ(PlanVerifiedRemoval(Scope{}, (dir / "missing").string(), "x").change.Action, "unchanged");
}

TEST(OwnedFiles, TheReferenceBlockIsAddedAndTakenOutLeavingTheUsersText) {
  testing::TempDir dir;
  const std::string path = (dir / "CLAUDE.md").string();
  const std::string block = "<!-- yeld:reference:begin -->\n@YELD.md\n<!-- yeld:reference:end -->\n";
  // The block takes over the line ends of the file it joins, and a missing final line break is
  // added before it. The last row already imports the file, indented and without markers, which
  // counts as installed.
  const struct {
    const char* name;
    std::optional<std::string> before;
    std::string installed;  // "" = unchanged
  } cases[] = {
      {"absent", std::nullopt, block},
      {"no final line break", "# Mine", "# Mine\n" + block},
      {"CR LF", "# Mine\r\n",
       "# Mine\r\n<!-- yeld:reference:begin -->\r\n@YELD.md\r\n<!-- yeld:reference:end -->\r\n"},
      {"user's own import", "# Mine\n  @YELD.md\n", ""},
  };
  for (const auto& c : cases) {
    fsys::remove(path);
    if (c.before) Write(path, *c.before);
    Read r = PlanReference(Scope{}, path, "@YELD.md", false);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Message();
    if (c.installed.empty()) {
      EXPECT_EQ(r.change.Action, "unchanged") << c.name;
      continue;
    }
    EXPECT_EQ(r.change.data, c.installed) << c.name;
    ASSERT_FALSE(Apply({r.change})) << c.name;
    Read removal = PlanReference(Scope{}, path, "@YELD.md", true);
    ASSERT_FALSE(removal.err) << c.name;
    Error removed = Apply({removal.change});
    ASSERT_FALSE(removed) << c.name << ": " << removed.Message();
    if (c.before) {
      // The line break added before the block stays after removal, so "# Mine" comes back as "#
      // Mine\n"; text that already ended in one comes back byte for byte.
      EXPECT_EQ(ReadFileBytes(path), *c.before + (c.before->ends_with('\n') ? "" : "\n")) << c.name;
    } else {
      EXPECT_FALSE(fsys::exists(path)) << "a file that held only the block is removed";
    }
  }
  // The markers are intact but the import between them differs, so the block counts as edited, and
  // installing leaves it alone just as removing does.
  Write(path, "<!-- yeld:reference:begin -->\n@OTHER.md\n<!-- yeld:reference:end -->\n");
  for (bool removal : {false, true}) {
    Read edited = PlanReference(Scope{}, path, "@YELD.md", removal);
    EXPECT_EQ(edited.change.Action, "preserve");
    EXPECT_EQ(edited.change.Detail, "user-edited Cairnbox reference preserved");
  }
  // Unlike an edited block, broken markers are an error: a repeated block, an end without a begin,
  // and a begin marker that shares its line with other text. In none of them is it clear which
  // span could be replaced.
  const struct {
    std::string text, error;
  } bad[] = {
      {block + block, "ambiguous Velmoria markers; repair the block by hand"},
      {"<!-- yeld:reference:end -->\n", "ambiguous Velmoria markers; repair the block by hand"},
      {"x <!-- yeld:reference:begin -->\n<!-- yeld:reference:end -->\n",
       "markers for Velmoria must be standalone lines"},
  };
  for (const auto& b : bad) {
    Write(path, b.text);
    EXPECT_EQ(PlanReference(Scope{}, path, "@YELD.md", false).err.Message(), b.error) << b.text;
  }
}

TEST(PlanText, DetailsAreLocalisableAndThePlanPrintsAsJSON) {
  Change c;
  c.Path = "/h/settings.json";
  c.Action = "update";
  // A nested description is rendered inside the outer one, and %q puts its argument in quotes.
  c.Described(Describe("hook %q for %s", {std::string("rm"), Describe("host %d", {std::int64_t{2}})}));
  EXPECT_EQ(c.Detail, "hook \"rm\" for host 2");
  EXPECT_EQ(c.DisplayDetail(), c.Detail);
  c.Appended(Describe("; kept"));
  EXPECT_EQ(c.Detail, "hook \"rm\" for host 2; kept");
  // Writing Detail directly bypasses the structured description, so DisplayDetail must notice that
  // the two no longer agree and return the plain text.
  c.Detail = "replaced";
  EXPECT_EQ(c.DisplayDetail(), "replaced") << "a Detail replaced after described is shown as itself";
  Change manual;
  manual.Path = "/h/x";
  manual.Action = "unchanged";
  manual.Manual = true;
  manual.Commands = {{"claude", "mcp", "add"}};
  // Empty members are left out: the first change prints no commands or manual flag, the second no
  // detail.
  EXPECT_EQ(PlanJSON({c, manual}),
            "[{\"path\":\"/h/settings.json\",\"action\":\"update\",\"detail\":\"replaced\"},"
            "{\"path\":\"/h/x\",\"action\":\"unchanged\",\"commands\":[[\"claude\",\"mcp\",\"add\"]],"
            "\"manual\":true}]");
}

}  // namespace
}  // namespace yeld::integrate
