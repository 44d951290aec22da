/*
 * Keeps contexts as a chain of State nodes in which a child owns its parent and a parent refers to
 * its children weakly, so no ownership cycle arises. Questions such as Err and Value walk up the
 * chain; a cancel runs down it to wake waiters. No timer exists: a deadline is noticed when Err
 * compares it with the clock or a wait runs out.
 */
#include "errors/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace yeld {

constinit const Error::Sentinel kErrCanceled("context canceled");
const Error ErrCanceled(kErrCanceled);
constinit const Error::Sentinel kErrDeadlineExceeded("context deadline exceeded");
const Error ErrDeadlineExceeded(kErrDeadlineExceeded);

struct Context::State {
  std::shared_ptr<State> parent;
  bool cancellable = false;
  std::optional<Clock::time_point> deadline;  // effective: the earliest along the chain
  std::string key;
  std::any value;
  bool has_value = false;

  // Cancellation is shared by all descendants through this one record per cancellable node.
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::vector<std::weak_ptr<State>> children;

  bool CanEnd() const { return cancellable || deadline.has_value() || (parent && parent->CanEnd()); }

  bool Canceled() {
    for (State* s = this; s; s = s->parent.get()) {
      if (s->cancellable) {
        std::lock_guard lock(s->mu);
        if (s->canceled) return true;
      }
    }
    return false;
  }

  void Cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (canceled) return;
      canceled = true;
      // The list is taken out under the lock and walked after it is released, so no node's mutex
      // is held while a child's is taken.
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel();
    }
  }

  // The nearest cancellable node, whose condition variable a waiter sleeps on.
  State* Waitable() {
    for (State* s = this; s; s = s->parent.get()) {
      if (s->cancellable) return s;
    }
    return nullptr;
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

namespace {

std::shared_ptr<Context::State> Child(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  return s;
}

void Register(const std::shared_ptr<Context::State>& child) {
  // Link the child to its nearest cancellable ancestor so a cancel reaches it.
  for (Context::State* s = child->parent.get(); s; s = s->parent.get()) {
    if (!s->cancellable) continue;
    bool already = false;
    {
      // Testing and linking under one lock leaves no gap: either Cancel finds the child in the
      // list, or the child sees the flag here and is cancelled below.
      std::lock_guard lock(s->mu);
      already = s->canceled;
      if (!already) s->children.push_back(child);
    }
    if (already) child->Cancel();
    return;
  }
}

}  // namespace

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = Child(parent.state_);
  s->cancellable = true;
  Register(s);
  // The cancel function does not keep the node alive; once the node is gone, calling it does
  // nothing.
  std::weak_ptr<State> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->Cancel();
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              Clock::time_point at) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& d = ctx.state_->deadline;
  // A child can only shorten the inherited deadline: one hour under a parent with 30 ms left stays
  // at 30 ms.
  d = d ? std::min(*d, at) : at;
  return {ctx, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

Context Context::WithValue(std::string key, std::any value) const {
  auto s = Child(state_);
  s->key = std::move(key);
  s->value = std::move(value);
  s->has_value = true;
  return Context(s);
}

const std::any* Context::Value(std::string_view key) const {
  for (State* s = state_.get(); s; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  // Cancellation is tested first, so it wins when the deadline has passed too.
  if (state_->Canceled()) return ErrCanceled;
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded;
  return Error();
}

bool Context::CanEnd() const { return state_->CanEnd(); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  if (Done()) return true;
  State* w = state_->Waitable();
  if (!w) {
    std::this_thread::sleep_until(until);
    return Done();
  }
  std::unique_lock lock(w->mu);
  // The predicate is tested before sleeping, so a cancel that came after the Done() above is not
  // missed.
  w->cv.wait_until(lock, until, [w] { return w->canceled; });
  // Done() locks this same mutex again, and std::mutex is not recursive, so it has to be released
  // first.
  lock.unlock();
  return Done();
}

}  // namespace yeld
