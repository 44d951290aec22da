#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "integrate/blocks/rules.h"
#include "integrate/hosts/families.h"
#include "integrate/payloads/payloads.h"
#include "integrate/hosts/host_fixture_test.h"
#include "support/temp_dir.h"

namespace yeld::integrate::hosts {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;


class ClineTest : public HostFixture {
 protected:
  Planned plan(const Scope& s, bool uninstall, const std::string& exe = kExe) {
    return HostFixture::plan("cline", s, uninstall, exe);
  }
  static std::string plugin(bool guard) {
    return payloads::FillSettings(*payloads::Read(payloads::kClinePath),
                                  *payloads::InlineSettings(kExe, guard, false));
  }
  static std::string block() { return ruleBlock(); }
};

// Every scope's files as installed, and the user's own file given back byte for byte on removal.
TEST_F(ClineTest, InstallsPluginAndRulesAndRemovesThemLeavingTheUsersFiles) {
  struct Row {
    const char* name;
    bool user;
    std::string before;  // the project's .clinerules ("" for none)
    std::string rules;   // the file that gets the block, relative to the root
    std::string pluginAt;
  };
  const Row rows[] = {
      {"user", true, "", ".cline/rules/velmoria.md", ".cline/plugins/velmoria.ts"},
      {"project", false, "", ".cline/rules/velmoria.md", ".cline/plugins/velmoria.ts"},
      {"project .clinerules", false, "# my rules\r\nbe brief\r\n", ".clinerules", ".cline/plugins/velmoria.ts"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fsys::remove_all(home);
    fsys::remove_all(project);
    fsys::create_directories(home);
    fsys::create_directories(project);
    const std::string base = row.user ? home : project;
    if (!row.before.empty()) WriteFileBytes(fsys::path(project) / ".clinerules", row.before);

    Planned installed = plan(scope(row.user), false);
    apply(installed);
    for (const Change& c : installed.changes) {
      if (c.Path.ends_with("velmoria.ts")) {
        EXPECT_EQ(c.Detail.substr(0, 30), "Cline SDK/CLI/Kanban plugin; g");
      }
    }
    EXPECT_EQ(ReadFileBytes(fsys::path(base) / row.pluginAt), plugin(false));
    std::string want = row.before.empty() ? block() : row.before + block();
    if (!row.before.empty()) {
      // A file with CR LF lines gets the block with CR LF too.
      std::string crlf;
      for (char ch : block()) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
      }
      want = row.before + crlf;
    }
    EXPECT_EQ(ReadFileBytes(fsys::path(base) / row.rules), want);
    // The plugin's receipt is kept in the data directory, not beside it.
    EXPECT_FALSE(fsys::exists(fsys::path(base) / (row.pluginAt + ".velmoria-asset")));

    Planned again = plan(scope(row.user), false);
    ASSERT_FALSE(again.err) << again.err.Message();
    for (const Change& c : again.changes) EXPECT_EQ(c.Action, "unchanged") << c.Path;

    Planned removed = plan(scope(row.user), true);
    apply(removed);
    for (const Change& c : removed.changes) {
      if (c.Path.ends_with("velmoria.ts")) {
        EXPECT_EQ(c.Detail.substr(0, 30), "Cline SDK/CLI/Kanban plugin; g");
      }
    }
    EXPECT_FALSE(fsys::exists(fsys::path(base) / row.pluginAt));
    if (row.before.empty()) {
      EXPECT_FALSE(fsys::exists(fsys::path(base) / row.rules));
    } else {
      EXPECT_EQ(ReadFileBytes(fsys::path(project) / ".clinerules"), row.before);
    }
  }
}

TEST_F(ClineTest, FollowsClineDirAndKeepsAGuardOnceInstalled) {
  const std::string custom = (dir / "cline-home").string();
  env.Set("CLINE_DIR", custom);
  apply(plan(scope(true, true), false));
  EXPECT_EQ(ReadFileBytes(fsys::path(custom) / "plugins" / "velmoria.ts"), plugin(true));
  apply(plan(scope(true, false), false));
  EXPECT_EQ(ReadFileBytes(fsys::path(custom) / "plugins" / "velmoria.ts"), plugin(true));
  EXPECT_FALSE(fsys::exists(fsys::path(home) / ".cline"));
}

TEST_F(ClineTest, RefusesWhatItCannotOwn) {
  for (const std::string exe : {"yeld", "/usr/bin/other"}) {
    Planned p = plan(scope(true), false, exe);
    EXPECT_EQ(p.err.Message(), "plugin requires an absolute yeld path") << exe;
  }
  // A plugin file the user wrote is neither replaced nor removed.
  fsys::create_directories(fsys::path(home) / ".cline" / "plugins");
  WriteFileBytes(fsys::path(home) / ".cline" / "plugins" / "velmoria.ts", "export default {}\n");
  Planned p = plan(scope(true), false);
  EXPECT_TRUE(p.err);
  Planned removal = plan(scope(true), true);
  ASSERT_FALSE(removal.err) << removal.err.Message();
  Error kept = Apply(removal.changes);
  EXPECT_NE(kept.Message().find("velmoria.ts preserved"), std::string::npos) << kept.Message();
  EXPECT_EQ(ReadFileBytes(fsys::path(home) / ".cline" / "plugins" / "velmoria.ts"), "export default {}\n");
  // A .clinerules folder is not a rules file.
  fsys::create_directories(fsys::path(project) / ".clinerules");
  apply(plan(scope(false), false));
  EXPECT_TRUE(fsys::exists(fsys::path(project) / ".cline" / "rules" / "velmoria.md"));
}

TEST_F(ClineTest, MCPEntryInTheUsersClineSettingsOnlyAtUserScope) {
  auto agent = LookupAgent("cline");
  ASSERT_TRUE(agent);
  const fsys::path file = fsys::path(home) / ".cline" / "data" / "settings" / "cline_mcp_settings.json";
  const std::string mine = "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    }\n  }\n}\n";
  fsys::create_directories(file.parent_path());
  WriteFileBytes(file, mine);
  apply(agent->PlanMCP(scope(true), kExe, false));
  EXPECT_NE(ReadFileBytes(file).find(R"("velmoria": {)"), std::string::npos) << ReadFileBytes(file);
  EXPECT_NE(ReadFileBytes(file).find(kExe), std::string::npos);
  apply(agent->PlanMCP(scope(true), kExe, true));
  EXPECT_EQ(ReadFileBytes(file), mine);

  const std::string data = (dir / "cline-data").string();
  env.Set("CLINE_DATA_DIR", data);
  apply(agent->PlanMCP(scope(true), kExe, false));
  EXPECT_TRUE(fsys::exists(fsys::path(data) / "settings" / "cline_mcp_settings.json"));

  Planned project = agent->PlanMCP(scope(false), kExe, false);
  ASSERT_TRUE(blocks::AsManual(project.err));
  EXPECT_TRUE(project.changes.empty());
  EXPECT_NE(project.err.Message().find("Cline project scope: open Cline Settings > MCP Servers"), std::string::npos)
      << project.err.Message();
}

}  // namespace
}  // namespace yeld::integrate::hosts
