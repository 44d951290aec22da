// Crash injection: a child process buries one object and is killed at each step of the move;
// the next burial's recovery must finish or undo it, losing and overwriting nothing.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "support/child.h"

namespace yeld::lifecycle {
namespace {

using testing::EngineTest;
using testing::Native;

struct CrashCase {
  const char* step;
  bool folder;
  bool buried;  // where the object must be after recovery
};

class CrashTest : public EngineTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashTest, RecoveryFinishesOrUndoesTheInterruptedBurial) {
  const CrashCase& c = GetParam();
  std::string target;
  if (c.folder) {
    target = dir("victim");
    file("victim/one.txt", "first");
    file("victim/sub/two.txt", "second");
  } else {
    target = file("victim.txt", "precious");
  }
  const std::string signal = (tmp.path() / "reached").string();
  auto child = yeld::testing::ChildProcess::Start("bury_until_killed",
                                                  {home, target, c.step, signal});
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(yeld::testing::WaitForFile(Native(signal))) << "the child never reached " << c.step;
  child->Kill();

  auto after = svc.Bury({}, false, "");
  EXPECT_TRUE(!after.err || onlyAudit(after.err)) << after.err.Message();

  ledger::State st = state();
  for (const auto& name : graveyardNames()) {
    EXPECT_FALSE(name.ends_with(".json")) << "manifest left after recovery: " << name;
  }
  std::string where;
  if (c.buried) {
    EXPECT_FALSE(exists(target));
    ASSERT_EQ(st.Burials.size(), 1u);
    EXPECT_EQ(st.Burials[0].Path, target);
    where = st.Burials[0].Grave;
  } else {
    EXPECT_TRUE(st.Burials.empty());
    where = target;
  }
  if (c.folder) {
    EXPECT_EQ(yeld::testing::ReadFileBytes(Native(pathutil::Join({where, "one.txt"}))), "first");
    EXPECT_EQ(yeld::testing::ReadFileBytes(Native(pathutil::Join({where, "sub", "two.txt"}))), "second");
  } else {
    EXPECT_EQ(yeld::testing::ReadFileBytes(Native(where)), "precious");
  }

  // Whatever the crash left, the object can be buried (again) cleanly now.
  if (!c.buried) {
    auto again = svc.Bury({target}, false, "");
    ASSERT_EQ(again.results.size(), 1u);
    EXPECT_EQ(again.results[0].Action, "buried") << again.results[0].Error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, CrashTest,
    ::testing::Values(CrashCase{"grave", false, false}, CrashCase{"manifest", false, false},
                      CrashCase{"moved", false, true}, CrashCase{"committed", false, true},
                      CrashCase{"manifest-removed", false, true},
                      CrashCase{"grave", true, false}, CrashCase{"manifest", true, false},
                      CrashCase{"moved", true, true}, CrashCase{"committed", true, true},
                      CrashCase{"published", true, true},
                      CrashCase{"manifest-removed", true, true}),
    [](const ::testing::TestParamInfo<CrashCase>& p) {
      std::string name = std::string(p.param.folder ? "Folder_" : "File_") + p.param.step;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
}  // namespace yeld::lifecycle
