/*
 * Tests the frame encoding by itself, then Submit and List against a TestServer in a temporary
 * data directory. The fixture's serve starts a server with a handler that makes the reply, the
 * client call runs against the same directory, and the server's recorded frames show what was
 * sent. Tests that serve more than once stop the first server before starting the next.
 */
#include "daemonipc/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "daemonipc/conn.h"
#include "daemonipc/frames.h"
#include "daemonipc/testserver.h"
#include "support/temp_dir.h"

namespace yeld::daemonipc {
namespace {

using namespace std::chrono_literals;

// The fixed time, 1767225600 seconds, is 2026-01-01T00:00:00Z, the text the encoding test expects
// on the wire.
ledger::Observation observation(const std::string& path, const std::string& token) {
  ledger::Observation o;
  o.Path = path;
  o.Host = "claude";
  o.Event = "PostToolUse";
  o.Session = "s1";
  o.Token = token;
  o.ObservedAt = Time(std::chrono::seconds(1767225600));
  return o;
}

std::vector<ledger::Observation> three() {
  return {observation("/p/a", "t1"), observation("/p/b", "t2"), observation("/p/c", "t3")};
}

// The name is a fixed prefix and 64 more characters. Paths that differ only in case or in a
// trailing slash get different names, so client and daemon must spell the directory alike.
TEST(Frames, PipeNameHashesTheDataDirectoryAsGiven) {
  const std::string name = PipeName("/home/u/.local/share/velmoria");
  EXPECT_EQ(name.rfind("velmoria-resident-", 0), 0u);
  EXPECT_EQ(name.size(), std::string("velmoria-resident-").size() + 64);
  EXPECT_NE(PipeName("C:\\Users\\U\\AppData\\Local\\velmoria"),
            PipeName("c:\\users\\u\\appdata\\local\\velmoria"));
  EXPECT_NE(PipeName("/data/home"), PipeName("/data/home/"));
}

// Compares whole encoded lines, so field order, the null Observations of a list request, the
// absent List of a batch and the closing line feed are all pinned.
TEST(Frames, RequestsSayWhatTheyAre) {
  Request batch;
  batch.Observations = std::vector<ledger::Observation>{observation("/p/a", "t1")};
  EXPECT_EQ(*EncodeRequest(batch),
            R"({"Version":1,"Observations":[{"path":"/p/a","host":"claude","event":"PostToolUse",)"
            R"("session":"s1","token":"t1","observedAt":"2026-01-01T00:00:00Z"}]})"
            "\n");
  Request list;
  list.List = ListRequest{"zh-CN", true, 600'000'000'000};
  EXPECT_EQ(*EncodeRequest(list),
            R"({"Version":1,"Observations":null,"List":{"Language":"zh-CN","JSON":true,)"
            R"("StableWindow":600000000000}})"
            "\n");
  auto back = DecodeRequest(*EncodeRequest(batch));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, batch);
}

TEST(Frames, ResponsesCarryTheListingAsBase64) {
  Response r;
  // The length is given because the text holds a NUL, where a plain literal would end; 0xff is not
  // valid UTF-8, so the bytes could not travel as plain JSON text.
  r.Output = std::string("a\0\xff listing\n", 12);
  const std::string wire = *EncodeResponse(r);
  EXPECT_NE(wire.find(R"("Output":")" + Base64Encode(r.Output) + "\""), std::string::npos);
  auto back = DecodeResponse(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Output, r.Output);
  EXPECT_FALSE(DecodeResponse(R"({"Version":1,"Output":"not base64!"})"));
}

TEST(Frames, Base64RoundTripsEveryTailLength) {
  // Lengths 0 to 4 cover each remainder by three: one byte over ends in two padding signs, two
  // bytes over in one.
  const struct {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.out);
    EXPECT_EQ(*Base64Decode(c.out), c.in);
  }
  // In turn: a length not divisible by four, a single character before the padding, data after
  // padding, and a character outside the alphabet.
  for (std::string_view bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A=="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

class ClientTest : public ::testing::Test {
 protected:
  testing::TempDir home;
  // Declared after home, so it is destroyed first and the directory outlives the server using it.
  std::unique_ptr<TestServer> server;

  // A failed ASSERT in here leaves only serve, not the test that called it.
  void serve(TestServer::Handler handler) {
    auto started = TestServer::Start(home.str(), std::move(handler));
    ASSERT_TRUE(started) << started.error().Message();
    server = std::move(*started);
  }
  // The handler keeps its own copy of r, since it runs after this call has returned.
  static TestServer::Handler reply(Response r) {
    return [r](const std::string&, const Request*) { return *EncodeResponse(r); };
  }
};

TEST_F(ClientTest, SubmitSendsTheBatchAndReportsQuiet) {
  for (bool quiet : {false, true}) {
    serve(TestServer::AcceptAll(quiet));
    auto result = Submit(Context(), home.str(), three());
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->quiet, quiet);
    ASSERT_EQ(server->Frames().size(), 1u);
    auto request = DecodeRequest(server->Frames()[0]);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->Observations, three());
    server.reset();
  }
}

