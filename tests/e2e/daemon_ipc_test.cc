// The daemon's pipe as hooks meet it: yeldd runs in a temporary home and clients on its socket
// hand over observations, ask for listings, stay silent, crowd it, or run as another user.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ledger/store.h"
#include "daemonipc/client.h"
#include "daemonipc/conn.h"
#include "daemonipc/frames.h"
#include "daemonipc/testserver.h"
#include "e2e_support.h"
#include "hook_support.h"
#include "posixfs/posixfs.h"
#include "procrun/procrun.h"
#include "rules/trust.h"
#include "support/child.h"

namespace yeld::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace stdfs = std::filesystem;
using steady = std::chrono::steady_clock;

// One yeldd without a tray, killed when the test ends.
class Daemon {
 public:
  // Builds the argument and environment arrays that posix_spawn wants: lists of char pointers
  // ended by a null. The pointers reach into the strings of argv and env_, so neither vector may
  // change between collecting the pointers and the spawn.
  explicit Daemon(const Home& h) {
    std::vector<std::string> argv = {YELDD_BINARY, "--tray=false", "--home", h.data(),
                                     "--config-dir", h.root() + "/config"};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    env_ = h.Environment();
    std::vector<char*> cenv;
    for (auto& e : env_) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard input is redirected; the daemon inherits the test's output streams, so what it
    // prints there lands in the test's own output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The directory change happens in the child alone, so the test process keeps its own working
    // directory.
    posix_spawn_file_actions_addchdir_np(&actions, h.work().c_str());
    EXPECT_EQ(posix_spawn(&pid_, YELDD_BINARY, &actions, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  pid_t pid() const { return pid_; }
  ~Daemon() {
    // Without this guard a pid of -1 would reach kill, which takes it to mean every process the
    // caller may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so this wait is short. It reaps the child and makes sure nothing
      // of the daemon still runs when the destructor returns.
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

// Polls every 10 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts and a limit of zero still tests it once. A slow predicate is not
// interrupted and can overrun the limit.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = steady::now() + limit;
  while (steady::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A client of another user: connects to the daemon's socket, sends one batch and writes to the
// report either why it could not connect or how many reply bytes it read.
YELD_CHILD(foreign_hook) {
  // The arguments come in the order in which the foreign-user test passes them after the child's
  // name. A refused connection is a result and exits 0 with a report; the nonzero codes mean that
  // the client could not even try.
  const std::string& home = args.at(0);
  const std::string& report = args.at(1);
  const std::string& frame = args.at(2);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // Relative to the folder above the data directory, which everyone may enter.
  const stdfs::path data(home);
  if (::chdir(data.parent_path().c_str()) != 0) return 1;
  const std::string path = data.filename().string() + "/" + daemonipc::PipeName(home);
  // The address field is a small fixed array (108 bytes on Linux), which is why the path is kept
  // relative. A path as long as the array is refused too, because the copy below includes the
  // terminating zero.
  if (path.size() >= sizeof un.sun_path) return 2;
  std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
    yeld::testing::WriteFileBytes(report, std::string("connect: ") + std::strerror(errno));
    return 0;
  }
  (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  char buffer[4096];
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of stream and a read error both end the count, so a daemon that closes and one that
    // resets the connection give the same report as long as no reply bytes came.
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  yeld::testing::WriteFileBytes(report, "read " + std::to_string(total));
  return 0;
}

// SetUp only prepares the home; each test calls Start itself, so it can first create files, add
// ledger entries or change the environment that the daemon will inherit.
class DaemonIpcTest : public ::testing::Test {
 protected:
  Home h;
  // Declared after the home so that it is destroyed first: the daemon is dead before the home it
  // works in goes away.
  std::unique_ptr<Daemon> daemon;

  void SetUp() override {
    // Agents' writes are registered inside a Git work tree.
    procrun::Command git;
    git.path = procrun::LookPath("git", procrun::ProcessEnv()).value_or("");
    // A skip in SetUp also keeps the test body from running, so no test here meets a home without
    // a repository.
    if (git.path.empty()) GTEST_SKIP() << "git is not installed";
    git.args = {"init", "-q"};
    git.env = h.Environment();
    git.dir = h.work();
    procrun::Output made = procrun::RealRunner().Run(Context(), git);
    ASSERT_FALSE(made.error) << made.err;
    h.Set("YELD_TEST_NO_UPDATE", "1");
    h.Config("[proposals]\nmode = \"auto\"\n");
    h.AutoOffMigrated();
    // The log files that the tests create match this pattern. The rules file has to be written
    // before it is trusted below, and the trust store lies in the same data directory that the
    // daemon gets as its home.
    h.File(".yeldrules", "*.log 2d\n");
    rules::TrustStore trust;
    trust.Path = h.data() + "/trusted_rules.json";
    const rules::Checked trusted = trust.Trust(h.work() + "/.yeldrules", "");
    ASSERT_FALSE(trusted.err) << trusted.err.Message();
  }
  void Start() {
    daemon = std::make_unique<Daemon>(h);
    ASSERT_TRUE(WaitFor([&] { return Log().find("yeldd started") != std::string::npos; }, 10s))
        << Log();
    // The socket's name appears at bind, a moment before it listens.
    ASSERT_TRUE(WaitFor([&] { return bool(daemonipc::dial(Context(), h.data())); }, 5s)) << Log();
  }
  // Inside the fixture this name hides the system call of the same name, which needs the leading
  // colons to be reached.
  std::string socket() const { return h.data() + "/" + daemonipc::PipeName(h.data()); }
  // Gives an empty string until the daemon has created its log, so that waiting loops can search
  // it from the first moment.
  std::string Log() const {
    std::error_code ec;
    return stdfs::exists(h.data() + "/yeldd.log", ec) ? h.Read(h.data() + "/yeldd.log") : "";
  }
  std::vector<std::string> Tracked() const {
    std::vector<std::string> out;
    for (const auto& item : h.Ledger().Items) out.push_back(item.Path);
    return out;
  }
  // The path must exist, since its identity is read from the file system. If that fails the test
  // is marked as failed, but an observation without an identity is still returned.
  ledger::Observation Observed(const std::string& path, const std::string& token) const {
    ledger::Observation o;
    o.Path = path;
    o.Host = "claude";
    o.Event = "PostToolUse";
    o.Project = h.work();
    o.Session = "sess-1";
    o.Token = token;
    auto id = posixfs::FS().Identify(path);
    EXPECT_TRUE(id) << id.error().Message();
    if (id) o.Identity = *id;
    o.ObservedAt = SystemClock().Now();
    return o;
  }
  // The observations the daemon admitted and has not replayed yet.
  std::vector<nlohmann::json> Queued() const {
    std::vector<nlohmann::json> out;
    std::error_code ec;
    // No file means that nothing is queued, which is a normal state and not an error.
    if (!stdfs::exists(h.data() + "/observations.jsonl", ec)) return out;
    std::istringstream lines(h.Read(h.data() + "/observations.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // Sends the frame as it stands and reads the one reply.
  Result<daemonipc::Response> Exchange(const std::string& frame) {
    // Each call uses a connection of its own, and one deadline of five seconds covers both the
    // writing and the reading.
    auto conn = daemonipc::dial(Context(), h.data());
    if (!conn) return Fail(conn.error());
    (*conn)->SetDeadline(Context::Clock::now() + 5s);
    // The bytes go out unchecked, which lets tests send requests that break the protocol and see
    // the daemon's own answer.
    if (Error err = (*conn)->WriteAll(frame)) return Fail(err);
    auto reply = daemonipc::readFrame(**conn, daemonipc::kMaxListReply);
    if (!reply) return Fail(reply.error());
    return daemonipc::DecodeResponse(*reply);
  }
  // All observations name the work folder itself, so no files are needed; only the tokens differ.
  // Batch(129) yields t0 to t128.
  std::vector<ledger::Observation> Batch(std::size_t n) {
    std::vector<ledger::Observation> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(Observed(h.work(), fmt::format("t{}", i)));
    return out;
  }
};

TEST_F(DaemonIpcTest, ABatchIsAcceptedAndItsPathsBecomeTrackedWithinASecond) {
  Start();
  const std::vector<std::string> paths = {h.File("a.log"), h.File("b.log"), h.File("c.log")};
  daemonipc::Request request;
  request.Observations = std::vector<ledger::Observation>{
      Observed(paths[0], "t1"), Observed(paths[1], "t2"), Observed(paths[2], "t3")};
  // Taken before the exchange, so the bound below covers the whole way from sending the batch to
  // finding the paths in the ledger.
  const auto sent = steady::now();
  auto reply = Exchange(*daemonipc::EncodeRequest(request));
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->Version, 1);
  EXPECT_EQ(reply->Accepted, 3);
  EXPECT_EQ(reply->Error, "");
  // The wait is longer than the bound checked next, so a replay that is merely late fails on its
  // time and one that never comes fails here with the log.
  ASSERT_TRUE(WaitFor([&] { return Tracked().size() == 3; }, 3s)) << Log();
  EXPECT_LT(steady::now() - sent, 1500ms);
  EXPECT_THAT(Tracked(), ::testing::UnorderedElementsAreArray(paths));

  // The listing in the asked language names them.
  auto ja = daemonipc::List(Context(), h.data(), "ja", false, Duration::zero());
  auto en = daemonipc::List(Context(), h.data(), "en", false, Duration::zero());
  ASSERT_TRUE(ja) << ja.error().Message();
  ASSERT_TRUE(en) << en.error().Message();
  EXPECT_THAT(*ja, HasSubstr(paths[0]));
  // Equal texts would mean that the requested language had no effect on the rendering.
  EXPECT_NE(*ja, *en);
  auto json = daemonipc::List(Context(), h.data(), "en", true, Duration::zero());
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(nlohmann::json::parse(*json).size(), 3u);
}

// `yeld list` prints what the daemon rendered, byte for byte, asking in the command's language and
// form with the configured stability window; any refusal leaves it to the local listing.
TEST(ResidentListTest, ListPrintsTheDaemonsBytesAndFallsBackOnAnyFailure) {
  Home h;
  h.Config("[watch]\nstable_window = \"3m\"\n");
  const std::string tracked = h.File("kept.txt");
  ASSERT_EQ(h.Yeld({"add", tracked, "2h", "--no-daemon"}).code, 0);
  // Recorded before any server exists, this is the listing the command makes by itself and the
  // reference for both fallbacks at the end.
  const std::string local = h.Yeld({"list"}).out;
  ASSERT_THAT(local, HasSubstr(tracked));

  // The handler captures this by reference: while it is empty the server answers with the text,
  // and once the test fills it the same server refuses.
  std::string reply_error;
  // The check mark, the control byte and the missing final newline would each expose a command
  // that escapes, trims or completes the text before printing it.
  const std::string rendered = "rendered by the daemon \xe2\x9c\x93\n\x01no newline";
  auto server = daemonipc::TestServer::Start(
      h.data(), [&](const std::string&, const daemonipc::Request* request) {
        daemonipc::Response response;
        if (request == nullptr || !request->List) {
          response.Error = "bad request";
        } else if (!reply_error.empty()) {
          response.Error = reply_error;
        } else {
          response.Output = rendered;
        }
        return daemonipc::EncodeResponse(response).value_or("");
      });
  ASSERT_TRUE(server) << server.error().Message();

  Ran text = h.Yeld({"list"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, rendered);
  h.Set("YELD_LANG", "ja");
  EXPECT_EQ(h.Yeld({"list", "--json"}).out, rendered);
  const std::vector<std::string> frames = (*server)->Frames();
  ASSERT_EQ(frames.size(), 2u);
  // The window travels in nanoseconds: 3m is 180 seconds, so 180 * 1000000000 = 180000000000. That
  // does not fit in 32 bits, hence the 64-bit factor.
  const daemonipc::ListRequest want_text{"en", false, int64_t{180} * 1000000000};
  const daemonipc::ListRequest want_json{"ja", true, int64_t{180} * 1000000000};
  auto first = daemonipc::DecodeRequest(frames[0]);
  auto second = daemonipc::DecodeRequest(frames[1]);
  // Both decoded requests are checked here because the comparisons below dereference them and
  // their list parts.
  ASSERT_TRUE(first && first->List && second && second->List) << frames[0] << frames[1];
  EXPECT_EQ(*first->List, want_text);
  EXPECT_EQ(*second->List, want_json);

  // A daemon that refuses, or no daemon at all: the command lists by itself.
  h.Set("YELD_LANG", "en");
  reply_error = "resident busy";
  Ran refused = h.Yeld({"list"});
  EXPECT_EQ(refused.code, 0) << refused.err;
  EXPECT_EQ(refused.out, local);
  // The arrow reaches the owning pointer inside the result, so this destroys the server itself and
  // leaves the command with nobody to ask.
  server->reset();
  EXPECT_EQ(h.Yeld({"list"}).out, local);
}

TEST_F(DaemonIpcTest, ListThroughARunningDaemonIsTheDaemonsListing) {
  const std::string tracked = h.File("notes.log");
  ASSERT_EQ(h.Yeld({"add", tracked, "2h", "--no-daemon"}).code, 0);
  Start();
  // The command takes its window from the configuration, which sets none in this fixture, so the
  // direct call has to name one itself. The two outputs are then compared byte for byte.
  auto listed = daemonipc::List(Context(), h.data(), "en", true, std::chrono::minutes(10));
  ASSERT_TRUE(listed) << listed.error().Message();
  Ran through = h.Yeld({"list", "--json"});
  ASSERT_EQ(through.code, 0) << through.err;
  EXPECT_EQ(through.out, *listed);
  ASSERT_EQ(nlohmann::json::parse(through.out).size(), 1u) << through.out;
  EXPECT_THAT(h.Yeld({"list"}).out, HasSubstr(tracked));
}

TEST_F(DaemonIpcTest, RequestsOutsideTheProtocolGetTheCannedRefusal) {
  h.File("a.log");
  Start();
  daemonipc::Request v2;
  v2.Version = 2;
  v2.Observations = Batch(1);
  daemonipc::Request none;
  // A list that is present but empty, which differs from a request that leaves the field unset.
  none.Observations = std::vector<ledger::Observation>{};
  daemonipc::Request over;
  over.Observations = Batch(129);
  daemonipc::Request both;
  // Each half would be acceptable alone; only the combination is wrong.
  both.Observations = Batch(1);
  both.List = daemonipc::ListRequest{"en", false, 0};
  const struct {
    const char* name;
    daemonipc::Request request;
  } cases[] = {{"version 2", v2}, {"no observations", none}, {"129", over}, {"both kinds", both}};
  for (const auto& c : cases) {
    auto reply = Exchange(*daemonipc::EncodeRequest(c.request));
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().Message();
    // The whole reply is compared, so all four cases must get the same text with nothing accepted,
    // and the request of version 2 is still answered in version 1.
    EXPECT_EQ(*reply, (daemonipc::Response{1, 0, "invalid resident IPC request", false, ""}))
        << c.name;
  }
  // Language codes are case-sensitive: "en" works in the other tests, while "EN" fails with a
  // message of its own instead of the canned one.
  auto lang = daemonipc::List(Context(), h.data(), "EN", false, Duration::zero());
  ASSERT_FALSE(lang);
  EXPECT_EQ(lang.error().Message(), "unsupported language \"EN\"");
  // Three of the requests carried observations, and a refusal must not let even part of a batch
  // into the queue.
  EXPECT_TRUE(Queued().empty());
}

TEST_F(DaemonIpcTest, ASilentClientIsDroppedAfterTwoSeconds) {
  Start();
  // Timed from before the connection, since the daemon's wait starts when it takes it.
  const auto began = steady::now();
  auto conn = daemonipc::dial(Context(), h.data());
  ASSERT_TRUE(conn) << conn.error().Message();
  (*conn)->SetDeadline(Context::Clock::now() + 10s);
  auto reply = daemonipc::readFrame(**conn, daemonipc::kMaxBatchReply);
  const auto waited = steady::now() - began;
  // A hang-up without any bytes reads as a successful empty frame. The client's own deadline of 10
  // s lies well beyond the 4 s bound, so it is the daemon that ends the wait.
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, "");
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 4s);
}

TEST_F(DaemonIpcTest, ASeventeenthClientIsRefusedWhileSixteenAreHeld) {
  const std::string file = h.File("a.log");
  Start();
  // The probe that saw the daemon listen must be served and gone before the count starts.
  std::this_thread::sleep_for(300ms);
  std::vector<std::unique_ptr<daemonipc::Conn>> held;
  // These clients send nothing, so the daemon drops each after about two seconds. The seventeenth
  // must arrive before the first of them expires, which leaves little room for longer sleeps here.
  for (int i = 0; i < 16; ++i) {
    auto conn = daemonipc::dial(Context(), h.data());
    ASSERT_TRUE(conn) << conn.error().Message();
    held.push_back(std::move(*conn));
  }
  // A connect succeeds as soon as the kernel has queued it, so the daemon needs a moment to take
  // all sixteen before the next client can find it full.
  std::this_thread::sleep_for(100ms);
  auto refused = daemonipc::Submit(Context(), h.data(), {Observed(file, "t1")});
  ASSERT_FALSE(refused);
  // The refusal, or, when the daemon hung up before the client had written, a broken pipe.
  EXPECT_THAT(refused.error().Message(),
              ::testing::AnyOf(::testing::Eq("resident IPC busy"), HasSubstr("Broken pipe"),
                               HasSubstr("Connection reset")));
  held.clear();
  // Retried because the daemon has to notice the closed connections before it has room again.
  EXPECT_TRUE(WaitFor([&] { return bool(daemonipc::Submit(Context(), h.data(), {Observed(file, "t2")})); }, 3s));
}

TEST_F(DaemonIpcTest, AHookHandsItsWritesToTheDaemonAndWritesNoLedger) {
  const std::string log = h.File("run.log");
  Start();
  // While paused the daemon replays nothing, so whatever reaches the ledger now came from the
  // hook itself.
  yeld::testing::WriteFileBytes(h.data() + "/yeldd.paused", "");
  std::this_thread::sleep_for(500ms);
  const std::string payload =
      R"({"session_id":"sess-7","transcript_path":"/t.jsonl","cwd":")" + h.work() +
      R"(","hook_event_name":"PostToolUse","tool_name":"Write","tool_input":{"file_path":")" +
      log + R"("},"tool_response":{}})";
  const HookRan ran = Hook(h, {"hook", "claude"}, payload);
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  // The empty ledger shows that the hook wrote nothing itself, and the queue read next shows that
  // the daemon still admits observations while paused.
  EXPECT_TRUE(Tracked().empty());
  const std::vector<nlohmann::json> queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["path"], log);
  EXPECT_EQ(queued[0]["session"], "sess-7");

  // Removing the pause file lets the daemon replay the queued observation, which must produce
  // exactly this one tracked path.
  stdfs::remove(h.data() + "/yeldd.paused");
  EXPECT_TRUE(WaitFor([&] { return Tracked() == std::vector<std::string>{log}; }, 5s)) << Log();
}

// The data directory removed under the daemon and made again by a command: the daemon listens on
// a new socket there, and the other programs still find it running, its instance lock made again
// where it lived in the data directory.
class DataDirectoryMadeAgain : public DaemonIpcTest {
 protected:
  void RemoveAndServe() {
    Start();
    // Retried because the live daemon can create a file while the tree is being deleted, and then
    // the removal of the directory fails.
    ASSERT_TRUE(WaitFor([&] {
      std::error_code ec;
      stdfs::remove_all(h.data(), ec);
      return !ec;
    }, 5s));
    // Writing to the ledger brings the data directory back. The file itself lies in the work
    // folder, which the removal did not touch.
    const Ran made = h.Yeld({"add", h.File("a.log"), "1h", "--no-daemon"});
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_TRUE(WaitFor([&] { return bool(daemonipc::dial(Context(), h.data())); }, 8s)) << Log();
    auto listed = daemonipc::List(Context(), h.data(), "en", true, Duration::zero());
    ASSERT_TRUE(listed) << listed.error().Message() << "\n" << Log();
    // The single item is the one added after the removal, so the daemon is reading the new ledger.
    EXPECT_EQ(nlohmann::json::parse(*listed).size(), 1u) << *listed;
    const Ran status = h.Yeld({"daemon", "status", "--json"});
    ASSERT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(nlohmann::json::parse(status.out)["running"], true) << status.out;
  }
};

TEST_F(DataDirectoryMadeAgain, TheDaemonListensAgain) { RemoveAndServe(); }

TEST_F(DataDirectoryMadeAgain, TheDaemonListensAgainAndHoldsItsLockThereWithoutRuntimeDir) {
  // Must come before the daemon is started, because its environment is copied at the spawn.
  h.Set("XDG_RUNTIME_DIR", "");
  RemoveAndServe();
}

// Whether the process has an inotify watch on the folder, as /proc shows its descriptors.
bool Watches(pid_t pid, const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  // The kernel prints inode numbers in hexadecimal: inode 255 appears as "ino:ff ". The trailing
  // space keeps it from matching a longer number such as ffa.
  const std::string ino = fmt::format("ino:{:x} ", st.st_ino);
  std::error_code ec;
  // If the process has gone, the error code makes this an empty range and the answer is false.
  // Every descriptor is read, since nothing tells beforehand which one belongs to inotify.
  for (const auto& entry : stdfs::directory_iterator(fmt::format("/proc/{}/fdinfo", pid), ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("inotify wd:", 0) == 0 && line.find(ino) != std::string::npos) return true;
    }
  }
  return false;
}

TEST_F(DaemonIpcTest, ApprovingAWatchPolicyWatchesItsFolderAndRemovingItEndsTheWatch) {
  // Outside the Git work tree of the other tests.
  const std::string folder = h.user() + "/Downloads";
  stdfs::create_directories(folder);
  Start();
  const Ran set = h.Yeld({"watch", folder, "7d", "--no-daemon"});
  ASSERT_EQ(set.code, 0) << set.err;
  const auto at = set.out.find("yeld approve ");
  ASSERT_NE(at, std::string::npos) << set.out;
  // The text searched for is 13 characters long, and the id runs from there to the next full stop.
  // With "yeld approve 7." found at 20, the id starts at 33, the stop is at 34, and the length is
  // 34 - 20 - 13 = 1.
  const std::string id = set.out.substr(at + 13, set.out.find('.', at) - at - 13);
  const Ran approved = h.Yeld({"approve", id});
  ASSERT_EQ(approved.code, 0) << approved.err << approved.out;
  ASSERT_TRUE(WaitFor([&] { return Watches(daemon->pid(), folder); }, 3s)) << Log();

  const Ran removed = h.Yeld({"watch", "--remove", folder, "--no-daemon"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  // No approval step comes between the removal and this check: the command alone must end the
  // watch.
  EXPECT_TRUE(WaitFor([&] { return !Watches(daemon->pid(), folder); }, 3s)) << Log();
}

class ForeignUser : public DaemonIpcTest {
 protected:
  // Stays empty until the account exists, so TearDown, which also runs after a skip or a failed
  // assertion, deletes only an account that this test made.
  std::string user;
  void TearDown() override {
    if (user.empty()) return;
    procrun::Command del;
    del.path = "/usr/sbin/userdel";
    del.args = {user};
    del.timeout = 30s;
    (void)procrun::RealRunner().Run(Context(), del);
  }
};

TEST_F(ForeignUser, AClientOfAnotherUserIsRefusedAndNothingIsQueued) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a test user with useradd needs root";
  for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/sbin/runuser"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  // The process id keeps test runs that overlap on one machine from asking for the same account
  // name.
  const std::string name = "yeldipc" + std::to_string(::getpid());
  procrun::Command add;
  add.path = "/usr/sbin/useradd";
  add.args = {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name};
  add.timeout = 30s;
  procrun::Output added = procrun::RealRunner().Run(Context(), add);
  ASSERT_FALSE(added.error) << added.err;
  user = name;

  const std::string file = h.File("a.log");
  Start();
  yeld::testing::TempDir out;
  // The child runs as the other user and has to create its report in this folder.
  stdfs::permissions(out.path(), stdfs::perms::all);
  daemonipc::Request request;
  request.Observations = std::vector<ledger::Observation>{Observed(file, "t1")};
  const std::string frame = *daemonipc::EncodeRequest(request);
  char self[4096];
  // The child is this same test program, run again under the other account. The call does not
  // terminate the string, so one byte of the buffer is held back for the zero written below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;

  // Runs the client as the other user and returns its report. Exit code 0 covers both a refused
  // connection and a hang-up, so the callers tell them apart by the text.
  auto run = [&](const std::string& report) {
    procrun::Command c;
    c.path = "/usr/sbin/runuser";
    c.args = {"-u", name, "--", self, "--yeld-test-child", "foreign_hook", h.data(), report, frame};
    c.timeout = 30s;
    procrun::Output o = procrun::RealRunner().Run(Context(), c);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    return h.Read(report);
  };
  // The folder and the socket let nobody else in.
  EXPECT_EQ(run((out / "closed").string()), "connect: Permission denied");
  // With the permissions opened, the daemon still hangs up on the other user unread.
  ASSERT_EQ(::chmod(h.data().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket().c_str(), 0666), 0);
  // This report means that the connection was made and closed without a single reply byte, not
  // even a refusal.
  EXPECT_EQ(run((out / "opened").string()), "read 0");
  // Absence cannot be waited for, so this pause gives a wrongly admitted observation time to show
  // up in the queue or the ledger.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(Queued().empty());
  EXPECT_TRUE(Tracked().empty());
}

}  // namespace
}  // namespace yeld::e2e
