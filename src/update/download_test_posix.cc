// Release downloads against loopback servers: the checksum file's rules, the size bounds, the
// redirect policies of both disciplines, and the fallback only when a source does not answer.
#include "update/download.h"

#include <gtest/gtest.h>

#include "hashing/sha256.h"
#include "support/temp_dir.h"
#include "update/test_server.h"

namespace yeld::update {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::Seen;
using testing::Server;

const std::string kDigest = std::string(64, 'a');

TEST(ChecksumTest, OneEntryPerName) {
  const std::string upper = std::string(64, 'A');
  const struct {
    std::string text, name, result;
  } cases[] = {
      {upper + "  velmoria.tar.gz\n", "velmoria.tar.gz", kDigest},
      {kDigest + " *velmoria.tar.gz\r\n\n", "velmoria.tar.gz", kDigest},
      {"\n  " + kDigest + "\tvelmoria.tar.gz  \n", "velmoria.tar.gz", kDigest},
      {kDigest + "  dist/velmoria.tar.gz\n", "velmoria.tar.gz", "found 0"},
      {kDigest + "  velmoria.tar.gz\n" + kDigest + "  velmoria.tar.gz\n", "velmoria.tar.gz", "found 2"},
      {kDigest + "  Velmoria.tar.gz\n", "velmoria.tar.gz", "found 0"},
      {std::string(63, 'a') + "  velmoria.tar.gz\n", "velmoria.tar.gz", "found 0"},
      {"", "velmoria.tar.gz", "found 0"},
      {kDigest + "a  velmoria.tar.gz\n", "velmoria.tar.gz", "found 0"},
      {kDigest + "velmoria.tar.gz\n", "velmoria.tar.gz", "found 0"},
      {kDigest + "  velmoria.tar.gz x\n", "velmoria.tar.gz", "found 0"},
      {kDigest + "  **velmoria.tar.gz\n", "*velmoria.tar.gz", kDigest},
      // Lines as long as the file may be: a mirror's answer is outside input.
      {kDigest + "  " + std::string(1 << 20, 'v') + "\n" + kDigest + "  velmoria.tar.gz\n",
       "velmoria.tar.gz", kDigest},
      {kDigest + "  " + std::string(1 << 20, 'v'), std::string(1 << 20, 'v'), kDigest},
  };
  for (const auto& c : cases) {
    auto got = checksumFor(c.text, c.name);
    if (c.result.starts_with("found")) {
      ASSERT_FALSE(got) << c.text.substr(0, 100);
      EXPECT_EQ(got.error().Message(), "expected exactly one SHA-256 entry for " + c.name + " in checksums.txt; " + c.result);
    } else {
      ASSERT_TRUE(got) << c.text.substr(0, 100) << got.error().Message();
      EXPECT_EQ(*got, c.result);
    }
  }
  EXPECT_FALSE(verifySum("abc", hashing::Sha256Hex("abc"), "x"));
  EXPECT_EQ(verifySum("abd", hashing::Sha256Hex("abc"), "x.tar.gz").Message(), "SHA-256 mismatch for x.tar.gz; refusing to install");
}

TEST(DownloadTest, TheBaseFromTheEnvironmentMustBeALoopbackHTTPAddress) {
  const struct {
    const char* base;
    bool used;
  } cases[] = {
      {"http://127.0.0.1:8080", true}, {"http://127.5.0.1/", true}, {"http://[::1]:9/", true},
      {"http://localhost:8080", false}, {"https://127.0.0.1", false}, {"http://u@127.0.0.1", false},
      {"http://10.0.0.1", false},      {"ftp://127.0.0.1", false},
  };
  for (const auto& c : cases) {
    procrun::MapEnv env{{"YELD_UPDATE_BASE_URL", c.base}};
    const Sources s = releaseSources("v2.5.0", env);
    EXPECT_EQ(s.primary.starts_with("https://github.com/quorvane/velmoria/releases/download/v2.5.0/"), !c.used) << c.base;
    if (c.used) {
      EXPECT_TRUE(s.primary.ends_with("/v2.5.0/")) << s.primary;
      EXPECT_EQ(s.primary, s.fallback) << "one loopback base serves as both sources";
    }
  }
}

struct fetchFixture {
  Server server;
  Sources sources() {
    Sources s;
    s.primary = s.fallback = server.base() + "/v2.5.0/";
    s.version = "2.4.0";
    return s;
  }
};

TEST(DownloadTest, BodiesAreBoundedBeforeAndWhileTheyAreRead) {
  fetchFixture f;
  f.server.handle([](const Seen& s) {
    if (s.path.ends_with("/exact")) return Reply{200, {}, std::string(kChecksumsLimit, 'x')};
    if (s.path.ends_with("/declared")) return Reply{200, {}, std::string(kChecksumsLimit + 1, 'x')};
    if (s.path.ends_with("/undeclared")) return Reply{200, {}, std::string(kChecksumsLimit + 1, 'x'), true};
    return Reply{404, {}, ""};
  });
  std::vector<std::int64_t> totals;
  auto exact = get(Context(), f.sources(), f.sources().primary, "exact", kChecksumsLimit,
                   [&](std::int64_t, std::int64_t total) { totals.push_back(total); });
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), static_cast<size_t>(kChecksumsLimit));
  ASSERT_FALSE(totals.empty());
  EXPECT_EQ(totals.back(), kChecksumsLimit);
  for (const char* name : {"declared", "undeclared"}) {
    auto over = get(Context(), f.sources(), f.sources().primary, name, kChecksumsLimit, nullptr);
    ASSERT_FALSE(over) << name;
    EXPECT_TRUE(over.error().Message().ends_with(": the file is larger than 1048576 bytes")) << over.error().Message();
  }
  auto missing = get(Context(), f.sources(), f.sources().primary, "nothing", 10, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "download " + f.sources().primary + "nothing: HTTP 404");
}

