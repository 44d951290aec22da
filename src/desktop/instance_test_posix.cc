#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "desktop/instance.h"
#include "procrun/env.h"
#include "support/temp_dir.h"

namespace yeld::desktop {
namespace {

namespace stdfs = std::filesystem;

// The arguments each later launch handed over, as the running window receives them.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> launches;

  HandOver Sink() {
    return [this](std::vector<std::string> args) {
      std::lock_guard lock(mu);
      launches.push_back(std::move(args));
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return launches.size() >= n; });
  }
};

TEST(WindowSingleInstance, ALaterLaunchHandsItsArgumentsToTheFirst) {
  yeld::testing::TempDir tmp;
  // A data directory whose path alone is longer than a socket address holds.
  const stdfs::path data = tmp / std::string(120, 'd');
  stdfs::create_directories(data);
  procrun::MapEnv env;  // no XDG_RUNTIME_DIR: the socket lies in the data directory
  Received got;
  auto first = ClaimInstance("id-1", data.string(), {}, env, got.Sink());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(*first);

  Received unused;
  auto second = ClaimInstance("id-1", data.string(), {"--page", "radar"}, env, unused.Sink());
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_FALSE(*second);
  ASSERT_TRUE(got.WaitFor(1));
  EXPECT_EQ(got.launches[0], (std::vector<std::string>{"--page", "radar"}));

  // Another id is another instance.
  auto other = ClaimInstance("id-2", data.string(), {}, env, unused.Sink());
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  EXPECT_TRUE(*other);

  // Once the first window ends, the next launch becomes the window.
  first->reset();
  auto third = ClaimInstance("id-1", data.string(), {}, env, unused.Sink());
  ASSERT_TRUE(third.has_value()) << third.error().Message();
  EXPECT_TRUE(*third);
  for (const auto& e : stdfs::directory_iterator(data)) {
    if (e.path().extension() == ".sock") {
      EXPECT_EQ(stdfs::status(e.path()).permissions() & stdfs::perms::all,
                stdfs::perms::owner_read | stdfs::perms::owner_write);
    }
  }
}

// A client that never ends its line does not hold the window: the next launch is served.
TEST(WindowSingleInstance, ASilentPeerIsDroppedAfterItsTime) {
  yeld::testing::TempDir tmp;
  procrun::MapEnv env;
  env.Set("XDG_RUNTIME_DIR", tmp.str());
  Received got;
  auto first = ClaimInstance("id", tmp.str(), {}, env, got.Sink());
  ASSERT_TRUE(first.has_value() && *first);
  std::string sock;
  for (const auto& e : stdfs::directory_iterator(tmp.path())) {
    if (e.path().extension() == ".sock") sock = e.path().string();
  }
  ASSERT_FALSE(sock.empty());
  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::write(silent, "[\"--pa", 6), 6);
  Received unused;
  auto second = ClaimInstance("id", tmp.str(), {"-page=settings"}, env, unused.Sink());
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_FALSE(*second);
  ASSERT_TRUE(got.WaitFor(1));
  EXPECT_EQ(got.launches[0], (std::vector<std::string>{"-page=settings"}));
  ::close(silent);
}

}  // namespace
}  // namespace yeld::desktop
