/*
 * Checks lookup, registration and command building through the public functions, against the table
 * that the first lookup fills. The death tests run the aborting call in a child process, so a
 * refused registration leaves this process and its table as they were.
 */
#include "integrate/hosts/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "integrate/blocks/pathrules.h"

namespace yeld::integrate::hosts {
namespace {

TEST(RegistryTest, LookupIsExactAndCopiesOut) {
  auto claude = LookupAgent("claude");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->Method, kNativeHook);
  EXPECT_TRUE(claude->Plan && claude->PlanMCP);
  EXPECT_FALSE(LookupAgent("Claude"));
  // Changing the returned entry and looking the name up again shows that the caller holds a copy.
  claude->Name = "changed";
  EXPECT_EQ(LookupAgent("claude")->Name, "claude");
  auto all = Agents();
  ASSERT_GE(all.size(), 2u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const Agent& a, const Agent& b) { return a.Name < b.Name; }));
  // The capability record is the hook gateway's own.
  EXPECT_EQ(hook::CapabilitiesJSON(LookupAgent("codex")->Capabilities),
            hook::CapabilitiesJSON(hook::Lookup("codex")->Capabilities));
}

TEST(RegistryDeathTest, InvalidAndDuplicateRegistrationsStop) {
  Agent unnamed;
  unnamed.Plan = [](const Scope&, const Commands&, bool) { return Planned{}; };
  EXPECT_DEATH(RegisterAgent(unnamed), "integrate: invalid agent registration: ");
  Agent noPlan;
  noPlan.Name = "x";
  EXPECT_DEATH(RegisterAgent(noPlan), "integrate: invalid agent registration: x");
  // The lookup fills the table, which RegisterAgent does not do itself; without a claude entry in
  // place there would be no duplicate to refuse.
  ASSERT_TRUE(LookupAgent("claude"));
  Agent again = *LookupAgent("claude");
  EXPECT_DEATH(RegisterAgent(again), "integrate: duplicate agent registration: claude");
}

TEST(CommandsTest, LinuxAndWindowsForms) {
  auto c = MakeCommands("/home/u/.local/bin/yeld", "codex");
  if (blocks::HostPathRules() == blocks::PathRules::kPOSIX) {
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Native, "\"/home/u/.local/bin/yeld\" hook codex");
    EXPECT_EQ(c->POSIX, "");
    EXPECT_FALSE(MakeCommands("/home/u/$x/yeld", "codex"));
    EXPECT_FALSE(MakeCommands("/home/u/\"x/yeld", "codex"));
  } else {
    auto w = MakeCommands("C:\\Users\\O'Neil\\yeld.exe", "codex");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Native, "\"C:/Users/O'Neil/yeld.exe\" hook codex");
    // An apostrophe cannot stand inside single quotes, so the quoting closes, adds an escaped one
    // and opens again; the drive C: becomes /mnt/c.
    EXPECT_EQ(w->POSIX, "'/mnt/c/Users/O'\\''Neil/yeld.exe' hook codex");
  }
}

}  // namespace
}  // namespace yeld::integrate::hosts
