/*
 * Checks the folder functions with variables held in a MapEnv and folders made under a temporary
 * directory. Tests change one variable at a time and compare the answer with a path joined by
 * hand. Expectations go through JoinPath, Separator and NamesIgnoreCase so that shared cases run
 * on both platforms, and cases tied to one platform are skipped on the other.
 */
#include "userdirs/userdirs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hashing/sha256.h"
#include "support/temp_dir.h"
#include "userdirs/paths.h"

namespace yeld::userdirs {
namespace {

namespace fsys = std::filesystem;
using procrun::MapEnv;

// An environment whose home and data folders lie in a temporary folder, in the variables both
// platforms read.
struct Fixture {
  // The order of the members matters: home is read from tmp, data and roaming are built from home,
  // and env uses all three.
  testing::TempDir tmp;
  std::string home = tmp.str();
  std::string data = JoinPath(home, "local");
  std::string roaming = JoinPath(home, "roaming");
  MapEnv env{{"HOME", home},         {"USERPROFILE", home},    {"XDG_DATA_HOME", data},
             {"LOCALAPPDATA", data}, {"XDG_CONFIG_HOME", roaming}, {"APPDATA", roaming}};
};

// u8string yields char8_t, so the bytes are copied one by one into a std::string that stays UTF-8
// on either platform.
std::string Cwd() {
  auto u8 = fsys::current_path().u8string();
  return std::string(u8.begin(), u8.end());
}

TEST(KnownFolders, DataAndConfigFollowTheirOverrides) {
  Fixture f;
  EXPECT_EQ(Data(f.env).path, JoinPath(f.data, "velmoria"));
  EXPECT_EQ(Config(f.env).path, JoinPath(f.roaming, "velmoria"));
  EXPECT_EQ(Home(f.env).path, f.home);

  f.env.Set("YELD_HOME", "relative-data");
  EXPECT_EQ(Data(f.env).path, JoinPath(Cwd(), "relative-data"));
  // The trailing separator has to disappear, because DirectoryAbs cleans its result.
  f.env.Set("YELD_HOME", JoinPath(f.home, "d") + Separator());
  EXPECT_EQ(Data(f.env).path, JoinPath(f.home, "d"));
  // YELD_HOME is still set here, which shows that the lock folder ignores it.
  EXPECT_EQ(RegistryLocks(f.env).path, JoinPath(f.data, "velmoria", "registry-locks"));
  f.env.Set("YELD_CONFIG_DIR", JoinPath(f.home, "cfg"));
  EXPECT_EQ(Config(f.env).path, JoinPath(f.home, "cfg"));
  // An empty override counts as unset.
  f.env.Set("YELD_HOME", "");
  EXPECT_EQ(Data(f.env).path, JoinPath(f.data, "velmoria"));
}

TEST(KnownFolders, MissingBaseFolderIsAnError) {
  MapEnv env;
  for (Dir d : {Data(env), DefaultData(env), RegistryLocks(env), Config(env), Home(env)}) {
    EXPECT_TRUE(d.err);
    EXPECT_EQ(d.path, "");
  }
  if (Separator() == '\\') {
    EXPECT_EQ(Data(env).err.Message(), "%LOCALAPPDATA% is not set");
  }
  // An override serves Data without any base folder, while RegistryLocks needs the base and so
  // still fails.
  env.Set("YELD_HOME", Cwd());
  EXPECT_FALSE(Data(env).err);
  EXPECT_TRUE(RegistryLocks(env).err);
}

TEST(KnownFolders, SpellingsNormalisationWouldChangeAreRefused) {
  if (Separator() != '\\') GTEST_SKIP() << "Linux names are never respelled";
  Fixture f;
  // The system would drop the dot or blank that ends the name, and so name another folder.
  f.env.Set("YELD_HOME", JoinPath(f.home, "dir.", "x"));
  // The refused name is a parent, not the last part, so this holds only if DirectoryAbs walks up
  // the path.
  EXPECT_TRUE(Data(f.env).err.Message().starts_with("Windows drops the dot or space that ends a name"))
      << Data(f.env).err.Message();
  // YELD_HOME still holds the refused path, but DefaultData does not read it, so the error must
  // come from LOCALAPPDATA.
  f.env.Set("LOCALAPPDATA", JoinPath(f.home, "trailing "));
  EXPECT_TRUE(
      DefaultData(f.env).err.Message().starts_with("Windows drops the dot or space that ends a name"))
      << DefaultData(f.env).err.Message();
}

TEST(KnownFolders, UserHomeMovesTheUserFolders) {
  Fixture f;
  std::string user = JoinPath(f.home, "user");
  f.env.Set("YELD_USER_HOME", user);
  EXPECT_EQ(Home(f.env).path, user);
  EXPECT_EQ(Desktop(f.env).path, JoinPath(user, "Desktop"));
  EXPECT_EQ(Downloads(f.env).path, JoinPath(user, "Downloads"));
  // Neither screenshots folder exists under this home, so the first name is the answer.
  EXPECT_EQ(Screenshots(f.env).path, JoinPath(user, "Pictures", "Screenshots"));
  EXPECT_EQ(Programs(f.env).path, platform::ProgramsUnderHome(user));
  f.env.Set("YELD_START_MENU_DIR", JoinPath(f.home, "menu"));
  EXPECT_EQ(Programs(f.env).path, JoinPath(f.home, "menu"));
}

TEST(KnownFolders, XdgUserDirectoriesOnLinux) {
  if (Separator() == '\\') GTEST_SKIP() << "the shell's known folders are asked on Windows";
  Fixture f;
  fsys::create_directories(f.roaming);
  // The fixture points XDG_CONFIG_HOME at roaming, so UserDir looks for the file there.
  testing::WriteFileBytes(fsys::path(f.roaming) / "user-dirs.dirs",
                          "# written by xdg-user-dirs-update\n"
                          "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n"
                          "XDG_PICTURES_DIR=\"/elsewhere/Pics\"\n"
                          "XDG_DESKTOP_DIR=\"$HOME/\"\n");
  EXPECT_EQ(Downloads(f.env).path, JoinPath(f.home, "Fetched"));
  // The entry $HOME/ cleans to the home itself and is passed over, which leaves the default name.
  EXPECT_EQ(Desktop(f.env).path, JoinPath(f.home, "Desktop"));
  EXPECT_EQ(Screenshots(f.env).path, "/elsewhere/Pics/Screenshots");
  EXPECT_EQ(Programs(f.env).path, JoinPath(f.data, "applications"));
}

TEST(KnownFolders, ScreenshotsUnderPicturesPrefersExistingFolders) {
  testing::TempDir tmp;
  struct Case {
    std::vector<std::string> present;
    std::string want;
  } cases[] = {
      {{}, "Screenshots"},
      {{"屏幕截图"}, "屏幕截图"},
      {{"屏幕截图", "Screenshots"}, "Screenshots"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own parent, p0 to p2, so folders made for one cannot affect the next.
    std::string pictures = JoinPath(tmp.str(), std::string("p") + std::to_string(n++));
    fsys::create_directories(fsys::u8path(pictures));
    // u8path reads the bytes as UTF-8; on Windows a plain narrow string would be read in the
    // system's code page and could name another folder.
    for (const auto& name : c.present) fsys::create_directories(fsys::u8path(JoinPath(pictures, name)));
    EXPECT_EQ(ScreenshotsUnderPictures(pictures), JoinPath(pictures, c.want));
  }
}

TEST(KnownFolders, ReceiptPathHashesTheCleanedAbsolutePath) {
  Fixture f;
  f.env.Set("YELD_HOME", JoinPath(f.home, "data"));
  std::string target = JoinPath(f.home, "Some", "File.txt");
  // The added separator must not reach the hash, since the key is made from the cleaned path.
  auto receipt = ReceiptPath(f.env, target + Separator(), "receipts", ".json");
  ASSERT_TRUE(receipt.has_value()) << receipt.error().Message();
  std::string key = NamesIgnoreCase() ? std::string() : target;
  if (NamesIgnoreCase()) {
    // Adding 32 lower-cases an ASCII letter: S is 83 and s is 115. Spelling the folding out here
    // keeps the expected key independent of ReceiptPath.
    for (char c : target) key.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  }
  EXPECT_EQ(*receipt, JoinPath(f.home, "data", "receipts", hashing::Sha256Hex(key) + ".json"));

  auto upper = ReceiptPath(f.env, JoinPath(f.home, "SOME", "FILE.txt"), "receipts", ".json");
  // Spellings that differ in case share a receipt exactly where names ignore case.
  EXPECT_EQ(*upper == *receipt, NamesIgnoreCase());
  // A relative path must give the same receipt as its full spelling under the working directory.
  auto relative = ReceiptPath(f.env, "x.txt", "r", "");
  EXPECT_EQ(*relative, *ReceiptPath(f.env, JoinPath(Cwd(), "x.txt"), "r", ""));
}

}  // namespace
}  // namespace yeld::userdirs
