/*
 * Gives tests a scratch directory and small file helpers for building, swapping and awaiting files
 * in it. A failed write is reported through GoogleTest while a test is running and aborts the
 * process otherwise. Both replace helpers build the new object beside the old one under a
 * ".replacement" name, then delete the old and rename, so the path is briefly absent in between.
 */
#include "support/temp_dir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "support/child.h"

namespace yeld::testing {

TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 gen(rd() ^ static_cast<uint64_t>(
                                  std::chrono::steady_clock::now().time_since_epoch().count()));
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto candidate = base / ("yeld-test-" + std::to_string(gen() % 1000000000000ULL));
    std::error_code ec;
    // False also means the name is already taken, so an existing directory is never adopted; the
    // loop just draws another number.
    if (std::filesystem::create_directory(candidate, ec)) {
      // Resolves symlinks in the temporary folder's own path, so tests can compare against
      // resolved paths.
      path_ = std::filesystem::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Undo permission changes a test may have made so the tree can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // Setting permissions follows links and could alter a target outside the tree. Directories get
    // theirs before the increment that descends into them.
    if (!it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing here flushes buffered bytes while a failure can still be seen; the destructor would
  // drop it.
  if (out) out.close();
  if (out) return;
  // A file the test meant to make but could not would leave it checking something else.
  const std::string text = "cannot write " + path.string();
  if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
    ADD_FAILURE() << text;
    return;
  }
  // A child process or a helper outside any test: end loudly, the parent sees the status.
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

void ReplaceFileBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::path fresh = path;
  fresh += ".replacement";
  WriteFileBytes(fresh, bytes);
  // Clears a file or a whole folder, since a file cannot be renamed over a directory.
  std::filesystem::remove_all(path);
  std::filesystem::rename(fresh, path);
}

void ReplaceWithFolder(const std::filesystem::path& path,
                       const std::function<void(const std::filesystem::path&)>& fill) {
  std::filesystem::path fresh = path;
  fresh += ".replacement";
  std::filesystem::create_directory(fresh);
  // The callback gets the temporary path, so anything that records it goes stale after the rename.
  if (fill) fill(fresh);
  std::filesystem::remove_all(path);
  std::filesystem::rename(fresh, path);
}

bool WaitForFile(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::error_code ec;
  // Existence is tested before the clock, so a zero timeout still checks once. The file's content
  // may still be incomplete.
  while (!std::filesystem::exists(path, ec)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Opening for output truncates, so an existing file is emptied.
void Touch(const std::filesystem::path& path) { std::ofstream out(path, std::ios::binary); }

}  // namespace yeld::testing
