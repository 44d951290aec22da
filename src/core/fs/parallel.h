// Independent file-system work shared by a few threads, for a command whose waits the disk can
// serve together (flushes, removals, stats of many entries). No thread outlives the call or
// object that started it, or the command that keeps it (kept_helpers.h), and where no thread can
// be started the caller does all the work.
//
// LookAhead: work on folders done ahead of a depth-first walk by a few helper threads. The walk queues the
// folders below the one it is in and then takes their results in its own order: a result that no
// helper has begun is worked out by the walk itself, one that a helper has begun is awaited. So
// the walk meets every result, error and exception included, as a walk on one thread would; a result it never
// takes is only wasted. Helpers take the folder queued last, the one a depth-first walk needs
// next. The threads are joined when the LookAhead ends, so none outlives the walk.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/fs/helper_thread.h"
#include "core/fs/kept_helpers.h"

namespace yeld::fs {

template <typename In, typename Out>
class LookAhead {
 public:
  // One folder's work, shared by the walk and the helpers.
  struct Task {
    In in;
    enum class State { kQueued, kWorking, kDone } state = State::kQueued;
    std::optional<Out> out;
    std::exception_ptr failed;  // what `work` threw on a helper, thrown again by take()
  };

  // `work` is called from several threads at once, each Task by one at a time. At most
  // `maxHelpers` threads are started (fewer on a machine with fewer processors), holding at most
  // `ahead` results the walk has not taken.
  LookAhead(std::function<Out(const In&)> work, unsigned maxHelpers, std::size_t ahead)
      : work_(std::move(work)), helpers_(helperCount(maxHelpers)), ahead_(ahead) {}
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  ~LookAhead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void queue(const std::shared_ptr<Task>& task) {
    {
      std::lock_guard lock(mu_);
      queued_.push_back(task);
    }
    if (!spawnFailed_ && threads_.size() < helpers_) {
      try {
        threads_.emplace_back([this] { help(); });
        return;
      } catch (const std::system_error&) {
        spawnFailed_ = true;  // the walk does whatever no helper takes
      }
    }
    wake_.notify_one();
  }

  // The result of `task`: worked out here when no helper has begun it, else awaited.
  Out take(Task& task) {
    std::unique_lock lock(mu_);
    if (task.state == Task::State::kQueued) {
      task.state = Task::State::kWorking;
      lock.unlock();
      return work_(task.in);
    }
    done_.wait(lock, [&] { return task.state == Task::State::kDone; });
    --held_;
    lock.unlock();
    wake_.notify_one();
    if (task.failed) std::rethrow_exception(task.failed);
    return std::move(*task.out);
  }

 private:
  // Asked once per walk: the count of processors is read from a file each time.
  static unsigned helperCount(unsigned maxHelpers) {
    return std::clamp(std::thread::hardware_concurrency(), 2u, maxHelpers + 1) - 1;
  }

  void help() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || (!queued_.empty() && held_ < ahead_); });
      if (stop_) return;
      std::shared_ptr<Task> task = std::move(queued_.back());
      queued_.pop_back();
      if (task->state != Task::State::kQueued) continue;
      task->state = Task::State::kWorking;
      ++held_;
      lock.unlock();
      std::optional<Out> out;
      std::exception_ptr failed;
      try {
        out.emplace(work_(task->in));
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      if (failed) {
        task->failed = std::move(failed);
      } else {
        task->out.emplace(std::move(*out));
      }
      task->state = Task::State::kDone;
      done_.notify_all();
    }
  }

  const std::function<Out(const In&)> work_;
  const unsigned helpers_;
  const std::size_t ahead_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::shared_ptr<Task>> queued_;
  std::size_t held_ = 0;  // results done or begun by helpers that the walk has not taken
  bool stop_ = false;
  bool spawnFailed_ = false;
  std::vector<HelperThread> threads_;
};

// Runs work(0) ... work(n - 1), each once, on at most `maxThreads` threads (the caller's among
// them), and returns when all have run. Inside a KeptHelpers scope the other threads are the
// kept helpers.
// An exception thrown by `work` on any thread ends the handing out of items and is thrown again
// here once every thread has left the work, so nothing of this frame is still in use when it
// unwinds.
inline void EachBounded(std::size_t n, std::size_t maxThreads,
                        const std::function<void(std::size_t)>& work) {
  const std::size_t wanted = std::min(n, maxThreads);
  if (wanted <= 1) {
    for (std::size_t i = 0; i < n; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex failedMu;
  std::exception_ptr failed;
  auto drain = [&] {
    try {
      for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) work(i);
    } catch (...) {
      next.store(n);
      std::lock_guard lock(failedMu);
      if (!failed) failed = std::current_exception();
    }
  };
  if (!ShareWithKeptHelpers(wanted - 1, drain)) {
    std::vector<HelperThread> helpers;
    for (std::size_t t = 1; t < wanted; ++t) {
      try {
        helpers.emplace_back(drain);
      } catch (const std::system_error&) {
        break;
      }
    }
    drain();
    for (auto& h : helpers) h.join();
  }
  if (failed) std::rethrow_exception(failed);
}

// Runs `here` and `beside` side by side, as EachBounded runs two items: `here` on the calling
// thread unless a helper reached both first, and both on this thread where no helper starts.
inline void HereAndBeside(const std::function<void()>& here, const std::function<void()>& beside) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> here_claimed{false}, beside_claimed{false};
  EachBounded(2, 2, [&](std::size_t) {
    if (std::this_thread::get_id() == caller && !here_claimed.exchange(true)) {
      here();
    } else if (!beside_claimed.exchange(true)) {
      beside();
    } else if (!here_claimed.exchange(true)) {
      here();
    }
  });
}

// The number of parts of at most `perPart` consecutive indexes that 0 ... n - 1 make.
inline std::size_t PartsOf(std::size_t n, std::size_t perPart) {
  return (n + perPart - 1) / perPart;
}

// Runs work(part, begin, end) for each part [begin, end) of at most `perPart` consecutive
// indexes of 0 ... n - 1, as EachBounded runs its work: a list of one part stays on this thread.
inline void EachPart(std::size_t n, std::size_t perPart, std::size_t maxThreads,
                     const std::function<void(std::size_t, std::size_t, std::size_t)>& work) {
  EachBounded(PartsOf(n, perPart), maxThreads, [&](std::size_t part) {
    const std::size_t begin = part * perPart;
    work(part, begin, std::min(n, begin + perPart));
  });
}

}  // namespace yeld::fs
