#include <gtest/gtest.h>

#include "i18n/localizer.h"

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


class OpenClawTest : public HostFixture {
 protected:
  Planned plan(const Scope& s, bool uninstall) { return HostFixture::plan("openclaw", s, uninstall); }
};

// On Linux the steps speak of the Gateway on this system, in English and as translated.
void expectLinuxWords(const Change& step) {
  for (const i18n::Language& lang : {i18n::English, i18n::SimplifiedChinese, i18n::TraditionalChinese, i18n::Japanese}) {
    const i18n::Localizer localizer = i18n::NewLocalizer(lang);
    const std::string text = step.DisplayDetail(&localizer);
    EXPECT_EQ(text.find("Windows"), std::string::npos) << lang.str() << ": " << text;
    EXPECT_EQ(text.find("yeld.exe"), std::string::npos) << lang.str() << ": " << text;
    if (lang != i18n::English) {
      EXPECT_EQ(text.find("Gateway yourself"), std::string::npos) << "not translated: " << text;
    }
  }
}

TEST_F(OpenClawTest, InstallsTheWholePluginFolderAndLeavesActivationToTheUser) {
  for (bool user : {false, true}) {
    SCOPED_TRACE(user ? "user" : "project");
    const fsys::path folder = (user ? fsys::path(home) / ".openclaw" : fsys::path(project) / ".openclaw") /
                              "extensions" / "velmoria";
    Planned p = plan(scope(user), false);
    ASSERT_FALSE(p.err) << p.err.Message();
    ASSERT_FALSE(p.changes.empty());
    const Change& step = p.changes.back();
    EXPECT_TRUE(step.Manual);
    EXPECT_EQ(step.Action, "preserve");
    EXPECT_EQ(step.Path, (fsys::path(home) / ".openclaw" / "openclaw.json").string());
    EXPECT_NE(step.Detail.find(fmt::format("confirm discovery of {} with openclaw plugins list", folder.string())),
              std::string::npos);
    EXPECT_EQ(step.Detail.ends_with("add Cairnbox instructions to the active agent workspace AGENTS.md manually"), user);
    expectLinuxWords(step);
    Error err = Apply(p.changes);
    EXPECT_NE(err.Message().find("preserved"), std::string::npos) << err.Message();
    EXPECT_EQ(ReadFileBytes(folder / "index.ts"), *payloads::PluginTemplate(payloads::kOpenClawPath));
    EXPECT_EQ(ReadFileBytes(folder / "runtime.json"), fmt::format("{{\"executable\":\"{}\",\"guardRM\":false}}\n", kExe));
    EXPECT_EQ(ReadFileBytes(folder / "package.json"), *payloads::Read(payloads::kOpenClawPackagePath));
    EXPECT_EQ(ReadFileBytes(folder / "openclaw.plugin.json"), *payloads::Read(payloads::kOpenClawManifestPath));
    EXPECT_EQ(fsys::exists(fsys::path(project) / "AGENTS.md"), true);
    EXPECT_FALSE(fsys::exists(fsys::path(home) / ".openclaw" / "openclaw.json"));

    // Removal only says what to do; it deletes nothing.
    Planned removal = plan(scope(user), true);
    ASSERT_FALSE(removal.err);
    ASSERT_EQ(removal.changes.size(), 1u);
    EXPECT_TRUE(removal.changes[0].Manual);
    EXPECT_TRUE(removal.changes[0].Detail.starts_with("manual unregistration required: in the OpenClaw Control UI"));
    (void)Apply(removal.changes);
    EXPECT_TRUE(fsys::exists(folder / "index.ts"));
  }
}

TEST_F(OpenClawTest, MCPIsAManualStepWithTheExactEntry) {
  Planned p = LookupAgent("openclaw")->PlanMCP(scope(true), kExe, false);
  ASSERT_FALSE(p.err) << p.err.Message();
  ASSERT_EQ(p.changes.size(), 1u);
  EXPECT_NE(p.changes[0].Detail.find(fmt::format(R"(set mcp.servers.velmoria to {{"command":"{}","args":["mcp"]}})", kExe)),
            std::string::npos)
      << p.changes[0].Detail;
  Planned removal = LookupAgent("openclaw")->PlanMCP(scope(false), kExe, true);
  EXPECT_NE(removal.changes[0].Detail.find("remove mcp.servers.velmoria only after verifying command is yeld and"),
            std::string::npos);
  expectLinuxWords(p.changes[0]);
  expectLinuxWords(removal.changes[0]);
}

}  // namespace
}  // namespace yeld::integrate::hosts
