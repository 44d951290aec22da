// Helpers of the lifecycle's tests: the platform's file system, a service over it, and the
// conversions between UTF-8 names and the platform's paths.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "core/fs/fs.h"
#include "core/lifecycle/graves/grave_manifest.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/model/service.h"
#include "pathutil/pathutil.h"
#include "support/temp_dir.h"

namespace yeld::lifecycle {
// The tests reach the libraries' internal operations by their plain names.
using namespace internal;
}  // namespace yeld::lifecycle

namespace yeld::lifecycle::testing {

// The file system of the platform the tests run on.
std::unique_ptr<fs::FS> NativeFS();

// A folder on another volume than `near` where graves of a test may be made, or "" when the
// machine offers none (the tests that need one skip).
std::string OtherVolume(const std::string& near);

inline Service MakeService(const std::string& home, fs::FS& fs) {
  Service s;
  s.Store.Home = home;
  s.FS = &fs;
  s.op.confirmedOwners = std::make_shared<std::set<std::string>>();
  return s;
}

inline std::filesystem::path Native(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

inline std::string Text(const Error& err) { return err.Message(); }
template <class T>
std::string Text(const Result<T>& r) {
  return r ? std::string() : r.error().Message();
}

}  // namespace yeld::lifecycle::testing
