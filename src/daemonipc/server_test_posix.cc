#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "daemonipc/client.h"
#include "daemonipc/frames.h"
#include "daemonipc/server.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace yeld::daemonipc {
namespace {

constexpr uid_t kNobody = 65534;

// A client of another user: connects to the socket as nobody, sends a batch and writes how many
// reply bytes came back.
YELD_CHILD(foreign_client) {
  const std::string& home = args.at(0);
  const std::string& report = args.at(1);
  if (::chdir(home.c_str()) != 0) return 1;
  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 2;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  const std::string path = PipeName(home);
  std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) return 3;
  const std::string frame =
      R"({"Version":1,"Observations":[{"path":"/p/a","session":"s","token":"t","observedAt":"2026-01-01T00:00:00Z"}]})"
      "\n";
  (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  char buffer[4096];
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  yeld::testing::WriteFileBytes(report, std::to_string(total));
  return 0;
}

TEST(ServerPosix, TheSocketIsOwnerOnlyInAnOwnerOnlyFolder) {
  testing::TempDir home;
  std::filesystem::permissions(home.path(), std::filesystem::perms::owner_all |
                                                std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_read |
                                                std::filesystem::perms::others_exec);
  auto stop = Serve(home.str(), [](const std::vector<ledger::Observation>&) { return Error(); },
                    nullptr);
  ASSERT_TRUE(stop) << stop.error().Message();
  struct stat dir {}, sock {};
  ASSERT_EQ(::stat(home.str().c_str(), &dir), 0);
  ASSERT_EQ(::stat((home / PipeName(home.str())).c_str(), &sock), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  EXPECT_EQ(sock.st_mode & 0777, 0600u);
  EXPECT_FALSE((*stop)());
}

TEST(ServerPosix, AFolderOthersMayWriteIsRefused) {
  testing::TempDir home;
  std::filesystem::permissions(home.path(), std::filesystem::perms::all);
  auto stop = Serve(home.str(), [](const std::vector<ledger::Observation>&) { return Error(); },
                    nullptr);
  ASSERT_FALSE(stop);
  EXPECT_NE(stop.error().Message().find("may be written by others"), std::string::npos)
      << stop.error().Message();
}

TEST(ServerPosix, AClientOfAnotherUserIsHungUpOnAndNothingIsQueued) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  testing::TempDir home;
  testing::TempDir out;
  std::filesystem::permissions(out.path(), std::filesystem::perms::all);
  std::atomic<int> commits{0};
  auto stop = Serve(home.str(),
                    [&commits](const std::vector<ledger::Observation>&) {
                      ++commits;
                      return Error();
                    },
                    nullptr);
  ASSERT_TRUE(stop) << stop.error().Message();
  // Open the file permissions, so that only the server's check of the peer stands in the way.
  ASSERT_EQ(::chmod(home.str().c_str(), 0711), 0);
  ASSERT_EQ(::chmod((home / PipeName(home.str())).c_str(), 0666), 0);
  const std::string report = (out / "received").string();
  auto child = testing::ChildProcess::Start("foreign_client", {home.str(), report});
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(testing::ReadFileBytes(report), "0");
  EXPECT_EQ(commits.load(), 0);
  // The server goes on serving its own user.
  // Copied from strings: g++ 12 at -O3 misreads assignments of these literals (-Wrestrict).
  const std::string path = "/p/a", session = "s", token = "t";
  ledger::Observation o;
  o.Path = path;
  o.Session = session;
  o.Token = token;
  EXPECT_TRUE(Submit(Context(), home.str(), {o}));
  EXPECT_EQ(commits.load(), 1);
  EXPECT_FALSE((*stop)());
}

}  // namespace
}  // namespace yeld::daemonipc