// Each case spoils one thing. The newer protocol accepts all 3, so only its version can be the
// cause; each error must also differ from ErrUnavailable, because the server was reached.
TEST_F(ClientTest, RepliesTheClientRefuses) {
  const struct {
    const char* what;
    Response reply;
    std::string error;
  } cases[] = {
      {"partial acceptance", {1, 2, "", false, ""}, "resident IPC accepted 2 of 3 observations"},
      {"newer protocol", {2, 3, "", false, ""}, "resident IPC protocol version 2"},
      {"server error", {1, 0, "ledger busy", false, ""}, "ledger busy"},
  };
  for (const auto& c : cases) {
    serve(reply(c.reply));
    auto result = Submit(Context(), home.str(), three());
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().Message(), c.error) << c.what;
    EXPECT_FALSE(Is(result.error(), ErrUnavailable)) << c.what;
    server.reset();
  }
}

TEST_F(ClientTest, AReplyOverTheBatchLimitIsAResponseError) {
  serve([](const std::string&, const Request*) {
    // The 70000 filler bytes alone pass the limit of 65536, so the client must refuse the reply
    // before decoding it.
    return std::string(R"({"Version":1,"Accepted":3,"Error":")") + std::string(70000, 'x') + "\"}\n";
  });
  auto result = Submit(Context(), home.str(), three());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message().rfind("resident IPC response: reply exceeds 65536 bytes", 0), 0u)
      << result.error().Message();
}

TEST_F(ClientTest, ASilentServerCostsNoMoreThanTheDeadline) {
  serve([](const std::string&, const Request*) {
    std::this_thread::sleep_for(600ms);
    return std::string();
  });
  const auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context(), 100ms);
  auto result = Submit(ctx, home.str(), three());
  cancel();
  ASSERT_FALSE(result);
  // The bound lies between the 100 ms deadline and the 600 ms the server sleeps, so it holds only
  // if the client gave up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_TRUE(Is(result.error(), ErrDeadlineExceeded)) << result.error().Message();
  EXPECT_FALSE(Is(result.error(), ErrUnavailable));
}

TEST_F(ClientTest, WithoutADaemonSubmitIsUnavailableAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  auto result = Submit(Context(), home.str(), three());
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrUnavailable));
  EXPECT_EQ(result.error().Message().rfind("velmoria resident IPC unavailable: ", 0), 0u);
  // 250 ms is Submit's default wait: staying under it shows that the dial failed outright and did
  // not run out its time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
}

TEST_F(ClientTest, AnEmptyBatchNeverConnects) {
  serve(TestServer::AcceptAll(true));
  auto result = Submit(Context(), home.str(), {});
  ASSERT_TRUE(result);
  // The server would answer quiet, so false here, with no frame recorded, shows that it was not
  // asked.
  EXPECT_FALSE(result->quiet);
  EXPECT_TRUE(server->Frames().empty());
}

TEST_F(ClientTest, ListReturnsTheRenderedBytes) {
  serve(reply({1, 0, "", false, "ID  PATH\n#1  /p/a\n"}));
  auto listing = List(Context(), home.str(), "en", false, std::chrono::minutes(10));
  ASSERT_TRUE(listing) << listing.error().Message();
  EXPECT_EQ(*listing, "ID  PATH\n#1  /p/a\n");
  auto request = DecodeRequest(server->Frames().at(0));
  ASSERT_TRUE(request && request->List);
  // The ten minutes cross the wire as nanoseconds: 600 seconds times 1,000,000,000.
  EXPECT_EQ(request->List->StableWindow, 600'000'000'000);
  EXPECT_FALSE(request->Observations);
  server.reset();

  // The reply is valid in version and carries no error, so only its empty output can make List
  // fail.
  serve(reply({1, 0, "", false, ""}));
  listing = List(Context(), home.str(), "en", true, {});
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().Message(), "resident IPC list reply is empty");
}

}  // namespace
}  // namespace yeld::daemonipc
