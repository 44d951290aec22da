#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/child.h"
#include "daemonipc/client.h"
#include "daemonipc/frames.h"
#include "daemonipc/testserver.h"
#include "support/temp_dir.h"

namespace yeld::daemonipc {
namespace {

constexpr uid_t kNobody = 65534;

// A server with the daemon's socket name that runs as another user: it binds as the caller,
// drops to nobody before it listens (the peer credentials a client sees are the listener's),
// then writes how many bytes its one client sent.
YELD_CHILD(foreign_server) {
  const std::string& home = args.at(0);
  const std::string& report = args.at(1);
  const std::string& ready = args.at(2);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // The name relative to the data directory, which always fits the address.
  if (::chdir(home.c_str()) != 0) return 1;
  const std::string path = PipeName(home);
  std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) return 2;
  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 3;
  if (::listen(fd, 4) != 0) return 4;
  yeld::testing::Touch(ready);
  const int c = ::accept(fd, nullptr, nullptr);
  if (c < 0) return 5;
  char buffer[4096];
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(c, buffer, sizeof buffer);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  yeld::testing::WriteFileBytes(report, std::to_string(total));
  return 0;
}

TEST(ClientPosix, AServerOfAnotherUserIsNeverSentAnything) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a server as another user needs root";
  testing::TempDir home;
  testing::TempDir out;
  std::filesystem::permissions(out.path(), std::filesystem::perms::all);
  const std::string report = (out / "received").string();
  const std::string ready = (out / "ready").string();
  auto child = testing::ChildProcess::Start("foreign_server", {home.str(), report, ready});
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(testing::WaitForFile(ready));

  // Copied from strings: g++ 12 at -O3 misreads assignments of these literals (-Wrestrict).
  const std::string path = "/p/a", session = "s", token = "t";
  ledger::Observation o;
  o.Path = path;
  o.Session = session;
  o.Token = token;
  auto result = Submit(Context(), home.str(), {o});
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrUnavailable)) << result.error().Message();
  EXPECT_NE(result.error().Message().find("resident pipe owner differs from current user"),
            std::string::npos)
      << result.error().Message();
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(testing::ReadFileBytes(report), "0");
}

// Absent says "no daemon" only where a dial could reach none: its socket is missing. Wherever it
// says so, a submission finds the daemon unavailable; wherever something lies in the socket's
// place, only the dial tells.
TEST(ClientPosix, AbsentOnlyWhereTheSocketIsMissing) {
  struct Case {
    std::string name;
    std::function<void(const std::string& home)> lay;
    bool absent;
  };
  const auto socket_at = [](const std::string& home) { return home + "/" + PipeName(home); };
  std::unique_ptr<TestServer> live;
  const std::vector<Case> cases = {
      {"a data directory without a socket", [](const std::string&) {}, true},
      {"no data directory", [](const std::string& home) { std::filesystem::remove_all(home); },
       true},
      {"a live daemon",
       [&](const std::string& home) {
         auto started = TestServer::Start(home, TestServer::AcceptAll(false));
         ASSERT_TRUE(started) << started.error().Message();
         live = std::move(*started);
       },
       false},
      {"the socket of a daemon that died",
       [&](const std::string& home) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un un{};
         un.sun_family = AF_UNIX;
         ASSERT_EQ(::chdir(home.c_str()), 0);
         const std::string name = PipeName(home);
         std::memcpy(un.sun_path, name.c_str(), name.size() + 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
         ::close(fd);
         ASSERT_EQ(::chdir("/"), 0);
       },
       false},
      {"a file in the socket's place",
       [&](const std::string& home) { yeld::testing::WriteFileBytes(socket_at(home), "x"); },
       false},
  };
  const std::string path = "/p/a", session = "s1", token = "t1";
  ledger::Observation written;
  written.Path = path;
  written.Session = session;
  written.Token = token;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string home = dir.str() + "/data";
    std::filesystem::create_directories(home);
    c.lay(home);
    EXPECT_EQ(Absent(home), c.absent);
    auto result = Submit(Context(), home, {written});
    if (c.absent) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(Is(result.error(), ErrUnavailable)) << result.error().Message();
    }
    live.reset();
  }
}

}  // namespace
}  // namespace yeld::daemonipc
