// The guard of a service opened without one, made by the operation's first step that reads the
// ledger, on a task beside that reading: the guard reads the user's folders and the password
// database, and nothing is checked against it before that step. The step makes it into a guard of
// its own (the service is shared with the reading meanwhile) and puts it in the service once its
// tasks are joined, before anything else runs; every later check of the operation uses it.
#pragma once

#include <functional>
#include <utility>

#include "core/guard/guard.h"

namespace yeld::lifecycle {

// Puts `made` in place of `into`. The operation's own answers for volume roots (a service that
// tracks its changes shares them between its copies) stay where the made guard has none: they are
// the answers the made guard would find, kept once found.
inline void InstallGuard(guard::Guard& into, guard::Guard made) {
  if (!made.VolumeRootOf) made.VolumeRootOf = std::move(into.VolumeRootOf);
  into = std::move(made);
}

class GuardLater {
 public:
  // `into` is the guard of the service the operation's steps share.
  GuardLater(std::function<guard::Guard()> make, guard::Guard* into)
      : make_(std::move(make)), into_(into) {}

  // Whether the guard is still to be made.
  bool Pending() const { return !made_; }
  // The guard, made on the calling thread; the service's is not touched.
  guard::Guard Make() const { return make_(); }
  // Puts the guard Make gave in the service; no task may be using the service meanwhile.
  void Install(guard::Guard made) {
    InstallGuard(*into_, std::move(made));
    made_ = true;
  }

 private:
  std::function<guard::Guard()> make_;
  guard::Guard* into_;
  bool made_ = false;
};

}  // namespace yeld::lifecycle
