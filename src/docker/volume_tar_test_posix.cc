// The check against archives of the host's own tar, written with the helper's options.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "docker/volume.h"
#include "hashing/sha256.h"
#include "procrun/procrun.h"
#include "support/temp_dir.h"

namespace yeld::docker {
namespace {

namespace stdfs = std::filesystem;

// Reads a file through ByteSource. gcount gives the bytes really delivered, so the last read may
// be short and reads after it return 0; stream failures are not reported as errors.
class fileSource : public ByteSource {
 public:
  explicit fileSource(const std::string& path) : in_(path, std::ios::binary) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    in_.read(buf, static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in_.gcount());
  }

 private:
  std::ifstream in_;
};

// Expects 14 entries: the root, five nested folders, deep.txt, the empty file and its hard link,
// the accented name, the long name, the sparse file and two symbolic links.
TEST(VolumeTarHost, AcceptsGnuTarPaxArchivesOfEveryKindOfEntry) {
  if (access("/bin/tar", X_OK) != 0) GTEST_SKIP() << "no /bin/tar (scripts/setup installs tar)";
  testing::TempDir tmp;
  const stdfs::path root = stdfs::path(tmp.path()) / "vol";
  stdfs::create_directories(root / "a/b/c/d/e");
  // The temporary stream closes at the end of the statement, so the content is on disk before tar
  // runs.
  std::ofstream(root / "a/b/c/d/e/deep.txt") << "deep";
  std::ofstream(root / "empty");
  std::ofstream(root / "na\xc3\xafve name \xe2\x9c\x93.txt") << "names";
  // 150 characters do not fit the 100-byte name field, which forces an extended name.
  std::ofstream(root / std::string(150, 'l')) << "long";
  { std::ofstream sparse(root / "sparse"); sparse.seekp(5 << 20); sparse << "end"; }
  stdfs::create_hard_link(root / "empty", root / "hard");
  stdfs::create_symlink("a/b", root / "link");
  stdfs::create_symlink("/etc/hostname", root / "abs-link");
  const std::string out = tmp.str() + "/v.tar";
  procrun::Command cmd;
  cmd.path = "/bin/tar";
  cmd.args = {"--format=pax", "--numeric-owner", "--acls", "--xattrs", "--sparse", "-cpf", out,
              "-C", root.string(), "."};
  cmd.timeout = std::chrono::seconds(60);
  procrun::Output ran = procrun::RealRunner().Run(Context::Background(), cmd);
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  fileSource in(out);
  auto a = VerifyVolumeArchive(in);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Entries, 14);
  EXPECT_EQ(a->Bytes, static_cast<int64_t>(stdfs::file_size(out)));
  std::ifstream whole(out, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
  EXPECT_EQ(a->Digest, hashing::Sha256Hex(bytes));
}

}  // namespace
}  // namespace yeld::docker
