#include "integrate/payloads/payloads.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "hashing/sha256.h"

namespace yeld::payloads {
namespace {

TEST(Payloads, EveryFileCarriesItsOwnDigestAndIsFoundByPath) {
  std::set<std::string> seen;
  ASSERT_FALSE(Files().empty());
  for (const File& f : Files()) {
    SCOPED_TRACE(std::string(f.path));
    EXPECT_TRUE(seen.insert(std::string(f.path)).second);
    EXPECT_EQ(f.sha256, hashing::Sha256Hex(f.bytes));
    const File* found = Find(f.path);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->bytes.data(), f.bytes.data());
  }
  EXPECT_EQ(Find("plugins/cline"), nullptr);
  EXPECT_EQ(Find(""), nullptr);
  auto missing = Read("plugins/none/index.ts");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "payload \"plugins/none/index.ts\" is not embedded");
}

// Sizes the hosts' planners and receipts rely on.
TEST(Payloads, FixedTextsHaveTheirSizesAndLineEnds) {
  struct Case {
    std::string_view path;
    size_t size;
  };
  for (const Case& c : {Case{kSkillPath, 7936}, Case{kInstructionsPath, 2327},
                        Case{kHermesPluginPath, 5816}, Case{kHermesManifestPath, 383}}) {
    SCOPED_TRACE(std::string(c.path));
    auto bytes = Read(c.path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), c.size);
    EXPECT_EQ(bytes->find('\r'), std::string_view::npos);
    EXPECT_TRUE(bytes->ends_with('\n'));
  }
  EXPECT_TRUE(SkillMarkdown().starts_with("---\nname: velmoria\ndescription: "));
  EXPECT_TRUE(InstructionText().starts_with(
      "<!-- yeld:owned — written by yeld init; yeld init --uninstall removes this file -->\n\n# "));
}

TEST(Payloads, BridgeTemplatesAreSplicedAsInstalled) {
  auto bridge = Read(kBridgePath);
  ASSERT_TRUE(bridge.has_value());
  for (std::string_view path : {kOpenCodePath, kPiPath, kOpenClawPath}) {
    SCOPED_TRACE(std::string(path));
    auto raw = Read(path);
    ASSERT_TRUE(raw.has_value());
    ASSERT_TRUE(raw->starts_with(kBridgeMarker));
    auto spliced = PluginTemplate(path);
    ASSERT_TRUE(spliced.has_value());
    EXPECT_EQ(spliced->find(kBridgeMarker), std::string::npos);
    EXPECT_EQ(spliced->find("export function "), std::string::npos);
    EXPECT_NE(spliced->find("export default "), std::string::npos);
    EXPECT_NE(spliced->find("function createBridge("), std::string::npos);
  }
  EXPECT_FALSE(PluginTemplate("plugins/none/index.ts").has_value());
}

TEST(Payloads, SettingsTexts) {
  struct Case {
    std::string_view executable;
    bool guard;
    bool python;
    std::string_view want;
  };
  const Case cases[] = {
      {"/opt/yeld/bin/yeld", true, false, R"({"executable":"/opt/yeld/bin/yeld","guard":true})"},
      {"/a b/<x>&\"q\"\\yeld", false, false,
       R"({"executable":"/a b/<x>&\"q\"\\yeld","guard":false})"},
      {"/a/<x>&/yeld", true, true,
       R"("{\"executable\":\"/a/\u003cx\u003e\u0026/yeld\",\"guard\":true}")"},
  };
  for (const Case& c : cases) {
    auto text = InlineSettings(c.executable, c.guard, c.python);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.want);
  }
  EXPECT_FALSE(InlineSettings("/bad/\xff/yeld", true, false).has_value());
  auto runtime = RuntimeSettings("/x/<y>/yeld", true);
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(*runtime, "{\"executable\":\"/x/<y>/yeld\",\"guardRM\":true}\n");

  auto cline = Read(kClinePath);
  ASSERT_TRUE(cline.has_value());
  const std::string filled = FillSettings(*cline, "{\"executable\":\"/y\",\"guard\":true}");
  EXPECT_EQ(filled.find(kSettingsMarker), std::string::npos);
  EXPECT_NE(filled.find("const settings: Settings = {\"executable\":\"/y\",\"guard\":true};"),
            std::string::npos);
}

}  // namespace
}  // namespace yeld::payloads
