// Child processes the lifecycle's tests start and kill in the middle of an operation.
#include <memory>

#include "core/lifecycle/testing/engine_test_support.h"
#include "support/child.h"

namespace yeld::lifecycle {
namespace {

YELD_CHILD(bury_until_killed) {
  // args: data directory, path, step to stop at, file to touch there.
  std::unique_ptr<fs::FS> native = testing::NativeFS();
  Service s = testing::ServiceStoppingAt(*native, args[0], args[2], args[3]);
  auto r = s.Bury({args[1]}, false, "");
  return r.err ? 1 : 0;
}

}  // namespace
}  // namespace yeld::lifecycle
