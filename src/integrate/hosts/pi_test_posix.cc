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


class PiTest : public HostFixture {};

TEST_F(PiTest, OneProjectHoldsBothHostsAndGivesAgentsMdBack) {
  const std::string mine = "# Project\n";
  WriteFileBytes(fsys::path(project) / "AGENTS.md", mine);
  apply(plan("pi", scope(false), false));
  apply(plan("omp", scope(false), false));
  const std::string extension = *payloads::PluginTemplate(payloads::kPiPath);
  for (const char* host : {"pi", "omp"}) {
    const fsys::path root = fsys::path(project) / fmt::format(".{}", host) / "extensions";
    EXPECT_EQ(ReadFileBytes(root / "velmoria.ts"), extension) << host;
    EXPECT_TRUE(fsys::exists(root / "velmoria" / fmt::format("{}.json", host))) << host;
  }
  const std::string agents = ReadFileBytes(fsys::path(project) / "AGENTS.md");
  EXPECT_TRUE(agents.starts_with(mine + "<!-- yeld:pi:begin -->\n")) << agents;
  EXPECT_NE(agents.find("<!-- yeld:pi:end -->\n<!-- yeld:omp:begin -->\n"), std::string::npos) << agents;
  apply(plan("pi", scope(false), true));
  EXPECT_EQ(ReadFileBytes(fsys::path(project) / "AGENTS.md").find("yeld:pi:"), std::string::npos);
  apply(plan("omp", scope(false), true));
  EXPECT_EQ(ReadFileBytes(fsys::path(project) / "AGENTS.md"), mine);
  EXPECT_FALSE(fsys::exists(fsys::path(project) / ".omp" / "extensions" / "velmoria.ts"));
}

// With PI_CODING_AGENT_DIR both hosts share one root: one extension and one mcp.json entry with
// both owners, each host its own settings file.
TEST_F(PiTest, ASharedRootKeepsTheExtensionAndMCPEntryUntilTheLastOwnerGoes) {
  const fsys::path root = dir / "agent";
  env.Set("PI_CODING_AGENT_DIR", root.string());
  const std::string mcp = "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    }\n  }\n}\n";
  fsys::create_directories(root);
  WriteFileBytes(root / "mcp.json", mcp);
  for (const char* host : {"pi", "omp"}) {
    apply(plan(host, scope(true), false));
    apply(planMCP(host, scope(true), false));
  }
  EXPECT_TRUE(fsys::exists(root / "extensions" / "velmoria" / "pi.json"));
  EXPECT_TRUE(fsys::exists(root / "extensions" / "velmoria" / "omp.json"));
  EXPECT_NE(ReadFileBytes(root / "mcp.json").find("\"velmoria\""), std::string::npos);

  apply(plan("pi", scope(true), true));
  apply(planMCP("pi", scope(true), true));
  EXPECT_FALSE(fsys::exists(root / "extensions" / "velmoria" / "pi.json"));
  EXPECT_TRUE(fsys::exists(root / "extensions" / "velmoria.ts"));
  EXPECT_NE(ReadFileBytes(root / "mcp.json").find("\"velmoria\""), std::string::npos);
  EXPECT_EQ(ReadFileBytes(root / "AGENTS.md").find("yeld:pi:"), std::string::npos);

  apply(plan("omp", scope(true), true));
  apply(planMCP("omp", scope(true), true));
  EXPECT_FALSE(fsys::exists(root / "extensions" / "velmoria.ts"));
  EXPECT_EQ(ReadFileBytes(root / "mcp.json"), mcp);
  EXPECT_FALSE(fsys::exists(root / "AGENTS.md"));
}

}  // namespace
}  // namespace yeld::integrate::hosts
