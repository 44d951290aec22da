/*
 * Decides, once per tick, whether one desktop notification is due, and keeps what was already
 * announced in a small JSON state file. notifyTick takes the installed notifier and hands it to
 * EvaluateAndNotify, which reads the ledger snapshot, locks and loads the state, then tries
 * attention, upcoming and milestone in that order until one is sent or fails. Attention works on
 * fingerprints, strings that identify one open matter each, while the other two work on timestamps
 * and a byte baseline. State changes are made in memory and written back before the lock is
 * released.
 */
#include "notify/notify.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/fileio/fileio.h"
#include "core/fs/fs.h"
#include "core/ledger/store.h"
#include "hashing/sha256.h"
#include "i18n/language.h"
#include "jsonio/codec.h"
#include "pathutil/pathutil.h"
#include "rules/trust.h"
#include "textutil/textutil.h"
#include "userdirs/paths.h"

namespace yeld::jsonio {

// The names here are the keys in the saved file, so renaming one leaves its stored value unfound.
// The specialization has to come before the Unmarshal and Marshal calls below that use it.
template <>
struct Schema<notify::State> {
  using T = notify::State;
  static constexpr auto fields = std::tuple{
      Field("version", &T::Version),
      Field("lastUpcomingAt", &T::LastUpcomingAt, kOmitZero),
      Field("seenAttention", &T::SeenAttention, kOmitEmpty),
      Field("milestoneInitialized", &T::MilestoneInitialized),
      Field("milestoneBaselineBytes", &T::MilestoneBaselineBytes),
      Field("lastMilestoneAt", &T::LastMilestoneAt, kOmitZero),
  };
};

}  // namespace yeld::jsonio

