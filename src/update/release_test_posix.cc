// The release check against a loopback server: the cache it writes, its 24-hour rule, the
// entity tag, the mirror fallback, the bounds on the answer and the lock between programs.
#include "update/release.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/fileio/fileio.h"
#include "jsonio/timefmt.h"
#include "support/temp_dir.h"
#include "update/test_server.h"

namespace yeld::update {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::Seen;
using testing::Server;

// The extra text is spliced in just before the closing brace, so it must bring its own leading
// comma. The draft case repeats the "draft" key this way and expects the later value to win.
std::string releaseJSON(const std::string& tag, const std::string& extra = "") {
  return R"({"tag_name":")" + tag + R"(","name":"Cairnbox )" + tag +
         R"(","body":"notes","html_url":"https://github.com/quorvane/velmoria/releases/tag/)" + tag +
         R"(","published_at":"2026-12-01T10:00:00Z","draft":false,"prerelease":false)" + extra + "}";
}

// One test's world: an empty data directory, a code host, a mirror, an environment and a clock.
// The checkers it hands out point back into it, so it must outlive them and stay where it is. The
// "data" folder is not created here, which lets a test see whether a check touched the disk.
struct checkHome {
  yeld::testing::TempDir tmp;
  Server server;
  Server mirror;
  procrun::MapEnv env;
  Time now = *jsonio::ParseTime("2026-12-29T05:00:00Z");

  Checker checker() {
    Checker c;
    c.Home = (tmp / "data").string();
    // The trailing slash is deliberate: the path asserted in the first test has no doubled slash,
    // so the checker must drop it. The mirror address below is a full address, not a base.
    c.BaseURL = server.base() + "/";
    c.MirrorURL = mirror.base() + "/download/latest.json";
    // The clock is read at each call, so adding to now also moves the time for checkers already
    // made.
    c.Now = [this] { return now; };
    c.env = &env;
    c.Version = "2.4.0";
    return c;
  }
  std::string cacheText() { return yeld::testing::ReadFileBytes(tmp / "data" / "update.json"); }
};

// The entity tag is passed with its own quotes, as it stands in the header; an empty one sends no
// ETag header.
Reply ok(const std::string& body, const std::string& etag = "") {
  Reply r{200, {{"Content-Type", "application/json"}}, body};
  if (!etag.empty()) r.headers.emplace_back("ETag", etag);
  return r;
}

