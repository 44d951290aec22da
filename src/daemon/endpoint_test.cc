#include "daemon/endpoint.h"

#include <chrono>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ledger/observation_schema.h"
#include "core/ledger/store.h"
#include "daemon/test_home.h"
#include "daemonipc/client.h"
#include "daemonipc/frames.h"
#include "jsonio/codec.h"
#include "support/temp_dir.h"

namespace yeld::daemon {
namespace {

using yeld::testing::ReadFileBytes;

ledger::Observation observation(const std::string& path, const std::string& token,
                                bool identified = true) {
  ledger::Observation o;
  o.Path = path;
  o.Session = "s1";
  o.Token = token;
  o.ObservedAt = Time(std::chrono::seconds(1767225600));
  if (identified) o.Identity = fs::Identity{"/", 1, "0000000000000000000000000000002a"};
  return o;
}

// A hook gives the resident a quarter of a second to answer; these tests check what it answers,
// not how soon a loaded machine lets it, so they wait longer.
Context patient() { return Context::WithTimeout(Context(), std::chrono::seconds(30)).first; }

class EndpointTest : public ::testing::Test {
 protected:
  testing::TestHome h;
  lifecycle::Service service = h.Service();
  Log log{h.Path("yeldd.log")};

  // The data directory as the daemon holds it, which names its pipe.
  std::string home() const { return service.Store.Home; }
  void SetUp() override { ASSERT_FALSE(ledger::createDataDir(h.data)); }
  std::function<Error()> start() {
    auto stop = ServeHookEndpoint(service, log, h.env);
    EXPECT_TRUE(stop) << stop.error().Message();
    return stop ? *stop : std::function<Error()>();
  }
};

TEST_F(EndpointTest, BatchesAreQueuedDurablyAndBadOnesAreNot) {
  auto stop = start();
  ASSERT_TRUE(stop);
  auto ok = daemonipc::Submit(patient(), home(),
                              {observation(h.work + "/a", "t1"), observation(h.work + "/b", "t2")});
  ASSERT_TRUE(ok) << ok.error().Message();
  const struct {
    const char* name;
    ledger::Observation o;
    std::string error;
  } refused[] = {
      {"no identity", observation(h.work + "/c", "t3", false),
       "observation requires a verified identity"},
      {"relative path", observation("c", "t4"),
       "deferred observation requires an absolute path, session, token and time"},
      {"no token", observation(h.work + "/c", ""),
       "deferred observation requires an absolute path, session, token and time"},
  };
  for (const auto& c : refused) {
    auto r = daemonipc::Submit(patient(), home(), {c.o});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
  // Admitted observations are appended to the line queue that the resident replays.
  std::vector<std::string> tokens;
  std::istringstream lines(ReadFileBytes(h.Path("observations.jsonl")));
  for (std::string line; std::getline(lines, line);) {
    ledger::Observation o;
    ASSERT_FALSE(jsonio::Unmarshal(line, o)) << line;
    tokens.push_back(o.Token);
  }
  EXPECT_THAT(tokens, ::testing::UnorderedElementsAre("t1", "t2"));
  EXPECT_FALSE(stop());
}

TEST_F(EndpointTest, TheListingIsTheDaemonsRenderingInTheAskedLanguage) {
  auto stop = start();
  ASSERT_TRUE(stop);
  for (const std::string lang : {"en", "ja", "zh-CN", "zh-TW"}) {
    auto direct = PrintList(service, lang, false, Duration::zero());
    ASSERT_TRUE(direct) << direct.error().Message();
    auto piped = daemonipc::List(patient(), home(), lang, false, Duration::zero());
    ASSERT_TRUE(piped) << piped.error().Message();
    EXPECT_EQ(*piped, *direct) << lang;
  }
  EXPECT_NE(*PrintList(service, "ja", false, Duration::zero()),
            *PrintList(service, "en", false, Duration::zero()));
  for (const std::string lang : {"EN", "zh-cn", "", "fr"}) {
    auto r = daemonipc::List(patient(), home(), lang, false, Duration::zero());
    ASSERT_FALSE(r) << lang;
    EXPECT_EQ(r.error().Message(), "unsupported language \"" + lang + "\"");
  }
  EXPECT_FALSE(stop());
}

TEST_F(EndpointTest, NoServerWhenSwitchedOff) {
  h.env.Set("YELD_TEST_NO_RESIDENT_IPC", "1");
  auto off = ServeHookEndpoint(service, log, h.env);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  auto none = daemonipc::Submit(Context(), home(), {observation(h.work + "/a", "t1")});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), daemonipc::ErrUnavailable)) << none.error().Message();
}

}  // namespace
}  // namespace yeld::daemon