namespace yeld::notify {

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLookAhead = 24h;
constexpr auto kDigestAfterNewDay = 18h;
// Tolerance for a clock that was set back a little: a stored time up to 300 seconds ahead is left
// as it is.
constexpr auto kFutureSlack = 300s;
// Keeps the step in bytes far from overflow: 1048576 MB times 1048576 is 2^40, which fits easily
// in int64_t.
constexpr int64_t kMaxMilestoneMB = 1048576;

std::shared_mutex notifier_mu;
// Call with notifier_mu held, since the reference reaches the shared slot itself. The
// function-local static is built on first use, so a SetNotifier during static initialization finds
// it ready.
std::shared_ptr<Notifier>& notifierSlot() {
  static std::shared_ptr<Notifier> slot;
  return slot;
}

std::string fileIn(const std::string& dir, std::string_view name) { return pathutil::Join({dir, name}); }

// The snapshot's proposals without file candidates that are gone (links not followed), and
// without the proposals left with no candidate.
std::vector<ledger::Proposal> existingProposals(const std::vector<ledger::Proposal>& proposals) {
  std::vector<ledger::Proposal> out;
  for (const auto& p : proposals) {
    bool any = false;
    for (const auto& c : p.Candidates) {
      std::error_code ec;
      // Just not_found counts as gone. A status that fails in another way keeps the proposal, and
      // so does a candidate that is not a file, because its path cannot be checked here.
      if (!c.IsFile() || stdfs::symlink_status(stdfs::path(c.Path), ec).type() != stdfs::file_type::not_found) {
        any = true;
        break;
      }
    }
    if (any) out.push_back(p);
  }
  return out;
}

// Gathers the roots from each part of the ledger, since a project may appear in just one of them.
// The set removes duplicates and gives a stable order; the empty root, from entries without a
// project, is dropped.
std::vector<std::string> attentionProjectRoots(const ledger::State& state) {
  std::set<std::string> roots;
  for (const auto& [root, _] : state.Projects) roots.insert(root);
  for (const auto& p : state.Proposals) roots.insert(p.Project);
  for (const auto& i : state.Items) roots.insert(i.Project);
  for (const auto& b : state.Burials) roots.insert(b.Project);
  for (const auto& w : state.Watches) roots.insert(w.Project);
  roots.erase("");
  return {roots.begin(), roots.end()};
}

// Adds one pending entry for each rules file that is untrusted or changed. Returns false when a
// root could not be checked, so that the caller does not take its missing fingerprint for a
// settled matter.
bool collectPendingRules(const Sources& sources, const ledger::State& state, Attention& out) {
  if (sources.data_dir.empty()) return true;
  rules::TrustStore trust;
  trust.Path = fileIn(sources.data_dir, "trusted_rules.json");
  if (sources.env != nullptr) trust.env = sources.env;
  bool complete = true;
  std::set<std::string> handled;
  std::vector<stdfs::path> examined;
  for (const std::string& root : attentionProjectRoots(state)) {
    rules::Checked checked = trust.Check(pathutil::Join({root, ".yeldrules"}));
    if (checked.err) {
      complete = false;
      continue;
    }
    const rules::FileState& file = checked.State;
    // Two roots can lead to the same rules file: the first test catches equal reported paths, the
    // equivalent() loop below catches different spellings or links to one directory. Without them
    // one file would be counted twice.
    if (file.Status == "absent" || handled.contains(file.Path)) continue;
    std::error_code ec;
    bool same = false;
    for (const auto& earlier : examined) {
      if (stdfs::equivalent(earlier, stdfs::path(root), ec) && !ec) same = true;
    }
    if (same) continue;
    if (stdfs::exists(stdfs::path(root), ec)) examined.emplace_back(root);
    handled.insert(file.Path);
    if (file.Status == "untrusted" || file.Status == "changed") {
      ++out.pending;
      // The content hash is part of the fingerprint, so editing a file that was already announced
      // makes it a new matter and alerts again.
      out.fingerprints.push_back(fmt::format("rule:{}:{}", hashDirectory(file.Path), file.SHA256));
    }
  }
  return complete;
}

// A stored time far in the future would hold back its notification until the clock caught up,
// because the due checks refuse a last time later than now. Such a time becomes now: one that is
// 400 seconds ahead is reset and starts a fresh wait, one that is 200 seconds ahead stays. Zero
// means never sent and is left alone.
bool clampFutureTimestamps(State& s, Time now) {
  bool changed = false;
  for (Time* t : {&s.LastUpcomingAt, &s.LastMilestoneAt}) {
    if (!IsZero(*t) && *t - now > kFutureSlack) {
      *t = now;
      changed = true;
    }
  }
  return changed;
}

// Drops the entries seen first until kMaxSeen remain. Equal times are ordered by key, so the
// choice is repeatable.
void trimSeenAttention(State& s) {
  if (s.SeenAttention.size() <= kMaxSeen) return;
  std::vector<std::pair<int64_t, std::string>> by_time;
  for (const auto& [k, v] : s.SeenAttention) by_time.emplace_back(v, k);
  std::sort(by_time.begin(), by_time.end());
  for (size_t i = 0; s.SeenAttention.size() > kMaxSeen; ++i) s.SeenAttention.erase(by_time[i].second);
}

// try_emplace keeps the time a fingerprint was first seen, which is what trimming sorts by.
// Fingerprints no longer present are removed only after a complete collection; otherwise a source
// that failed once would lose its entries and alert again on recovery.
void recordAttentionFingerprints(State& s, const std::vector<std::string>& fingerprints, Time now, bool complete) {
  for (const auto& f : fingerprints) s.SeenAttention.try_emplace(f, UnixSeconds(now));
  if (complete) {
    const std::set<std::string> current(fingerprints.begin(), fingerprints.end());
    std::erase_if(s.SeenAttention, [&](const auto& e) { return !current.contains(e.first); });
  }
  trimSeenAttention(s);
}

// Outcome of one attempt. sent or err stops the later attempts of the same pass; changed reports
// that SeenAttention was edited, which calls for a save even if nothing was sent.
struct dispatched {
  bool sent = false, changed = false;
  Error err;
};

dispatched tryAttention(const Sources& sources, const ledger::State& snapshot, State& s, Time now, Notifier& n,
                        std::string_view language) {
  const Attention a = collectAttention(sources, snapshot);
  const bool fresh = std::any_of(a.fingerprints.begin(), a.fingerprints.end(),
                                 [&](const std::string& f) { return !s.SeenAttention.contains(f); });
  if (fresh) {
    // One unseen fingerprint is enough to notify, but the text gives the total: one new matter
    // beside four known ones reads as 5. On failure nothing is recorded, so the next pass tries
    // again.
    if (Error err = n.Notify(attentionNotification(language, a.pending + a.alerts))) return {false, false, err};
    recordAttentionFingerprints(s, a.fingerprints, now, a.complete);
    return {true, true, Error()};
  }
  // Nothing is new, but settled matters are forgotten here, so that one which comes back later
  // counts as unseen and alerts again.
  if (!a.complete || s.SeenAttention.empty()) return {};
  const std::set<std::string> current(a.fingerprints.begin(), a.fingerprints.end());
  const size_t removed = std::erase_if(s.SeenAttention, [&](const auto& e) { return !current.contains(e.first); });
  return {false, removed > 0, Error()};
}

dispatched tryUpcoming(const ledger::State& snapshot, State& s, Time now, Notifier& n, std::string_view language) {
  if (!upcomingDigestDue(s.LastUpcomingAt, now)) return {};
  const std::vector<ledger::Item> items(snapshot.Items.begin(), snapshot.Items.end());
  const auto [count, bytes] = summarizeUpcoming24h(items, now);
  // Returns without stamping the time, so an item that enters the window later the same day can
  // still trigger the digest.
  if (count == 0) return {};
  if (Error err = n.Notify(upcomingNotification(language, count, bytes))) return {false, false, err};
  s.LastUpcomingAt = now;
  return {true, false, Error()};
}

// Announces the bytes purged since the baseline once they reach the step. The baseline then moves
// to the current total, not by one step: with a step of 1000 MB and a gain of 2500 MB, one
// notification reports all 2500 MB and the next needs another 1000 MB.
dispatched tryMilestone(State& s, int64_t purged, int64_t step_mb, Time now, Notifier& n, std::string_view language) {
  if (step_mb < 1 || step_mb > kMaxMilestoneMB) return {};
  const int64_t gain = purged - s.MilestoneBaselineBytes;
  if (gain < step_mb * 1048576 || !milestoneDue(s.LastMilestoneAt, now)) return {};
  if (Error err = n.Notify(milestoneNotification(language, gain))) return {false, false, err};
  s.MilestoneBaselineBytes = purged;
  s.LastMilestoneAt = now;
  return {true, false, Error()};
}

std::string localDay(Time t) {
  // The local calendar day: the date part of the local RFC 3339 text.
  return LocalRFC3339(t).substr(0, 10);
}

}  // namespace

