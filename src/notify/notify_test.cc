/*
 * Drives the notification evaluation over a ledger held in memory and a real state file in a
 * temporary directory, then compares what a recording notifier was shown and what the file holds.
 * Most tests pass the time in explicitly and move it forward by minutes or hours, so daily limits
 * are crossed without waiting. State carries over from one evaluation to the next through the
 * file, so the steps inside a test depend on their order. The grave and conflict sources stay
 * empty unless a test fills them.
 */
#include "notify/notify.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "jsonio/timefmt.h"
#include "support/temp_dir.h"

namespace yeld::notify {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t MiB = 1048576;

Time at(std::string_view text) { return *jsonio::ParseTime(text); }

// Keeps notifications in memory. While fail is set it is returned before anything is stored, so
// shown holds successful deliveries only.
class recorder : public Notifier {
 public:
  std::vector<Notification> shown;
  Error fail;
  Error Notify(const Notification& n) override {
    if (fail) return fail;
    shown.push_back(n);
    return Error();
  }
  // What was shown since the last call.
  std::vector<Notification> take() { return std::exchange(shown, {}); }
};

// A data directory, a ledger the test edits in memory, and the evaluation over both.
struct notifyHome {
  testing::TempDir tmp;
  // Initialised from tmp and so must stay declared after it. The directory is only named here, not
  // created, which lets a test see whether an evaluation made it.
  std::string data = (tmp / "data").string();
  // Pins the language to English, which the expected texts rely on.
  procrun::MapEnv env{{"YELD_LANG", "en"}};
  ledger::State ledger;
  config::Config cfg;
  recorder shown;

