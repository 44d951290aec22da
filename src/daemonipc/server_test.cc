#include "daemonipc/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include "daemonipc/client.h"
#include "daemonipc/conn.h"
#include "support/temp_dir.h"

namespace yeld::daemonipc {
namespace {

using namespace std::chrono_literals;

ledger::Observation observation(const std::string& path, const std::string& token) {
  ledger::Observation o;
  o.Path = path;
  o.Session = "s1";
  o.Token = token;
  o.ObservedAt = Time(std::chrono::seconds(1767225600));
  return o;
}

std::vector<ledger::Observation> batch(std::size_t n, const std::string& prefix = "t") {
  std::vector<ledger::Observation> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(observation("/p/" + std::to_string(i), prefix + std::to_string(i)));
  }
  return out;
}

// A running server whose handler records every commit; a commit fails for any row whose
// token is "bad".
class ServerTest : public ::testing::Test {
 protected:
  void start(ServeOptions options = {}) {
    auto stop = Serve(
        home_.str(),
        [this](const std::vector<ledger::Observation>& rows) {
          std::unique_lock lock(mu_);
          commits_.push_back(rows);
          cv_.notify_all();
          cv_.wait(lock, [this] { return !hold_; });
          for (const auto& o : rows) {
            if (o.Token == "bad") return Error("observation requires a verified identity");
          }
          return Error();
        },
        [this] { return quiet_.load(); }, std::move(options));
    ASSERT_TRUE(stop) << stop.error().Message();
    stop_ = std::move(*stop);
  }
  void TearDown() override {
    release();
    if (stop_) {
      EXPECT_FALSE(stop_());
    }
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

  // Sends the bytes as they are and reads the one reply.
  Result<Response> exchange(const std::string& frame) {
    auto [ctx, cancel] = Context::WithTimeout(Context(), 5s);
    auto conn = dial(ctx, home_.str());
    cancel();
    if (!conn) return Fail(conn.error());
    (*conn)->SetDeadline(Context::Clock::now() + 5s);
    if (Error err = (*conn)->WriteAll(frame)) return Fail(err);
    auto reply = readFrame(**conn, kMaxListReply);
    if (!reply) return Fail(reply.error());
    return DecodeResponse(*reply);
  }
  Result<Response> send(const Request& request) { return exchange(*EncodeRequest(request)); }

  std::vector<std::vector<ledger::Observation>> commits() {
    std::lock_guard lock(mu_);
    return commits_;
  }

  testing::TempDir home_;
  std::function<Error()> stop_;
  std::atomic<bool> quiet_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<std::vector<ledger::Observation>> commits_;
};

TEST_F(ServerTest, ABatchIsCommittedAndCountedWithTheQuietFlag) {
  start();
  quiet_ = true;
  auto result = Submit(Context(), home_.str(), batch(3));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(result->quiet);
  ASSERT_EQ(commits().size(), 1u);
  EXPECT_EQ(commits()[0], batch(3));

  Request request;
  request.Observations = batch(128);
  auto full = send(request);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->Version, 1);
  EXPECT_EQ(full->Accepted, 128);
  EXPECT_EQ(full->Error, "");
}

TEST_F(ServerTest, RequestsOutsideTheProtocolGetTheCannedRefusal) {
  start();
  Request v2;
  v2.Version = 2;
  v2.Observations = batch(1);
  Request none;
  none.Observations = std::vector<ledger::Observation>{};
  Request over;
  over.Observations = batch(129);
  Request both;
  both.Observations = batch(1);
  both.List = ListRequest{"en", false, 0};
  Request list;  // no list handler is set
  list.List = ListRequest{"en", false, 0};
  const struct {
    const char* name;
    std::string frame;
  } cases[] = {
      {"version 2", *EncodeRequest(v2)},
      {"no observations", *EncodeRequest(none)},
      {"129 observations", *EncodeRequest(over)},
      {"both kinds", *EncodeRequest(both)},
      {"listing without a handler", *EncodeRequest(list)},
      {"not JSON", "{\"Version\":1,\n"},
      {"no Version", R"({"Observations":[{"path":"/p/a","session":"s","token":"t","observedAt":"2026-01-01T00:00:00Z"}]})" "\n"},
      {"over 2 MiB", std::string(kMaxRequest + 1, ' ') + "\n"},
  };
  for (const auto& c : cases) {
    auto reply = exchange(c.frame);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().Message();
    EXPECT_EQ(*reply, (Response{1, 0, "invalid resident IPC request", false, ""})) << c.name;
  }
  EXPECT_TRUE(commits().empty());
}

TEST_F(ServerTest, KeysAreMatchedWithoutRegardToCase) {
  start();
  auto reply = exchange(
      R"({"version":1,"OBSERVATIONS":[{"Path":"/p/a","session":"s","TOKEN":"t","observedAt":"2026-01-01T00:00:00Z"}],"extra":0})"
      "\n");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->Accepted, 1);
  ASSERT_EQ(commits().size(), 1u);
  EXPECT_EQ(commits()[0][0].Token, "t");
}

