#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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

}  // namespace
}  // namespace yeld::gui