TEST(DownloadTest, RedirectsOfTheArchiveFetch) {
  fetchFixture f;
  Server other;
  other.handle([](const Seen&) { return Reply{200, {}, "elsewhere"}; });
  f.server.handle([&](const Seen& s) {
    if (s.path.ends_with("/to-loopback")) return Reply{302, {{"Location", other.base() + "/x"}}, ""};
    if (s.path.ends_with("/to-plain")) return Reply{302, {{"Location", "http://example.invalid/x"}}, ""};
    if (s.path.ends_with("/loop")) return Reply{302, {{"Location", s.path}}, ""};
    return Reply{404, {}, ""};
  });
  auto followed = get(Context(), f.sources(), f.sources().primary, "to-loopback", 100, nullptr);
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(*followed, "elsewhere");
  auto plain = get(Context(), f.sources(), f.sources().primary, "to-plain", 100, nullptr);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(Is(plain.error(), http::ErrNoAnswer)) << "a refused redirect counts as no answer";
  EXPECT_NE(plain.error().Message().find("refusing redirect to http://example.invalid/x"), std::string::npos);
  auto loop = get(Context(), f.sources(), f.sources().primary, "loop", 100, nullptr);
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("too many redirects"), std::string::npos);
  EXPECT_EQ(f.server.seen().size(), 1u + 1u + 5u);
}

TEST(DownloadTest, ChecksumsFallBackOnlyWithoutAnAnswer) {
  Server stalling, mirror;
  stalling.handle([](const Seen&) { return Reply{.stall = true}; });
  mirror.handle([](const Seen&) { return Reply{200, {}, "sums"}; });
  Sources s;
  s.primary = stalling.base() + "/v/";
  s.fallback = mirror.base() + "/v/";
  std::vector<std::string> log;
  const auto start = std::chrono::steady_clock::now();
  auto got = checksums(Context(), s, [&](const std::string& line) { log.push_back(line); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->base, s.fallback);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("GitHub did not answer (")) << log[0];

  Server missing;
  missing.handle([](const Seen&) { return Reply{404, {}, ""}; });
  s.primary = missing.base() + "/v/";
  log.clear();
  auto refused = checksums(Context(), s, [&](const std::string& line) { log.push_back(line); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "download " + s.primary + "checksums.txt: HTTP 404");
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(mirror.seen().size(), 1u);
}

TEST(DownloadTest, AStallingServerIsGivenUpOnAtTheCallersLimit) {
  Server stalling;
  stalling.handle([](const Seen&) { return Reply{.stall = true}; });
  Sources s;
  s.primary = s.fallback = stalling.base() + "/v/";
  auto [ctx, cancel] = Context::WithTimeout(Context(), 1500ms);
  const auto start = std::chrono::steady_clock::now();
  auto got = get(ctx, s, s.primary, "velmoria.tar.gz", kAssetLimit, nullptr);
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), http::ErrNoAnswer));
}

