#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/lifecycle/graves/internal.h"
#include "support/temp_dir.h"

namespace yeld::lifecycle {

using namespace internal;
namespace {

namespace stdfs = std::filesystem;

// The number of entries of the folder's DACL and whether it is protected; -1 when unreadable.
int DaclEntries(const std::string& dir, bool& is_protected) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(stdfs::path(dir).wstring().c_str(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS) {
    return -1;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  is_protected = (control & SE_DACL_PROTECTED) != 0;
  const int n = dacl == nullptr ? -1 : static_cast<int>(dacl->AceCount);
  LocalFree(sd);
  return n;
}

// Whether a protected empty DACL set on a new folder reads back as set.
bool KeepsDacls(const std::string& dir) {
  stdfs::create_directories(dir);
  ACL empty{};
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return false;
  if (SetNamedSecurityInfoW(const_cast<wchar_t*>(stdfs::path(dir).wstring().c_str()),
                            SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &empty, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  bool is_protected = false;
  return DaclEntries(dir, is_protected) == 0 && is_protected;
}

// A stand-in volume root: every folder from .velmoria down to the keyed root ends up closed to
// all but the user, whatever it inherited, and stays so.
TEST(KeyedRootFoldersWin, TheUsersFoldersAreClosedToOthers) {
  yeld::testing::TempDir tmp;
  const std::string volume = tmp.str() + "\\vol\\";
  const std::string velmoria = volume + ".velmoria";
  const std::string root = velmoria + "\\graveyard\\0123456789ab";
  stdfs::create_directories(root);
  if (!KeepsDacls(tmp.str() + "\\probe")) {
    GTEST_SKIP() << "a DACL set on a folder does not read back here (Wine keeps none on this file system)";
  }
  EXPECT_FALSE(graves::checkKeyedRootFolders(volume, root + "\\not-yet")) << "missing is fine";
  Error err = graves::checkKeyedRootFolders(volume, root);
  ASSERT_FALSE(err) << err.Message();
  for (const auto& dir : {velmoria, velmoria + "\\graveyard", root}) {
    bool is_protected = false;
    const int entries = DaclEntries(dir, is_protected);
    EXPECT_TRUE(is_protected) << dir;
    EXPECT_EQ(entries, 1) << dir;
  }
  EXPECT_FALSE(graves::checkKeyedRootFolders(volume, root));

  stdfs::remove(root);
  std::ofstream(stdfs::path(root)) << "x";
  EXPECT_EQ(graves::checkKeyedRootFolders(volume, root).Message(),
            "graveyard folder " + root + " is not a real directory: unsafe to recycle");
}

}  // namespace
}  // namespace yeld::lifecycle
