/*
 * Exercises the commit-file calls on real files under the fixture's root: opening a file while
 * shutting out writers, deleting or renaming it through its open handle, and creating a temporary
 * relative to a CommitRoot. A Result tests true when it holds a value, but an Error tests true
 * when something failed, so ASSERT_FALSE around a plain operation means success. Failures are
 * compared by their Windows code, and some also by the PathError naming the operation and path.
 * What a file system may lack is probed first and leads to a skip or another expectation.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "winfs/test_helpers.h"
#include "winfs/winfs.h"

namespace yeld::winfs::testing {
namespace {

using CommitTest = WinfsTest;

TEST_F(CommitTest, OpenCommitFileShutsOutWritersAndDeleters) {
  std::string file = NewFile("file", "content");
  auto commit = OpenCommitFile(file, kAccessDelete);
  ASSERT_TRUE(commit) << commit.error().Message();
  EXPECT_EQ((*commit)->Name(), file);
  // Share mode 7 permits reading, writing and deletion, so this open objects to nothing itself;
  // the refusal comes from the commit handle, which shares reading only. Code 32 is
  // ERROR_SHARING_VIOLATION.
  auto writer = Open(file, kGenericWrite, 7);
  ASSERT_FALSE(writer);
  EXPECT_EQ(ErrorCode(writer.error()), 32u);
  EXPECT_TRUE(Remove(file));
  // The commit handle holds delete access, so even a reader must share deletion; without that bit
  // in 7 this open would fail too.
  EXPECT_TRUE(Open(file, kGenericRead, 7)) << "readers are still allowed";
  EXPECT_FALSE((*commit)->Close());
  EXPECT_TRUE(Open(file, kGenericWrite, 7));
}

TEST_F(CommitTest, OpenCommitFileFailures) {
  std::string file = NewFile("file");
  // Sharing is checked both ways: this writer allows everything, yet its write access clashes with
  // the read-only sharing OpenCommitFile asks for.
  auto writer = Open(file, kGenericWrite, 7);
  ASSERT_TRUE(writer);
  auto busy = OpenCommitFile(file, 0);
  ASSERT_FALSE(busy);
  const PathError* pe = As<PathError>(busy.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Op, "open verified commit");
  EXPECT_EQ(pe->Path, file);
  EXPECT_EQ(ErrorCode(busy.error()), 32u);
  EXPECT_TRUE(busy.error().Message().starts_with("open verified commit " + file + ": "));

  auto missing = OpenCommitFile(P("missing"), 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrorCode(missing.error()), 2u);
}

TEST_F(CommitTest, OpenCommitFileTakesLongPaths) {
  std::string deep = Root();
  // Six levels of a separator plus 45 characters add 276 characters, so the path passes 260
  // however short the root is.
  for (int i = 0; i < 6; ++i) {
    deep += "\\" + std::string(45, static_cast<char>('a' + i));
    ASSERT_FALSE(fs_.MakeGrave(deep + "\\probe"));
  }
  std::string file = deep + "\\file";
  // The file is written through an explicit long-path prefix, but OpenCommitFile below gets the
  // plain path and has to add the prefix itself.
  ASSERT_FALSE(WriteFile("\\\\?\\" + file, "long"));
  ASSERT_GT(file.size(), 260u);
  EXPECT_TRUE(OpenCommitFile(file, 0));
}

TEST_F(CommitTest, DeleteCommitFileRemovesTheNameAtClose) {
  const bool posixDelete = PosixDeleteMissing(Root()).empty();
  std::string file = NewFile("file", "old");
  ASSERT_FALSE(SetAttributes(file, 0x1));  // read-only does not stop the deletion
  // This handle has to share deletion, or opening the commit file with delete access would fail.
  // It stays open past the commit's Close, which is what tells a POSIX delete from the classic
  // one.
  auto other = Open(file, kGenericRead, kShareRead | kShareWrite | kShareDelete);
  ASSERT_TRUE(other);
  auto commit = OpenCommitFile(file, kAccessDelete);
  ASSERT_TRUE(commit) << commit.error().Message();
  Error err = DeleteCommitFile(**commit);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE((*commit)->Close());
  if (posixDelete) {
    EXPECT_FALSE(Exists(file));
    EXPECT_FALSE(WriteFile(file, "new")) << "the name is free while the old file is still open";
  } else {
    // Without POSIX delete (FAT, Wine) the name goes with the last handle.
    other->reset();
    EXPECT_FALSE(Exists(file));
  }
}

TEST_F(CommitTest, CreateCommitTemporaryNeverOverwrites) {
  NewFile("existing", "keep");
  auto root = CommitRoot::Open(Root());
  ASSERT_TRUE(root) << root.error().Message();
  auto created = CreateCommitTemporaryAt(**root, ".yeld-ABC.tmp");
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ((*created)->Name(), P(".yeld-ABC.tmp"));
  EXPECT_TRUE(Exists(P(".yeld-ABC.tmp")));

  auto taken = CreateCommitTemporaryAt(**root, "existing");
  ASSERT_FALSE(taken);
  const PathError* pe = As<PathError>(taken.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Op, "create commit temporary");
  EXPECT_EQ(pe->Path, P("existing"));
  // ERROR_ALREADY_EXISTS: creation neither opens nor truncates the file that holds the name, as
  // the content check confirms.
  EXPECT_EQ(ErrorCode(taken.error()), 183u);
  EXPECT_EQ(ReadFile(P("existing")).value_or(""), "keep");
}

TEST_F(CommitTest, RenameBufferLayout) {
  // The name starts at byte 20 in UTF-16 and is followed by a two-byte terminator: "desktop.ini"
  // gives 20 + 22 + 2 = 44 and "a" gives 24. The empty name would need 22, but the buffer is never
  // smaller than 24.
  struct Case {
    std::string name;
    bool replace;
    std::size_t size;
  };
  void* dir = reinterpret_cast<void*>(std::uintptr_t{0x1234});
  for (const Case& c : {Case{"", false, 24}, Case{"a", true, 24}, Case{"desktop.ini", false, 44}}) {
    auto buf = CommitRenameBuffer(dir, c.name, c.replace);
    ASSERT_TRUE(buf);
    ASSERT_EQ(buf->size(), c.size) << c.name;
    std::uint32_t flags, length;
    std::uintptr_t handle;
    std::memcpy(&flags, buf->data(), 4);
    std::memcpy(&handle, buf->data() + 8, 8);
    std::memcpy(&length, buf->data() + 16, 4);
    EXPECT_EQ(flags, c.replace ? 3u : 0u);
    EXPECT_EQ(handle, 0x1234u);
    // The length counts bytes, not characters, and leaves out the terminator: 22 for
    // "desktop.ini".
    EXPECT_EQ(length, 2 * c.name.size());
    for (std::size_t i = 0; i < c.name.size(); ++i) {
      EXPECT_EQ((*buf)[20 + 2 * i], static_cast<std::uint8_t>(c.name[i]));
      EXPECT_EQ((*buf)[21 + 2 * i], 0);
    }
    EXPECT_EQ((*buf)[20 + 2 * c.name.size()], 0);
  }
  // The explicit length keeps the embedded NUL in the string; such a name must be refused, not cut
  // down to "a".
  EXPECT_FALSE(CommitRenameBuffer(dir, std::string("a\0b", 3), false));
}

TEST_F(CommitTest, RenameCommitFileReplacesOnlyWhenAsked) {
  std::string skip = RenameExMissing(Root());
  if (!skip.empty()) GTEST_SKIP() << skip;
  auto root = CommitRoot::Open(Root());
  ASSERT_TRUE(root);
  auto temp = CreateCommitTemporaryAt(**root, "temp");
  ASSERT_TRUE(temp);
  // The request is built before the target exists, so the refusal has to come from the rename
  // itself and not from an earlier check.
  auto request = CommitRenameBuffer((*root)->Handle(), "target", false);
  ASSERT_TRUE(request);
  NewFile("target", "appeared meanwhile");
  Error refused = RenameCommitFile(**temp, *request);
  EXPECT_EQ(ErrorCode(refused), 183u) << refused.Message();
  EXPECT_EQ(ReadFile(P("target")).value_or(""), "appeared meanwhile");

  auto other = Open(P("target"), kGenericRead, kShareRead | kShareWrite | kShareDelete);
  ASSERT_TRUE(other);
  auto replacing = CommitRenameBuffer((*root)->Handle(), "target", true);
  ASSERT_TRUE(replacing);
  // The same handle is used again, so a refused rename must leave the temporary usable. The target
  // is still open elsewhere here, which the POSIX flag in the request allows for.
  Error err = RenameCommitFile(**temp, *replacing);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE((*temp)->Close());
  EXPECT_FALSE(Exists(P("temp")));
  // Nothing was written to the temporary, so the replaced target reads as empty; the "?" fallback
  // keeps a failed read from passing as that.
  EXPECT_EQ(ReadFile(P("target")).value_or("?"), "");
}

}  // namespace
}  // namespace yeld::winfs::testing
