#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "hook/log.h"
#include "support/temp_dir.h"

namespace yeld::hook {
namespace {

// A FIFO where the log should be is neither opened for writing (which would wait for a reader)
// nor turned over.
TEST(LogPosixTest, AFifoInPlaceOfTheLogIsNotWaitedFor) {
  yeld::testing::TempDir tmp;
  const std::string home = tmp.str();
  ASSERT_EQ(::mkfifo((home + "/hook.log").c_str(), 0600), 0);
  Logf(home, "dropped");
  struct stat st {};
  ASSERT_EQ(::lstat((home + "/hook.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(std::filesystem::exists(home + "/hook.log.1"));
}

// Older lines of a discovery denial name POSIX paths here; the comparison of paths with the
// folders is tested on both platforms with the discovery limits.
TEST(IsErrorLogLineTest, SkipsAndOlderSystemFolderDenials) {
  const std::vector<std::string> folders = {"/usr", "/opt/tools"};
  const std::string diag = R"({"user":"u","operation":"resolve project directory","path":"/usr/lib/x"})";
  const std::string older = R"(claude SessionStart: "discover project from \"/usr/lib\": resolve project directory /usr/lib/x: permission denied"; session="s")";
  const struct {
    std::string line;
    bool error;
  } cases[] = {
      {"2026-01-02T03:04:05Z skip: project discovery unavailable; event=\"Stop\"", false},
      {"2026-01-02T03:04:05Z claude: input: \"x\"; event_hint=\"unknown\"", true},
      {"2026-01-02T03:04:05Z " + older + "; permission_diagnostic=" + diag, false},
      {std::string("T ") + R"(claude Stop: "discover project from \"/usr\": resolve project directory /usr/lib/x:  Access Is Denied. "; x)" "; permission_diagnostic=" + diag, false},
      {"T " + older + "; permission_diagnostic=" + R"({"operation":"resolve project directory","path":"/usrlocal/x"})", true},
      {"T " + older + "; permission_diagnostic=" + R"({"operation":"open","path":"/usr/lib/x"})", true},
      {"T " + older, true},
      {std::string("T ") + R"(claude SessionStart: "discover project from \"/usr/lib\": resolve project directory /usr/lib/x: file not found")" + "; permission_diagnostic=" + diag, true},
      {std::string("T ") + R"(claude SessionStart: "discover project from \"/home/u\": open /home/u/.git: permission denied")", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsErrorLogLine(c.line, folders), c.error) << c.line;
}

}  // namespace
}  // namespace yeld::hook
