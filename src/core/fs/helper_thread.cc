/*
 * Moves ownership of a helper's state by leaving null behind, so finish runs once per thread.
 */
#include "core/fs/helper_thread.h"

#include <utility>

namespace yeld::fs {

HelperThread::HelperThread(HelperThread&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

HelperThread& HelperThread::operator=(HelperThread&& other) noexcept {
  if (this != &other) {
    // Overwriting state_ without joining would lose the thread it holds.
    join();
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

HelperThread::~HelperThread() { join(); }

void HelperThread::join() {
  if (state_) finish(std::exchange(state_, nullptr));
}

}  // namespace yeld::fs
