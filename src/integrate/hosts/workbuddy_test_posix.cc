/*
 * Checks the WorkBuddy planners through the registry, as callers reach them: the export of the
 * guide, the sources and the skill, and the entry in mcp.json. Each export is compared with its
 * payload and then removed one planner at a time, to show that neither takes the other's files.
 * The second test collects the refusals, then installs and removes the entry in a project without
 * a configuration file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "integrate/hosts/families.h"
#include "integrate/payloads/payloads.h"
#include "integrate/hosts/host_fixture_test.h"
#include "support/temp_dir.h"

namespace yeld::integrate::hosts {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;


class WorkBuddyTest : public HostFixture {};

TEST_F(WorkBuddyTest, ExportsTheGuideSourcesAndSkillAndRemovesOnlyThem) {
  auto agent = LookupAgent("workbuddy");
  ASSERT_TRUE(agent);
  for (bool user : {true, false}) {
    SCOPED_TRACE(user ? "user" : "project");
    const fsys::path out = fsys::path(user ? home : project) / ".workbuddy" / "velmoria-export";
    Planned p = agent->Plan(scope(user), {}, false);
    apply(p);
    for (const Change& c : p.changes) EXPECT_TRUE(c.Detail.starts_with("mainland Windows WorkBuddy setup export")) << c.Path;
    apply(agent->PlanSkill(scope(user), false));
    EXPECT_EQ(ReadFileBytes(out / "SETUP.md"), *payloads::Read(payloads::kWorkBuddySetupPath));
    EXPECT_EQ(ReadFileBytes(out / "sources.json"), *payloads::Read(payloads::kWorkBuddySourcesPath));
    EXPECT_EQ(ReadFileBytes(out / "SKILL.md"), payloads::SkillMarkdown());
    // A file of the user's inside the export folder; it must outlast both removals, so the folder
    // cannot simply be deleted whole.
    WriteFileBytes(out / "notes.txt", "mine\n");
    // Removing the skill first shows that its plan covers SKILL.md alone and leaves the guide for
    // the next removal.
    apply(agent->PlanSkill(scope(user), true));
    EXPECT_FALSE(fsys::exists(out / "SKILL.md"));
    EXPECT_TRUE(fsys::exists(out / "SETUP.md"));
    apply(agent->Plan(scope(user), {}, true));
    EXPECT_FALSE(fsys::exists(out / "SETUP.md"));
    EXPECT_EQ(ReadFileBytes(out / "notes.txt"), "mine\n");
  }
}

TEST_F(WorkBuddyTest, RefusesTheGuardBlankFilesAndRelativePrograms) {
  auto agent = LookupAgent("workbuddy");
  EXPECT_TRUE(agent->Plan(scope(true, true), {}, false).err.Message().starts_with("WorkBuddy delete guard is unsupported"));
  EXPECT_FALSE(agent->Plan(scope(true, true), {}, true).err);
  EXPECT_EQ(agent->PlanMCP(scope(true), "yeld", false).err.Message(),
            "WorkBuddy MCP requires an absolute local yeld.exe path");
  const fsys::path mcp = fsys::path(project) / ".workbuddy" / "mcp.json";
  fsys::create_directories(mcp.parent_path());
  // A byte-order mark followed only by blanks, which has to count as empty although the file is
  // five bytes long.
  WriteFileBytes(mcp, "\xEF\xBB\xBF \n");
  EXPECT_EQ(agent->PlanMCP(scope(false), kExe, false).err.Message(), mcp.string() + " is empty; left untouched");
  fsys::remove(mcp);
  apply(agent->PlanMCP(scope(false), kExe, false));
  EXPECT_NE(ReadFileBytes(mcp).find(kExe), std::string::npos);
  apply(agent->PlanMCP(scope(false), kExe, true));
  // Looks for the entry's name, not for the file, since a removal may leave mcp.json behind
  // without it.
  EXPECT_EQ(ReadFileBytes(mcp).find("velmoria"), std::string::npos);
}

}  // namespace
}  // namespace yeld::integrate::hosts