TEST_F(ServerTest, ListingsComeFromTheListHandler) {
  ServeOptions options;
  std::vector<ListRequest> asked;
  options.list = [&asked](const ListRequest& r) -> Result<std::string> {
    asked.push_back(r);
    if (r.Language != "ja") return Fail(Errorf("unsupported language \"{}\"", r.Language));
    return std::string("一覧\n");
  };
  start(std::move(options));
  auto out = List(Context(), home_.str(), "ja", true, std::chrono::seconds(5));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "一覧\n");
  auto refused = List(Context(), home_.str(), "EN", false, Duration::zero());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unsupported language \"EN\"");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], (ListRequest{"ja", true, 5'000'000'000}));
}

TEST_F(ServerTest, RequestsArrivingDuringACommitAreCommittedTogetherAndFailAlone) {
  start();
  hold_ = true;
  Request first;
  first.Observations = batch(1, "a");
  auto r_first = std::async(std::launch::async, [&] { return send(first); });
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return commits_.size() == 1; });
  }
  // Three more arrive while the first commit is held; one of them cannot be committed.
  Request good1, bad, good2;
  good1.Observations = batch(2, "b");
  bad.Observations = std::vector<ledger::Observation>{observation("/p/x", "bad")};
  good2.Observations = batch(3, "c");
  auto r_good1 = std::async(std::launch::async, [&] { return send(good1); });
  auto r_bad = std::async(std::launch::async, [&] { return send(bad); });
  auto r_good2 = std::async(std::launch::async, [&] { return send(good2); });
  std::this_thread::sleep_for(500ms);
  release();
  const struct {
    std::future<Result<Response>>* reply;
    int64_t accepted;
    std::string error;
  } expect[] = {{&r_first, 1, ""},
                {&r_good1, 2, ""},
                {&r_bad, 0, "observation requires a verified identity"},
                {&r_good2, 3, ""}};
  for (const auto& e : expect) {
    auto reply = e.reply->get();
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->Accepted, e.accepted);
    EXPECT_EQ(reply->Error, e.error);
  }
  const auto seen = commits();
  ASSERT_EQ(seen.size(), 5u) << "one joint commit, then each request alone";
  EXPECT_EQ(seen[1].size(), 6u);
  std::size_t alone = 0;
  for (std::size_t i = 2; i < seen.size(); ++i) alone += seen[i].size();
  EXPECT_EQ(alone, 6u);
}

