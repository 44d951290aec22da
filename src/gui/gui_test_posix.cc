#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/fileio/fileio.h"
#include "gui/test_fixture.h"

namespace yeld::gui {
namespace {

namespace stdfs = std::filesystem;

// A log that is not a regular file is refused at once: a pipe is not waited on, a link is not
// followed to what it names.
using testing::GuiTest;

TEST_F(GuiTest, LogsReadOnlyRegularFiles) {
  const stdfs::path fifo = stdfs::path(data) / "hook.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const stdfs::path secret = stdfs::path(work) / "secret";
  yeld::testing::WriteFileBytes(secret, "secret\n");
  stdfs::create_symlink(secret, stdfs::path(data) / "yeldd.log");
  stdfs::create_directory(stdfs::path(data) / "audit.jsonl");
  for (const char* source : {"hook.log", "yeldd.log", "audit.jsonl"}) {
    auto got = api->Logs({source, 0, "", "", "", ""});
    ASSERT_FALSE(got.has_value()) << source;
    EXPECT_EQ(got.error().Message(),
              "open " + (stdfs::path(data) / source).string() + ": not a regular file");
  }
}

// Another program holding the graveyard answers the page with the lock's error, not a hang.
// (Under Wine the bounded wait of this test ends in a crash inside the lock wait, left for the
// lock's own owners; the test runs on Linux.)
TEST_F(GuiTest, AReadingWaitsBoundedForALockAnotherProgramHolds) {
  ASSERT_TRUE(api->BuryPaths({File("a.txt")}, "").has_value());
  lifecycle::Service svc = lifecycle::testing::MakeService(data, *native);
  auto engine = std::make_shared<registration::Engine>(registration::Engine::For(svc));
  Dependencies deps{engine, &engine->Svc, config, "/opt/yeld", "/opt/yeldd", nullptr,
                    std::chrono::milliseconds(200)};
  auto bounded = API::New(std::move(deps));
  ASSERT_TRUE(bounded.has_value());
  auto held = fileio::LockFile((stdfs::path(data) / "graveyard.lock").string(), true);
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  const auto start = std::chrono::steady_clock::now();
  auto page = (*bounded)->Graveyard(GraveyardQuery{});
  auto summary = (*bounded)->Summary();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(page.has_value());
  EXPECT_NE(page.error().Message().find("graveyard.lock"), std::string::npos)
      << page.error().Message();
  EXPECT_FALSE(summary.has_value());
  (*held)();
  EXPECT_TRUE((*bounded)->Graveyard(GraveyardQuery{}).has_value());
}

}  // namespace
}  // namespace yeld::gui
