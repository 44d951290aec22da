// The about-and-updates card's methods as the page calls them, against a release server on the
// loopback and an installation folder of the test's own.
#include <gtest/gtest.h>

#include <filesystem>

#include "gui/test_fixture.h"
#include "support/temp_dir.h"
#include "update/test_server.h"

namespace yeld::gui {
namespace {

namespace stdfs = std::filesystem;
using update::testing::Reply;
using update::testing::Seen;

// The tag carries a leading v, but the replies are expected to show 2.5.0 without it.
constexpr std::string_view kRelease =
    R"({"tag_name":"v2.5.0","name":"Cairnbox 2.5.0","body":"Faster.",)"
    R"("html_url":"https://github.com/quorvane/velmoria/releases/tag/v2.5.0","published_at":"2026-12-20T08:00:00Z"})";

// Runs the card against a window rebuilt with its own executable path, version 2.4.0 and a checker
// that asks the loopback server. The release served is 2.5.0, so a successful check finds
// something newer.
class GuiUpdate : public testing::GuiTest {
 protected:
  void SetUp() override {
    // Must come first: it creates the folders and the first API, whose dependencies are reused
    // below.
    GuiTest::SetUp();
    // A folder holding the release's programs as plain files, so the window may replace them.
    install = (tmp / "install").string();
    stdfs::create_directories(install);
    for (const char* name : {"yeld", "yeldd"}) yeld::testing::WriteFileBytes(stdfs::path(install) / name, "#!/bin/sh\n");
    // The handler reads status through this at the time of the request, so a test can change it
    // after the set-up. Any other path, the mirror's included, gets a 404, so the fallback has no
    // release to offer.
    server.handle([this](const Seen& s) {
      if (s.path == "/repos/quorvane/velmoria/releases/latest") return Reply{status, {}, std::string(kRelease)};
      return Reply{404, {}, ""};
    });
    // Keeps the engine, the configuration folder and the fixed clock of the base fixture, and
    // changes just what concerns updates.
    Dependencies deps = api->deps();
    deps.Executable = (stdfs::path(install) / "yeld").string();
    deps.Version = "2.4.0";
    // Now and Version stay unset, so updateInfo fills them with the window's clock and its
    // version.
    update::Checker checker;
    checker.BaseURL = server.base();
    checker.MirrorURL = server.base() + "/download/latest.json";
    checker.Home = "/elsewhere";  // always replaced by the window's data directory
    deps.UpdateChecker = checker;
    auto made = API::New(std::move(deps));
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    // The bindings were built over the old API object. They go before it is replaced, so that they
    // never outlive what they refer to.
    bindings.reset();
    api = std::move(*made);
    bindings = std::make_unique<Bindings>(*api);
  }
  std::string Data(const std::string& name) { return (stdfs::path(data) / name).string(); }

