#include <pthread.h>
#include <sched.h>

#include <memory>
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

HelperThread::HelperThread(std::function<void()> work) {
  auto s = std::make_unique<state>();
  s->work = std::move(work);
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr)) throw std::system_error(err, std::generic_category());
  // Every processor the starter may use but the one it is on, when that leaves any.
  const int here = sched_getcpu();
  CPU_ZERO(&s->allowed);
  if (here >= 0 && here < CPU_SETSIZE &&
      sched_getaffinity(0, sizeof s->allowed, &s->allowed) == 0 && CPU_ISSET(here, &s->allowed) &&
      CPU_COUNT(&s->allowed) > 1) {
    cpu_set_t elsewhere = s->allowed;
    CPU_CLR(here, &elsewhere);
    s->apart = pthread_attr_setaffinity_np(&attr, sizeof elsewhere, &elsewhere) == 0;
  }
  int err = pthread_create(&s->thread, &attr, runHelper, s.get());
  pthread_attr_destroy(&attr);
  if (err && s->apart) {
    // Where no processor can be named, the helper starts wherever the system puts it.
    s->apart = false;
    err = pthread_create(&s->thread, nullptr, runHelper, s.get());
  }
  if (err) throw std::system_error(err, std::generic_category(), "start a helper thread");
  state_ = s.release();
}

void HelperThread::finish(state* s) {
  pthread_join(s->thread, nullptr);
  delete s;
}

}  // namespace yeld::fs
