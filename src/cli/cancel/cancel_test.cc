/*
 * Checks the cancel receipt for container and other kinds, in English and Simplified Chinese, and
 * with a path that tries to forge a second receipt.
 */
#include "cli/cancel/cancel.h"

#include <gtest/gtest.h>

namespace yeld::cli::cancel {
namespace {

TEST(CanceledLineTest, ContainersAreKeptEverythingElseStaysOnDisk) {
  const struct {
    std::string kind;
    std::string want;
  } cases[] = {
      {"", "#7 canceled /w/a (kept on disk)\n"},
      {"docker-volume", "#7 canceled /w/a (kept on disk)\n"},
      {"container", "#7 canceled /w/a (container kept)\n"},
      {"podman-container", "#7 canceled /w/a (container kept)\n"},
      {"nerdctl-container", "#7 canceled /w/a (container kept)\n"},
  };
  for (const auto& c : cases) {
    ledger::Item item;
    item.ID = 7;
    item.Kind = c.kind;
    item.Path = "/w/a";
    EXPECT_EQ(CanceledLine(i18n::NewLocalizer(i18n::English), item), c.want) << c.kind;
  }
  // Kind stays empty here, so both checks below expect the on-disk wording.
  ledger::Item item;
  item.ID = 3;
  item.Path = "/w/b";
  EXPECT_EQ(CanceledLine(i18n::NewLocalizer(i18n::SimplifiedChinese), item),
            "#3 已取消 /w/b（仍保留在磁盘上）\n");
  // The path holds a line break followed by a fake receipt for #4. Escaped as \n, it stays inside
  // the one line of #3.
  item.Path = "/w/\x1b[1Ab\n#4 canceled /w/c";
  EXPECT_EQ(CanceledLine(i18n::NewLocalizer(i18n::English), item),
            "#3 canceled /w/\\x1b[1Ab\\n#4 canceled /w/c (kept on disk)\n");
}

}  // namespace
}  // namespace yeld::cli::cancel
