/*
 * Runs the Kilo Code planners against temporary home and project folders and compares the
 * resulting files byte for byte or by fragment. Each test builds a plan through the fixture,
 * applies it where success is expected, and reads the files back. Install and uninstall are run in
 * sequence on the same folders, so later expectations depend on what earlier steps left on disk.
 * The refusal test stops at planning and checks the exact error text.
 */
#include <gtest/gtest.h>

#include <filesystem>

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


class KiloCodeTest : public HostFixture {
 protected:
  Planned plan(const Scope& s, bool uninstall) { return HostFixture::plan("kilocode", s, uninstall); }
  Planned planMCP(const Scope& s, bool uninstall) { return HostFixture::planMCP("kilocode", s, uninstall); }
  // Builds the expected file from the same template and settings helpers, with the guard flag as
  // the one thing that varies between plugin(true) and plugin(false).
  static std::string plugin(bool guard) {
    return payloads::FillSettings(*payloads::Read(payloads::kKiloCodePath),
                                  *payloads::InlineSettings(kExe, guard, false));
  }
  static std::string block() { return ruleBlock(); }

  // This initializer runs while the test object is being constructed, before SetUp, so home must
  // already be set by the base class constructor. The folder itself is not created here.
  fsys::path kilo = fsys::path(home) / ".config" / "kilo";
};

TEST_F(KiloCodeTest, UserScopeListsItsRulesInTheActiveConfigAndGivesTheFileBack) {
  // Comments, a trailing comma and an existing entry are all here on purpose: an edit that parsed
  // and reprinted the file would lose them.
  const std::string mine =
      "// my Kilo settings\n{\n  \"model\": \"x/y\", // keep\n  \"instructions\": [\n    \"/notes/style.md\"\n  ],\n}\n";
  fsys::create_directories(kilo);
  WriteFileBytes(kilo / "kilo.jsonc", mine);

  Planned installed = plan(scope(true, true), false);
  apply(installed);
  EXPECT_EQ(ReadFileBytes(kilo / "plugin" / "velmoria.ts"), plugin(true));
  EXPECT_EQ(ReadFileBytes(kilo / "rules" / "velmoria.md"), block());
  const std::string rules = (kilo / "rules" / "velmoria.md").string();
  std::string config = ReadFileBytes(kilo / "kilo.jsonc");
  EXPECT_NE(config.find("// my Kilo settings"), std::string::npos) << config;
  EXPECT_NE(config.find("// keep"), std::string::npos) << config;
  // The new entry must follow the old last one, with a comma added after it and the same
  // four-space indent.
  EXPECT_NE(config.find(fmt::format("\"/notes/style.md\",\n    \"{}\"\n", rules)), std::string::npos) << config;
  EXPECT_FALSE(fsys::exists(kilo / "kilo.json"));
  // The instructions entry is written after the files it names.
  int pluginPhase = 0, configPhase = 0;
  for (const Change& c : installed.changes) {
    if (c.Path == (kilo / "plugin" / "velmoria.ts").string()) {
      pluginPhase = c.phase;
      EXPECT_EQ(c.Detail.substr(0, 27), "current Kilo PluginModule; ");
    }
    if (c.Path == (kilo / "kilo.jsonc").string()) configPhase = c.phase;
  }
  // A plan without the config change would leave configPhase at 0 and fail here unless the
  // plugin's phase were negative.
  EXPECT_GT(configPhase, pluginPhase);

  // The second install omits the guard argument yet still expects plugin(true): settings already
  // in the installed plugin survive a repeat install.
  apply(plan(scope(true), false));
  EXPECT_EQ(ReadFileBytes(kilo / "plugin" / "velmoria.ts"), plugin(true));

  apply(plan(scope(true), true));
  // Uninstall must restore the exact starting bytes, including both comments and the trailing
  // comma.
  EXPECT_EQ(ReadFileBytes(kilo / "kilo.jsonc"), mine);
  EXPECT_FALSE(fsys::exists(kilo / "plugin" / "velmoria.ts"));
  EXPECT_FALSE(fsys::exists(kilo / "rules" / "velmoria.md"));
}

