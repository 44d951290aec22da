#include <thread>
#include <utility>

#include "core/fs/helper_thread.h"

namespace yeld::fs {

// Windows spreads new threads over idle processors itself.
struct HelperThread::state {
  std::thread thread;
};

HelperThread::HelperThread(std::function<void()> work) : state_(std::make_unique<state>()) {
  state_->thread = std::thread(std::move(work));
}

HelperThread::HelperThread() = default;

HelperThread::HelperThread(HelperThread&&) noexcept = default;

HelperThread& HelperThread::operator=(HelperThread&& other) noexcept {
  if (this != &other) {
    join();
    state_ = std::move(other.state_);
  }
  return *this;
}

HelperThread::~HelperThread() { join(); }

void HelperThread::join() {
  if (!state_) return;
  state_->thread.join();
  state_.reset();
}

}  // namespace yeld::fs
