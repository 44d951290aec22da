/*
 * Runs release checks either on a background thread, which waits and checks in turn until it is
 * stopped, or once on the caller's thread. The background thread and its stop callback share a
 * mutex, a condition variable and a flag through a shared pointer, so these outlive the function
 * that made them. The configuration is loaded anew for each check, and a failed load skips it.
 */
#include "daemon/update.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "procrun/env.h"

namespace yeld::daemon {

namespace {

bool Disabled() { return procrun::ProcessEnv().Get("YELD_TEST_NO_UPDATE") == "1"; }

// Loads the configuration; false when it fails.
bool CheckEnabled(bool* enabled) {
  config::Loaded loaded = config::Load(procrun::ProcessEnv());
  if (loaded.err) return false;
  *enabled = loaded.Config.Update.Check;
  return true;
}

// A disabled setting is passed on to the checker, whereas CheckUpdatesOnce returns before it gets
// here.
void CheckNow(const Context& ctx, const std::string& data_dir, const UpdateChecks& checks) {
  bool enabled = false;
  if (!CheckEnabled(&enabled)) return;
  (void)checks.check(ctx, data_dir, enabled);
}

}  // namespace

std::function<void()> StartUpdateChecks(const Context& parent, const std::string& data_dir,
                                        const UpdateChecks& checks) {
  if (Disabled() || !checks.check) return [] {};
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
  };
  auto shared = std::make_shared<Shared>();
  auto [ctx, cancel] = Context::WithCancel(parent);
  std::thread task([shared, ctx = ctx, data_dir, checks] {
    auto pause = checks.first;
    for (;;) {
      {
        std::unique_lock lock(shared->mu);
        if (shared->cv.wait_for(lock, pause, [&] { return shared->stop || ctx.Done(); })) return;
      }
      CheckNow(ctx, data_dir, checks);
      pause = checks.every;
    }
  });
  auto thread = std::make_shared<std::thread>(std::move(task));
  return [shared, thread, cancel = cancel] {
    {
      std::lock_guard lock(shared->mu);
      // Set under the mutex, so it cannot fall between the thread's test of the flag and its
      // sleep, where the notification would be lost.
      shared->stop = true;
    }
    cancel();
    shared->cv.notify_all();
    // A later call finds the thread already joined and skips this.
    if (thread->joinable()) thread->join();
  };
}

void CheckUpdatesOnce(const std::string& data_dir, const UpdateChecks& checks) {
  if (Disabled() || !checks.check) return;
  bool enabled = false;
  if (!CheckEnabled(&enabled) || !enabled) return;
  const Time now = checks.now ? checks.now() : SystemClock().Now();
  // A check made 23 hours ago ends the call here; at exactly 24 hours a new one runs.
  if (checks.checked_at) {
    // A check recorded ahead of the clock (it was set back since) holds nothing back.
    if (auto at = checks.checked_at(data_dir); at && *at <= now && now - *at < std::chrono::hours(24)) {
      return;
    }
  }
  std::this_thread::sleep_for(checks.first);
  CheckNow(Context::Background(), data_dir, checks);
}

}  // namespace yeld::daemon