TEST_F(KiloCodeTest, ProjectScopeWritesPluginAndRulesOnly) {
  apply(plan(scope(false), false));
  EXPECT_EQ(ReadFileBytes(fsys::path(project) / ".kilo" / "plugin" / "velmoria.ts"), plugin(false));
  EXPECT_EQ(ReadFileBytes(fsys::path(project) / ".kilocode" / "rules" / "velmoria.md"), block());
  // Project rules need no instructions entry, so no config may be created.
  EXPECT_FALSE(fsys::exists(fsys::path(project) / ".kilo" / "kilo.json"));
  apply(plan(scope(false), true));
  EXPECT_FALSE(fsys::exists(fsys::path(project) / ".kilo" / "plugin" / "velmoria.ts"));
  EXPECT_FALSE(fsys::exists(fsys::path(project) / ".kilocode" / "rules" / "velmoria.md"));
}

TEST_F(KiloCodeTest, MCPEntryIsACommandArrayInTheActiveConfig) {
  apply(planMCP(scope(false), false));
  const fsys::path created = fsys::path(project) / ".kilo" / "kilo.json";
  // The raw string spans lines, so its indentation is part of what is compared.
  EXPECT_NE(ReadFileBytes(created).find(fmt::format(R"("command": [
        "{}",
        "mcp"
      ])", kExe)), std::string::npos) << ReadFileBytes(created);
  EXPECT_NE(ReadFileBytes(created).find(R"("type": "local")"), std::string::npos);

  const std::string mine = "{\n  // mine\n  \"mcp\": {\n    \"other\": {\"type\": \"remote\", \"url\": \"https://x\"}\n  }\n}\n";
  // Replaces the file created above, so the round trip below starts with another server only and
  // must end with the same bytes.
  WriteFileBytes(fsys::path(project) / ".kilo" / "kilo.json", mine);
  apply(planMCP(scope(false), false));
  apply(planMCP(scope(false), true));
  EXPECT_EQ(ReadFileBytes(created), mine);
}

TEST_F(KiloCodeTest, RefusesConfigurationsItCannotEditSafely) {
  fsys::create_directories(kilo);
  WriteFileBytes(kilo / "kilo.json", "{}\n");
  WriteFileBytes(kilo / "kilo.jsonc", "{}\n");
  const std::string both = fmt::format(
      "multiple Kilo configurations ({}, {}); consolidate Velmoria entries in the active kilo.json[c] before "
      "installing",
      (kilo / "kilo.json").string(), (kilo / "kilo.jsonc").string());
  // Both planners look up the config the same way and so report the same conflict, with kilo.json
  // named first.
  EXPECT_EQ(plan(scope(true), false).err.Message(), both);
  EXPECT_EQ(planMCP(scope(true), false).err.Message(), both);
  // With one config left, the cases below get past the conflict check and reach the instructions
  // checks.
  fsys::remove(kilo / "kilo.jsonc");

  struct Case {
    std::string config;
    std::string error;
  };
  const std::string rules = (kilo / "rules" / "velmoria.md").string();
  const std::string path = (kilo / "kilo.json").string();
  // The third case lists our path although no rules file was ever written, so there is no block to
  // prove ownership.
  const Case cases[] = {
      {R"({"instructions": null})", path + ": instructions must be an array of paths"},
      {R"({"instructions": ["a", 1]})", path + ": instructions must be an array of paths"},
      {fmt::format(R"({{"instructions": ["{}"]}})", rules),
       path + ": instruction reference has no owned rules block; left untouched"},
  };
  for (const Case& c : cases) {
    WriteFileBytes(kilo / "kilo.json", c.config);
    Planned p = plan(scope(true), false);
    EXPECT_EQ(p.err.Message(), c.error) << c.config;
    EXPECT_EQ(ReadFileBytes(kilo / "kilo.json"), c.config);
  }
}

}  // namespace
}  // namespace yeld::integrate::hosts
