#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "registration/internal.h"
#include "support/env_posix.h"
#include "support/temp_dir.h"

namespace yeld::registration {
namespace {

// As mktemp(1): a TMPDIR that names a folder is it, one unset or empty leaves /tmp, and one that
// names no folder is an error that says which.
TEST(SystemTemp, IsTmpdirWhenItNamesAFolderElseTmp) {
  const yeld::testing::EnvRestored restore("TMPDIR");
  yeld::testing::TempDir tmp;
  const std::string own = tmp.path().string();
  const std::string file = (tmp.path() / "f").string();
  yeld::testing::WriteFileBytes(tmp.path() / "f", "x");
  const struct {
    std::optional<std::string> tmpdir;
    std::string want;  // the folder, or the error's start
    bool ok;
  } cases[] = {
      {own, own, true},
      {std::nullopt, "/tmp", true},
      {"", "/tmp", true},
      {file, "system temporary folder " + file + ": ", false},
      {own + "/missing", "system temporary folder " + own + "/missing: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir ? "TMPDIR=" + *c.tmpdir : "no TMPDIR");
    if (c.tmpdir) {
      ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    auto got = internal::SystemTemp();
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message().rfind(c.want, 0), 0u) << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace yeld::registration
