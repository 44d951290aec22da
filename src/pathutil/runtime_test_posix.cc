#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pathutil/pathutil.h"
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

}  // namespace
}  // namespace yeld::pathutil
