// A project's rules file and the trust store replaced by things that are not files: a cloned
// project may hold a FIFO or a link to a device under the rules file's name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "rules/trust.h"
#include "support/temp_dir.h"
#include "userdirs/paths.h"

namespace yeld::rules {
namespace {

namespace fsys = std::filesystem;
using userdirs::JoinPath;

// Should a reader block on a FIFO, a passing writer lets it go on, so a test fails instead of
// hanging.
class FifoRelease {
 public:
  explicit FifoRelease(std::string path) : path_(std::move(path)), thread_([this] { Run(); }) {}
  ~FifoRelease() {
    done_ = true;
    thread_.join();
  }

 private:
  void Run() {
    while (!done_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
    }
  }
  std::string path_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(TrustPosix, FifosAndDevicesAreRefusedUnread) {
  enum class Object { kFifo, kDevice };
  for (const bool in_store : {false, true}) {
    for (const Object object : {Object::kFifo, Object::kDevice}) {
      testing::TempDir tmp;
      const std::string base = fsys::canonical(tmp.path()).string();
      const std::string rules = JoinPath(base, "proj", ".yeldrules");
      procrun::MapEnv env;
      FakeClock clock{Time(std::chrono::seconds(1767225600))};
      TrustStore store;
      store.Path = JoinPath(base, "data", "trusted_rules.json");
      store.env = &env;
      store.clock = &clock;
      fsys::create_directories(fsys::path(rules).parent_path());
      fsys::create_directories(fsys::path(store.Path).parent_path());
      const std::string hostile = in_store ? store.Path : rules;
      if (in_store) testing::WriteFileBytes(rules, "a 1d\n");
      if (object == Object::kFifo) {
        ASSERT_EQ(mkfifo(hostile.c_str(), 0600), 0);
      } else {
        fsys::create_symlink("/dev/zero", hostile);
      }
      const std::string what = (in_store ? "store " : "rules ") +
                               std::string(object == Object::kFifo ? "fifo" : "device");
      FifoRelease release(hostile);
      Checked s = store.Check(rules);
      EXPECT_EQ(s.err.Message(), hostile + ": not a regular file") << what;
    }
  }
}

}  // namespace
}  // namespace yeld::rules
