/*
 * Checks the window's portable parts without opening a window. Most tests feed a table of texts to
 * one function and compare what comes back: addresses, dropped files, download names, scripts and
 * posted messages. The download and instance tests work in temporary directories, the latter with
 * an environment of their own, so the user's files and settings play no part. The count of running
 * calls is tested with a real thread and real time limits.
 */
#include "desktop/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop/bridge.h"
#include "procrun/env.h"
#include "support/temp_dir.h"

namespace yeld::desktop {
namespace {

namespace stdfs = std::filesystem;

TEST(WindowNavigation, OnlyOwnPagesLoadAndOnlyWebAddressesReachTheBrowser) {
  struct Case {
    std::string uri;
    Navigation want;
  } cases[] = {
      {"yeld://app/index.html", Navigation::kAllow},
      {"yeld://app/#graveyard", Navigation::kAllow},
      {"about:blank", Navigation::kAllow},
      {"https://cairnbox.dev/docs", Navigation::kBrowser},
      {"HTTP://example.com/", Navigation::kBrowser},
      {"file:///etc/passwd", Navigation::kRefuse},
      {"javascript:alert(1)", Navigation::kRefuse},
      {"yeld://other/index.html", Navigation::kRefuse},
      {"data:text/html,<p>x", Navigation::kRefuse},
      {"httpx://example.com", Navigation::kRefuse},
      {"blob:yeld://app/5e1d6c1a-6c0b-4d4e-9f53-2a8f0c1b7d10", Navigation::kSave},
      {"BLOB:null/5e1d", Navigation::kSave},
      {"blobx:yeld://app/1", Navigation::kRefuse},
      {"https", Navigation::kRefuse},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.uri), c.want) << c.uri;
}

// Of seven file addresses three survive. An empty host and localhost count as local; another host,
// a cut-off escape, an encoded zero byte and a query are each left out. Lines may end in CRLF or
// LF, and the last needs no ending.
TEST(WindowDrops, FileAddressesBecomePathsAndOthersAreDropped) {
  const std::string list =
      "# dropped\r\nfile:///home/u/My%20Notes/a.txt\r\nfile://localhost/tmp/b\r\n"
      "https://example.com/x\r\nfile://server/share/c\r\nfile:///bad%2\r\nfile:///nul%00x\n"
      "file:///q?x=1\nfile:///%E6%96%87";
  EXPECT_EQ(DroppedPaths(list), (std::vector<std::string>{"/home/u/My Notes/a.txt", "/tmp/b",
                                                          "/\xE6\x96\x87"}));
}

TEST(WindowDownloads, NamesStayInTheFolderAndNeverReplaceAFile) {
  // Backslashes separate folders on every target, so "..\\..\\evil.png" gives "evil.png". Dots and
  // spaces go from both ends, which turns "../../.bashrc" first into ".bashrc" and then into
  // "bashrc", and leaves nothing of "..". A name of 300 letters is cut to 200. The control
  // character case is written as two literals because the b would otherwise be read as part of the
  // \x01 escape.
  struct Case {
    std::string suggested, want;
  } names[] = {
      {"cairnbox-monthly-2026-11.png", "cairnbox-monthly-2026-11.png"},
      {"../../.bashrc", "bashrc"},
      {"..\\..\\evil.png", "evil.png"},
      {"a\x01" "b\x7f\nc.png", "abc.png"},
      {"what?<is>:this*.png", "whatisthis.png"},
      {" .hidden. ", "hidden"},
      {"", "download"},
      {"..", "download"},
      {"/", "download"},
      {std::string(300, 'x'), std::string(200, 'x')},
  };
  for (const auto& c : names) EXPECT_EQ(DownloadName(c.suggested), c.want) << c.suggested;

  yeld::testing::TempDir tmp;
  const std::string dir = tmp.str();
  auto target = [&](std::string_view name) {
    auto r = DownloadTarget(dir, name);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? stdfs::path(*r).filename().string() : std::string();
  };
  // DownloadTarget picks a path without creating the file, so the test has to write card.png
  // itself before the name counts as taken.
  EXPECT_EQ(target("card.png"), "card.png");
  yeld::testing::WriteFileBytes(tmp.path() / "card.png", "old");
  yeld::testing::WriteFileBytes(tmp.path() / "card (1).png", "old");
  // Both card.png and card (1).png exist, so the count goes on to 2.
  EXPECT_EQ(target("card.png"), "card (2).png");
  // A folder takes a name too, and without an extension the number goes at the end.
  stdfs::create_directory(tmp.path() / "notes");
  EXPECT_EQ(target("notes"), "notes (1)");
  // A link, even one that leads nowhere, is a taken name.
  std::error_code ec;
  // The link's target does not exist, so a check that follows links would call the name free.
  stdfs::create_symlink(tmp.path() / "missing", tmp.path() / "link.png", ec);
  if (!ec) {
    EXPECT_EQ(target("link.png"), "link (1).png");
  }
  // Looking for free names has left the existing file's content alone.
  EXPECT_EQ(yeld::testing::ReadFileBytes(tmp.path() / "card.png"), "old");
}

TEST(WindowScripts, BindEveryMethodAndEscapeEventArguments) {
  const std::string script = BootstrapScript({{"API", {"Summary", "Graveyard"}}});
  EXPECT_NE(script.find(R"({"API":["Summary","Graveyard"]})"), std::string::npos);
  // No placeholder may be left in the script once the method table is filled in.
  EXPECT_EQ(script.find("METHODS"), std::string::npos);
  EXPECT_EQ(EventScript("yeld:navigate", R"(["radar"])"),
            R"(window.yeld && window.yeld.emit("yeld:navigate", ["radar"]);)");
  // A name that could close the script's string is written escaped.
  EXPECT_EQ(EventScript("a\"</script>", "[]"),
            R"(window.yeld && window.yeld.emit("a\"\u003c/script\u003e", []);)");
}