  update::testing::Server server;
  int status = 200;
  std::string install;
};

TEST_F(GuiUpdate, WithoutACheckTheCardShowsThisInstallation) {
  // With no update.json there is no latest version, and the empty release members drop out of the
  // reply.
  EXPECT_EQ(Call("Update", "[]"), R"({"current":"2.4.0","newer":false,"enabled":true,"channel":"other","canApply":false})")
      << "nothing pending: the folder is not probed";
  EXPECT_TRUE(server.seen().empty()) << "Update never asks the network";
  // The argument count is checked by the bindings, before the method runs.
  EXPECT_EQ(Call("Update", "[1]"), "error: Update takes 0 argument(s), got 1");
}

TEST_F(GuiUpdate, CheckUpdateAsksEvenWithAutomaticChecksOff) {
  // CheckUpdate forces the check, so the switch doesn't stop it. The reply still reports the
  // switch as off.
  WriteConfig("[update]\ncheck = false\n");
  EXPECT_EQ(Call("CheckUpdate", "[]"),
            R"({"current":"2.4.0","latest":"2.5.0","newer":true,"name":"Cairnbox 2.5.0","notes":"Faster.",)"
            R"("url":"https://github.com/quorvane/velmoria/releases/tag/v2.5.0","published":"2026-12-20T08:00:00Z",)"
            R"("checkedAt":"2026-12-25T10:00:00Z","enabled":false,"channel":"other","canApply":true})");
  // A single request: the mirror isn't asked once the first address has answered.
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].Header("User-Agent"), "Velmoria/2.4.0");
  EXPECT_TRUE(stdfs::exists(Data("update.json"))) << "the check fills the window's own cache";
  // The cache is what Update shows afterwards, without asking again.
  EXPECT_NE(Call("Update", "[]").find(R"("latest":"2.5.0","newer":true)"), std::string::npos);
  // Still the one request from CheckUpdate, which shows that Update read the file only.
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(GuiUpdate, FailuresOfTheCheckAreShownNotThrown) {
  // The body is still the full release, so this also shows that the status decides and the body of
  // a refusal is not used.
  status = 403;
  const std::string got = Call("CheckUpdate", "[]");
  EXPECT_NE(got.find(R"("error":"GitHub releases: HTTP 403")"), std::string::npos) << got;
  // No earlier check has filled the cache, so there is no version to show beside the error.
  EXPECT_EQ(got.find("\"latest\""), std::string::npos) << got;
  // A damaged cache is the card's error text, not the call's.
  yeld::testing::WriteFileBytes(Data("update.json"), "{");
  EXPECT_NE(Call("Update", "[]").find(R"("error":"read update cache: )"), std::string::npos);
}

TEST_F(GuiUpdate, BlockedInstallationsSayWhy) {
  // The check that follows is needed as well: the folder is judged only once a newer release is
  // known, so without it Update would give no reason.
  stdfs::remove(stdfs::path(install) / "yeldd");
  ASSERT_EQ(Call("CheckUpdate", "[]").find("\"error\""), std::string::npos);
  const std::string got = Call("Update", "[]");
  EXPECT_NE(got.find(R"("canApply":false,"applyBlocked":"files","applyDetail":"yeldd")"), std::string::npos) << got;
  // So does the updater when asked to start: nothing is copied or started.
  const std::string applied = Call("ApplyUpdate", "[]");
  // The same reason and file name that Update reported, here as a rejection of the call.
  EXPECT_EQ(applied,
            "error: in-app update is not available for this installation: the release programs are not all in this "
            "folder as plain files: yeldd; see the release page");
}

// No check has run in this test, so no release is known. The refusal must also leave no record
// behind, or the card would show an update that never started.
TEST_F(GuiUpdate, ApplyUpdateRefusesWithoutANewerRelease) {
  EXPECT_EQ(Call("ApplyUpdate", "[]"),
            "error: no newer stable release; run yeld update --check to refresh release information");
  EXPECT_FALSE(stdfs::exists(Data("update-apply.json")));
}

TEST_F(GuiUpdate, TheLastUpdateAndItsRecordErrors) {
  // The record has no version member, so the reply goes from at straight to success.
  yeld::testing::WriteFileBytes(Data("update-apply.json"),
                                R"({"targetVersion":"2.5.0","logPath":"/d/update-1.log","at":"2026-12-24T09:00:00Z",)"
                                R"("success":false,"error":"SHA-256 mismatch"})"
                                "\n");
  EXPECT_NE(Call("Update", "[]").find(R"("lastApply":{"targetVersion":"2.5.0","logPath":"/d/update-1.log",)"
                                      R"("at":"2026-12-24T09:00:00Z","success":false,"error":"SHA-256 mismatch"})"),
            std::string::npos);
  // Unlike a damaged update.json, which only fills the card's error text, a damaged record rejects
  // the call.
  yeld::testing::WriteFileBytes(Data("update-apply.json"), "not json");
  EXPECT_TRUE(Call("Update", "[]").starts_with("error: read last update: ")) << Call("Update", "[]");
  // updateInfo reads the configuration first, so the call now ends before it reaches the record,
  // which is still damaged.
  WriteConfig("[update\n");
  EXPECT_TRUE(Call("Update", "[]").starts_with("error: ")) << "an unreadable configuration fails the call";
  EXPECT_TRUE(Call("PlanUpdateCheck", "[true]").starts_with("error: "));
}

// An empty file text means that no file is written. That case has to stay first, because the later
// ones leave their file in place for the next.
TEST_F(GuiUpdate, ProgressIsTheUpdatersFile) {
  const struct {
    std::string file, reply;
  } cases[] = {
      {"", R"({"phase":""})"},
      {R"({"phase":"downloading","done":512,"total":2048})", R"({"phase":"downloading","done":512,"total":2048})"},
      {R"({"phase":"downloading","done":512,"total":-1})", R"({"phase":"downloading","done":512,"total":-1})"},
      {R"({"phase":"failed","error":"boom"})", R"({"phase":"failed","error":"boom"})"},
  };
  for (const auto& c : cases) {
    if (!c.file.empty()) yeld::testing::WriteFileBytes(Data("update-progress.json"), c.file + "\n");
    EXPECT_EQ(Call("UpdateProgress", "[]"), c.reply) << c.file;
  }
  // A file cut off in the middle is a rejection, not an empty progress.
  yeld::testing::WriteFileBytes(Data("update-progress.json"), "{");
  EXPECT_TRUE(Call("UpdateProgress", "[]").starts_with("error: "));
}

// Plan ids count up within one window, and a plan without changes uses one too: the first plan
// here is 1, the second 2. Adding a plan call in between shifts the ids expected below.
TEST_F(GuiUpdate, TheAutomaticCheckSwitchIsAPlan) {
  const std::string path = (stdfs::path(config) / "config.toml").string();
  // The leading comment is there to show that applying the plan changes the one value and keeps
  // the rest of the file.
  WriteConfig("# mine\n[update]\ncheck = true\n");
  // Already on: a plan without changes whose apply changes nothing.
  const std::string same = Call("PlanUpdateCheck", "[true]");
  EXPECT_EQ(same, R"({"id":"1","action":"updateCheck","changes":[]})");
  EXPECT_EQ(Call("ApplyPlan", R"(["1"])").find("\"error\""), std::string::npos);
  EXPECT_EQ(yeld::testing::ReadFileBytes(path), "# mine\n[update]\ncheck = true\n");

  // The path is put into the expected JSON as it is, so it must hold no character that JSON
  // escapes.
  EXPECT_EQ(Call("PlanUpdateCheck", "[false]"), R"({"id":"2","action":"updateCheck","changes":[{"target":")" + path +
                                                    R"(","before":"check=true","after":"check=false"}]})");
  EXPECT_EQ(yeld::testing::ReadFileBytes(path), "# mine\n[update]\ncheck = true\n") << "a plan writes nothing";
  const std::string applied = Call("ApplyPlan", R"(["2"])");
  EXPECT_EQ(applied.find("\"error\""), std::string::npos) << applied;
  EXPECT_EQ(yeld::testing::ReadFileBytes(path), "# mine\n[update]\ncheck = false\n");
  // Update reads the configuration anew on each call, so the applied change shows at once.
  EXPECT_NE(Call("Update", "[]").find(R"("enabled":false)"), std::string::npos);
  // Only the start of the message is compared; the rest is the decoder's wording.
  EXPECT_EQ(Call("PlanUpdateCheck", R"(["yes"])").rfind("error: PlanUpdateCheck: argument 1: ", 0), 0u);
}

}  // namespace
}  // namespace yeld::gui
