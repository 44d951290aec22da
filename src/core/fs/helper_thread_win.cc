#include <thread>
#include <utility>

#include "core/fs/helper_thread.h"

namespace yeld::fs {

// Windows spreads new threads over idle processors itself.
struct HelperThread::state {
  std::thread thread;
};

HelperThread::HelperThread(std::function<void()> work)
    : state_(new state{std::thread(std::move(work))}) {}

void HelperThread::finish(state* s) {
  s->thread.join();
  delete s;
}

}  // namespace yeld::fs
