// A cancellable context: ended by its cancel function, by a deadline or by its parent ending.
// Operations that can wait take one and give up when it ends. Copies share one state.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.h"

namespace yeld {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // The context that never ends. A default-constructed Context is the same.
  Context();
  static Context Background() { return Context(); }

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);

  // A child carrying one more typed value under key.
  Context WithValue(std::string key, std::any value) const;
  // The nearest value stored under key, or nullptr.
  const std::any* Value(std::string_view key) const;

  // True when this context or any ancestor was cancelled or passed its deadline.
  bool Done() const;
  // Empty while not done; otherwise ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // True when the context can end at all (it has a deadline or a cancel function above it).
  bool CanEnd() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Waits up to d, returning early when the context ends. Returns true when it has ended.
  bool WaitFor(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace yeld
