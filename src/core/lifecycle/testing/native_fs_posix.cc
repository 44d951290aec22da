#include <sys/stat.h>

#include "core/lifecycle/testing/graves_test_support.h"
#include "posixfs/posixfs.h"

namespace yeld::lifecycle::testing {

std::unique_ptr<fs::FS> NativeFS() { return std::make_unique<posixfs::FS>(); }

std::string OtherVolume(const std::string& near) {
  // /dev/shm is a file system of its own on most Linux systems.
  struct stat shm {}, here {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(near.c_str(), &here) != 0) return "";
  if (shm.st_dev == here.st_dev || posixfs::VolumeRoot("/dev/shm") != "/dev/shm/") return "";
  return "/dev/shm";
}

}  // namespace yeld::lifecycle::testing
