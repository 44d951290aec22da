#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "daemonipc/client.h"
#include "daemonipc/conn.h"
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

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A server of a user at its process limit: serves a batch whose connection task runs though its
// committing task cannot start, then refuses a client no task can be started for, and writes
// the two replies.
YELD_CHILD(server_without_threads) {
  const std::string& home = args.at(0);
  const std::string& report = args.at(1);
  if (::chown(home.c_str(), kNobody, kNobody) != 0) return 1;
  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 2;
  auto stop = Serve(home, [](const std::vector<ledger::Observation>&) { return Error(); }, nullptr);
  if (!stop) return 3;
  const Context ctx;
  auto batch = dial(ctx, home);
  if (!batch) return 4;
  // The batch's connection task runs (main, accepting, connection) before the limit falls.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (threadCount() < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (threadCount() < 3) return 5;
  rlimit one{1, 1};
  if (::setrlimit(RLIMIT_NPROC, &one) != 0) return 6;
  const std::string frame =
      R"({"Version":1,"Observations":[{"path":"/p/a","session":"s","token":"t","observedAt":"2026-01-01T00:00:00Z"}]})"
      "\n";
  (*batch)->SetDeadline(Context::Clock::now() + std::chrono::seconds(30));
  if ((*batch)->WriteAll(frame)) return 7;
  auto first = readFrame(**batch, kMaxListReply);
  auto refused = dial(ctx, home);
  if (!refused) return 8;
  (*refused)->SetDeadline(Context::Clock::now() + std::chrono::seconds(30));
  (void)(*refused)->WriteAll(frame);
  auto second = readFrame(**refused, kMaxListReply);
  yeld::testing::WriteFileBytes(report, (first ? *first : "read failed: " + first.error().Message()) +
                                            (second ? *second : "read failed: " + second.error().Message()));
  return (*stop)() ? 9 : 0;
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


std::set<std::string> threadIDs() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

// The thread's count of voluntary context switches, read again through an open descriptor;
// -1 once the thread has ended.
long switches(int status_fd) {
  char text[4096];
  const ssize_t n = ::pread(status_fd, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* at = std::strstr(text, "voluntary_ctxt_switches:");
  return at == nullptr ? -1 : std::strtol(at + std::strlen("voluntary_ctxt_switches:"), nullptr, 10);
}

TEST(ServerPosix, AClientWaitingWhileDescriptorsRunOutIsServedOnceTheyAreBack) {
  testing::TempDir home;
  const std::set<std::string> before = threadIDs();
  ServeOptions options;
  options.list = [](const ListRequest&) -> Result<std::string> { return std::string("listed"); };
  auto stop = Serve(home.str(), [](const std::vector<ledger::Observation>&) { return Error(); },
                    nullptr, std::move(options));
  ASSERT_TRUE(stop) << stop.error().Message();
  std::string accepting;
  for (const std::string& id : threadIDs()) {
    if (!before.contains(id)) accepting = id;
  }
  ASSERT_FALSE(accepting.empty());
  const int status_fd = ::open(("/proc/self/task/" + accepting + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(status_fd, 0);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The folder's descriptor names the socket in few bytes, however long the folder's path is.
  const int dir = ::open(home.str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(dir) + "/" + PipeName(home.str());
  ASSERT_LT(path.size(), sizeof un.sun_path);
  std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
  const long idle = switches(status_fd);
  ASSERT_GE(idle, 0);

  // No descriptor can be made while the client connects: the server's accept fails. The limit
  // stays at two, which standard input and output take, since poll refuses more descriptors
  // than the limit.
  rlimit limits{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
  rlimit none = limits;
  none.rlim_cur = 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un);
  const int connect_error = errno;
  // The accepting thread has woken, met the failure and waits again (or has ended).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  long now = idle;
  while (now == idle && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = switches(status_fd);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limits), 0);
  ::close(status_fd);
  ::close(dir);
  ASSERT_EQ(connected, 0) << std::strerror(connect_error);
  EXPECT_NE(now, -1) << "the accepting thread ended";

  const std::string frame = R"({"Version":1,"List":{"Language":"en","JSON":false,"StableWindow":0}})" "\n";
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  timeval wait{30, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  auto response = DecodeResponse(reply);
  ASSERT_TRUE(response) << "reply " << reply;
  EXPECT_EQ(response->Output, "listed");
  EXPECT_FALSE((*stop)());
}

TEST(ServerPosix, AUserAtItsProcessLimitIsServedOrRefusedAndTheServerLives) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process limit that binds needs a user other than root";
  testing::TempDir home;
  testing::TempDir out;
  std::filesystem::permissions(out.path(), std::filesystem::perms::all);
  const std::string report = (out / "replies").string();
  auto child = testing::ChildProcess::Start("server_without_threads", {home.str(), report});
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_EQ(child->Wait(), 0);
  EXPECT_EQ(testing::ReadFileBytes(report),
            R"({"Version":1,"Accepted":1,"Error":""})" "\n"
            R"({"Version":1,"Accepted":0,"Error":"resident IPC busy"})" "\n");
}

}  // namespace
}  // namespace yeld::daemonipc
