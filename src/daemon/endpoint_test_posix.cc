#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ledger/store.h"
#include "daemon/endpoint.h"
#include "daemon/test_home.h"
#include "support/temp_dir.h"

namespace yeld::daemon {
namespace {

// A data directory that others may write cannot hold the socket: the daemon runs on without it.
TEST(EndpointPosix, AServerThatCannotStartIsLoggedAndTheDaemonRunsOn) {
  testing::TestHome h;
  lifecycle::Service service = h.Service();
  ASSERT_FALSE(ledger::createDataDir(h.data));
  Log log(h.Path("yeldd.log"));
  std::filesystem::permissions(h.data, std::filesystem::perms::all);
  auto failed = ServeHookEndpoint(service, log, h.env);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
  EXPECT_THAT(yeld::testing::ReadFileBytes(h.Path("yeldd.log")),
              ::testing::HasSubstr("hook endpoint unavailable, hooks register directly: "
                                   "resident socket folder " + h.data + " may be written by others"));
}

}  // namespace
}  // namespace yeld::daemon