// Installing a null pointer turns notifications off, as notifyTick returns when it gets none.
void SetNotifier(std::shared_ptr<Notifier> notifier) {
  std::unique_lock lock(notifier_mu);
  notifierSlot() = std::move(notifier);
}

// Returns an owning copy, so a caller can go on using the notifier after the lock is gone, even if
// SetNotifier replaces it meanwhile.
std::shared_ptr<Notifier> currentNotifier() {
  std::shared_lock lock(notifier_mu);
  return notifierSlot();
}

// Never fails: a missing folder, a link, or an unreadable or empty file gives the default state.
// Only content that does not decode sets damaged, which makes EvaluateAndNotify write a new file.
Loaded loadNotificationState(const std::string& data_dir) {
  Loaded out;
  auto folder = fileio::OpenFolder(data_dir);
  if (!folder) return out;
  // Only the data directory's own file counts, never what a link in its place leads to.
  std::error_code ec;
  if (stdfs::is_symlink(stdfs::path(fileIn(data_dir, kStateFile)), ec)) return out;
  auto data = fileio::ReadShared(fileIn(data_dir, kStateFile));
  if (!data || data->empty()) return out;
  // Decoded into a separate object, so a decode that fails halfway leaves none of its values in
  // the result.
  State s;
  if (jsonio::Unmarshal(*data, s)) {
    out.damaged = true;
    return out;
  }
  if (s.Version == 0) s.Version = 1;
  out.state = std::move(s);
  return out;
}