TEST_F(ServerTest, ASilentClientIsDroppedWithoutAReply) {
  ServeOptions options;
  options.deadline = 300ms;
  start(std::move(options));
  // Timed from before the connection: the server's wait starts when it takes the connection,
  // which may be before dial returns here.
  const auto began = std::chrono::steady_clock::now();
  auto conn = dial(Context(), home_.str());
  ASSERT_TRUE(conn) << conn.error().Message();
  (*conn)->SetDeadline(Context::Clock::now() + 5s);
  auto reply = readFrame(**conn, kMaxBatchReply);
  const auto waited = std::chrono::steady_clock::now() - began;
  // Hung up on without a reply: the end of the stream (a broken pipe on Windows), long before
  // the client's own deadline.
  if (reply) {
    EXPECT_EQ(*reply, "");
  } else {
    EXPECT_FALSE(Is(reply.error(), ErrDeadlineExceeded)) << reply.error().Message();
  }
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3s);
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitAreRefused) {
  ServeOptions options;
  options.max_connections = 4;
  options.deadline = 10s;
  start(std::move(options));
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 4; ++i) {
    auto conn = dial(Context(), home_.str());
    ASSERT_TRUE(conn) << conn.error().Message();
    held.push_back(std::move(*conn));
  }
  std::this_thread::sleep_for(100ms);
  auto refused = Submit(Context(), home_.str(), batch(1));
  ASSERT_FALSE(refused);
  // The refusal, or, when the server hung up before the client had written, a broken pipe
  // ("Pipe closed" on Windows).
  EXPECT_THAT(refused.error().Message(),
              ::testing::AnyOf(::testing::Eq("resident IPC busy"),
                               ::testing::HasSubstr("Broken pipe"),
                               ::testing::HasSubstr("Pipe closed"),
                               ::testing::HasSubstr("Connection reset")));
  EXPECT_FALSE(Is(refused.error(), ErrUnavailable));
  for (auto& c : held) c->CloseWrite();
  held.clear();
  // Once the held clients are gone, a new one is served again.
  Result<SubmitResult> again = Fail(Error("not tried"));
  for (int i = 0; i < 100 && !again; ++i) {
    std::this_thread::sleep_for(20ms);
    again = Submit(Context(), home_.str(), batch(1));
  }
  EXPECT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(commits().size() == 1u);
}

// Clients that send and never read, so that their replies sit unread, hold neither a slot nor
// the accepting loop.
TEST_F(ServerTest, ClientsThatNeverReadHoldNoOneUp) {
  ServeOptions options;
  options.max_connections = 2;
  start(std::move(options));
  std::vector<std::unique_ptr<Conn>> silent;
  for (int i = 0; i < 4; ++i) {
    auto conn = dial(Context(), home_.str());
    ASSERT_TRUE(conn) << conn.error().Message();
    Request request;
    request.Version = kProtocolVersion;
    request.Observations = batch(1, "silent" + std::to_string(i));
    ASSERT_FALSE((*conn)->WriteAll(*EncodeRequest(request)));
    silent.push_back(std::move(*conn));
    std::this_thread::sleep_for(50ms);
  }
  Result<SubmitResult> served = Fail(Error("not tried"));
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 50 && !served; ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    served = Submit(Context(), home_.str(), batch(1));
  }
  EXPECT_TRUE(served) << served.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
}

// A client that connects and hangs up before it is accepted is no reason to stop listening.
TEST(Listener, AcceptOutlivesClientsThatHungUpFirst) {
  testing::TempDir home;
  auto listener = Listen(home.str());
  ASSERT_TRUE(listener) << listener.error().Message();
  {
    auto [ctx, cancel] = Context::WithTimeout(Context(), 5s);
    auto gone = dial(ctx, home.str());
    cancel();
    ASSERT_TRUE(gone) << gone.error().Message();
  }
  auto accepted = std::async(std::launch::async, [&]() -> std::string {
    for (int i = 0; i < 3; ++i) {
      auto conn = (*listener)->Accept();
      if (!conn) return "accept failed: " + conn.error().Message();
      (*conn)->SetDeadline(Context::Clock::now() + 5s);
      char c = 0;
      auto n = (*conn)->Read(&c, 1);
      if (n && *n == 1) return std::string(1, c);
    }
    return "no live client accepted";
  });
  // Until the server has seen the first client go, the name may have no instance waiting.
  Result<std::unique_ptr<Conn>> live = Fail(Error("not tried"));
  for (int i = 0; i < 100 && !live; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    auto [ctx, cancel] = Context::WithTimeout(Context(), 1s);
    live = dial(ctx, home.str());
    cancel();
  }
  EXPECT_TRUE(live) << live.error().Message();
  if (live) {
    EXPECT_FALSE((*live)->WriteAll("x"));
  }
  if (!live) (*listener)->Close();
  EXPECT_EQ(accepted.get(), live ? "x" : "accept failed: listener closed");
  (*listener)->Close();
}

TEST_F(ServerTest, StoppingEndsTheServerAndFreesTheName) {
  start();
  ASSERT_FALSE(stop_());
  stop_ = nullptr;
  auto after = Submit(Context(), home_.str(), batch(1));
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrUnavailable)) << after.error().Message();
  // A second server serves the same name at once.
  start();
  EXPECT_TRUE(Submit(Context(), home_.str(), batch(1)));
}

}  // namespace
}  // namespace yeld::daemonipc