  // The result points at env and captures this, so it must not outlive the home. The snapshot
  // returns the ledger as it stands when called, so edits made between two evaluations are seen.
  Sources sources() {
    Sources s;
    s.data_dir = data;
    s.env = &env;
    s.snapshot = [this]() -> Result<ledger::State> { return ledger; };
    return s;
  }
  Error evaluate(Time now) { return EvaluateAndNotify(sources(), now, &shown, cfg); }
  // An absent file reads as empty text.
  std::string file() const {
    const auto p = stdfs::path(data) / "notification-state.json";
    return stdfs::exists(p) ? testing::ReadFileBytes(p) : "";
  }
  // The reference points into the vector and holds only until the next item is added; use it at
  // once, as the tests do to set NextAttempt. The default path does not exist, so such an item
  // counts with 0 bytes.
  ledger::Item& item(int64_t id, Time expires, std::string path = "/nowhere") {
    ledger::Item i;
    i.ID = id;
    i.ExpiresAt = expires;
    i.Path = std::move(path);
    ledger.Items.push_back(i);
    return ledger.Items.back();
  }
  // Gives the proposal a single candidate, so whether that one path exists decides whether the
  // proposal counts.
  void proposal(int64_t id, std::string kind, std::string path) {
    ledger::Proposal p;
    p.ID = id;
    p.Kind = std::move(kind);
    ledger::Candidate c;
    c.Path = std::move(path);
    p.Candidates.push_back(c);
    ledger.Proposals.push_back(p);
  }
};

// 1772366400 in Unix seconds, the value expected in the state file below.
const Time kNow = at("2026-03-01T12:00:00Z");

TEST(NotifyTest, NewAttentionIsToldOnceEvenAcrossARestart) {
  notifyHome h;
  const std::string kept = (h.tmp / "kept.txt").string();
  testing::WriteFileBytes(kept, "x");
  h.proposal(5, "leftovers", kept);
  h.proposal(6, "leftovers", (h.tmp / "gone.txt").string());  // its only candidate is gone
  // Expiring ten days out keeps the item away from the digest; only its being stuck can cause a
  // notification. With proposal 5 that makes the 2 items of the body.
  h.item(7, kNow + 240h).NextAttempt = ledger::NeverRetry;
  ASSERT_FALSE(h.evaluate(kNow));
  EXPECT_EQ(h.shown.take(), (std::vector<Notification>{{"attention", "Cairnbox · Needs attention",
                                                         "2 items need your confirmation or attention", "decisions"}}));
  // The milestone baseline is recorded even by an evaluation that shows an attention alert. No
  // digest was shown, so no digest time appears.
  EXPECT_EQ(h.file(), R"({"version":1,"seenAttention":{"proposal:5:leftovers":1772366400,"stuck:7":1772366400},)"
                      R"("milestoneInitialized":true,"milestoneBaselineBytes":0})");

  // A new daemon reads what the last one told.
  notifyHome restarted;
  // Only the state directory and the ledger are taken over. The first home stays alive, so the
  // proposal's file still exists and its fingerprint comes out the same.
  restarted.data = h.data;
  restarted.ledger = h.ledger;
  ASSERT_FALSE(restarted.evaluate(kNow + 1min));
  EXPECT_TRUE(restarted.shown.take().empty());

  // Resolved, seen resolved by a complete collection, stuck again: told again.
  h.ledger.Items[0].NextAttempt = Time{};
  // This evaluation has to run while the item is resolved: it is what removes stuck:7 from the
  // file. Without it the later alert would count as already told.
  ASSERT_FALSE(h.evaluate(kNow + 2min));
  EXPECT_TRUE(h.shown.take().empty());
  EXPECT_EQ(h.file().find("stuck:7"), std::string::npos);
  h.ledger.Items[0].NextAttempt = ledger::NeverRetry;
  ASSERT_FALSE(h.evaluate(kNow + 3min));
  ASSERT_EQ(h.shown.take().size(), 1u);
}

TEST(NotifyTest, AnIncompleteCollectionForgetsNothing) {
  notifyHome h;
  std::vector<GraveDiagnosis> graves = {{3, "identity"}};
  Error grave_err;
  auto sources = [&] {
    Sources s = h.sources();
    // Captures by reference, so changing graves or grave_err below alters what the next evaluation
    // sees.
    s.pending_graves = [&](const ledger::State&) { return std::pair{graves, grave_err}; };
    s.explorer_conflicts = [] { return std::pair{std::vector<std::string>{"/w/labels"}, Error()}; };
    return s;
  };
  ASSERT_FALSE(EvaluateAndNotify(sources(), kNow, &h.shown, h.cfg));
  // One grave and one label conflict make 2.
  EXPECT_EQ(h.shown.take().at(0).Body, "2 items need your confirmation or attention");
  EXPECT_NE(h.file().find("\"grave:3:identity\":"), std::string::npos);
  EXPECT_NE(h.file().find("\"explorer:" + hashDirectory("/w/labels") + "\":"), std::string::npos);
  EXPECT_EQ(hashDirectory("/w/labels").size(), 24u);

  // The diagnosis fails: what it no longer reports stays known.
  graves.clear();
  grave_err = Error("diagnose: busy");
  // The error makes the collection incomplete, so a missing fingerprint does not prove that the
  // problem is gone. Dropping it here would repeat the alert once the diagnosis worked again.
  ASSERT_FALSE(EvaluateAndNotify(sources(), kNow + 1min, &h.shown, h.cfg));
  EXPECT_NE(h.file().find("grave:3:identity"), std::string::npos);
  grave_err = Error();
  // The same empty list, now without an error, counts as proof, and the fingerprint is dropped.
  ASSERT_FALSE(EvaluateAndNotify(sources(), kNow + 2min, &h.shown, h.cfg));
  EXPECT_EQ(h.file().find("grave:3:identity"), std::string::npos);
  // Covers both later evaluations. The label conflict was reported in each of them and was already
  // known.
  EXPECT_TRUE(h.shown.take().empty());
}

TEST(NotifyTest, ARulesFileAwaitingTrustIsPendingOnce) {
  notifyHome h;
  const std::string root = (h.tmp / "proj").string();
  stdfs::create_directories(root);
  testing::WriteFileBytes(stdfs::path(root) / ".yeldrules", "[[rule]]\n");
  h.ledger.Projects[root] = {"approved", kNow};
  // The same folder by another name counts once (where links can be made).
  std::error_code ec;
  stdfs::create_directory_symlink(root, h.tmp / "alias", ec);
  // Two project keys now lead to one rules file, which must give one fingerprint. Where the link
  // cannot be made, the test goes on with the single name.
  if (!ec) h.ledger.Projects[(h.tmp / "alias").string()] = {"approved", kNow};
  h.ledger.Projects[(h.tmp / "plain").string()] = {"approved", kNow};  // no rules file
  // Calls the collection directly, so neither the state file nor the notifier takes part.
  const Attention a = collectAttention(h.sources(), h.ledger);
  EXPECT_EQ(a.pending, 1);
  ASSERT_EQ(a.fingerprints.size(), 1u);
  EXPECT_TRUE(a.fingerprints[0].starts_with("rule:" + hashDirectory(root + "/.yeldrules") + ":")) << a.fingerprints[0];
  // 94 characters: 5 for the prefix, 24 for the path hash, 1 for the second colon and 64 for the
  // last part.
  EXPECT_EQ(a.fingerprints[0].size(), 5 + 24 + 1 + 64u);
  EXPECT_TRUE(a.complete);
}

TEST(NotifyTest, OneNotificationPerEvaluationInOrderOfPriority) {
  notifyHome h;
  const std::string file = (h.tmp / "soon.txt").string();
  testing::WriteFileBytes(file, "12345");
  // Items 1 and 2 make up the digest: 5 bytes plus 0 for the missing path. Item 3 lies an hour
  // beyond the window, and item 4 is inside it but stuck, so it counts as attention instead.
  h.item(1, kNow + 2h, file);
  h.item(2, kNow - 1h);  // overdue, its path gone
  h.item(3, kNow + 25h);
  h.item(4, kNow + 1h, "/w/stuck").NextAttempt = ledger::NeverRetry;
  ASSERT_FALSE(h.evaluate(kNow));
  EXPECT_EQ(h.shown.take().at(0).Kind, "attention");
  // The stuck item is known by now, which leaves this evaluation's single place to the digest that
  // was already due a minute earlier.
  ASSERT_FALSE(h.evaluate(kNow + 1min));
  EXPECT_EQ(h.shown.take(), (std::vector<Notification>{{"upcoming", "Cairnbox · Expiring soon",
                                                         "2 items (5 B) will move to the graveyard within 24 hours. Click to review or extend.",
                                                         "upcoming"}}));
  ASSERT_FALSE(h.evaluate(kNow + 2min));
  EXPECT_TRUE(h.shown.take().empty()) << "the digest waits a day";
}

TEST(NotifyTest, ADigestWithNothingDueIsNeitherShownNorRecorded) {
  notifyHome h;
  h.item(1, kNow + 30h);
  ASSERT_FALSE(h.evaluate(kNow));
  EXPECT_TRUE(h.shown.take().empty());
  EXPECT_EQ(h.file().find("lastUpcomingAt"), std::string::npos);
  // 23 hours remain, so the item is now inside the window. Had the empty digest at kNow been
  // recorded, only 7 hours would have passed since and this one would be held back.
  ASSERT_FALSE(h.evaluate(kNow + 7h));
  EXPECT_EQ(h.shown.take().at(0).Body,
            "1 item (0 B) will move to the graveyard within 24 hours. Click to review or extend.");
  EXPECT_NE(h.file().find(R"("lastUpcomingAt":"2026-03-01T19:00:00Z")"), std::string::npos) << h.file();
}

TEST(NotifyTest, SpaceMilestones) {
  notifyHome h;
  h.ledger.Stats.PurgedBytes = 0;
  // The first evaluation only stores the current total, here 0, as the point from which gains are
  // counted.
  ASSERT_FALSE(h.evaluate(kNow));  // the baseline
  h.ledger.Stats.PurgedBytes = 499 * MiB;
  // One MiB short of the step. The next evaluation, at exactly 500 MiB, shows that reaching the
  // step is enough.
  ASSERT_FALSE(h.evaluate(kNow + 1h));
  EXPECT_TRUE(h.shown.take().empty());
  h.ledger.Stats.PurgedBytes = 500 * MiB;
  ASSERT_FALSE(h.evaluate(kNow + 2h));
  EXPECT_EQ(h.shown.take(),
            (std::vector<Notification>{{"milestone", "Cairnbox · Space freed",
                                        "Automatically freed 500.0 MiB recently (recent files can still be restored from the graveyard)",
                                        "graveyard"}}));
  h.ledger.Stats.PurgedBytes = 1000 * MiB;
  // The gain is again 500 MiB, but only 23 hours have passed since the milestone at two hours; the
  // evaluation an hour later meets the full day.
  ASSERT_FALSE(h.evaluate(kNow + 25h));
  EXPECT_TRUE(h.shown.take().empty()) << "at most one a day";
  ASSERT_FALSE(h.evaluate(kNow + 26h));
  // Says 500 and not 1000 because showing the first milestone moved the baseline to 500 MiB.
  EXPECT_EQ(h.shown.take().at(0).Body.substr(0, 30), "Automatically freed 500.0 MiB ");

  // A ledger whose purged total dropped restarts the count there.
  h.ledger.Stats.PurgedBytes = 10 * MiB;
  // 10 MiB is below the baseline of 1000 MiB, so the baseline falls to 10485760 bytes. Otherwise
  // the next gains would go uncounted until the total had climbed past the old mark.
  ASSERT_FALSE(h.evaluate(kNow + 60h));
  EXPECT_NE(h.file().find(R"("milestoneBaselineBytes":10485760)"), std::string::npos);

  // Both steps switch milestones off without an error. The 2000000 MiB freed exceed even the
  // larger step, so the silence cannot come from too small a gain.
  for (int64_t step : {int64_t{0}, int64_t{1048577}}) {
    notifyHome off;
    off.cfg.Notifications.SpaceMilestoneMB = step;
    ASSERT_FALSE(off.evaluate(kNow));
    off.ledger.Stats.PurgedBytes = 2000000 * MiB;
    EXPECT_FALSE(off.evaluate(kNow + 1h)) << step;
    EXPECT_TRUE(off.shown.take().empty()) << step;
  }
}

TEST(NotifyTest, AFailedNotificationRecordsNothingAndComesAgain) {
  notifyHome h;
  h.item(1, kNow + 1h).NextAttempt = ledger::NeverRetry;
  h.shown.fail = Error("dbus: no service");
  const Error err = h.evaluate(kNow);
  EXPECT_EQ(err.Message(), "dbus: no service");
  // The fingerprint is stored only after the notifier succeeds, which is why the next evaluation
  // still finds the item new.
  EXPECT_EQ(h.file(), R"({"version":1,"milestoneInitialized":true,"milestoneBaselineBytes":0})")
      << "only the baseline is recorded";
  h.shown.fail = Error();
  ASSERT_FALSE(h.evaluate(kNow + 1min));
  EXPECT_EQ(h.shown.take().size(), 1u);
}

TEST(NotifyTest, NothingIsEvaluatedWithoutANotifierOrWhenSwitchedOff) {
  notifyHome h;
  h.item(1, kNow + 1h).NextAttempt = ledger::NeverRetry;
  SetNotifier(nullptr);
  notifyTick(h.sources(), h.cfg);
  EXPECT_FALSE(stdfs::exists(h.data)) << "the state file is not touched";
  // The setting holds even when a notifier is passed in directly, and it is checked before the
  // data directory is created.
  h.cfg.Notifications.Enabled = false;
  ASSERT_FALSE(h.evaluate(kNow));
  EXPECT_FALSE(stdfs::exists(h.data));

  h.cfg.Notifications.Enabled = true;
  auto shown = std::make_shared<recorder>();
  SetNotifier(shown);
  // No clock is given, so this runs at the system's time. A stuck item is reported whatever the
  // time is.
  notifyTick(h.sources(), h.cfg);
  // The notifier is shared by the whole process, so it is cleared again for the tests that follow.
  SetNotifier(nullptr);
  EXPECT_EQ(shown->shown.size(), 1u);
}

TEST(NotifyTest, WhatTheStateFileHolds) {
  notifyHome h;
  stdfs::create_directories(h.data);
  const auto path = stdfs::path(h.data) / "notification-state.json";
  // Not JSON: taken as new and rewritten at once.
  testing::WriteFileBytes(path, "{oops");
  ASSERT_FALSE(h.evaluate(kNow));
  EXPECT_EQ(h.file(), R"({"version":1,"milestoneInitialized":true,"milestoneBaselineBytes":0})");

  // A digest time a day in the future is pulled back to now.
  testing::WriteFileBytes(path, R"({"version":0,"lastUpcomingAt":"2026-03-02T12:00:00Z","milestoneInitialized":true})");
  // Version 0 is also written back as 1. Left in the future, the time would hold the digest back
  // for longer than a day.
  ASSERT_FALSE(h.evaluate(kNow));
  EXPECT_EQ(h.file(), R"({"version":1,"lastUpcomingAt":"2026-03-01T12:00:00Z","milestoneInitialized":true,)"
                      R"("milestoneBaselineBytes":0})");

  // 2001 entries are cut to 2000, the one told longest ago going first.
  State s;
  for (int i = 0; i < 2000; ++i) {
    // Entry 1500 gets 999 while the others run from 1000 to 2999. Being oldest by time but not
    // first by name, it shows that the cut goes by time: stuck:0, at 1000, must survive.
    s.SeenAttention["stuck:" + std::to_string(i)] = 1000 + (i == 1500 ? -1 : i);
    // Each stored entry needs a matching stuck item, because a complete collection drops
    // fingerprints that no longer apply.
    h.item(i, kNow + 100h).NextAttempt = ledger::NeverRetry;
  }
  s.MilestoneInitialized = true;
  ASSERT_FALSE(saveNotificationState(h.data, s));
  // The one unseen item triggers the alert and becomes the entry that exceeds the limit.
  h.item(2000, kNow + 100h).NextAttempt = ledger::NeverRetry;
  ASSERT_FALSE(h.evaluate(kNow));
  // The body counts every open matter, not just the new one.
  EXPECT_EQ(h.shown.take().at(0).Body, "2001 items need your confirmation or attention");
  const State after = loadNotificationState(h.data).state;
  EXPECT_EQ(after.SeenAttention.size(), 2000u);
  EXPECT_FALSE(after.SeenAttention.contains("stuck:1500"));
  EXPECT_TRUE(after.SeenAttention.contains("stuck:2000"));
  EXPECT_TRUE(after.SeenAttention.contains("stuck:0"));
}

TEST(NotifyTest, TheTextsInEachLanguage) {
  const struct {
    std::string language;
    Notification attention, upcoming, milestone;
  } cases[] = {
      {"ja", {"attention", "Cairnbox · 確認が必要です", "確認・対応が必要な項目が 1 件あります", "decisions"},
       {"upcoming", "Cairnbox · まもなく墓地へ移動", "24 時間以内に 3 件（合計 2.0 KiB）が墓地へ移動します。クリックして確認または延長", "upcoming"},
       {"milestone", "Cairnbox · 容量を解放しました", "最近 2.0 KiB の容量を自動解放しました（直近のファイルは墓地から復元できます）", "graveyard"}},
      {"zh-CN", {"attention", "石冢匣子 · 需要确认", "有 1 项需要你确认或处理", "decisions"},
       {"upcoming", "石冢匣子 · 即将移入墓地", "未来 24 小时有 3 项（共 2.0 KiB）将移入墓地，点击查看或续命", "upcoming"},
       {"milestone", "石冢匣子 · 空间已释放", "近期已帮你自动释放 2.0 KiB（可在墓地找回最近文件）", "graveyard"}},
      {"zh-TW", {"attention", "石冢匣子 · 需要確認", "有 1 項需要你確認或處理", "decisions"},
       {"upcoming", "石冢匣子 · 即將移入墓地", "未來 24 小時有 3 項（共 2.0 KiB）將移入墓地，點擊檢視或續命", "upcoming"},
       {"milestone", "石冢匣子 · 空間已釋放", "近期已自動幫你釋放 2.0 KiB（可在墓地找回最近檔案）", "graveyard"}},
      {"en", {"attention", "Cairnbox · Needs attention", "1 item needs your confirmation or attention", "decisions"},
       {"upcoming", "Cairnbox · Expiring soon", "3 items (2.0 KiB) will move to the graveyard within 24 hours. Click to review or extend.", "upcoming"},
       {"milestone", "Cairnbox · Space freed", "Automatically freed 2.0 KiB recently (recent files can still be restored from the graveyard)", "graveyard"}},
  };
  for (const auto& c : cases) {
    // A count of 1 exercises the English singular, and the 3 below the plural.
    EXPECT_EQ(attentionNotification(c.language, 1), c.attention) << c.language;
    EXPECT_EQ(upcomingNotification(c.language, 3, 2048), c.upcoming) << c.language;
    EXPECT_EQ(milestoneNotification(c.language, 2048), c.milestone) << c.language;
  }
}

TEST(NotifyTest, AFolderIsMeasuredOverItsFirst5000Entries) {
  testing::TempDir tmp;
  const auto dir = tmp / "big";
  stdfs::create_directories(dir / "a-sub");
  // Two bytes, unlike the one-byte files, so the sum reveals whether this entry was reached. Depth
  // first gives 4999; taking the subfolder's content last would push it past the limit and give
  // 4998.
  testing::WriteFileBytes(dir / "a-sub" / "inner", "xx");
  for (int i = 0; i < 5100; ++i) testing::WriteFileBytes(dir / fmt::format("f{:05}", i), "x");
  // The folder itself, a-sub, inner, then f00000 to f04996.
  EXPECT_EQ(measurePathBounded(dir.string()), 2 + 4997);
  EXPECT_EQ(measurePathBounded((dir / "f00001").string()), 1);
  EXPECT_EQ(measurePathBounded((tmp / "missing").string()), 0);
  std::error_code ec;
  stdfs::create_symlink(dir, tmp / "link", ec);
  if (ec) GTEST_SKIP() << "symbolic links cannot be made here: " << ec.message();
  EXPECT_EQ(measurePathBounded((tmp / "link").string()), 0) << "a link is not followed";
}

}  // namespace
}  // namespace yeld::notify
