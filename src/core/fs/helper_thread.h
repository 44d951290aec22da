// A thread that takes a share of a command's work and is joined by whoever started it.
//
// Where the system lets a program choose, a helper starts on another processor than the thread
// that starts it. A scheduler may put a new thread beside its starter; a busy helper then keeps
// the starter waiting until a balancing tick moves one of them, milliseconds in the middle of a
// command that has the other processors idle.
#pragma once

#include <functional>

namespace yeld::fs {

class HelperThread {
 public:
  HelperThread() = default;
  // Starts `work`; throws std::system_error when no thread can be started, as std::thread does.
  explicit HelperThread(std::function<void()> work);
  HelperThread(HelperThread&& other) noexcept;
  HelperThread& operator=(HelperThread&& other) noexcept;
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;
  // A helper not joined yet is joined here.
  ~HelperThread();

  bool joinable() const { return state_ != nullptr; }
  void join();

  struct state;

 private:
  // Waits for the thread of `s` and frees it; each platform's own.
  static void finish(state* s);

  state* state_ = nullptr;
};

}  // namespace yeld::fs