// Over WebView2 the page posts {"id", "message"} and the host answers each id once.
TEST(WindowPostedChannel, EnvelopesAreCheckedAndRepliesCarryTheirID) {
  struct Case {
    std::string json;
    // Zero can serve as the mark for a refusal because an id of 0 is itself refused; ids have to
    // be positive whole numbers. An empty message is accepted, while a message that is an object,
    // an id in quotes or an extra key is not.
    int64_t id;  // 0: refused
    std::string message;
  } cases[] = {
      {R"({"id":7,"message":"{\"kind\":\"quit\"}"})", 7, R"({"kind":"quit"})"},
      {R"({"id":1,"message":""})", 1, ""},
      {R"({"message":"x"})", 0, ""},
      {R"({"id":0,"message":"x"})", 0, ""},
      {R"({"id":-3,"message":"x"})", 0, ""},
      {R"({"id":"1","message":"x"})", 0, ""},
      {R"({"id":1,"message":"x","object":"API"})", 0, ""},
      {R"({"id":1,"message":{"kind":"call"}})", 0, ""},
      {"not json", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    auto got = ParsePosted(c.json);
    if (c.id == 0) {
      // The error is not read for refused envelopes; that there is no value is enough.
      EXPECT_FALSE(got.has_value()) << c.json;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().Message();
    EXPECT_EQ(got->id, c.id);
    EXPECT_EQ(got->message, c.message);
  }
  EXPECT_EQ(PostedReply(3, std::string(R"({"a":"</script>"})")),
            R"({"id":3,"value":"{\"a\":\"\u003c/script\u003e\"}"})");
  EXPECT_EQ(PostedReply(4, Fail(Error("select at least one item"))),
            R"({"id":4,"error":"select at least one item"})");
  // The default handler stays WebKit's; the posted one is put in its place.
  const std::string webkit = BootstrapScript({{"API", {"Summary"}}});
  EXPECT_NE(webkit.find("const handler = window.webkit.messageHandlers.yeld;"), std::string::npos);
  const std::string posted = BootstrapScript({{"API", {"Summary"}}}, PostedHandler());
  // With the posted handler nothing of WebKit's may remain, and the handler's placeholder must be
  // filled in.
  EXPECT_EQ(posted.find("window.webkit"), std::string::npos);
  EXPECT_NE(posted.find("window.chrome.webview"), std::string::npos);
  EXPECT_EQ(posted.find("HANDLER"), std::string::npos);
}

TEST(WindowPagePaths, OnlyThePagesOriginIsServed) {
  struct Case {
    std::string uri;
    std::optional<std::string> want;
  } cases[] = {
      {"yeld://app/", "/"},
      {"yeld://app/index.html", "/index.html"},
      {"yeld://app/looks/calendar.js?v=2", "/looks/calendar.js"},
      {"yeld://app/index.html#graveyard", "/index.html"},
      {"yeld://app/?q#f", "/"},
      {"yeld://other/index.html", std::nullopt},
      {"yeld://app", std::nullopt},
      {"https://app/index.html", std::nullopt},
      {"YELD://APP/index.html", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PagePath(c.uri), c.want) << c.uri;
}

// Gives each test its own directories and an environment held in a map, leaving the process's
// environment untouched.
class WindowInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", (tmp / "home").string());
    // The data location is set under both the Linux and the Windows variable, so the default
    // directory is share/velmoria inside the temporary folder on either.
    env.Set("XDG_DATA_HOME", (tmp / "share").string());
    env.Set("LOCALAPPDATA", (tmp / "share").string());
    env.Set("YELD_LANG", "en");
    stdfs::create_directories(tmp / "share" / "velmoria");
  }
  yeld::testing::TempDir tmp;
  procrun::MapEnv env;
};

TEST_F(WindowInstance, TheDefaultDirectoryUnderAnySpellingKeepsTheBaseID) {
  auto plain = InstanceFor(env);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(plain->id, kInstanceID);
  EXPECT_EQ(plain->title, "Cairnbox");
  std::error_code ec;
  stdfs::create_directory_symlink(tmp / "share" / "velmoria", tmp / "link", ec);
  // Making links may need a right the user lacks, notably on Windows; the first half of the test
  // has already been checked by then.
  if (ec) GTEST_SKIP() << "a link to a folder cannot be made here: " << ec.message();
  env.Set("YELD_HOME", (tmp / "link").string());
  auto linked = InstanceFor(env);
  ASSERT_TRUE(linked.has_value()) << linked.error().Message();
  // The link's final path is the default directory, so a launch through it meets the same window
  // as one without YELD_HOME.
  EXPECT_EQ(linked->id, kInstanceID);
  EXPECT_EQ(linked->title, "Cairnbox");
}

TEST_F(WindowInstance, AnotherDirectoryIsNamedInTheTitleAndKeyedByItsDigest) {
  const stdfs::path other = tmp / "other" / "data";
  env.Set("YELD_HOME", other.string());
  auto got = InstanceFor(env);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // InstanceFor has created the directory. That must come before canonical below, which throws for
  // a path that does not exist.
  EXPECT_TRUE(stdfs::is_directory(other));
  const std::string final_path = stdfs::canonical(other).string();
  EXPECT_EQ(got->title, "Cairnbox (" + final_path + ")");
  // The 33 extra characters are the "-" and 32 hexadecimal digits.
  ASSERT_EQ(got->id.size(), kInstanceID.size() + 33);
  EXPECT_EQ(got->id.substr(0, kInstanceID.size() + 1), std::string(kInstanceID) + "-");
  EXPECT_EQ(got->id.find_first_not_of("0123456789abcdef", kInstanceID.size() + 1),
            std::string::npos);
  // The "." disappears in the final path, so the digest and with it the id stay the same.
  env.Set("YELD_HOME", (tmp / "other" / "." / "data").string());
  EXPECT_EQ(InstanceFor(env)->id, got->id);
}

TEST(WindowCalls, TheWaitEndsWhenTheLastCallDoesOrWhenItsTimeIsUp) {
  using namespace std::chrono_literals;
  RunningCalls calls;
  // With no call running, even a limit of zero reports success.
  EXPECT_EQ(calls.Wait(0ms), 0);
  calls.Begin();
  calls.Begin();
  // Both calls end after about 50 ms on another thread, while the main thread is already waiting.
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    calls.End();
    calls.End();
  });
  // A bound far longer than the calls take: the wait ends with them.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(calls.Wait(60s), 0);
  // Well under the 60 second bound, yet generous to a slow machine: it shows that the last End
  // woke the wait, not the time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  late.join();
  // A call that never ends keeps the program only as long as the bound.
  calls.Begin();
  // The one call left is returned as the count, the number Run prints when it gives up waiting.
  EXPECT_EQ(calls.Wait(10ms), 1);
  calls.End();
}

}  // namespace
}  // namespace yeld::desktop
