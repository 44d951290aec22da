// A temporary tree of real files for the tests of the Linux FS.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "posixfs/posixfs.h"
#include "support/temp_dir.h"

namespace yeld::posixfs::testing {

namespace stdfs = std::filesystem;

class Tree : public ::testing::Test {
 protected:
  yeld::testing::TempDir tmp_;
  // The temporary folder by its real path, so that verified paths compare as written.
  std::string root = stdfs::canonical(tmp_.path()).string();

 public:

  std::string P(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }
  void File(const std::string& rel, const std::string& content = "x") const {
    stdfs::create_directories(stdfs::path(P(rel)).parent_path());
    yeld::testing::WriteFileBytes(P(rel), content);
  }
  void Mkdir(const std::string& rel) const { stdfs::create_directories(P(rel)); }
  void Symlink(const std::string& target, const std::string& rel) const {
    stdfs::create_directories(stdfs::path(P(rel)).parent_path());
    stdfs::create_symlink(target, P(rel));
  }
  bool Exists(const std::string& rel) const {
    std::error_code ec;
    return stdfs::exists(stdfs::symlink_status(P(rel), ec));
  }
  std::string Read(const std::string& rel) const { return yeld::testing::ReadFileBytes(P(rel)); }
 protected:
  fs::Identity Id(const std::string& rel) {
    auto id = fs_.Identify(P(rel));
    EXPECT_TRUE(id) << rel << ": " << id.error().Message();
    return id ? *id : fs::Identity{};
  }

  FS fs_;
};

// The error text, or "" for success.
inline std::string Text(const Error& err) { return err.Message(); }
template <class T>
std::string Text(const Result<T>& r) {
  return r ? std::string() : r.error().Message();
}

}  // namespace yeld::posixfs::testing
