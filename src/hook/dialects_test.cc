// The registrations of the hosts' dialects.
#include <gtest/gtest.h>

#include "hook/hook.h"

namespace yeld::hook {
namespace {

// The grave-notice support each host gets, derived from its other capabilities.
TEST(DialectsTest, EveryHostIsRegisteredWithItsGraveNoticeSupport) {
  // The lookups below rely on this registration, so it comes first.
  RegisterDialects();
  // The rows name the 24 agents that registerHostDialects declares. An agent added there goes
  // unchecked until it gets a row here. The expected level is limited for all of them but kimi and
  // lingma, which get none.
  const struct {
    std::string agent;
    SupportLevel grave_notice;
  } cases[] = {
      {"antigravity", SupportLevel::kLimited}, {"cline", SupportLevel::kLimited},
      {"codebuddy", SupportLevel::kLimited},   {"codebuddy-ide", SupportLevel::kLimited},
      {"copilot", SupportLevel::kLimited},     {"cursor", SupportLevel::kLimited},
      {"deepseek-harness", SupportLevel::kLimited}, {"droid", SupportLevel::kLimited},
      {"gemini", SupportLevel::kLimited},      {"hermes", SupportLevel::kLimited},
      {"kilocode", SupportLevel::kLimited},    {"kimi", SupportLevel::kNone},
      {"lingma", SupportLevel::kNone},         {"minimax-code", SupportLevel::kLimited},
      {"omp", SupportLevel::kLimited},         {"openclaw", SupportLevel::kLimited},
      {"opencode", SupportLevel::kLimited},    {"pi", SupportLevel::kLimited},
      {"qoder", SupportLevel::kLimited},       {"qoder-cn", SupportLevel::kLimited},
      {"trae", SupportLevel::kLimited},        {"trae-cn", SupportLevel::kLimited},
      {"vibe", SupportLevel::kLimited},        {"zcode", SupportLevel::kLimited},
  };
  for (const auto& c : cases) {
    const std::optional<Agent> a = Lookup(c.agent);
    // Stops the test on a missing agent, since the next line dereferences the optional.
    ASSERT_TRUE(a) << c.agent;
    EXPECT_EQ(a->Capabilities.GraveNotice.Level, c.grave_notice) << c.agent;
  }
  // Compares the beginning alone: the target's text, its key order and graveNotice as the next key
  // are pinned, and what follows may change without touching this test.
  EXPECT_TRUE(CapabilitiesJSON(Lookup("zcode")->Capabilities)
                  .starts_with("{\"target\":{\"host\":\"ZCode\",\"distribution\":\"standalone CLI / local "
                               "Windows\",\"version\":\"a9fe401eede6e6e5e01be9048679c206fe6f02d9\",\"scope\":"
                               "\"user/project\"},\"graveNotice\":"));
  // Compares the whole text, so an empty target must be written as {} and empty evidence as an
  // empty string; leaving either out would fail here.
  EXPECT_EQ(SupportJSON(Lookup("codebuddy-ide")->Capabilities.DeleteGuard),
            "{\"level\":\"limited\",\"detail\":\"Requires agent_shells.codebuddy-ide = bash or powershell "
            "confirming local Windows execution; undeclared commands and remote payloads pass through\","
            "\"target\":{},\"verification\":{\"target\":{},\"evidence\":\"\"},\"actuallyVerified\":false}");
}

}  // namespace
}  // namespace yeld::hook
