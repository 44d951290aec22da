/*
 * Drives the hosts' skill planners against a test home and project and checks the files, receipts
 * and status texts they produce. Plans come from planSkill, are written by the fixture's apply or
 * by Apply and ApplyWithBackups, and are then judged by reading the files back and by asking
 * InspectExtensionFor through status. The receipt beside SKILL.md is the thread through the cases:
 * it decides whether a file may be replaced or removed, and for a shared folder which hosts still
 * need it. Refusals are checked as closely as successes, including that the user's bytes survive
 * them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "integrate/blocks/skill.h"
#include "integrate/hosts/host_fixture_test.h"
#include "integrate/hosts/status.h"
#include "support/temp_dir.h"

namespace yeld::integrate::hosts {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// The exact bytes an installed SKILL.md must have. Digests in the expected receipts are computed
// from it too, so a new skill text needs no change in these tests.
const std::string kSkill(payloads::SkillMarkdown());

class SkillTest : public HostFixture {
 protected:
  // A function that returns a value cannot use gtest's ASSERT macros, so a missing planner is
  // recorded with EXPECT and then turned into an error plan; calling the empty PlanSkill would
  // throw instead.
  Planned planSkill(const std::string& host, const Scope& s, bool uninstall) {
    auto agent = LookupAgent(host);
    EXPECT_TRUE(agent && agent->PlanSkill) << host;
    if (!agent || !agent->PlanSkill) return {{}, Error("no skill planner")};
    return agent->PlanSkill(s, uninstall);
  }
  std::string base(bool user) { return user ? home : project; }
  // Folds failure and success into one string, so a test compares either with a single EXPECT_EQ;
  // failures carry the prefix "error: ".
  std::string status(const std::string& host, bool user) {
    auto st = InspectExtensionFor(scope(user), host, "skill", kExe);
    if (!st) return "error: " + st.error().Message();
    return st->StatusText;
  }
};

// Where each host's skill lands, in the user's scope and the project's.
TEST_F(SkillTest, EveryHostInstallsTheSkillWhereItReadsItAndRemovalGivesTheTreeBack) {
  // Sharing belongs to the row, not to the host: trae-cn has its own folder for the user but uses
  // the shared .agents folder in a project, and antigravity splits the same way.
  struct Case {
    std::string host;
    bool user;
    std::string file;  // relative to the home or the project
    bool shared;       // receipt .velmoria-skill beside it listing the owners
  } cases[] = {
      {"claude", true, ".claude/skills/velmoria/SKILL.md", false},
      {"claude", false, ".claude/skills/velmoria/SKILL.md", false},
      {"codex", true, ".agents/skills/velmoria/SKILL.md", true},
      {"codex", false, ".agents/skills/velmoria/SKILL.md", true},
      {"kimi", true, ".agents/skills/velmoria/SKILL.md", true},
      {"kimi", false, ".agents/skills/velmoria/SKILL.md", true},
      {"vibe", true, ".vibe/skills/velmoria/SKILL.md", false},
      {"vibe", false, ".vibe/skills/velmoria/SKILL.md", false},
      {"copilot", true, ".agents/skills/velmoria/SKILL.md", true},
      {"cursor", false, ".agents/skills/velmoria/SKILL.md", true},
      {"gemini", true, ".agents/skills/velmoria/SKILL.md", true},
      {"droid", false, ".agents/skills/velmoria/SKILL.md", true},
      {"trae", true, ".trae/skills/velmoria/SKILL.md", false},
      {"trae", false, ".trae/skills/velmoria/SKILL.md", false},
      {"trae-cn", true, ".trae-cn/skills/velmoria/SKILL.md", false},
      {"trae-cn", false, ".agents/skills/velmoria/SKILL.md", true},
      {"antigravity", true, ".gemini/config/skills/velmoria/SKILL.md", false},
      {"antigravity", false, ".agents/skills/velmoria/SKILL.md", true},
      {"cline", true, ".agents/skills/velmoria/SKILL.md", true},
      {"kilocode", false, ".agents/skills/velmoria/SKILL.md", true},
      {"opencode", true, ".agents/skills/velmoria/SKILL.md", true},
      {"pi", false, ".agents/skills/velmoria/SKILL.md", true},
      {"omp", true, ".agents/skills/velmoria/SKILL.md", true},
      {"openclaw", true, ".agents/skills/velmoria/SKILL.md", true},
      {"openclaw", false, ".agents/skills/velmoria/SKILL.md", true},
      {"roo", true, ".agents/skills/velmoria/SKILL.md", true},
      {"qoderwork", true, ".qoderwork/skills/velmoria/SKILL.md", false},
      {"windsurf", false, ".windsurf/skills/velmoria/SKILL.md", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.user ? " user" : " project"));
    // Goes into the root this row does not install to, for a user row the project, and is written
    // before the snapshot so that it is part of the starting state.
    put(base(!c.user) + "/unrelated.txt", "keep\n");
    const auto before = tree();
    EXPECT_EQ(status(c.host, c.user), "not installed");
    apply(planSkill(c.host, scope(c.user), false));
    const std::string file = base(c.user) + "/" + c.file;
    EXPECT_EQ(ReadFileBytes(file), kSkill);
    const std::string receipt = fsys::path(file).parent_path() / ".velmoria-skill";
    if (c.shared) {
      // Each row is removed again before the next one starts, so the owners list holds exactly one
      // name here; for codex the text sought is "owners":["codex"].
      EXPECT_NE(ReadFileBytes(receipt).find(fmt::format("\"owners\":[\"{}\"]", c.host)), std::string::npos)
          << ReadFileBytes(receipt);
    }
    EXPECT_EQ(status(c.host, c.user), "installed, current");
    // Planning over a finished installation must find no work. InspectExtensionFor relies on the
    // same property when it tells current from outdated.
    Planned again = planSkill(c.host, scope(c.user), false);
    ASSERT_FALSE(again.err) << again.err.Message();
    EXPECT_FALSE(Pending(again.changes));
    apply(planSkill(c.host, scope(c.user), true));
    // Compares with the snapshot from before the installation, which also means the next row
    // begins from the same state.
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(status(c.host, c.user), "not installed");
  }
}

// These host and scope pairs have no folder to write to. The plan must be empty and the error must
// carry the steps, compared word for word because the user is meant to follow them.
TEST_F(SkillTest, HostsWithoutAKnownFolderGiveSteps) {
  struct Case {
    std::string host;
    bool user;
    std::string steps;
  } cases[] = {
      {"qoderwork", false, "QoderWork skills are user-scoped; use yeld init --global --agent qoderwork --skill"},
      {"windsurf", true,
       "Windsurf user Skill locations vary by client version; select the active client's Skill directory manually; "
       "no user Skill was installed"},
  };
  for (const auto& c : cases) {
    Planned p = planSkill(c.host, scope(c.user), false);
    EXPECT_TRUE(p.changes.empty());
    // The kind of error matters as well as its text: InspectExtensionFor looks for a manual error
    // and would report any other one as a plain failure.
    ASSERT_TRUE(blocks::AsManual(p.err)) << p.err.Message();
    EXPECT_EQ(p.err.Message(), c.steps);
  }
}

// Claude's own skill is journalled: a pending receipt naming the bytes replaced and written,
// the file, then the final receipt.
TEST_F(SkillTest, ClaudesSkillIsWrittenThroughAPendingReceipt) {
  const std::string file = home + "/.claude/skills/velmoria/SKILL.md";
  const std::string receipt = home + "/.claude/skills/velmoria/.velmoria-skill";
  const std::string digest = AssetHash(kSkill);
  Planned p = planSkill("claude", scope(true), false);
  ASSERT_FALSE(p.err) << p.err.Message();
  // Three writes come from two changes, because the final receipt is not in the plan itself but
  // hangs on the pending one as its next.
  ASSERT_EQ(p.changes.size(), 2u);
  EXPECT_EQ(p.changes[0].Path, file);
  EXPECT_EQ(p.changes[0].Detail, "Agent Skill → " + file);
  // The second line names what is being replaced. No SKILL.md exists yet, so it reads "absent"
  // where an update would have the old file's digest.
  EXPECT_EQ(p.changes[1].data, "velmoria-skill-pending-v1\nabsent\n" + digest + "\n");
  // Plan order is not write order. The skill is listed first, but the receipt has the lower phase
  // and so reaches the disk before it.
  EXPECT_LT(p.changes[1].phase, p.changes[0].phase);
  ASSERT_TRUE(p.changes[1].next);
  EXPECT_EQ(p.changes[1].next->data, "velmoria-skill-v1\n" + digest + "\n");
  // The final receipt has to come after the file. Written earlier, an interruption between the two
  // would leave a receipt vouching for bytes that were never stored.
  EXPECT_GT(p.changes[1].next->phase, p.changes[0].phase);
  std::vector<std::string> order;
  Hooks hooks;
  // Runs after each write and notes the file name with the first 20 bytes then on disk, which is
  // enough to tell the two versions of the receipt apart.
  hooks.afterWrite = [&](const std::string& path) {
    order.push_back(fsys::path(path).filename().string() + ":" + ReadFileBytes(path).substr(0, 20));
    return Error();
  };
  Applied applied = ApplyWithBackups(p.changes, hooks);
  ASSERT_FALSE(applied.err) << applied.err.Message();
  // The 20 bytes cut the pending header at "velmoria-skill-pendi". The final header with its
  // newline takes 18, so two characters of the digest follow it.
  EXPECT_EQ(order, (std::vector<std::string>{".velmoria-skill:velmoria-skill-pendi", "SKILL.md:" + kSkill.substr(0, 20),
                                             ".velmoria-skill:velmoria-skill-v1\n" + digest.substr(0, 2)}));
  EXPECT_EQ(ReadFileBytes(receipt), "velmoria-skill-v1\n" + digest + "\n");
  // Nothing was there before the installation, so no backup is expected even though the receipt is
  // written twice.
  EXPECT_TRUE(applied.backups.empty());
}

// Each row lays down a file and a receipt, tries to install over them, restores them and tries to
// remove them. Ownership follows from the digests: the file must match the one in a final receipt,
// or either of the two in a pending one, since an interruption can leave the old or the new bytes.
// A file that matches neither is treated as the user's.
TEST_F(SkillTest, ClaudesSkillOwnershipTable) {
  const std::string file = project + "/.claude/skills/velmoria/SKILL.md";
  const std::string receipt = project + "/.claude/skills/velmoria/.velmoria-skill";
  const std::string old = "old skill text\n";
  const std::string oldDigest = AssetHash(old), newDigest = AssetHash(kSkill);
  // Gives a digest that differs from the real one only in case. With no file on disk such a
  // pending receipt is still accepted, but it does not claim a file that is there. The cast is
  // needed because toupper is undefined for negative char values.
  auto upper = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  struct Case {
    std::string name;
    // nullopt means the file is not created at all, which is a different case from one with
    // unusable content such as the "{}" receipt.
    std::optional<std::string> file, receipt;
    bool installs;  // false: installing is refused
    bool removes;   // uninstalling removes what exists; false: preserved
  } cases[] = {
      {"owned, older text", old, "velmoria-skill-v1\n" + oldDigest + "\n", true, true},
      {"interrupted before the write", old, "velmoria-skill-pending-v1\n" + oldDigest + "\n" + newDigest + "\n", true,
       true},
      {"interrupted after the write", kSkill, "velmoria-skill-pending-v1\n" + oldDigest + "\n" + newDigest + "\n", true,
       true},
      {"interrupted first write", kSkill, "velmoria-skill-pending-v1\nabsent\n" + newDigest + "\n", true, true},
      {"absent pending with another file", old, "velmoria-skill-pending-v1\nabsent\n" + newDigest + "\n", false, false},
      {"receipt only", std::nullopt, "velmoria-skill-v1\n" + oldDigest + "\n", true, true},
      {"upper-case pending, no file", std::nullopt, "velmoria-skill-pending-v1\nabsent\n" + upper(newDigest) + "\n",
       true, true},
      {"upper-case pending, the file", kSkill, "velmoria-skill-pending-v1\nabsent\n" + upper(newDigest) + "\n", false,
       false},
      {"user's file, no receipt", old, std::nullopt, false, false},
      {"edited after install", "edited\n", "velmoria-skill-v1\n" + oldDigest + "\n", false, false},
      {"garbage receipt, no file", std::nullopt, "{}", false, false},
      {"pending with three parts", old,
       "velmoria-skill-pending-v1\n" + oldDigest + "\n" + newDigest + "\n" + newDigest + "\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left in the project and in the data directory, so that no row
    // passes or fails because of its neighbour.
    fsys::remove_all(project + "/.claude");
    fsys::remove_all(dir / "data");
    if (c.file) put(file, *c.file);
    if (c.receipt) put(receipt, *c.receipt);
    Planned install = planSkill("claude", scope(false), false);
    if (c.installs) {
      apply(install);
      EXPECT_EQ(ReadFileBytes(file), kSkill);
      EXPECT_EQ(ReadFileBytes(receipt), "velmoria-skill-v1\n" + newDigest + "\n");
    } else {
      // The message names the skill file even in the garbage receipt row, where no such file
      // exists; the bad receipt alone is enough to refuse.
      EXPECT_EQ(install.err.Message(), file + " is unowned or changed since installation; left untouched");
    }
    // A successful installation has overwritten the row's state, so it is laid down again for the
    // removal. A refused one was never applied and needs no reset.
    if (c.installs) {
      fsys::remove_all(project + "/.claude");
      if (c.file) put(file, *c.file);
      if (c.receipt) put(receipt, *c.receipt);
    }
    // Refusal comes later here than for an installation: planning a removal succeeds, and the
    // preserved skill is reported as an error only by Apply.
    Planned removal = planSkill("claude", scope(false), true);
    ASSERT_FALSE(removal.err) << removal.err.Message();
    Error err = Apply(removal.changes);
    if (c.removes) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(fsys::exists(file));
      EXPECT_FALSE(fsys::exists(receipt));
    } else {
      EXPECT_NE(err.Message().find("unowned or user-edited skill preserved"), std::string::npos) << err.Message();
      // Preserving covers absence too: in the garbage receipt row no file may appear, while the
      // receipt must keep its bytes.
      EXPECT_EQ(fsys::exists(file), c.file.has_value());
      if (c.file) {
        EXPECT_EQ(ReadFileBytes(file), *c.file);
      }
      if (c.receipt) {
        EXPECT_EQ(ReadFileBytes(receipt), *c.receipt);
      }
    }
  }
}

// One shared file for every host that reads .agents/skills; it goes with its last owner, and a
// receipt from before owners were listed is understood as Codex's.
TEST_F(SkillTest, TheSharedSkillGoesWithItsLastOwner) {
  const std::string file = project + "/.agents/skills/velmoria/SKILL.md";
  const std::string receipt = project + "/.agents/skills/velmoria/.velmoria-skill";
  put(file, "an older skill\n");
  // The older receipt form, a header and a digest without owners. The digest matches the file
  // above, so the installation may replace it.
  put(receipt, "velmoria-skill-v1\n" + AssetHash("an older skill\n") + "\n");
  put(file + ".lock", "");
  apply(planSkill("cline", scope(false), false));
  EXPECT_EQ(ReadFileBytes(file), kSkill);
  // No codex plan has run, yet codex is listed, since the old receipt counts as its own. The names
  // come out in alphabetical order, not in order of installation.
  EXPECT_NE(ReadFileBytes(receipt).find("\"owners\":[\"cline\",\"codex\"]"), std::string::npos) << ReadFileBytes(receipt);
  EXPECT_FALSE(fsys::exists(file + ".lock"));
  // The right file is already on disk, but roo is missing from the receipt, and for a shared skill
  // only being listed counts.
  EXPECT_EQ(status("roo", false), "not installed");
  apply(planSkill("roo", scope(false), false));
  EXPECT_NE(ReadFileBytes(receipt).find("\"owners\":[\"cline\",\"codex\",\"roo\"]"), std::string::npos);
  EXPECT_EQ(status("roo", false), "installed, current");
  // Taking away two of the three owners only shortens the list; the file must outlast both
  // removals.
  for (const char* host : {"codex", "roo"}) {
    apply(planSkill(host, scope(false), true));
    EXPECT_EQ(ReadFileBytes(file), kSkill);
  }
  EXPECT_EQ(status("cline", false), "installed, current");
  // Changes the file behind the receipt's back, so its digest no longer fits. Writing the original
  // bytes again is enough to restore ownership, without a new installation.
  WriteFileBytes(file, "edited by hand\n");
  EXPECT_EQ(status("cline", false), "error: " + file + " is unowned or changed since installation; left untouched");
  WriteFileBytes(file, kSkill);
  apply(planSkill("cline", scope(false), true));
  EXPECT_FALSE(fsys::exists(file));
  EXPECT_FALSE(fsys::exists(receipt));
  // A legacy pending receipt in upper case is no receipt at all.
  put(file, kSkill);
  // The X after the digest keeps it from equalling the digest of the file, so the file counts as
  // unowned although its bytes are the current skill.
  put(receipt, "velmoria-skill-pending-v1\nabsent\n" + AssetHash(kSkill) + "X\n");
  EXPECT_NE(planSkill("codex", scope(false), false).err.Message().find("unowned or changed"), std::string::npos);
}

// A host that once had a copy in its own folder is moved to the shared one; a copy the user
// edited stops the installation and is kept by removal.
TEST_F(SkillTest, AnEarlierCopyIsRetiredOnlyWhenItIsOurs) {
  const std::string shared = project + "/.agents/skills/velmoria/SKILL.md";
  const std::string earlier = project + "/.kimi/skills/velmoria/SKILL.md";
  // The earlier copy is planted through the asset planner, not as a bare file, so that it counts
  // as installed by this program and the kimi planner may retire it.
  ManagedAsset asset{earlier, "kimi-skill", "kimi", "1", kSkill};
  apply({*PlanManagedAssets(scope(false), false, {asset}), Error()});
  ASSERT_EQ(ReadFileBytes(earlier), kSkill);
  apply(planSkill("kimi", scope(false), false));
  EXPECT_FALSE(fsys::exists(earlier));
  EXPECT_EQ(ReadFileBytes(shared), kSkill);
  apply(planSkill("kimi", scope(false), true));
  EXPECT_FALSE(fsys::exists(shared));

  apply({*PlanManagedAssets(scope(false), false, {asset}), Error()});
  // The same path with other bytes is now the user's, and the shared copy must not be planned
  // either until that is settled.
  WriteFileBytes(earlier, "my own notes\n");
  Planned refused = planSkill("kimi", scope(false), false);
  EXPECT_TRUE(refused.changes.empty());
  EXPECT_TRUE(refused.err.Message().starts_with("previous kimi skill requires review: " + earlier + " preserved"))
      << refused.err.Message();
  Planned removal = planSkill("kimi", scope(false), true);
  ASSERT_FALSE(removal.err) << removal.err.Message();
  // An Error converts to true when it holds one, so this expects Apply to fail.
  EXPECT_TRUE(Apply(removal.changes));  // the edited copy is reported as kept
  EXPECT_EQ(ReadFileBytes(earlier), "my own notes\n");
}

TEST_F(SkillTest, BadArguments) {
  EXPECT_EQ(blocks::SkillPath(scope(true), "cursor", env).error().Message(), "unsupported agent \"cursor\"");
  EXPECT_EQ(blocks::PlanSkillAsset(scope(true), "relative/skills", "x", "me", kSkill, false).error().Message(),
            "skill requires an absolute directory and a nonempty owner and ID");
  EXPECT_EQ(blocks::PlanSkillAsset(scope(true), home, "x", "", kSkill, false).error().Message(),
            "skill requires an absolute directory and a nonempty owner and ID");
  // Only the project is relative here; the target directory stays absolute, so the project check
  // is the one that answers.
  Scope relative = scope(false);
  relative.Project = "proj";
  EXPECT_EQ(blocks::PlanSkillAsset(relative, home, "x", "me", kSkill, false).error().Message(),
            "me skill requires an absolute project directory");
}

// The OpenClaw skill stays while the plugin's manifest is there, since the Gateway may still
// load it.
TEST_F(SkillTest, OpenClawKeepsTheSkillWhileThePluginIsThere) {
  apply(planSkill("openclaw", scope(false), false));
  const std::string file = project + "/.agents/skills/velmoria/SKILL.md";
  // The manifest's presence is what holds the skill back; an empty object is enough content for
  // this case.
  put(project + "/.openclaw/extensions/velmoria/openclaw.plugin.json", "{}\n");
  Planned kept = planSkill("openclaw", scope(false), true);
  ASSERT_FALSE(kept.err) << kept.err.Message();
  // A kept skill is not pending work, so a removal plan alone would make it look absent.
  // InspectExtensionFor therefore looks at the installation plan as well.
  EXPECT_FALSE(Pending(kept.changes));
  Error err = Apply(kept.changes);
  EXPECT_NE(err.Message().find("OpenClaw skill and owner receipt retained"), std::string::npos) << err.Message();
  EXPECT_EQ(ReadFileBytes(file), kSkill);
  // Kept for the plugin, the skill still shows as OpenClaw's own.
  EXPECT_EQ(InspectExtensionFor(scope(false), "openclaw", "skill", kExe)->StatusText, "installed, current");
  // With the plugin folder gone the same removal goes through, so the earlier refusal has not cost
  // the host its ownership.
  fsys::remove_all(project + "/.openclaw");
  apply(planSkill("openclaw", scope(false), true));
  EXPECT_FALSE(fsys::exists(file));
}

}  // namespace
}  // namespace yeld::integrate::hosts
