#include "core/fs/kept_helpers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/fs/helper_thread.h"

namespace yeld::fs {

namespace {

// A call that asks for more helpers than are kept runs the rest of its work on the ones it gets.
constexpr std::size_t kMaxKept = 64;

class Pool;
// The pool whose helper this thread is, if any: its own calls share with that pool, which is alive
// as long as the helper runs.
thread_local Pool* ownPool = nullptr;

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // No call is sharing work when the last scope goes: every call returns before its command does.
  // What is left to release is released first.
  ~Pool() {
    {
      std::unique_lock lock(mu_);
      done_.wait(lock, [&] { return releases_.empty() && releasing_ == 0; });
      stop_ = true;
    }
    wake_.notify_all();
    threads_.clear();  // joins each helper
  }

  void share(std::size_t helpers, const std::function<void()>& drain) {
    job j{&drain, helpers};
    std::size_t idle = 0;
    {
      std::lock_guard lock(mu_);
      grow(busy_ + helpers);
      jobs_.push_back(&j);
      idle = threads_.size() - busy_;
    }
    if (helpers >= idle) {
      wake_.notify_all();
    } else {
      for (std::size_t i = 0; i < helpers; ++i) wake_.notify_one();
    }
    std::exception_ptr failed;
    try {
      drain();
    } catch (...) {
      // The helpers that joined still use what the caller's frame holds: they are awaited first.
      failed = std::current_exception();
    }
    {
      std::unique_lock lock(mu_);
      // No helper joins from here on; those that did are awaited.
      j.slots = 0;
      std::erase(jobs_, &j);
      done_.wait(lock, [&] { return j.running == 0; });
    }
    if (failed) std::rethrow_exception(failed);
  }

  // False when no helper can be had.
  bool later(std::function<void()>& release) {
    {
      std::lock_guard lock(mu_);
      grow(std::max<std::size_t>(threads_.size(), 1));
      if (threads_.empty()) return false;
      releases_.push_back(std::move(release));
    }
    wake_.notify_one();
    return true;
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  struct job {
    const std::function<void()>* drain;
    std::size_t slots;  // helpers that may still join
    std::size_t running = 0;
  };

  // With mu_ held. A helper started here waits for the lock before it looks for work.
  void grow(std::size_t wanted) {
    wanted = std::min(wanted, kMaxKept);
    while (!spawnFailed_ && threads_.size() < wanted) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (const std::system_error&) {
        spawnFailed_ = true;  // the callers do whatever no helper takes
      }
    }
  }

  // With mu_ held: the latest job a helper may join, so that work shared from inside shared work
  // is helped first.
  job* open() const {
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
      if ((*it)->slots > 0) return *it;
    }
    return nullptr;
  }

  void serve() {
    ownPool = this;
    std::unique_lock lock(mu_);
    for (;;) {
      job* j = nullptr;
      wake_.wait(lock, [&] { return stop_ || (j = open()) != nullptr || !releases_.empty(); });
      if (stop_) return;
      if (j == nullptr) {
        std::function<void()> release = std::move(releases_.front());
        releases_.pop_front();
        ++releasing_;
        ++busy_;
        lock.unlock();
        release();
        release = nullptr;
        lock.lock();
        --busy_;
        if (--releasing_ == 0 && releases_.empty()) done_.notify_all();
        continue;
      }
      --j->slots;
      ++j->running;
      ++busy_;
      lock.unlock();
      (*j->drain)();
      lock.lock();
      --busy_;
      if (--j->running == 0) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<job*> jobs_;
  std::deque<std::function<void()>> releases_;
  std::size_t releasing_ = 0;
  std::size_t busy_ = 0;
  bool stop_ = false;
  bool spawnFailed_ = false;
  std::vector<HelperThread> threads_;
};

// The open scopes and their pool. Never destroyed: a process that ends inside a scope has no
// helper to join.
struct registry {
  std::mutex mu;
  std::size_t scopes = 0;
  std::shared_ptr<Pool> pool;
};

registry& kept() {
  static registry* r = new registry();
  return *r;
}

// The pool of the open scopes, if any; whoever holds it keeps it alive.
std::shared_ptr<Pool> openPool() {
  registry& r = kept();
  std::lock_guard lock(r.mu);
  return r.pool;
}

}  // namespace

KeptHelpers::KeptHelpers() {
  registry& r = kept();
  std::lock_guard lock(r.mu);
  if (r.scopes++ == 0) r.pool = std::make_shared<Pool>();
}

KeptHelpers::~KeptHelpers() {
  registry& r = kept();
  std::shared_ptr<Pool> last;
  {
    std::lock_guard lock(r.mu);
    if (--r.scopes == 0) last = std::move(r.pool);
  }
  // A call still sharing on another thread holds the pool; it is stopped when that call returns.
}

bool ShareWithKeptHelpers(std::size_t helpers, const std::function<void()>& drain) {
  if (ownPool != nullptr) {
    ownPool->share(helpers, drain);
    return true;
  }
  const std::shared_ptr<Pool> pool = openPool();
  if (!pool) return false;
  pool->share(helpers, drain);
  return true;
}

void ReleaseWithKeptHelpers(std::function<void()> release) {
  const std::shared_ptr<Pool> pool = openPool();
  if (pool && pool->later(release)) return;
  release();
}

std::size_t KeptHelperCount() {
  const std::shared_ptr<Pool> pool = openPool();
  return pool ? pool->size() : 0;
}

}  // namespace yeld::fs
