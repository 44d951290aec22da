// Test-side helpers of the Windows implementation's tests: making links, holding files open and
// finding out which calls the system (Wine, say) lacks.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "errors/error.h"
#include "support/temp_dir.h"
#include "winfs/internal.h"
#include "winfs/winfs.h"

namespace yeld::winfs::testing {

// A handle held open for a test; closed when the value goes away.
using Held = detail::OwnedHandle;

// CreateFileW of an existing object with the access and sharing given (OPEN_EXISTING, backup
// semantics, not following links).
Result<Held> Open(const std::string& path, std::uint32_t access, std::uint32_t share);

inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kShareRead = 1;
inline constexpr std::uint32_t kShareWrite = 2;
inline constexpr std::uint32_t kShareDelete = 4;

Error MakeDir(const std::string& path);
Error WriteFile(const std::string& path, const std::string& content);
Result<std::string> ReadFile(const std::string& path);
bool Exists(const std::string& path);
Error Remove(const std::string& path);
Error Rename(const std::string& from, const std::string& to);
Error HardLink(const std::string& link, const std::string& target);
Error SetAttributes(const std::string& path, std::uint32_t attributes);
Result<std::uint32_t> Attributes(const std::string& path);

// A junction at `link` (an empty folder is made) to the folder `target`. Empty `skip` on
// success; otherwise the reason to skip, naming the missing call.
std::string MakeJunction(const std::string& link, const std::string& target);
// A symbolic link; the reason to skip when links cannot be made.
std::string MakeSymlink(const std::string& link, const std::string& target, bool directory);

// The root (`Z:\`) of a fixed volume other than the one holding `path`, or "".
std::string OtherVolumeRoot(const std::string& path);

// Empty when the system has the call; otherwise the skip message ("<call> is missing under
// Wine"). Each probes the call once in `dir`.
std::string PosixDeleteMissing(const std::string& dir);
std::string RenameExMissing(const std::string& dir);
std::string CaseSensitiveInfoMissing(const std::string& dir);
std::string RecycleBinMissing();
std::string NameEnumerationMissing();
std::string SubtreeWatchMissing(const std::string& dir);
// Renames relative to a folder handle whose folder was renamed after it was opened.
std::string RelativeRenameAfterMoveMissing(const std::string& dir);

// A fresh folder and the implementation under test.
class WinfsTest : public ::testing::Test {
 public:
  // The path of `rel` inside the test's folder.
  std::string P(const std::string& rel) const { return tmp_.str() + "\\" + rel; }
  std::string Root() const { return tmp_.str(); }
  // Creates a file (and returns its path).
  std::string NewFile(const std::string& rel, const std::string& content = "x") {
    std::string p = P(rel);
    Error err = WriteFile(p, content);
    EXPECT_FALSE(err) << err.Message();
    return p;
  }
  std::string NewDir(const std::string& rel) {
    std::string p = P(rel);
    Error err = MakeDir(p);
    EXPECT_FALSE(err) << err.Message();
    return p;
  }
  fs::Identity Id(const std::string& path) {
    auto id = fs_.Identify(path);
    EXPECT_TRUE(id) << path << ": " << id.error().Message();
    return id.value_or(fs::Identity{});
  }

  yeld::testing::TempDir tmp_;
  winfs::FS fs_;
};

}  // namespace yeld::winfs::testing
