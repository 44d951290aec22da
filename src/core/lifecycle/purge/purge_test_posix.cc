// Links swapped into a grave while it is purged: a link is deleted as itself and never
// followed, and a grave whose object was replaced by one is left alone.
#include <unistd.h>

#include <filesystem>

#include "core/lifecycle/purge/purge_test_support.h"

namespace yeld::lifecycle {
namespace {

using testing::Native;
using testing::PurgeFixture;

class PurgeLinkTest : public PurgeFixture {};

TEST_F(PurgeLinkTest, ALinkSwappedInMidPurgeIsNotFollowed) {
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  struct Case {
    const char* swapped;  // relative to the grave's object; "" is the object itself
    std::string action;
  };
  const Case cases[] = {{"sub", "purged"}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.swapped);
    const std::string victim = dir(std::string("victim") + c.swapped);
    file(pathutil::Join({pathutil::Base(victim), "sub", "b"}), "b");
    const std::string outside = dir(std::string("outside") + c.swapped);
    file(pathutil::Join({pathutil::Base(outside), "keep"}), "keep");
    const ledger::Burial b = buryOne(victim);
    const std::string target = c.swapped[0] ? pathutil::Join({b.Grave, c.swapped}) : b.Grave;
    const std::string aside = pathutil::Join({work, std::string("aside") + c.swapped});
    // Right after the intent is recorded, before the deletion starts.
    svc.hooks.afterBurialStep = [&](std::string_view step) -> Error {
      if (step == "purge-intent") {
        std::filesystem::rename(Native(target), Native(aside));
        EXPECT_EQ(::symlink(outside.c_str(), target.c_str()), 0);
      }
      return Error();
    };

    PurgeResults r = PurgeRefs(svc, {std::to_string(b.ID)}, false);
    svc.hooks.afterBurialStep = nullptr;

    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].Action, c.action) << r.results[0].Error;
    EXPECT_EQ(yeld::testing::ReadFileBytes(Native(pathutil::Join({outside, "keep"}))), "keep");
    if (c.action == "purged") continue;
    // The grave is looked at again right before its deletion.
    EXPECT_EQ(r.results[0].Error, fmt::format("refusing to purge: #{}: {} is not the object that "
                                              "was buried: unsafe to recycle",
                                              b.ID, b.Grave));
    EXPECT_TRUE(std::filesystem::is_symlink(Native(b.Grave)));
    EXPECT_TRUE(exists(aside + "/sub/b"));
    ASSERT_TRUE(burial(b.ID) && burial(b.ID)->PurgeIntent);
  }
}

}  // namespace
}  // namespace yeld::lifecycle
