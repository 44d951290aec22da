// The daemon's desktop notifications: near the end of every tick it decides whether to show one
// attention alert (something new needs a decision or a recovery problem appeared), else one daily
// digest of what will be buried within 24 hours, else one milestone of space the purge freed.
// What was told and when is kept in notification-state.json, so a restarted daemon repeats
// nothing. Notifications are shown by the process's current notifier; without one nothing is
// evaluated.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/ledger/state.h"
#include "errors/error.h"
#include "procrun/env.h"
#include "procrun/procrun.h"
#include "timeutil/time.h"

namespace yeld::notify {

inline constexpr std::string_view kStateFile = "notification-state.json";
inline constexpr std::string_view kStateLock = "notification-state.lock";
inline constexpr size_t kMaxSeen = 2000;
inline constexpr size_t kMeasureLimit = 5000;

struct Notification {
  std::string Kind;  // "attention", "upcoming" or "milestone"
  std::string Title;
  std::string Body;
  std::string Page;  // "decisions", "upcoming" or "graveyard"
  friend bool operator==(const Notification&, const Notification&) = default;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Error Notify(const Notification& n) = 0;
};

// The process's one notifier; none clears it. Safe from any thread.
void SetNotifier(std::shared_ptr<Notifier> notifier);
std::shared_ptr<Notifier> currentNotifier();

// The desktop's notifier: org.freedesktop.Notifications on the session bus (through gdbus, else
// notify-send) on Linux; a balloon on the tray's icon on Windows.
std::shared_ptr<Notifier> DesktopNotifier();
// The same with the programs run through runner in env (Linux; Windows ignores both).
std::shared_ptr<Notifier> DesktopNotifier(const procrun::Runner& runner, const procrun::Env& env);

// notification-state.json.
struct State {
  int64_t Version = 1;
  Time LastUpcomingAt{};
  std::map<std::string, int64_t> SeenAttention;  // fingerprint -> when first told, Unix seconds
  bool MilestoneInitialized = false;
  int64_t MilestoneBaselineBytes = 0;
  Time LastMilestoneAt{};
};
struct Loaded {
  State state;
  bool damaged = false;  // the file did not parse: the default, rewritten at once
};
Loaded loadNotificationState(const std::string& data_dir);
Error saveNotificationState(const std::string& data_dir, State state);

// A recovery problem of a grave (the pending-grave diagnosis).
struct GraveDiagnosis {
  int64_t ID = 0;
  std::string Kind;
};

// What the evaluation reads beside the ledger. The diagnoses are optional: absent ones add
// nothing and leave the collection complete.
struct Sources {
  std::string data_dir;
  const procrun::Env* env = nullptr;  // the process's when null
  // The lock-free snapshot of the whole ledger; the data directory's store when empty.
  std::function<Result<ledger::State>()> snapshot;
  // Graves awaiting recovery; the results returned beside an error still count.
  std::function<std::pair<std::vector<GraveDiagnosis>, Error>(const ledger::State&)> pending_graves;
  // Directories of Explorer label permission conflicts.
  std::function<std::pair<std::vector<std::string>, Error>()> explorer_conflicts;
};

struct Attention {
  int pending = 0;
  int alerts = 0;
  std::vector<std::string> fingerprints;
  bool complete = true;
};
Attention collectAttention(const Sources& sources, const ledger::State& state);

// The first 12 bytes of the SHA-256 of the cleaned path (lower-cased where names ignore case),
// 24 hexadecimal digits.
std::string hashDirectory(std::string_view path);

// The texts of each kind in the language ("ja", "zh-CN", "zh-TW", else English).
Notification attentionNotification(std::string_view language, int count);
Notification upcomingNotification(std::string_view language, int64_t count, int64_t bytes);
Notification milestoneNotification(std::string_view language, int64_t gain);

bool upcomingDigestDue(Time last, Time now);
bool milestoneDue(Time last, Time now);
// (count, bytes) of the items not stuck that expire within 24 hours of now, overdue included.
std::pair<int64_t, int64_t> summarizeUpcoming24h(const std::vector<ledger::Item>& items, Time now);
// The size of a file, or of a folder's first 5000 entries reached depth first in name order;
// links are not followed.
int64_t measurePathBounded(const std::string& path);

// One evaluation under notification-state.lock: at most one notification, in the order attention,
// digest, milestone.
Error EvaluateAndNotify(const Sources& sources, Time now, Notifier* notifier, const config::Config& cfg);
// The tick's call: nothing without a notifier; the current time from clock (the system's when
// null); the error is dropped.
void notifyTick(const Sources& sources, const config::Config& cfg, const Clock* clock = nullptr);

}  // namespace yeld::notify