// Force wins over the switch: enabled is false here and the request is still made.
TEST(ReleaseCheckTest, AForcedCheckStoresTheLatestRelease) {
  checkHome h;
  h.server.handle([](const Seen&) { return ok(releaseJSON("v2.5.0"), "\"e1\""); });
  auto [cache, err] = h.checker().Check(Context(), /*enabled=*/false, /*force=*/true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(cache.Latest.Version, "2.5.0");
  EXPECT_EQ(cache.LastError, "");
  const auto seen = h.server.seen();
  // This must stop the test on failure, because the lines after it index seen[0].
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/repos/quorvane/velmoria/releases/latest");
  EXPECT_EQ(seen[0].Header("User-Agent"), "Velmoria/2.4.0");
  EXPECT_EQ(seen[0].Header("If-None-Match"), "");
  // The whole text is compared because other programs read this file: key order, indentation,
  // escaped quotes and the final newline are all fixed here.
  EXPECT_EQ(h.cacheText(),
            "{\n  \"checkedAt\": \"2026-12-29T05:00:00Z\",\n  \"etag\": \"\\\"e1\\\"\",\n  \"latest\": {\n"
            "    \"version\": \"2.5.0\",\n    \"name\": \"Cairnbox v2.5.0\",\n    \"notes\": \"notes\",\n"
            "    \"url\": \"https://github.com/quorvane/velmoria/releases/tag/v2.5.0\",\n"
            "    \"publishedAt\": \"2026-12-01T10:00:00Z\"\n  }\n}\n");
  auto [read, rerr] = Read(h.checker().Home);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(read.ETag, "\"e1\"");
  EXPECT_EQ(read.Latest.URL, cache.Latest.URL);
}

// Walks the clock over the age limit. The first enabled check is stored at 05:00; 23 hours later
// nothing is sent, and one hour after that a second request goes out.
TEST(ReleaseCheckTest, AutomaticChecksFollowTheSwitchAndTheDay) {
  checkHome h;
  h.server.handle([](const Seen&) { return ok(releaseJSON("v2.5.0")); });
  auto [off, err] = h.checker().Check(Context(), false, false);
  EXPECT_FALSE(err);
  EXPECT_EQ(h.server.seen().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(h.tmp / "data")) << "nothing touched when off";

  (void)h.checker().Check(Context(), true, false);
  EXPECT_EQ(h.server.seen().size(), 1u);
  h.now += 23h;
  (void)h.checker().Check(Context(), true, false);
  EXPECT_EQ(h.server.seen().size(), 1u) << "a check younger than a day is not repeated";
  // The clock is now exactly 24 hours past the stored check, so equality already counts as due. It
  // also shows that the skipped call did not renew CheckedAt, or the age would be one hour.
  h.now += 1h;
  (void)h.checker().Check(Context(), true, false);
  EXPECT_EQ(h.server.seen().size(), 2u);
}

// The first check has no tag to send and receives "e1"; the second sends it and gets a 304 with no
// body and no ETag, so both asserted values can only come from the cache. Both are forced because
// the clock stands still.
TEST(ReleaseCheckTest, NotModifiedKeepsTheReleaseAndTheEntityTag) {
  checkHome h;
  h.server.handle([](const Seen& s) {
    if (s.Header("If-None-Match") == "\"e1\"") return Reply{304, {}, ""};
    return ok(releaseJSON("v2.5.0"), "\"e1\"");
  });
  (void)h.checker().Check(Context(), true, true);
  auto [cache, err] = h.checker().Check(Context(), true, true);
  ASSERT_FALSE(err);
  EXPECT_EQ(cache.Latest.Version, "2.5.0");
  EXPECT_EQ(cache.ETag, "\"e1\"");
  EXPECT_EQ(h.server.seen().size(), 2u);
}

// Each case first stores v2.5.0 and then meets one bad answer. The failure must land in LastError
// with a fresh CheckedAt, while the release stays and the returned error remains unset.
TEST(ReleaseCheckTest, BadAnswersAreRecordedAndTheOldReleaseKept) {
  // The 404 page is twice the size limit yet must be reported by its status, so the status is
  // judged before the size. The oversized 200 answer comes with and without a length, so the limit
  // must also hold while the body is being read.
  const struct {
    std::string what;
    Reply reply;
    std::string error;
  } cases[] = {
      {"forbidden", Reply{403, {}, "no"}, "GitHub releases: HTTP 403"},
      {"an error page over 1 MiB", Reply{404, {}, std::string(2 * kMetadataLimit, 'x')}, "GitHub releases: HTTP 404"},
      {"redirect", Reply{302, {{"Location", "https://example.org/"}}, ""}, "GitHub releases: HTTP 302"},
      {"draft", ok(releaseJSON("v2.6.0", R"(,"draft":true)")), "GitHub did not return a stable release"},
      {"pre-release tag", ok(releaseJSON("v2.6.0-rc.1")), "GitHub did not return a stable release"},
      {"two-part tag", ok(releaseJSON("v2.6")), "GitHub did not return a stable release"},
      {"foreign page",
       ok(R"({"tag_name":"v2.6.0","html_url":"https://github.com/someone/else/releases/tag/v2.6.0"})"),
       "GitHub release URL is outside this repository"},
      {"plain http page",
       ok(R"({"tag_name":"v2.6.0","html_url":"http://github.com/quorvane/velmoria/releases/tag/v2.6.0"})"),
       "GitHub release URL is outside this repository"},
      {"1 MiB + 1", ok(std::string(kMetadataLimit + 1, ' ')), "GitHub release metadata exceeds 1 MiB"},
      {"1 MiB + 1 without length", Reply{200, {}, std::string(kMetadataLimit + 1, ' '), true},
       "GitHub release metadata exceeds 1 MiB"},
      {"not JSON", ok("<html>"), "GitHub release metadata: "},
  };
  for (const auto& c : cases) {
    checkHome h;
    h.server.handle([](const Seen&) { return ok(releaseJSON("v2.5.0")); });
    (void)h.checker().Check(Context(), true, true);
    h.server.handle([&](const Seen&) { return c.reply; });
    // Force makes the age irrelevant; the hour only makes this check's CheckedAt differ from the
    // first one's.
    h.now += 1h;
    auto [cache, err] = h.checker().Check(Context(), true, true);
    EXPECT_FALSE(err) << c.what;
    // Only the start is compared, since the JSON case ends in the parser's own wording.
    EXPECT_TRUE(cache.LastError.starts_with(c.error)) << c.what << ": " << cache.LastError;
    EXPECT_EQ(cache.Latest.Version, "2.5.0") << c.what;
    EXPECT_EQ(cache.CheckedAt, h.now) << c.what;
    EXPECT_EQ(h.mirror.seen().size(), 0u) << c.what << ": no mirror after an HTTP answer";
  }
}

// The accepting side of the limit: 1,048,576 bytes pass, while the table above refuses 1,048,577.
TEST(ReleaseCheckTest, AMetadataRecordOfExactly1MiBIsRead) {
  checkHome h;
  std::string body = releaseJSON("v2.5.0");
  // The padding goes before the closing brace, where JSON allows blanks. A 250-byte record, for
  // example, gets 1,048,326 spaces and ends at exactly the limit.
  body.insert(body.size() - 1, std::string(kMetadataLimit - body.size(), ' '));
  ASSERT_EQ(body.size(), kMetadataLimit);
  h.server.handle([&](const Seen&) { return ok(body); });
  auto [cache, err] = h.checker().Check(Context(), true, true);
  EXPECT_EQ(cache.LastError, "");
  EXPECT_EQ(cache.Latest.Version, "2.5.0");
}

// The mirror is asked when the code host gives no answer at all, unlike the HTTP errors above,
// which leave it alone.
TEST(ReleaseCheckTest, AStallingCodeHostFallsBackToTheMirror) {
  checkHome h;
  h.server.handle([](const Seen&) { return Reply{.stall = true}; });
  h.mirror.handle([](const Seen&) { return ok(releaseJSON("v2.5.1"), "\"m\""); });
  // Real time is measured here, as the test clock in h.now does not move during a network wait. No
  // Client is set, so the 10-second default applies and 30 seconds leaves room for a slow machine.
  const auto start = std::chrono::steady_clock::now();
  auto [cache, err] = h.checker().Check(Context(), true, true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the check gives up at its limit";
  ASSERT_FALSE(err);
  EXPECT_EQ(cache.Latest.Version, "2.5.1");
  // The mirror does send a tag, so an empty one here means it was dropped and not merely absent.
  EXPECT_EQ(cache.ETag, "") << "a mirror answer clears the entity tag";
  EXPECT_EQ(h.mirror.seen().size(), 1u);
}

// With both servers stalling the two waits together must still fit the bound, and the failure is
// one of the network, so it goes to LastError and not to the returned error.
TEST(ReleaseCheckTest, NoAnswerAnywhereIsRecordedWithinTheLimit) {
  checkHome h;
  h.server.handle([](const Seen&) { return Reply{.stall = true}; });
  h.mirror.handle([](const Seen&) { return Reply{.stall = true}; });
  const auto start = std::chrono::steady_clock::now();
  auto [cache, err] = h.checker().Check(Context(), true, true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(err);
  EXPECT_NE(cache.LastError, "");
}

// The same server is asked twice, first without and then with its certificate among the client's
// options, so trust is the only thing that changes for it.
TEST(ReleaseCheckTest, AnHTTPSServerIsUsedOnlyWhenItsCertificateIsTrusted) {
  checkHome h;
  Server tls(true, h.tmp.str());
  ASSERT_EQ(tls.error(), "");
  tls.handle([](const Seen&) { return ok(releaseJSON("v2.5.0")); });
  Checker c = h.checker();
  c.BaseURL = tls.base();
  c.MirrorURL = h.mirror.base() + "/none";
  // The failed handshake leads on to the mirror, which must offer no release or the first check
  // would succeed through it.
  h.mirror.handle([](const Seen&) { return Reply{404, {}, ""}; });
  auto [untrusted, err] = c.Check(Context(), true, true);
  EXPECT_EQ(untrusted.Latest.Version, "");
  EXPECT_NE(untrusted.LastError, "");
  EXPECT_EQ(tls.seen().size(), 0u) << "no request over an unverified connection";
  c.Client = http::Options{10s, tls.cert()};
  auto [trusted, err2] = c.Check(Context(), true, true);
  EXPECT_EQ(trusted.Latest.Version, "2.5.0") << trusted.LastError;
}

// The test takes the lock itself, standing in for another program in the middle of a check.
TEST(ReleaseCheckTest, TheLockLetsOneProgramCheck) {
  checkHome h;
  h.server.handle([](const Seen&) { return ok(releaseJSON("v2.5.0")); });
  // The lock file lives in the data directory, which no check has created yet.
  std::filesystem::create_directories(h.tmp / "data");
  auto held = fileio::TryLockExclusive((h.tmp / "data" / "update.lock").string());
  // Two outcomes are ruled out: a failure to try the lock, and a lock that somebody else holds.
  ASSERT_TRUE(held && held->acquired);
  auto [cache, err] = h.checker().Check(Context(), true, false);
  EXPECT_FALSE(err);
  EXPECT_EQ(h.server.seen().size(), 0u) << "an unforced check returns the older cache at once";

  // The forced check below blocks on this thread's caller, so the lock has to be released from a
  // second thread while it waits.
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    held->release();
  });
  auto [forced, ferr] = h.checker().Check(Context(), true, true);
  // The join comes before the expectations, since destroying a thread that is still joinable ends
  // the whole process.
  releaser.join();
  EXPECT_FALSE(ferr);
  EXPECT_EQ(forced.Latest.Version, "2.5.0") << "a forced check waits for the lock";
}

// A stored release must meet the same rules as a downloaded one: a stable version and a page of
// the project. Any refusal yields the empty cache, so no part of a bad file reaches the caller.
TEST(ReleaseCheckTest, ReadRefusesInvalidCaches) {
  const struct {
    std::string text, error;
  } cases[] = {
      {R"({"latest":{"version":"2.6.0-beta"}})", "read update cache: invalid release metadata"},
      {R"({"latest":{"version":"2.6.0","url":"https://example.org/x"}})", "read update cache: invalid release metadata"},
      {"{", "read update cache: "},
  };
  for (const auto& c : cases) {
    yeld::testing::TempDir tmp;
    yeld::testing::WriteFileBytes(tmp / "update.json", c.text);
    auto [cache, err] = Read(tmp.str());
    EXPECT_TRUE(err.Message().starts_with(c.error)) << c.text << ": " << err.Message();
    EXPECT_EQ(cache.Latest.Version, "");
  }
  yeld::testing::TempDir empty;
  auto [cache, err] = Read(empty.str());
  EXPECT_FALSE(err) << "a missing cache is no error";
}

// The switch works only with the exact value "1", and a base equal to the built-in one counts as
// built in even with extra trailing slashes.
TEST(ReleaseCheckTest, TheTestSwitchTurnsOffOnlyTheBuiltInEndpoints) {
  procrun::MapEnv env{{"YELD_TEST_NO_UPDATE", "1"}};
  EXPECT_TRUE(testEndpointDisabled("", "https://api.github.com", env));
  EXPECT_TRUE(testEndpointDisabled("https://api.github.com//", "https://api.github.com", env));
  EXPECT_FALSE(testEndpointDisabled("http://127.0.0.1:9", "https://api.github.com", env));
  procrun::MapEnv other{{"YELD_TEST_NO_UPDATE", "true"}};
  EXPECT_FALSE(testEndpointDisabled("", "https://api.github.com", other));
}

}  // namespace
}  // namespace yeld::update
