// The fixture of the purge's tests: the burial engine's (one volume, a fixed clock), graves made
// by real burials, and the probe that tells whether this system can delete a grave at all.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/purge/internal.h"
#include "core/lifecycle/purge/purge.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "errors/context.h"

namespace yeld::lifecycle::testing {

// Empty when the file system deletes graves here; otherwise why the test must skip (Wine lacks
// POSIX deletion by handle). The probe purges a small grave of its own under `scratch`.
std::string GravePurgeUnavailable(fs::FS& fs, const std::string& scratch);

// Skips the calling test where graves cannot be deleted; tests whose graves are refused before
// any deletion run everywhere.
#define YELD_SKIP_WITHOUT_GRAVE_PURGE()                                                  \
  do {                                                                                 \
    const std::string skip_ = ::yeld::lifecycle::testing::GravePurgeUnavailable(      \
        native(), (tmp.path() / "probe").string());                                    \
    if (!skip_.empty()) GTEST_SKIP() << skip_;                                         \
  } while (0)

class PurgeFixture : public EngineTest {
 protected:

  // Buries the paths now and returns their records as the ledger holds them.
  std::vector<ledger::Burial> bury(const std::vector<std::string>& paths) {
    auto r = svc.Bury(paths, false, "");
    EXPECT_FALSE(r.err) << r.err.Message();
    std::vector<ledger::Burial> out;
    const ledger::State st = state();
    for (const auto& res : r.results) {
      EXPECT_EQ(res.Action, "buried") << res.Ref << ": " << res.Error;
      if (!res.Burial) continue;
      int index = st.BurialIndex(res.Burial->ID);
      if (index >= 0) out.push_back(st.Burials[index]);
    }
    return out;
  }
  ledger::Burial buryOne(const std::string& path) {
    auto b = bury({path});
    return b.empty() ? ledger::Burial{} : b[0];
  }

  // Moves the clock past the default retention of every grave made so far.
  void expire() { clock += std::chrono::hours(24 * 8); }

  std::optional<ledger::Burial> burial(int64_t id) {
    ledger::State st = state();
    int index = st.BurialIndex(id);
    if (index < 0) return std::nullopt;
    return st.Burials[index];
  }

  static std::string graveDirOf(const ledger::Burial& b) { return pathutil::Dir(b.Grave); }
};

}  // namespace yeld::lifecycle::testing
