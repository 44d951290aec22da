// `yeld update` as a user runs it, against a release server on the loopback: the check reports
// the newer release, --apply hands over to a copy that replaces the programs of the folder
// holding yeld, and a release that fails its proof leaves the programs as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "e2e_support.h"
#include "procrun/procrun.h"
#include "update/test_server.h"
#include "update/testing_archive.h"
#include "userdirs/sha256.h"

namespace yeld::e2e {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using update::testing::Reply;
using update::testing::Seen;

const std::string kArchive = "velmoria_2.5.0_linux_amd64.tar.gz";
const std::string kNewYeld = "#!/bin/sh\necho 'yeld version 2.5.0'\n";

struct updateHome {
  Home home;
  update::testing::Server server;
  stdfs::path install = stdfs::path(home.root()) / "install";
  std::string archive = update::testing::TarGz({{"yeld", kNewYeld}, {"yeldd", "#!/bin/sh\necho new daemon\n"}});
  std::string sums = userdirs::Sha256Hex(archive) + "  " + kArchive + "\n";

  updateHome() {
    stdfs::create_directories(install);
    // The updater's copy is made in the temporary folder: this home's, removed with it.
    stdfs::create_directories(stdfs::path(home.root()) / "tmp");
    home.Set("TMPDIR", (stdfs::path(home.root()) / "tmp").string());
    stdfs::copy_file(YELD_BINARY, install / "yeld");
    stdfs::copy_file(YELDD_BINARY, install / "yeldd");
    home.Set("YELD_UPDATE_RELEASES_URL", server.base());
    home.Set("YELD_UPDATE_BASE_URL", server.base());
    server.handle([this](const Seen& s) {
      if (s.path == "/repos/quorvane/velmoria/releases/latest") {
        return Reply{200, {}, R"({"tag_name":"v2.5.0","name":"Cairnbox 2.5.0","body":"Faster.",)"
                              R"("html_url":"https://github.com/quorvane/velmoria/releases/tag/v2.5.0"})"};
      }
      if (s.path == "/v2.5.0/checksums.txt") return Reply{200, {}, sums};
      if (s.path == "/v2.5.0/" + kArchive) return Reply{200, {}, archive};
      return Reply{404, {}, ""};
    });
  }
  Ran run(const std::string& program, const std::vector<std::string>& args) {
    procrun::Command cmd;
    cmd.path = program;
    cmd.args = args;
    cmd.env = home.Environment();
    cmd.dir = home.work();
    cmd.timeout = 60s;
    const procrun::Output out = procrun::RealRunner().Run(Context(), cmd);
    return Ran{out.out, out.err, out.exit_code};
  }
  Ran yeld(const std::vector<std::string>& args) { return run((install / "yeld").string(), args); }
  // The copy reports in update-apply.json when it is done.
  std::string waitForOutcome() {
    const stdfs::path record = stdfs::path(home.data()) / "update-apply.json";
    for (int i = 0; i < 600 && !stdfs::exists(record); ++i) std::this_thread::sleep_for(100ms);
    return stdfs::exists(record) ? home.Read(record.string()) : std::string();
  }
};

TEST(UpdateE2ETest, CheckReportsTheNewerRelease) {
  updateHome h;
  const Ran ran = h.yeld({"update", "--check"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "Current: 2.4.0\nLatest: 2.5.0\nNewer: true\nAutomatic checks: true\nChannel: other\n"
            "Update: run yeld update --apply (replaces only Cairnbox's own programs in this folder)\n"
            "Release: https://github.com/quorvane/velmoria/releases/tag/v2.5.0\n");
  const Ran again = h.yeld({"update"});
  EXPECT_EQ(again.out, ran.out) << "the status reads the cache";
}

TEST(UpdateE2ETest, ApplyInstallsTheReleaseInPlace) {
  updateHome h;
  ASSERT_EQ(h.yeld({"update", "--check"}).code, 0);
  const Ran ran = h.yeld({"update", "--apply"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_TRUE(ran.out.starts_with("Update to 2.5.0 scheduled; progress log: " + h.home.data() + "/update-")) << ran.out;
  const std::string outcome = h.waitForOutcome();
  EXPECT_NE(outcome.find("\"success\":true"), std::string::npos) << outcome;
  EXPECT_EQ(h.yeld({"--version"}).out, "yeld version 2.5.0\n");
  EXPECT_EQ(h.run((h.install / "yeldd").string(), {}).out, "new daemon\n");
  EXPECT_NE(h.home.Read((stdfs::path(h.home.data()) / "update-progress.json").string()).find("\"phase\":\"done\""),
            std::string::npos);
  EXPECT_NE(outcome.find("\"version\":\"2.5.0\""), std::string::npos) << outcome;
  // The previous programs wait in the staging folder beside the installation.
  bool kept = false;
  for (const auto& e : stdfs::directory_iterator(h.install)) {
    if (e.path().filename().string().starts_with(".velmoria-update-")) {
      kept = stdfs::exists(e.path() / "old" / "yeld");
    }
  }
  EXPECT_TRUE(kept);
}

TEST(UpdateE2ETest, ARefusedReleaseLeavesTheProgramsRunning) {
  const struct {
    std::string what, error;
    std::function<void(updateHome&)> spoil;
  } cases[] = {
      {"digest mismatch", "SHA-256 mismatch for " + kArchive + "; refusing to install",
       [](updateHome& h) { h.sums = std::string(64, '0') + "  " + kArchive + "\n"; }},
      {"asset not listed", "expected exactly one SHA-256 entry for " + kArchive + " in checksums.txt; found 0",
       [](updateHome& h) { h.sums = "\n"; }},
      {"extra and missing members", "release archive is missing yeldd; refusing to install",
       [](updateHome& h) {
         h.archive = update::testing::TarGz({{"yeld", kNewYeld}, {"../yeldd", "x"}, {"notes.txt", "x"}});
         h.sums = userdirs::Sha256Hex(h.archive) + "  " + kArchive + "\n";
       }},
  };
  for (const auto& c : cases) {
    updateHome h;
    ASSERT_EQ(h.yeld({"update", "--check"}).code, 0) << c.what;
    c.spoil(h);
    const Ran ran = h.yeld({"update", "--apply"});
    ASSERT_EQ(ran.code, 0) << c.what << ": " << ran.err;
    const std::string outcome = h.waitForOutcome();
    EXPECT_NE(outcome.find("\"success\":false"), std::string::npos) << c.what << ": " << outcome;
    EXPECT_NE(outcome.find(c.error), std::string::npos) << c.what << ": " << outcome;
    EXPECT_EQ(h.yeld({"--version"}).out, "yeld version 2.4.0\n") << c.what;
  }
}

TEST(UpdateE2ETest, TheDaemonsCheckFillsTheCache) {
  updateHome h;
  h.home.Set("YELD_TEST_NO_UPDATE", "0");
  const Ran once = h.run(YELDD_BINARY, {"--once", "--home", h.home.data(), "--config-dir", h.home.root() + "/config"});
  EXPECT_EQ(once.code, 0) << once.err;
  const std::string cache = h.home.Read(h.home.data() + "/update.json");
  EXPECT_NE(cache.find("\"version\": \"2.5.0\""), std::string::npos) << cache;
  EXPECT_EQ(h.server.seen().size(), 1u);
  // A day has not passed: the next round asks nothing.
  EXPECT_EQ(h.run(YELDD_BINARY, {"--once", "--home", h.home.data(), "--config-dir", h.home.root() + "/config"}).code, 0);
  EXPECT_EQ(h.server.seen().size(), 1u);
  // With automatic checks off nothing is asked at all.
  updateHome off;
  off.home.Set("YELD_TEST_NO_UPDATE", "0");
  off.home.Config("[update]\ncheck = false\n");
  EXPECT_EQ(off.run(YELDD_BINARY, {"--once", "--home", off.home.data(), "--config-dir", off.home.root() + "/config"}).code, 0);
  EXPECT_EQ(off.server.seen().size(), 0u);
}

TEST(UpdateE2ETest, NothingNewerIsRefusedInTheForeground) {
  updateHome h;
  const Ran ran = h.yeld({"update", "--apply"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "yeld: no newer stable release; run yeld update --check to refresh release information\n");
  EXPECT_FALSE(stdfs::exists(stdfs::path(h.home.data()) / "update-apply.json"));
}

}  // namespace
}  // namespace yeld::e2e
