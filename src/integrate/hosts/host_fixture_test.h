#pragma once
// The temporary home and project every planner test works in, with the host environment pointed
// at them, and the plan and apply steps the tests share.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "integrate/blocks/rules.h"
#include "integrate/hosts/families.h"
#include "integrate/payloads/payloads.h"
#include "procrun/env.h"
#include "support/temp_dir.h"

namespace yeld::integrate::hosts {

inline const std::string kExe = "/opt/cairnbox/bin/yeld";

class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(project);
    SetHostEnv(&env);
  }
  void TearDown() override { SetHostEnv(nullptr); }

  // The user's scope or the project's; guard asks for the delete guard.
  Scope scope(bool user, bool guard = false) {
    Scope s;
    s.Global = user;
    if (!user) s.Project = project;
    s.DataDir = (dir / "data").string();
    s.GuardRM = guard;
    return s;
  }
  Planned plan(const std::string& host, const Scope& s, bool uninstall, const std::string& exe = kExe) {
    auto agent = LookupAgent(host);
    EXPECT_TRUE(agent);
    Commands c;
    c.Executable = exe;
    return agent->Plan(s, c, uninstall);
  }
  Planned planMCP(const std::string& host, const Scope& s, bool uninstall) {
    return LookupAgent(host)->PlanMCP(s, kExe, uninstall);
  }
  void apply(const Planned& p) {
    ASSERT_FALSE(p.err) << p.err.Message();
    Error err = Apply(p.changes);
    ASSERT_FALSE(err) << err.Message();
  }
  // The instruction text between the shared rule markers, as a rules file holds it.
  static std::string ruleBlock() {
    std::string text(payloads::InstructionText());
    while (text.ends_with('\n')) text.pop_back();
    return fmt::format("{}\n{}\n{}\n", blocks::kRuleBegin, text, blocks::kRuleEnd);
  }

  yeld::testing::TempDir dir;
  std::string home = (dir / "home").string();
  std::string project = (dir / "proj").string();
  procrun::MapEnv env{{"YELD_USER_HOME", home}, {"HOME", home}};
};

}  // namespace yeld::integrate::hosts
