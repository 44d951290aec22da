/*
 * Checks how the delete guard's counts are read from delete-guard.jsonl in a temporary folder,
 * from a missing file to a malformed one.
 */
#include "cli/stats/stats.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace yeld::cli::stats {
namespace {

TEST(DeleteGuardCountsTest, CountsDenialsBurialsAndOverlongLines) {
  yeld::testing::TempDir d;
  auto none = ReadCounts(d.str());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Denied + none->Buried + none->Oversized, 0);

  // The long line is 8 * 1048576 + 1 = 8388609 bytes: it counts as oversized and reading goes on
  // after it. Buried adds up the count fields, 3 + 2 = 5, while the CRLF ending and the empty line
  // do no harm.
  yeld::testing::WriteFileBytes(d / "delete-guard.jsonl",
                                "{\"kind\":\"denied\",\"command\":\"rm -rf x\"}\n"
                                "{\"kind\":\"buried\",\"count\":3}\r\n"
                                "\n"
                                "{\"kind\":\"denied\"}\n" +
                                    std::string(8u << 20 | 1, 'x') + "\n" +
                                    "{\"kind\":\"buried\",\"count\":2}\n");
  auto counts = ReadCounts(d.str());
  ASSERT_TRUE(counts) << counts.error().Message();
  EXPECT_EQ(counts->Denied, 2);
  EXPECT_EQ(counts->Buried, 5);
  EXPECT_EQ(counts->Oversized, 1);

  // A short line that is not JSON fails the whole read, even after a valid one.
  yeld::testing::WriteFileBytes(d / "delete-guard.jsonl", "{\"kind\":\"denied\"}\nnot json\n");
  auto broken = ReadCounts(d.str());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind("delete guard audit: ", 0), 0u) << broken.error().Message();
}

}  // namespace
}  // namespace yeld::cli::stats
