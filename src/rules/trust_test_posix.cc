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

// A project under a folder whose name is not UTF-8 cannot be recorded in the JSON trust file: the
// name would come back with U+FFFD in it, so trusting it is refused instead of reporting a trust
// that never takes effect.
TEST(TrustPosix, PathThatIsNotUtf8IsNotTrusted) {
  testing::TempDir tmp;
  const std::string base = fsys::canonical(tmp.path()).string();
  const std::string rules = JoinPath(base, "proj\xff", ".yeldrules");
  procrun::MapEnv env;
  FakeClock clock{Time(std::chrono::seconds(1767225600))};
  TrustStore store;
  store.Path = JoinPath(base, "data", "trusted_rules.json");
  store.env = &env;
  store.clock = &clock;
  fsys::create_directories(fsys::path(rules).parent_path());
  testing::WriteFileBytes(rules, "a 1d\n");
  Checked before = store.Check(rules);
  ASSERT_FALSE(before.err) << before.err.Message();
  Checked s = store.Trust(rules, before.State.SHA256);
  EXPECT_EQ(s.err.Message(), rules + ": the trust file records only UTF-8 paths; nothing was trusted");
  EXPECT_FALSE(fsys::exists(store.Path));
  EXPECT_EQ(store.Check(rules).State.Status, "untrusted");
}

}  // namespace
}  // namespace yeld::rules
