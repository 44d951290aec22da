// Crash injection: a child process buries one object and is killed at each step of the move;
// the next burial's recovery must finish or undo it, losing and overwriting nothing.
#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "pathutil/pathutil.h"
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

YELD_CHILD(bury_many_until_killed) {
  // args: data directory, folder of the files, file count, step, its occurrence, file to touch.
  std::unique_ptr<fs::FS> native = testing::NativeFS();
  Service s = testing::ServiceStoppingAt(*native, args[0], "", args[5]);
  const int occurrence = std::stoi(args[4]);
  auto stop = s.hooks.afterBurialStep;
  int reached = 0;
  s.hooks.afterBurialStep = [&, step = args[3]](std::string_view at) -> Error {
    if (at == step && ++reached == occurrence) return stop("");
    return Error();
  };
  std::vector<std::string> paths;
  for (int i = 0; i < std::stoi(args[2]); ++i) {
    paths.push_back(pathutil::Join({args[1], fmt::format("f{:03}", i)}));
  }
  auto r = s.Bury(paths, false, "");
  return r.err ? 1 : 0;
}

// A crash in one command of two batches (256 paths, then the rest), while the second batch's
// manifests are written or its objects moved, or just after the first batch is committed: every
// member is either buried and recorded or back in place, with its content, and nothing is
// buried twice.
class LargeBatchCrashTest : public EngineTest {};

TEST_F(LargeBatchCrashTest, RecoveryFinishesOrUndoesEveryMember) {
  struct Case {
    const char* step;
    int occurrence;
  };
  constexpr int kFiles = 300;
  for (const Case& c : {Case{"manifest", 280}, Case{"moved", 270}, Case{"committed", 40}}) {
    SCOPED_TRACE(fmt::format("{} #{}", c.step, c.occurrence));
    const std::string folder = dir(fmt::format("{}{}", c.step, c.occurrence));
    for (int i = 0; i < kFiles; ++i) file(fmt::format("{}{}/f{:03}", c.step, c.occurrence, i),
                                          fmt::format("content {}", i));
    const std::string signal = (tmp.path() / fmt::format("reached-{}", c.step)).string();
    auto child = yeld::testing::ChildProcess::Start(
        "bury_many_until_killed",
        {home, folder, std::to_string(kFiles), c.step, std::to_string(c.occurrence), signal});
    ASSERT_TRUE(child) << child.error().Message();
    ASSERT_TRUE(yeld::testing::WaitForFile(Native(signal))) << "the child never got there";
    child->Kill();

    auto after = svc.Bury({}, false, "");
    EXPECT_TRUE(!after.err || onlyAudit(after.err)) << after.err.Message();
    for (const auto& name : graveyardNames()) {
      EXPECT_FALSE(name.ends_with(".json")) << "manifest left after recovery: " << name;
    }
    std::map<std::string, std::string> graves;
    for (const auto& b : state().Burials) {
      if (pathutil::Dir(b.Path) != folder) continue;
      EXPECT_TRUE(graves.emplace(b.Path, b.Grave).second) << "buried twice: " << b.Path;
    }
    EXPECT_FALSE(graves.empty());
    EXPECT_LT(graves.size(), static_cast<std::size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = pathutil::Join({folder, fmt::format("f{:03}", i)});
      auto grave = graves.find(path);
      const std::string where = grave == graves.end() ? path : grave->second;
      EXPECT_EQ(grave != graves.end(), !exists(path)) << path;
      EXPECT_EQ(yeld::testing::ReadFileBytes(Native(where)), fmt::format("content {}", i)) << path;
    }
  }
}

}  // namespace
}  // namespace yeld::lifecycle
