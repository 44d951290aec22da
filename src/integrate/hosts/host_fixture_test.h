#pragma once
// The temporary home and project every planner test works in, with the host environment pointed
// at them, and the plan and apply steps the tests share.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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
  // A file written with its folders.
  void put(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    yeld::testing::WriteFileBytes(path, bytes);
  }
  // The plan without the steps left to the user, which Apply does not take.
  static Planned withoutSteps(Planned p) {
    std::erase_if(p.changes, [](const Change& c) { return c.Manual; });
    return p;
  }
  // Every regular file under the home and the project with its bytes.
  std::map<std::string, std::string> tree() {
    std::map<std::string, std::string> out;
    for (const auto& root : {home, project}) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out[e.path().string()] = yeld::testing::ReadFileBytes(e.path());
      }
    }
    return out;
  }
  // The home and the project hold exactly these files ("<absent>" for one that must not be).
  void expectTree(const std::map<std::string, std::string>& want) {
    const auto got = tree();
    for (const auto& [path, bytes] : want) EXPECT_EQ(got.contains(path) ? got.at(path) : "<absent>", bytes) << path;
    for (const auto& [path, bytes] : got) EXPECT_TRUE(want.contains(path)) << "unexpected " << path;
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
