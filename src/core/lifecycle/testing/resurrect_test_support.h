// The fixture of the resurrection tests: a data directory and a work folder on one volume.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "pathutil/pathutil.h"
#include "support/temp_dir.h"

namespace yeld::lifecycle {
// The tests reach the libraries' internal operations by their plain names.
using namespace internal;
}  // namespace yeld::lifecycle

namespace yeld::lifecycle::testing {

// The burial engine's fixture with what the resurrection tests add to it.
class ResurrectTest : public EngineTest {
 protected:
  // Buries the path and returns its burial.
  ledger::Burial buried(const std::string& path) {
    auto r = svc.Bury({path}, false, "");
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.results.size(), 1u);
    if (r.results.empty() || !r.results[0].Burial) return {};
    EXPECT_EQ(r.results[0].Action, "buried") << r.results[0].Error;
    return *r.results[0].Burial;
  }
  std::string read(const std::string& path) {
    return yeld::testing::ReadFileBytes(Native(path));
  }
  int64_t events(std::string_view action, int64_t id) {
    int64_t n = 0;
    for (const auto& e : audit()) n += e.Action == action && e.ID == id;
    return n;
  }
};

}  // namespace yeld::lifecycle::testing
