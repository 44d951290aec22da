#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "integrate/hosts/families.h"
#include "integrate/payloads/payloads.h"
#include "integrate/hosts/host_fixture_test.h"
#include "support/temp_dir.h"

namespace yeld::integrate::hosts {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;


class OpenCodeTest : public HostFixture {
 protected:
  Planned plan(const Scope& s, bool uninstall, const std::string& exe = kExe) {
    Commands c;
    c.Executable = exe;
    return LookupAgent("opencode")->Plan(s, c, uninstall);
  }
  Planned planMCP(const Scope& s, bool uninstall) { return LookupAgent("opencode")->PlanMCP(s, kExe, uninstall); }
  static std::string block(const std::string& eol = "\n") {
    std::string text(payloads::InstructionText());
    while (text.ends_with('\n')) text.pop_back();
    std::string b = fmt::format("<!-- yeld:opencode:begin -->\n{}\n<!-- yeld:opencode:end -->\n", text);
    if (eol == "\n") return b;
    std::string out;
    for (char ch : b) {
      if (ch == '\n') out += '\r';
      out += ch;
    }
    return out;
  }

  fsys::path root = fsys::path(home) / ".config" / "opencode";
};

// Both scopes: the payload as installed, its settings beside it, the block in AGENTS.md after the
// user's own text; removal gives AGENTS.md back byte for byte.
TEST_F(OpenCodeTest, InstallsPayloadSettingsAndBlockAndRemovesThem) {
  struct Row {
    bool user;
    fsys::path base, agents;
    std::string before;
  };
  const Row rows[] = {
      {true, root, root / "AGENTS.md", ""},
      {false, fsys::path(project) / ".opencode", fsys::path(project) / "AGENTS.md", "# Team rules\r\nno force pushes\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.user ? "user" : "project");
    if (!row.before.empty()) WriteFileBytes(row.agents, row.before);
    Planned installed = plan(scope(row.user, true), false);
    apply(installed);
    EXPECT_EQ(ReadFileBytes(row.base / "plugins" / "velmoria.ts"), *payloads::PluginTemplate(payloads::kOpenCodePath));
    EXPECT_EQ(ReadFileBytes(row.base / "plugins" / "velmoria" / "opencode.json"),
              fmt::format("{{\"executable\":\"{}\",\"guardRM\":true}}\n", kExe));
    EXPECT_EQ(ReadFileBytes(row.agents), row.before.empty() ? block() : row.before + block("\r\n"));
    EXPECT_EQ(fsys::exists(row.base / "plugins" / "velmoria.ts.velmoria-asset"), row.user);
    bool detailed = false;
    for (const Change& c : installed.changes) {
      if (c.Path.ends_with("velmoria.ts")) {
        detailed = c.Detail.starts_with("after verifying all observed tools use the local filesystem, launch the "
                                        "host with YELD_OPENCODE_LOCAL=1; guard also requires YELD_OPENCODE_SHELL=");
      }
    }
    EXPECT_TRUE(detailed);
    // Without the guard asked for again, the guard stays on.
    apply(plan(scope(row.user, false), false));
    EXPECT_NE(ReadFileBytes(row.base / "plugins" / "velmoria" / "opencode.json").find("\"guardRM\":true"),
              std::string::npos);

    apply(plan(scope(row.user), true));
    EXPECT_FALSE(fsys::exists(row.base / "plugins" / "velmoria.ts"));
    EXPECT_FALSE(fsys::exists(row.base / "plugins" / "velmoria" / "opencode.json"));
    if (row.before.empty()) {
      EXPECT_FALSE(fsys::exists(row.agents));
    } else {
      EXPECT_EQ(ReadFileBytes(row.agents), row.before);
    }
  }
}

TEST_F(OpenCodeTest, RefusesBadExecutablesSettingsAndMarkers) {
  EXPECT_EQ(plan(scope(true), false, "yeld").err.Message(), "plugin needs an absolute yeld path");
  fsys::create_directories(root / "plugins" / "velmoria");
  WriteFileBytes(root / "plugins" / "velmoria" / "opencode.json", "[1]");
  EXPECT_EQ(plan(scope(true), false).err.Message(),
            (root / "plugins" / "velmoria" / "opencode.json").string() + ": invalid plugin runtime settings");
  // Removal goes ahead over broken settings.
  EXPECT_FALSE(plan(scope(true), true).err);
  fsys::remove(root / "plugins" / "velmoria" / "opencode.json");
  WriteFileBytes(root / "AGENTS.md", "<!-- yeld:opencode:begin -->\nmine\n");
  Planned broken = plan(scope(true), false);
  EXPECT_NE(broken.err.Message().find("AGENTS.md: "), std::string::npos) << broken.err.Message();
  EXPECT_EQ(ReadFileBytes(root / "AGENTS.md"), "<!-- yeld:opencode:begin -->\nmine\n");
}

TEST_F(OpenCodeTest, MCPGoesIntoTheOneConfigurationLayer) {
  apply(planMCP(scope(false), false));
  EXPECT_NE(ReadFileBytes(fsys::path(project) / "opencode.json").find("\"type\": \"local\""), std::string::npos);
  fsys::create_directories(fsys::path(project) / ".opencode");
  WriteFileBytes(fsys::path(project) / ".opencode" / "opencode.jsonc", "{}\n");
  EXPECT_EQ(planMCP(scope(false), false).err.Message(),
            fmt::format("OpenCode has multiple configuration layers [{} {}]; select the intended MCP layer manually "
                        "to avoid shadowing",
                        (fsys::path(project) / "opencode.json").string(),
                        (fsys::path(project) / ".opencode" / "opencode.jsonc").string()));
  // OPENCODE_CONFIG names the user's file whatever else exists.
  const std::string chosen = (dir / "chosen.json").string();
  env.Set("OPENCODE_CONFIG", chosen);
  fsys::create_directories(root);
  WriteFileBytes(root / "opencode.json", "{}\n");
  WriteFileBytes(root / "opencode.jsonc", "{}\n");
  const std::string mine = "{\n  \"theme\": \"dark\"\n}\n";
  WriteFileBytes(chosen, mine);
  Scope user = scope(true);
  user.Project.clear();
  Planned p = planMCP(user, false);
  ASSERT_FALSE(p.err) << p.err.Message();
  EXPECT_EQ(p.changes[0].Path, chosen);
}

}  // namespace
}  // namespace yeld::integrate::hosts
