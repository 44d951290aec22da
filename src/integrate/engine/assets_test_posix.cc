// Managed assets and shared registrations applied by a process killed at every write.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "integrate/engine/assets.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace yeld::integrate {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFileBytes;

// Builds paths only and creates nothing on disk, so a test must make scope.Project before it runs
// a step. Equal roots give equal paths, which is how the test and its child processes agree on the
// files.
struct Layout {
  explicit Layout(const std::string& root) : root(root) {
    scope.Global = false;
    scope.Project = root + "/project";
    scope.DataDir = root + "/data";
  }
  ManagedAsset skill(const std::string& owner, const std::string& content) const {
    return {root + "/skills/velmoria/SKILL.md", "skill-test", owner, "1", content, false, 0};
  }
  std::string mcp() const { return root + "/project/.mcp.json"; }
  std::string ownersReceipt() const {
    return ManagedAssetReceiptPath(*SidecarPath(scope, mcp() + ".velmoria-owners"));
  }
  std::string root;
  Scope scope;
};

// The plan of one step of a scenario, read from what is on disk now.
Result<Plan> planStep(const Layout& l, const std::string& step) {
  // The skill steps differ from "install" in one thing at a time: "update" in content, "second" in
  // owner, "remove" in the uninstall flag.
  if (step == "install") return PlanManagedAssets(Scope{}, false, {l.skill("claude", "v1\n")});
  if (step == "update") return PlanManagedAssets(Scope{}, false, {l.skill("claude", "v2\n")});
  if (step == "second") return PlanManagedAssets(Scope{}, false, {l.skill("codex", "v1\n")});
  if (step == "remove") return PlanManagedAssets(Scope{}, true, {l.skill("claude", "v1\n")});
  if (step == "mcp-pi" || step == "mcp-omp" || step == "mcp-remove-pi") {
    // The file is read afresh for each step, so a rerun after a kill plans from what the kill left
    // behind.
    Read r = ReadIntegrationChange(l.scope, l.mcp());
    if (r.err) return Fail(r.err);
    const bool removal = step == "mcp-remove-pi";
    SetIntegrationData(r.change, removal ? "{\"mcpServers\":{}}" : "{\"mcpServers\":{\"velmoria\":{\"command\":\"yeld\"}}}");
    return PlanSharedMCP(l.scope, r.change, step == "mcp-omp" ? "omp" : "pi", "json", removal);
  }
  return Fail(Errorf("unknown step {}", step));
}

// args: root, scenario step, the commit step to die at, which write (1-based).
YELD_CHILD(asset_apply_and_die) {
  Layout l(args.at(0));
  auto plan = planStep(l, args.at(1));
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().Message().c_str());
    return 3;
  }
  const std::string die = args.at(2);
  const int which = std::stoi(args.at(3));
  int writes = 0;
  Hooks hooks;
  hooks.step = [&](std::string_view s) {
    // "locked" marks the start of a write and must be counted before the comparison below. With
    // die "renamed" and which 2, the first write passes and the process dies at the rename of the
    // second.
    if (s == "locked") ++writes;
    // SIGKILL cannot be caught, so no destructor or cleanup runs and the disk stays exactly as it
    // was at that step.
    if (s == die && writes == which) ::kill(::getpid(), SIGKILL);
  };
  Applied applied = ApplyWithBackups(*plan, hooks);
  if (applied.err) std::fprintf(stderr, "%s\n", applied.err.Message().c_str());
  return applied.err ? 2 : 0;
}

// The default die name is not among the steps the test kills at. A child that fails to start is
// reported and gives -1, which no caller can take for success.
int run(const Layout& l, const std::string& step, const std::string& die = "never", int which = 0) {
  auto child = testing::ChildProcess::Start("asset_apply_and_die", {l.root, step, die, std::to_string(which)});
  EXPECT_TRUE(child) << child.error().Message();
  return child ? child->Wait() : -1;
}

// The files a scenario leaves, by path relative to the root, backups and temporaries aside.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fsys::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.starts_with(".yeld-") || name.find(".bak") != std::string::npos ||
        name.ends_with(".lock")) {
      continue;
    }
    // Names in the data directory are digests of absolute paths, which differ between roots.
    std::string rel = fsys::relative(e.path(), root).string();
    // A name of 64 digest characters plus ".json" becomes "data/<digest>.json", so the trees of
    // two temporary roots can be compared.
    if (rel.starts_with("data/") && name.size() > 64) rel = "data/<digest>" + name.substr(64);
    out[rel] = ReadFileBytes(e.path().string());
  }
  return out;
}

// Seven scenarios, seven steps and four write numbers make 196 runs that may be killed, each in a
// new directory and each followed by an undisturbed run of the same step.
TEST(AssetCrash, AnApplyKilledAtAnyWriteEndsAfterTheNextRunInTheSameFiles) {
  const struct {
    const char* name;
    std::vector<std::string> before;  // steps applied first
    std::string step;
  } scenarios[] = {
      {"install", {}, "install"},
      {"update", {"install"}, "update"},
      {"second owner", {"install"}, "second"},
      {"last owner's removal", {"install"}, "remove"},
      {"shared MCP registration", {}, "mcp-pi"},
      {"second shared owner", {"mcp-pi"}, "mcp-omp"},
      {"shared owner's removal", {"mcp-pi"}, "mcp-remove-pi"},
  };
  const char* dies[] = {"locked", "temporary", "written", "backed-up", "publish", "renamed", "removed"};
  for (const auto& sc : scenarios) {
    // The files the scenario ends in when nothing is killed.
    testing::TempDir clean;
    Layout lc(clean.path().string());
    fsys::create_directories(lc.scope.Project);
    for (const auto& b : sc.before) ASSERT_EQ(run(lc, b), 0) << sc.name;
    ASSERT_EQ(run(lc, sc.step), 0) << sc.name;
    const auto want = snapshot(lc.root);

    int killed = 0;
    for (const char* die : dies) {
      // Not every combination is reached: a step with fewer writes simply finishes, and the rerun
      // must then leave the same files.
      for (int which = 1; which <= 4; ++which) {
        testing::TempDir dir;
        Layout l(dir.path().string());
        fsys::create_directories(l.scope.Project);
        for (const auto& b : sc.before) ASSERT_EQ(run(l, b), 0) << sc.name;
        const std::string where = fmt::format("{}: killed at {} of write {}", sc.name, die, which);
        if (run(l, sc.step, die, which) != 0) ++killed;
        // Whatever the kill left is a state the next plan reads: every receipt verifies.
        const ManagedAsset skill = l.skill("claude", "v1\n");
        // A kill may come before the receipt is written, so a missing one is accepted; one that
        // exists must decode.
        if (fsys::exists(ManagedAssetReceiptPath(skill.Path))) {
          EXPECT_TRUE(DecodeAssetReceipt(ReadFileBytes(ManagedAssetReceiptPath(skill.Path)), skill).second) << where;
        }
        ASSERT_EQ(run(l, sc.step), 0) << where;
        EXPECT_EQ(snapshot(l.root), want) << where;
      }
    }
    // Without this the scenario would also pass if the hook never fired and nothing was killed.
    EXPECT_GT(killed, 0) << sc.name;
  }
}

}  // namespace
}  // namespace yeld::integrate
