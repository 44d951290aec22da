// Shell links made and read back through the shell's link object, as the Start-menu and desktop shortcuts
// to the window are.
#include "shellint/shortcut.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "errors/utf16.h"
#include "support/temp_dir.h"

namespace yeld::shellint::shortcut {
namespace {

TEST(ShortcutTest, AShortcutKeepsItsTargetAndDescription) {
  yeld::testing::TempDir tmp;
  const std::string target = tmp.str() + "\\bin folder\\yeld-gui.exe";
  std::filesystem::create_directories(std::filesystem::path(utf16::Widen(tmp.str() + "\\bin folder")));
  std::ofstream(std::filesystem::path(utf16::Widen(target)), std::ios::binary) << "MZ";
  auto bytes = Encode(target);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  // A shell link starts with its header size, 0x4C, and the link class id.
  ASSERT_GE(bytes->size(), 76u);
  EXPECT_EQ(bytes->substr(0, 4), std::string("\x4C\0\0\0", 4));
  auto stored = Target(*bytes);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(CompareStringOrdinal(utf16::Widen(*stored).c_str(), -1, utf16::Widen(target).c_str(), -1, TRUE), CSTR_EQUAL)
      << *stored;
  auto description = Description(*bytes);
  ASSERT_TRUE(description) << description.error().Message();
  EXPECT_EQ(*description, kDescription);
  // Bytes that are no shortcut are refused.
  EXPECT_FALSE(Target("not a shortcut at all"));
}

}  // namespace
}  // namespace yeld::shellint::shortcut
