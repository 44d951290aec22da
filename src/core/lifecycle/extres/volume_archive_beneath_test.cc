// The platform layer of the archive folders: names are taken one element at a time beneath an
// open folder, and a link is never followed, on either system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/lifecycle/extres/volume_archive.h"
#include "support/temp_dir.h"

namespace yeld::lifecycle::volumes {
namespace {

namespace stdfs = std::filesystem;

std::string readAll(extres::GraveFile& f) {
  std::string out;
  char buf[7];
  for (;;) {
    auto got = f.Read(buf, sizeof buf);
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

TEST(ArchiveBeneath, NamesStayBeneathTheFolderAndLinksAreNeverFollowed) {
  testing::TempDir tmp;
  const stdfs::path root = stdfs::path(tmp.path()) / "root";
  stdfs::create_directories(root / "sub");
  std::ofstream(root / "sub" / "volume.tar", std::ios::binary) << "archive bytes";
  stdfs::create_directories(stdfs::path(tmp.path()) / "outside");
  std::ofstream(stdfs::path(tmp.path()) / "outside" / "secret", std::ios::binary) << "secret";
  std::error_code linkErr;
  stdfs::create_directory_symlink(stdfs::path(tmp.path()) / "outside", root / "away", linkErr);
  if (!linkErr) stdfs::create_symlink(stdfs::path(tmp.path()) / "outside" / "secret", root / "sub" / "link", linkErr);

  auto top = openDirectory(root.string());
  ASSERT_TRUE(top) << top.error().Message();
  auto sub = openDirBeneath(*top, "sub");
  ASSERT_TRUE(sub) << sub.error().Message();

  // A file: its kind and size, its bytes, and again after a rewind.
  entryStat st;
  auto file = openFileBeneath(*sub, "volume.tar", st);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_TRUE(st.regular);
  EXPECT_EQ(st.size, 13);
  EXPECT_EQ(readAll(**file), "archive bytes");
  ASSERT_FALSE((*file)->Rewind());
  EXPECT_EQ(readAll(**file), "archive bytes");
  file->reset();

  auto seen = statBeneath(*top, "sub");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->exists && seen->dir);
  seen = statBeneath(*sub, "nothing");
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->exists);

  // A name that leaves the folder, or names no plain entry of it, is refused.
  for (const char* name : {"..", "../outside/secret", "sub\\volume.tar", "", "volume.tar:stream"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(openDirBeneath(*top, name));
    entryStat ignored;
    EXPECT_FALSE(openFileBeneath(*top, name, ignored));
  }

  // A small file written, replaced and removed; a missing one is told apart.
  ASSERT_FALSE(writeBeneath(*sub, "volume.tar.json", "{}"));
  ASSERT_FALSE(writeBeneath(*sub, "volume.tar.json", "{\"v\":1}"));
  auto manifest = openFileBeneath(*sub, "volume.tar.json", st);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(readAll(**manifest), "{\"v\":1}");
  manifest->reset();
  EXPECT_FALSE(unlinkBeneath(*sub, "volume.tar.json", false));
  Error gone = unlinkBeneath(*sub, "volume.tar.json", false);
  EXPECT_TRUE(gone && missing(gone)) << gone.Message();

  if (linkErr) {
    closeDir(*sub);
    closeDir(*top);
    GTEST_SKIP() << "symbolic links cannot be made here: " << linkErr.message();
  }
  // Links: seen as links, never opened, never written through, removed as themselves.
  seen = statBeneath(*sub, "link");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->link);
  EXPECT_FALSE(openFileBeneath(*sub, "link", st));
  EXPECT_FALSE(openDirBeneath(*top, "away"));
  EXPECT_TRUE(writeBeneath(*sub, "link", "overwritten"));
  EXPECT_FALSE(unlinkBeneath(*sub, "link", false));
  std::ifstream secret(stdfs::path(tmp.path()) / "outside" / "secret", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "secret");
  closeDir(*sub);
  closeDir(*top);
}

}  // namespace
}  // namespace yeld::lifecycle::volumes
