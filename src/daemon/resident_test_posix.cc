// The daemon's instance lock in the runtime folder, which the system may remove under a running
// daemon (at the end of a session) and make again later (at the next sign-in).
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/daemon.h"
#include "app/instance.h"
#include "daemon/resident.h"
#include "daemon/test_home.h"
#include "support/env_posix.h"

namespace yeld::daemon {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Waits for the loop to be woken, which ends a wait well before its end.
void expectWoken(Resident& r) {
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(r.wait(Context::Background(), 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s) << "the change did not wake the loop";
}

TEST(ResidentLockTest, ALockTakenWithItsRuntimeFolderIsMadeWhereTheOtherProgramsLook) {
  testing::TestHome h;
  yeld::testing::EnvRestored restored("XDG_RUNTIME_DIR");
  const std::string run = stdfs::path(h.data).parent_path().string() + "/run";
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  h.env.Set("XDG_RUNTIME_DIR", run);
  Log log{h.Path("yeldd.log")};
  const lifecycle::Service service = h.Service();
  ResidentOptions options;
  options.tick.env = &h.env;
  options.tick.reconcile = [](const lifecycle::Service&) { return Error(); };
  auto started = Resident::New(service, log, options);
  ASSERT_TRUE(started) << started.error().Message();
  std::unique_ptr<Resident> r = std::move(*started);
  ASSERT_NE(r, nullptr);
  ASSERT_FALSE(r->step().err);
  ASSERT_EQ(app::platform::ObjectFolder(h.data), run);
  ASSERT_TRUE(app::Running(h.data));

  // The folder goes: the lock is made again in the data directory, where the others now look.
  stdfs::remove_all(run);
  ASSERT_FALSE(app::Running(h.data));
  expectWoken(*r);
  EXPECT_FALSE(r->step().err);
  EXPECT_TRUE(app::Running(h.data));
  auto second = Resident::New(service, log, options);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, nullptr) << "a second resident started for the same data directory";

  // The folder is made again, empty: the lock follows it there.
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  expectWoken(*r);
  EXPECT_FALSE(r->step().err);
  EXPECT_TRUE(app::Running(h.data));
  EXPECT_EQ(app::platform::ObjectFolder(h.data), run);
  second = Resident::New(service, log, options);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, nullptr) << "a second resident started for the same data directory";
  r->Close();
}

}  // namespace
}  // namespace yeld::daemon
