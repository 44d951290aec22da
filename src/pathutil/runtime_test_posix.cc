#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "pathutil/pathutil.h"
#include "support/bind_mount.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace yeld::pathutil {
namespace {

std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? buf : "";
}

dev_t Device(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_dev;
}

TEST(Runtime, LinuxUsesThePosixDialect) {
  EXPECT_EQ(Separator(), '/');
  EXPECT_EQ(*Abs(""), Cwd());
  EXPECT_EQ(*Abs("rel/x/"), Cwd() + "/rel/x/");
  EXPECT_EQ(*Abs(R"(C:\x)"), Cwd() + R"(/C:\x)");
  EXPECT_EQ(*LongAbs("rel"), Cwd() + "/rel");
  EXPECT_EQ(Clean("/a/../b/"), "/b");
  EXPECT_EQ(Join({"/a", "b"}), "/a/b");
  EXPECT_TRUE(Unchanged("/a/con.").ok());
  EXPECT_FALSE(IsReservedLeaf("con"));
}

// A plain relative path spelt under the working directory is made absolute as Abs makes the path
// itself; any path Abs treats otherwise (absolute, empty, climbing, marked a folder) is left to it.
TEST(Runtime, PlainRelativePathsAreSpeltUnderTheSharedWorkingDir) {
  const std::optional<std::string> wd = SharedWorkingDir();
  ASSERT_TRUE(wd);
  EXPECT_EQ(*wd, Cwd());
  for (const std::string path : {"a", "a/b", "./a", "a//b", ".hidden", "a/.", "C:\\x"}) {
    const std::optional<std::string> spelt = UnderWorkingDir(*wd, path);
    ASSERT_TRUE(spelt) << path;
    EXPECT_EQ(*Abs(*spelt), *Abs(path)) << path;
  }
  const std::string refused[] = {"", "/a", "a/", "..", "a/../b", "../a", std::string("a\0b", 3)};
  for (const std::string& path : refused) {
    EXPECT_FALSE(UnderWorkingDir(*wd, path)) << path;
  }
}

// `cat link/../victim` reads the file beside the link's target; the cleaned text names the one
// beside the link.
TEST(Runtime, DotDotAfterARealLinkIsRefused) {
  yeld::testing::TempDir dir;
  const std::string root = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(root + "/work/dir");
  std::filesystem::create_directories(root + "/other/sub");
  std::filesystem::create_directory_symlink(root + "/other/sub", root + "/work/link");
  for (const std::string& path : {root + "/work/link/../victim", root + "/work/link/.."}) {
    auto abs = Abs(path);
    ASSERT_FALSE(abs.has_value()) << *abs;
    EXPECT_NE(abs.error().Message().find("after the symbolic link \"" + root + "/work/link\""),
              std::string::npos)
        << abs.error().Message();
    EXPECT_FALSE(KernelAgrees(path).ok());
  }
  EXPECT_EQ(*Abs(root + "/work/dir/../victim"), root + "/work/victim");
  EXPECT_EQ(*Abs(root + "/work/link/x/../y"), root + "/work/link/y");
  EXPECT_TRUE(KernelAgrees(root + "/work/dir/../victim").ok());
}

TEST(Runtime, VolumeRootIsTheMountPointHoldingThePath) {
  yeld::testing::TempDir dir;
  const std::string path = dir.str();
  const std::string root = VolumeRoot(path);
  ASSERT_TRUE(root.ends_with('/')) << root;
  const std::string mount = root == "/" ? root : root.substr(0, root.size() - 1);
  EXPECT_TRUE(path == mount || path.starts_with(root)) << root;
  EXPECT_EQ(Device(mount), Device(path));
  if (mount != "/") {
    EXPECT_NE(Device(Dir(mount)), Device(mount));
  }
  // A missing tail lies on the file system of its nearest existing ancestor.
  EXPECT_EQ(VolumeRoot(path + "/missing/deeper"), root);
  EXPECT_EQ(VolumeRoot("/"), "/");
  struct stat proc {};
  if (stat("/proc/self", &proc) == 0 && proc.st_dev != Device("/")) {
    EXPECT_EQ(VolumeRoot("/proc/self/status"), "/proc/");
  }
}

// Bind-mounts args[0] onto args[1] and checks that paths below args[1] lie on the bind mount.
YELD_CHILD(volume_of_bind_mount) {
  if (Error err = yeld::testing::BindMountPrivately(args[0], args[1])) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return yeld::testing::kNoMountNamespace;
  }
  int failures = 0;
  for (const std::string& path : {args[1], args[1] + "/file", args[1] + "/missing/deeper"}) {
    const std::string root = VolumeRoot(path);
    if (root != args[1] + "/") {
      std::fprintf(stderr, "VolumeRoot(%s) = %s\n", path.c_str(), root.c_str());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

// A bind mount shares its file system's device number, yet renames across it fail as they do
// between file systems, so it is a volume of its own.
TEST(Runtime, ABindMountIsAVolumeRoot) {
  yeld::testing::TempDir dir;
  const std::string real = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(real + "/source");
  std::filesystem::create_directories(real + "/view");
  yeld::testing::WriteFileBytes(real + "/source/file", "x");
  auto child = yeld::testing::ChildProcess::Start("volume_of_bind_mount",
                                                  {real + "/source", real + "/view"});
  ASSERT_TRUE(child) << child.error().Message();
  const int status = child->Wait();
  if (status == yeld::testing::kNoMountNamespace) GTEST_SKIP() << "mount namespaces are missing";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace yeld::pathutil
