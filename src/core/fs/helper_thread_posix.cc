#include <pthread.h>
#include <sched.h>

#include <system_error>
#include <utility>

#include "core/fs/helper_thread.h"

namespace yeld::fs {

struct HelperThread::state {
  pthread_t thread{};
  std::function<void()> work;
  // The processors the starter may run on, which the helper takes back once it runs.
  cpu_set_t allowed;
  bool apart = false;
};

namespace {

void* runHelper(void* arg) {
  auto* s = static_cast<HelperThread::state*>(arg);
  if (s->apart) (void)sched_setaffinity(0, sizeof s->allowed, &s->allowed);
  s->work();
  return nullptr;
}

}  // namespace

HelperThread::HelperThread(std::function<void()> work) : state_(std::make_unique<state>()) {
  state_->work = std::move(work);
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr)) throw std::system_error(err, std::generic_category());
  // Every processor the starter may use but the one it is on, when that leaves any.
  const int here = sched_getcpu();
  CPU_ZERO(&state_->allowed);
  if (here >= 0 && here < CPU_SETSIZE &&
      sched_getaffinity(0, sizeof state_->allowed, &state_->allowed) == 0 &&
      CPU_ISSET(here, &state_->allowed) && CPU_COUNT(&state_->allowed) > 1) {
    cpu_set_t elsewhere = state_->allowed;
    CPU_CLR(here, &elsewhere);
    state_->apart = pthread_attr_setaffinity_np(&attr, sizeof elsewhere, &elsewhere) == 0;
  }
  int err = pthread_create(&state_->thread, &attr, runHelper, state_.get());
  pthread_attr_destroy(&attr);
  if (err && state_->apart) {
    // Where no processor can be named, the helper starts wherever the system puts it.
    state_->apart = false;
    err = pthread_create(&state_->thread, nullptr, runHelper, state_.get());
  }
  if (err) {
    state_.reset();
    throw std::system_error(err, std::generic_category(), "start a helper thread");
  }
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
  pthread_join(state_->thread, nullptr);
  state_.reset();
}

}  // namespace yeld::fs