TEST(InstallerFetchTest, AddressesAndRedirects) {
  const struct {
    const char* url;
    const char* error;
  } urls[] = {
      {"https://github.com/quorvane/velmoria/releases/download/v2.5.0/x.exe", ""},
      {"https://GITHUB.com:443/quorvane/velmoria/releases/download/v2.5.0/x.exe", ""},
      {"https://download.cairnbox.dev/download/v2.5.0/x.exe", ""},
      {"http://127.0.0.1:9/v2.5.0/x.exe", ""},
      {"https://github.com:8443/quorvane/velmoria/releases/download/v2.5.0/x.exe", "refusing untrusted update URL"},
      {"https://github.com/someone/else/releases/download/v1/x.exe", "refusing untrusted update URL"},
      {"https://github.com/quorvane/velmoria/releases/download/../x.exe", "refusing untrusted update URL"},
      {"https://u:secret@github.com/quorvane/velmoria/releases/download/v1/x", "refusing untrusted update URL https://u:xxxxx@"},
      {"http://github.com/quorvane/velmoria/releases/download/v1/x", "refusing untrusted update URL"},
      {"::", "invalid update URL: "},
  };
  for (const auto& c : urls) {
    const Error err = validateInstallerURL(c.url);
    if (*c.error == 0) EXPECT_FALSE(err) << c.url << ": " << err.Message();
    else EXPECT_TRUE(err.Message().starts_with(c.error)) << c.url << ": " << err.Message();
  }
  const struct {
    const char* next;
    int requests;
    bool from_loopback;
    const char* error;
  } redirects[] = {
      {"https://objects.githubusercontent.com/a", 1, false, ""},
      {"https://release-assets.githubusercontent.com:443/a", 4, false, ""},
      {"https://objects.githubusercontent.com/a", 5, false, "too many redirects"},
      {"https://example.org/a", 1, false, "refusing redirect to https://example.org/a"},
      {"https://objects.githubusercontent.com:8443/a", 1, false, "refusing redirect to"},
      {"http://127.0.0.1:9/a", 1, false, "refusing redirect to"},
      {"http://127.0.0.1:9/a", 1, true, ""},
      {"https://u:p@github.com/a", 1, false, "refusing redirect with credentials to https://u:xxxxx@github.com/a"},
  };
  for (const auto& c : redirects) {
    const Error err = installerRedirectCheck(c.next, c.requests, c.from_loopback);
    if (*c.error == 0) EXPECT_FALSE(err) << c.next << ": " << err.Message();
    else EXPECT_TRUE(err.Message().starts_with(c.error)) << c.next << ": " << err.Message();
  }
}

TEST(InstallerFetchTest, ChecksumsOfTheInstallerFetch) {
  fetchFixture f;
  f.server.handle([](const Seen& s) {
    if (s.path == "/empty/checksums.txt") return Reply{200, {}, ""};
    if (s.path == "/html/checksums.txt") return Reply{200, {{"Content-Type", "text/html; charset=utf-8"}}, "<p>"};
    if (s.path == "/big/checksums.txt") return Reply{200, {}, std::string(kChecksumsLimit + 1, 'x'), true};
    if (s.path == "/elsewhere/checksums.txt") return Reply{302, {{"Location", "https://example.org/c"}}, ""};
    return Reply{200, {}, "sums"};
  });
  Sources s = f.sources();
  const std::string b = f.server.base();
  EXPECT_EQ(installerGetChecksums(Context(), s, b + "/empty/").error().Message(), "unexpected checksums.txt size (0 bytes)");
  EXPECT_EQ(installerGetChecksums(Context(), s, b + "/big/").error().Message(), "unexpected checksums.txt size (1048577 bytes)");
  EXPECT_EQ(installerGetChecksums(Context(), s, b + "/html/").error().Message(),
            "download " + b + "/html/checksums.txt: unexpected Content-Type \"text/html; charset=utf-8\" (HTTP 200)");
  EXPECT_NE(installerGetChecksums(Context(), s, b + "/elsewhere/").error().Message().find("refusing redirect to https://example.org/c"),
            std::string::npos);
  auto ok = checksumsFor(Context(), s, nullptr, "mirror");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->bytes, "sums");
}

}  // namespace
}  // namespace yeld::update