// Writes a temporary file in the same folder and then replaces the real one, so a failed write
// leaves the old state in place. The temporary name is fixed, so callers must hold the state lock;
// a leftover is truncated by the next save.
Error saveNotificationState(const std::string& data_dir, State state) {
  state.Version = 1;
  auto data = jsonio::Marshal(state);
  if (!data) return data.error();
  auto folder = fileio::OpenFolder(data_dir);
  if (!folder) return folder.error();
  const std::string tmp = std::string(kStateFile) + ".tmp";
  auto file = folder->Open(tmp, fileio::OpenMode::kCreateTruncate);
  if (!file) return file.error();
  if (Error err = file->WriteAll(*data)) {
    (void)file->Close();
    return err;
  }
  return fileio::ReplaceDurably(*folder, tmp, std::string(kStateFile), std::move(*file));
}

// Gives a short, fixed-length key for a path, so fingerprints in the state file do not contain the
// path itself. Cleaning, and folding A to Z where names ignore case, make "C:\Work" and "c:\work"
// equal there; letters outside ASCII are not folded.
std::string hashDirectory(std::string_view path) {
  std::string key = pathutil::Clean(path);
  if (userdirs::NamesIgnoreCase()) {
    for (auto& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return hashing::Sha256Hex(key).substr(0, 24);
}

// Each counted matter adds exactly one fingerprint. Results that come along with an error are
// still counted, but complete becomes false, which stops callers from pruning remembered
// fingerprints.
Attention collectAttention(const Sources& sources, const ledger::State& state) {
  Attention a;
  for (const auto& p : existingProposals(state.Proposals)) {
    ++a.pending;
    a.fingerprints.push_back(fmt::format("proposal:{}:{}", p.ID, p.Kind));
  }
  for (const auto& item : state.Items) {
    if (!item.Stuck()) continue;
    ++a.pending;
    a.fingerprints.push_back(fmt::format("stuck:{}", item.ID));
  }
  if (sources.pending_graves) {
    auto [graves, err] = sources.pending_graves(state);
    for (const auto& g : graves) {
      ++a.alerts;
      a.fingerprints.push_back(fmt::format("grave:{}:{}", g.ID, g.Kind));
    }
    if (err) a.complete = false;
  }
  if (sources.explorer_conflicts) {
    auto [dirs, err] = sources.explorer_conflicts();
    for (const auto& d : dirs) {
      ++a.alerts;
      a.fingerprints.push_back("explorer:" + hashDirectory(d));
    }
    if (err) a.complete = false;
  }
  if (!collectPendingRules(sources, state, a)) a.complete = false;
  return a;
}

// The language must match one of the tags exactly; anything else gets the English text, which is
// also the one with a singular form.
Notification attentionNotification(std::string_view language, int count) {
  Notification n{"attention", "", "", "decisions"};
  if (language == "ja") {
    n.Title = "Cairnbox · 確認が必要です";
    n.Body = fmt::format("確認・対応が必要な項目が {} 件あります", count);
  } else if (language == "zh-CN") {
    n.Title = "石冢匣子 · 需要确认";
    n.Body = fmt::format("有 {} 项需要你确认或处理", count);
  } else if (language == "zh-TW") {
    n.Title = "石冢匣子 · 需要確認";
    n.Body = fmt::format("有 {} 項需要你確認或處理", count);
  } else {
    n.Title = "Cairnbox · Needs attention";
    n.Body = count == 1 ? "1 item needs your confirmation or attention"
                        : fmt::format("{} items need your confirmation or attention", count);
  }
  return n;
}

Notification upcomingNotification(std::string_view language, int64_t count, int64_t bytes) {
  Notification n{"upcoming", "", "", "upcoming"};
  const std::string size = textutil::Bytes(bytes);
  if (language == "ja") {
    n.Title = "Cairnbox · まもなく墓地へ移動";
    n.Body = fmt::format("24 時間以内に {} 件（合計 {}）が墓地へ移動します。{}", count, size, "クリックして確認または延長");
  } else if (language == "zh-CN") {
    n.Title = "石冢匣子 · 即将移入墓地";
    n.Body = fmt::format("未来 24 小时有 {} 项（共 {}）将移入墓地，{}", count, size, "点击查看或续命");
  } else if (language == "zh-TW") {
    n.Title = "石冢匣子 · 即將移入墓地";
    n.Body = fmt::format("未來 24 小時有 {} 項（共 {}）將移入墓地，{}", count, size, "點擊檢視或續命");
  } else {
    n.Title = "Cairnbox · Expiring soon";
    n.Body = count == 1 ? fmt::format("1 item ({}) will move to the graveyard within 24 hours. {}", size,
                                      "Click to review or extend.")
                        : fmt::format("{} items ({}) will move to the graveyard within 24 hours. {}", count, size,
                                      "Click to review or extend.");
  }
  return n;
}

Notification milestoneNotification(std::string_view language, int64_t gain) {
  Notification n{"milestone", "", "", "graveyard"};
  const std::string size = textutil::Bytes(gain);
  if (language == "ja") {
    n.Title = "Cairnbox · 容量を解放しました";
    n.Body = fmt::format("最近 {} の容量を自動解放しました（直近のファイルは墓地から復元できます）", size);
  } else if (language == "zh-CN") {
    n.Title = "石冢匣子 · 空间已释放";
    n.Body = fmt::format("近期已帮你自动释放 {}（可在墓地找回最近文件）", size);
  } else if (language == "zh-TW") {
    n.Title = "石冢匣子 · 空間已釋放";
    n.Body = fmt::format("近期已自動幫你釋放 {}（可在墓地找回最近檔案）", size);
  } else {
    n.Title = "Cairnbox · Space freed";
    n.Body = fmt::format("Automatically freed {} recently (recent files can still be restored from the graveyard)", size);
  }
  return n;
}

// Due after 24 hours, or after 18 if the local date has changed. Last sent at 09:00, it is due at
// 03:00 the next day; last sent at 01:00, 18 hours end at 19:00 on the same day, so it waits until
// midnight.
bool upcomingDigestDue(Time last, Time now) {
  if (IsZero(last)) return true;
  if (now < last) return false;
  if (now - last >= kLookAhead) return true;
  return now - last >= kDigestAfterNewDay && localDay(last) != localDay(now);
}

bool milestoneDue(Time last, Time now) { return IsZero(last) || (now >= last && now - last >= kLookAhead); }

std::pair<int64_t, int64_t> summarizeUpcoming24h(const std::vector<ledger::Item>& items, Time now) {
  const Time deadline = now + kLookAhead;
  int64_t count = 0, bytes = 0;
  for (const auto& item : items) {
    // There is no lower bound, so items already past their expiry count too, as does one that
    // expires exactly at the deadline.
    if (item.Stuck() || item.ExpiresAt > deadline) continue;
    ++count;
    // Items with a non-empty Kind are counted but add no bytes, so the size can cover fewer items
    // than the count.
    if (item.Kind.empty()) bytes += measurePathBounded(item.Path);
  }
  return {count, bytes};
}

// Sums regular file sizes without following links. Errors add nothing and the walk stops at
// kMeasureLimit entries, so the result can be less than the real size.
int64_t measurePathBounded(const std::string& path) {
  std::error_code ec;
  const stdfs::path root(path);
  const auto st = stdfs::symlink_status(root, ec);
  if (ec) return 0;
  if (st.type() != stdfs::file_type::directory) {
    if (st.type() != stdfs::file_type::regular) return 0;
    const auto size = stdfs::file_size(root, ec);
    return ec ? 0 : static_cast<int64_t>(size);
  }
  int64_t total = 0;
  size_t entries = 0;
  // Depth first, each folder's entries in name order; returns false once the limit is passed.
  std::function<bool(const stdfs::path&)> walk = [&](const stdfs::path& dir) {
    std::vector<stdfs::directory_entry> children;
    std::error_code err;
    // An error ends the listing, but the entries read before it are still measured.
    for (stdfs::directory_iterator it(dir, err), end; !err && it != end; it.increment(err)) children.push_back(*it);
    // Directory order is unspecified; sorting makes a walk cut short by the limit cover the same
    // entries each time.
    std::sort(children.begin(), children.end(),
              [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
    for (const auto& child : children) {
      std::error_code e;
      const auto cst = child.symlink_status(e);
      if (e) continue;
      // Links and other special entries use up the limit too, though they add no size. The false
      // result is passed up through each level, so the whole walk ends and not just this folder.
      if (++entries > kMeasureLimit) return false;
      if (cst.type() == stdfs::file_type::regular) {
        const auto size = child.file_size(e);
        if (!e) total += static_cast<int64_t>(size);
      } else if (cst.type() == stdfs::file_type::directory) {
        if (!walk(child.path())) return false;
      }
    }
    return true;
  };
  entries = 1;  // the folder itself
  walk(root);
  return total;
}

Error EvaluateAndNotify(const Sources& sources, Time now, Notifier* notifier, const config::Config& cfg) {
  if (!cfg.Notifications.Enabled || notifier == nullptr) return Error();
  Result<ledger::State> snapshot = [&]() -> Result<ledger::State> {
    if (sources.snapshot) return sources.snapshot();
    ledger::Store store;
    store.Home = sources.data_dir;
    return store.Inspect();
  }();
  if (!snapshot) return snapshot.error();
  std::error_code ec;
  stdfs::create_directories(stdfs::path(sources.data_dir), ec);
  if (ec) return Errorf("create {}: {}", sources.data_dir, ec.message());
  auto folder = fileio::OpenFolder(sources.data_dir);
  if (!folder) return folder.error();
  // Held from before the load until after the save, so another holder cannot change the state in
  // between or announce the same matter from an old copy.
  auto release = fileio::LockFileAt(*folder, std::string(kStateLock), true);
  if (!release) return release.error();

  Loaded loaded = loadNotificationState(sources.data_dir);
  State& s = loaded.state;
  bool dirty = clampFutureTimestamps(s, now) || loaded.damaged;
  const int64_t purged = snapshot->Stats.PurgedBytes;
  // On first use the total may already be large, and without this the whole past would be
  // announced as a fresh gain. A total below the baseline means the counter went back, and the
  // gain would stay negative until it caught up, so counting restarts from the current value.
  if (!s.MilestoneInitialized || purged < s.MilestoneBaselineBytes) {
    s.MilestoneInitialized = true;
    s.MilestoneBaselineBytes = purged;
    dirty = true;
  }
  const procrun::Env& env = sources.env != nullptr ? *sources.env : procrun::ProcessEnv();
  const std::string language =
      i18n::ResolveWith(
          cfg.UI.Language, [&](std::string_view name) { return env.Get(name); }, [] { return i18n::SystemLanguage(); })
          .str();

  dispatched d;
  const auto& n = cfg.Notifications;
  bool attention_changed = false;
  if (n.AttentionAlerts) {
    d = tryAttention(sources, *snapshot, s, now, *notifier, language);
    // Kept apart because d is overwritten by the later attempts, and a pruned SeenAttention would
    // otherwise not be saved.
    attention_changed = d.changed;
  }
  if (!d.sent && !d.err && n.UpcomingDigest) {
    d = tryUpcoming(*snapshot, s, now, *notifier, language);
    d.changed = attention_changed;
  }
  if (!d.sent && !d.err && n.SpaceMilestones) {
    d = tryMilestone(s, purged, n.SpaceMilestoneMB, now, *notifier, language);
    d.changed = attention_changed;
  }
  Error err = d.err;
  // Saves even when sending failed, if the state changed for another reason, and reports both
  // errors. If the save itself fails after a send, the same notification can appear again on the
  // next pass.
  if (d.sent || d.changed || dirty) err = Join({err, saveNotificationState(sources.data_dir, s)});
  (*release)();
  return err;
}

// The local shared pointer keeps the notifier alive during the call. The error is dropped because
// an unsent notification is not recorded as sent, so a later tick can try it again.
void notifyTick(const Sources& sources, const config::Config& cfg, const Clock* clock) {
  std::shared_ptr<Notifier> n = currentNotifier();
  if (!n) return;
  const Time now = (clock != nullptr ? *clock : SystemClock()).Now();
  (void)EvaluateAndNotify(sources, now, n.get(), cfg);
}

}  // namespace yeld::notify
