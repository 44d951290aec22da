// Purge runs over real graves made by real burials: the automatic run of a tick in batches, runs
// by reference and over all graves, the verdicts on graves changed outside, retry bookkeeping,
// and the audit budget.
#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "core/ledger/audit.h"
#include "core/lifecycle/graves/grave_manifest.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/model/references.h"
#include "core/lifecycle/purge/internal.h"
#include "core/lifecycle/purge/purge_test_support.h"
#include "core/lifecycle/tracking/tick.h"

namespace yeld::lifecycle {
namespace {

using testing::Native;
using testing::PurgeFixture;
using namespace std::chrono_literals;

class PurgeRunTest : public PurgeFixture {};

// Records the stage of every grave purge and can fail the next ones.
struct RecordingFS : fs::FSWrapper {
  using FSWrapper::FSWrapper;
  // The stage is noted before a failure can be injected, so a failed call leaves its stage behind
  // too. The resume test relies on this when it compares the stage of the failed call with that of
  // the retry.
  Error PurgeGrave(const std::string& path, const fs::Identity& id, fs::PurgePlan plan) override {
    stages.push_back(plan.Stage);
    std::this_thread::sleep_for(delay);
    // An injected failure returns before the wrapped file system is reached, so the grave on disk
    // stays as it was. With failures = 1 the first call fails and the second goes through.
    if (failures > 0) {
      --failures;
      return Error("the disk is busy");
    }
    return FSWrapper::PurgeGrave(path, id, std::move(plan));
  }
  std::vector<std::string> stages;
  int failures = 0;
  // Slept through on each call, injected failures included. The audit budget test sets it to twice
  // the run's time budget so that one deletion uses up the whole run.
  std::chrono::milliseconds delay{0};
};

// Runs a whole tick with AutoPurge as its purge step, then checks the same 33 graves from four
// sides: the results, the folders left on disk, the ledger with its statistics, and the audit log.
TEST_F(PurgeRunTest, OneTickPurgesEveryExpiredGraveInBatches) {
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  std::vector<std::string> paths;
  for (int i = 0; i < 33; ++i) {
    // File i holds i + 1 bytes, so the sizes run from 1 to 33 and add up to 33 * 34 / 2 = 561. As
    // no two sizes are equal, counting one grave in place of another would show in PurgedBytes.
    paths.push_back(file("old/f" + std::to_string(i), std::string(static_cast<size_t>(i + 1), 'x')));
  }
  std::vector<ledger::Burial> old = bury(paths);
  ASSERT_EQ(old.size(), 33u);
  int64_t bytes = 0;
  for (const auto& b : old) bytes += b.Size;
  ASSERT_EQ(bytes, 33 * 34 / 2);
  // Comes before the burial of fresh.txt, so that grave's retention has not elapsed when the tick
  // runs and it has to survive.
  expire();
  const ledger::Burial fresh = buryOne(file("fresh.txt"));
  auto& fs = wrap<RecordingFS>();

  TickResults tick = Tick(svc, AutoPurge);

  ASSERT_FALSE(tick.err) << tick.err.Message();
  ASSERT_EQ(tick.purged.size(), 33u);
  // Together with the result count this shows that no grave was reported twice: 33 results with 33
  // different IDs.
  std::set<int64_t> purged;
  for (const auto& r : tick.purged) {
    EXPECT_EQ(r.Action, "purged") << r.Ref << ": " << r.Error;
    EXPECT_EQ(r.Ref, "#" + std::to_string(r.Burial->ID));
    purged.insert(r.Burial->ID);
  }
  EXPECT_EQ(purged.size(), 33u);
  for (const auto& b : old) EXPECT_FALSE(exists(graveDirOf(b))) << b.Grave;
  EXPECT_EQ(graveyardNames(), std::vector<std::string>{pathutil::Base(graveDirOf(fresh))});
  // Each grave deleted under the stage its reservation recorded.
  ASSERT_EQ(fs.stages.size(), 33u);
  for (const auto& stage : fs.stages) {
    // The plan is empty apart from the recorded stage, so ValidStage judges the form of that stage
    // and nothing else.
    fs::PurgePlan plan;
    plan.Stage = stage;
    EXPECT_TRUE(plan.ValidStage()) << stage;
  }
  // Two graves sharing a stage would make this set smaller than 33.
  EXPECT_EQ(std::set<std::string>(fs.stages.begin(), fs.stages.end()).size(), 33u);

  ledger::State st = state();
  ASSERT_EQ(st.Burials.size(), 1u);
  EXPECT_EQ(st.Burials[0].ID, fresh.ID);
  EXPECT_EQ(st.Stats.Purged, 33);
  EXPECT_EQ(st.Stats.PurgedBytes, bytes);
  // The owed events were delivered before the tick returned: none is left in the ledger, and the
  // log holds one line for each purged grave.
  EXPECT_TRUE(st.PendingAudit.empty());
  std::vector<ledger::Event> lines = events("purged");
  ASSERT_EQ(lines.size(), 33u);
  for (const auto& b : old) {
    // Looked up by burial ID, because the test sets no order for the lines in the log.
    auto line = std::find_if(lines.begin(), lines.end(), [&](const auto& e) { return e.ID == b.ID; });
    ASSERT_NE(line, lines.end()) << b.ID;
    EXPECT_EQ(line->Path, b.Path);
    EXPECT_EQ(line->Detail, b.Grave);
  }

  // Nothing is due any more.
  TickResults again = Tick(svc, AutoPurge);
  EXPECT_FALSE(again.err) << again.err.Message();
  EXPECT_TRUE(again.purged.empty());
}

// The same burial is named twice in the preview, as "#id" and as the bare ID. Both receipts must
// come back under the text the caller gave, since a caller matches receipts to its arguments by
// position.
TEST_F(PurgeRunTest, ReferencesGetOneReceiptEachInTheOrderGiven) {
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  const ledger::Burial a = buryOne(file("a.txt", "aaaa"));
  const ledger::Burial b = buryOne(file("b.txt", "bb"));
  const std::string id = std::to_string(a.ID);
  const ledger::State before = state();

  PurgeResults preview = PurgeRefs(svc, {"#" + id, id, "999", b.Path}, true);
  ASSERT_FALSE(preview.err) << preview.err.Message();
  ASSERT_EQ(preview.results.size(), 4u);
  const std::string refs[] = {"#" + id, id, "999", b.Path};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(preview.results[i].Ref, refs[i]);
  // Index 2 is left out: "999" matches no burial and gets an error instead of an action.
  for (std::size_t i : {0u, 1u, 3u}) {
    EXPECT_EQ(preview.results[i].Action, "purged") << preview.results[i].Error;
  }
  EXPECT_EQ(preview.results[0].Burial->ID, a.ID);
  EXPECT_EQ(preview.results[1].Burial->ID, a.ID);
  // A bare number is read as a burial ID and not as a filename, hence the hint to write ./999 for
  // a file with that name.
  EXPECT_EQ(preview.results[2].Error,
            "burial 999 was not found; for a filename use ./999 or an absolute path");
  // The typed error travels in Err beside the text in Error, so a caller can recognise a bad
  // reference without comparing messages.
  EXPECT_NE(As<ReferenceError>(preview.results[2].Err), nullptr);
  // Compares the whole ledger state with the copy taken before the preview: a dry run may record
  // no intent, attempt or statistic.
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(exists(a.Grave));

  // Selected graves go whatever their retention.
  PurgeResults real = PurgeRefs(svc, {id, b.Path}, false);
  ASSERT_FALSE(real.err) << real.err.Message();
  ASSERT_EQ(real.results.size(), 2u);
  EXPECT_EQ(real.results[0].Action, "purged") << real.results[0].Error;
  EXPECT_EQ(real.results[1].Action, "purged") << real.results[1].Error;
  EXPECT_FALSE(exists(graveDirOf(a)));
  EXPECT_FALSE(exists(graveDirOf(b)));
  EXPECT_TRUE(state().Burials.empty());
  // "aaaa" and "bb" give 4 + 2 = 6 bytes.
  EXPECT_EQ(state().Stats.PurgedBytes, 6);
}

// The run covers all graves, yet the set of IDs passed as its last argument limits what may be
// deleted. This protects a grave buried between showing the preview and confirming it.
TEST_F(PurgeRunTest, AConfirmedRunTouchesOnlyWhatItsPreviewListed) {
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  const ledger::Burial shown = buryOne(file("shown.txt"));
  PurgeResults preview = Purge(svc, true, true);
  ASSERT_EQ(preview.results.size(), 1u);
  // Buried after the preview was shown.
  const ledger::Burial late = buryOne(file("late.txt"));
  const std::set<int64_t> listed = {shown.ID};

  PurgeResults real = Purge(svc, true, false, &listed);

  ASSERT_FALSE(real.err) << real.err.Message();
  // The grave outside the set still gets a result, so the caller can see that it was passed over.
  // It counts as skipped with a detail, not as an error.
  ASSERT_EQ(real.results.size(), 2u);
  EXPECT_EQ(real.results[0].Action, "purged");
  EXPECT_EQ(real.results[1].Action, "skipped");
  EXPECT_EQ(real.results[1].Detail, "not in the preview; nothing purged");
  EXPECT_EQ(real.results[1].Error, "");
  EXPECT_TRUE(exists(late.Grave));
  ASSERT_TRUE(burial(late.ID));
  // The set is consulted before a grave is reserved, so the skipped grave carries no intent that a
  // later run would resume.
  EXPECT_FALSE(burial(late.ID)->PurgeIntent);
}

// Each case buries one grave, changes it behind the ledger's back and runs a purge. A missing
// grave folder counts as lost even for a grave that is merely due. A missing object in a folder
// that is still there counts as lost when the grave was selected, but is refused when merely due,
// or when a manifest is left beside it.
TEST_F(PurgeRunTest, GravesChangedOutsideAreLostOrRefused) {
  struct Case {
    const char* name;
    std::function<void(PurgeRunTest&, const ledger::Burial&)> change;
    // Chooses the run: true purges the grave by reference, false lets a run over the due graves
    // pick it up.
    bool selected;
    std::string action;
    std::string error;  // a prefix
    // Goes with the verdict: a lost grave's record is dropped from the ledger, a refused one's is
    // kept so that the purge can be tried again.
    bool recordKept;
  };
  const Case cases[] = {
      {"object removed, selected",
       [](PurgeRunTest&, const ledger::Burial& b) { std::filesystem::remove(Native(b.Grave)); },
       true, "lost", "", false},
      {"object removed, merely due",
       [](PurgeRunTest&, const ledger::Burial& b) { std::filesystem::remove(Native(b.Grave)); },
       false, "", "refusing to purge: #", true},
      {"object removed, manifest left",
       [](PurgeRunTest&, const ledger::Burial& b) {
         std::filesystem::remove(Native(b.Grave));
         ledger::Burial written = b;
         written.Size = 0;  // as a burial writes it, before the size is measured
         ASSERT_FALSE(writeGraveManifest(graveDirOf(b) + ".json",
                                         makeManifest(kManifestBurial, written)));
       },
       true, "", "empty grave has pending recovery evidence; run yeld reap first", true},
      {"grave folder removed, merely due",
       [](PurgeRunTest&, const ledger::Burial& b) {
         std::filesystem::remove_all(Native(graveDirOf(b)));
       },
       false, "lost", "", false},
      {"object replaced",
       [](PurgeRunTest&, const ledger::Burial& b) {
         yeld::testing::ReplaceFileBytes(Native(b.Grave), "impostor");
       },
       true, "", "refusing to purge: #", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ledger::Burial b = buryOne(file(std::string("t/") + c.name, "content"));
    c.change(*this, b);
    const ledger::Stats stats = state().Stats;
    // Events of earlier cases stay in the log, so the check below compares with this count and not
    // with a fixed number.
    const std::size_t lost = events("lost").size();
    expire();
    PurgeResults r = c.selected ? PurgeRefs(svc, {std::to_string(b.ID)}, false)
                                : Purge(svc, false, false);
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].Action, c.action);
    // Compared as a prefix because the rest of a refusal names the burial ID and the particular
    // cause, which differ from case to case.
    EXPECT_TRUE(r.results[0].Error.starts_with(c.error)) << r.results[0].Error;
    EXPECT_EQ(state().Stats, stats) << "a lost grave changes no statistics";
    auto kept = burial(b.ID);
    EXPECT_EQ(kept.has_value(), c.recordKept);
    if (kept) {
      // A refusal is retried with back-off.
      EXPECT_EQ(kept->PurgeAttempts, 1);
      EXPECT_EQ(kept->NextPurgeAttempt, clock + 60s);
      EXPECT_EQ(kept->LastPurgeError, r.results[0].Error);
      // The refusal was decided before the grave was reserved, so there is no intent to resume.
      EXPECT_FALSE(kept->PurgeIntent);
      EXPECT_EQ(events("lost").size(), lost);
    } else {
      EXPECT_FALSE(exists(graveDirOf(b)));
      ASSERT_EQ(events("lost").size(), lost + 1);
      EXPECT_EQ(events("lost").back().ID, b.ID);
    }
    // A refused grave is still on disk and in the ledger. Both are cleared here; otherwise the
    // next case's run over due graves would meet it as well and return two results instead of one.
    if (kept) std::filesystem::remove_all(Native(graveDirOf(b)));
    (void)svc.Store.UpdateGraveyard([&](ledger::State& st) {
      std::erase_if(st.Burials, [&](const ledger::Burial& x) { return x.ID == b.ID; });
      return Error();
    });
  }
}

// A run over enough graves looks at them a few at once: each changed grave still gets its own
// verdict, a burial manifest beside an intact grave is still cleaned away before the grave goes,
// and the others are purged.
TEST_F(PurgeRunTest, GravesLookedAtTogetherEachKeepTheirOwnVerdict) {
  // Twelve graves are buried, five of them are changed, and the seven without a case must be
  // purged. The changes are spread among the indices, so a verdict given to the wrong neighbour
  // would show.
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  struct Case {
    // Position in the buried graves, and also in the run's results, which are checked to follow
    // the same order.
    std::size_t index;
    std::function<void(const ledger::Burial&)> change;
    std::string action;
    std::string error;  // a prefix
  };
  const Case cases[] = {
      {2, [](const ledger::Burial& b) { std::filesystem::remove(Native(b.Grave)); }, "",
       "refusing to purge: #"},
      {5, [](const ledger::Burial& b) { std::filesystem::remove_all(Native(graveDirOf(b))); },
       "lost", ""},
      {7, [](const ledger::Burial& b) { yeld::testing::ReplaceFileBytes(Native(b.Grave), "impostor"); },
       "", "refusing to purge: #"},
      {9,
       [](const ledger::Burial& b) {
         // The buried object is untouched here. The grave is refused because of the foreign file
         // beside it, which a deletion of the folder would take along.
         yeld::testing::WriteFileBytes(Native(graveDirOf(b) + "/extra"), "keep");
       },
       "", "refusing to purge: #"},
      {10,
       [](const ledger::Burial& b) {
         ledger::Burial written = b;
         written.Size = 0;  // as a burial writes it, before the size is measured
         ASSERT_FALSE(writeGraveManifest(manifestPath(b), makeManifest(kManifestBurial, written)));
       },
       "purged", ""},
  };
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) paths.push_back(file(fmt::format("many/f{}", i), "content"));
  const std::vector<ledger::Burial> graves = bury(paths);
  ASSERT_EQ(graves.size(), 12u);
  // No expire() is needed before the run: it covers all graves whatever their retention.
  for (const Case& c : cases) c.change(graves[c.index]);

  PurgeResults run = Purge(svc, true, false);

  ASSERT_FALSE(run.err) << run.err.Message();
  ASSERT_EQ(run.results.size(), graves.size());
  for (std::size_t i = 0; i < graves.size(); ++i) {
    SCOPED_TRACE(i);
    const GraveResult& r = run.results[i];
    ASSERT_TRUE(r.Burial);
    ASSERT_EQ(r.Burial->ID, graves[i].ID);
    // A grave without a case falls back to the ordinary outcome below: purged, without an error.
    const auto c = std::find_if(std::begin(cases), std::end(cases),
                                [&](const Case& x) { return x.index == i; });
    const std::string action = c == std::end(cases) ? "purged" : c->action;
    const std::string error = c == std::end(cases) ? "" : c->error;
    EXPECT_EQ(r.Action, action) << r.Error;
    // An empty expectation needs its own branch, because every text starts with an empty prefix
    // and an unexpected error would pass.
    EXPECT_TRUE(error.empty() ? r.Error.empty() : r.Error.starts_with(error)) << r.Error;
    // The record stays exactly where an error is expected: indices 2, 7 and 9. It is gone for the
    // lost grave at 5 and for the purged one at 10.
    EXPECT_EQ(burial(graves[i].ID).has_value(), !error.empty());
    if (error.empty()) {
      EXPECT_FALSE(exists(graveDirOf(graves[i])));
    }
  }
  EXPECT_FALSE(exists(manifestPath(graves[10]))) << "the manifest is cleaned before its grave goes";
}

// The automatic run looks at its due graves a few at once too: a grave held back by a pending
// manifest that cannot be verified stays blocked, with the manifest's error, and is retried later;
// the others are purged.
TEST_F(PurgeRunTest, AutomaticRunKeepsABlockedGraveAmongManyLookedAtTogether) {
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i) paths.push_back(file(fmt::format("due/f{}", i), "content"));
  const std::vector<ledger::Burial> graves = bury(paths);
  ASSERT_EQ(graves.size(), 10u);
  const ledger::Burial& held = graves[4];
  // The grave and its object stay intact; the unreadable manifest beside them is all that holds
  // this grave back.
  yeld::testing::WriteFileBytes(Native(manifestPath(held)), "not a manifest");
  expire();
  std::string why;  // what the scan of pending manifests says of it
  // The expected text is taken from the scan itself, so the test checks that the run passes on the
  // manifest's own error without fixing its wording here.
  for (const PendingGrave& p : internal::scanManifests(svc, {}, state()).graves) {
    if (p.Manifest == manifestPath(held)) why = p.Error;
  }
  // Shows that the scan did report this manifest; an empty text would make the comparison with the
  // run's error meaningless.
  ASSERT_FALSE(why.empty());

  PurgeResults run = AutoPurge(svc);

  ASSERT_FALSE(run.err) << run.err.Message();
  ASSERT_EQ(run.results.size(), graves.size());
  for (const GraveResult& r : run.results) {
    ASSERT_TRUE(r.Burial);
    if (r.Burial->ID == held.ID) {
      EXPECT_EQ(r.Action, "blocked");
      EXPECT_EQ(r.Error, why);
    } else {
      EXPECT_EQ(r.Action, "purged") << r.Ref << ": " << r.Error;
    }
  }
  EXPECT_TRUE(exists(held.Grave));
  ASSERT_TRUE(burial(held.ID));
  EXPECT_EQ(burial(held.ID)->PurgeAttempts, 1);
  // Blocked before the reservation: the attempt is counted, but no intent is recorded.
  EXPECT_FALSE(burial(held.ID)->PurgeIntent);
  for (const ledger::Burial& b : graves) {
    if (b.ID != held.ID) {
      EXPECT_FALSE(exists(graveDirOf(b))) << b.Grave;
    }
  }
}

// Feeds decidePurge with made-up observations, without files or a ledger. The order of the rules
// matters: the identity mismatch case also reports a root that is gone, which alone would mean
// lost, and must still be refused.
TEST(PurgeVerdictTest, FirstMatchingRuleDecides) {
  const Error empty(fmt::format("#3: {}; its object was removed outside Velmoria", ErrGraveEmpty.Message()),
                    {ErrGraveEmpty});
  // Does not carry fs::ErrNotFound, unlike the next error. That separates a volume that cannot be
  // reached just now, whose graves may still be there, from a root known to be gone.
  const Error offline("resolve graveyard root: the device is not ready");
  const Error gone = Wrap(fs::ErrNotFound, "graveyard root and grave directory are gone");
  const Error other = Wrap(fs::ErrUnsafeToRecycle, "#3: grave holds something besides the buried object");
  struct Case {
    const char* name;
    // A default observation stands for a grave where nothing was found amiss, as the first case
    // shows: it leads to kDelete. Each other case sets just the fields it is about.
    PurgeObservation seen;
    bool selected;
    bool intent;
    std::string mismatch;
    PurgeVerdict verdict;
    std::string message;
  };
  const Case cases[] = {
      {"deletable", {}, false, false, "", PurgeVerdict::kDelete, ""},
      {"identity mismatch wins", {.resolveErr = gone}, true, true, "mismatch", PurgeVerdict::kRefuse,
       "mismatch"},
      {"offline volume is never lost", {.resolveErr = offline}, true, true, "", PurgeVerdict::kRefuse,
       "refusing to purge: resolve graveyard root: the device is not ready"},
      {"root and grave gone", {.resolveErr = gone}, false, false, "", PurgeVerdict::kLost, ""},
      {"grave gone", {.graveMissing = true}, false, false, "", PurgeVerdict::kLost, ""},
      {"something else inside", {.verifyErr = other}, true, true, "", PurgeVerdict::kRefuse,
       "refusing to purge: " + other.Message()},
      {"empty, merely due", {.verifyErr = empty, .manifestMissing = true}, false, false, "",
       PurgeVerdict::kRefuse, "refusing to purge: " + empty.Message()},
      {"empty, selected", {.verifyErr = empty, .manifestMissing = true}, true, false, "",
       PurgeVerdict::kEmpty, ""},
      {"empty under an intent", {.verifyErr = empty, .manifestMissing = true}, false, true, "",
       PurgeVerdict::kEmpty, ""},
      {"empty, manifest left", {.verifyErr = empty}, true, false, "", PurgeVerdict::kRefuse,
       "empty grave has pending recovery evidence; run yeld reap first"},
  };
  for (const Case& c : cases) {
    ledger::Burial b;
    b.ID = 3;
    b.IdentityMismatch = c.mismatch;
    // For an empty grave a recorded intent weighs as much as a selection: an earlier run may have
    // removed the object before it stopped. Without either, the same observation is refused.
    if (c.intent) b.PurgeIntent = ledger::PurgeIntent{".yeld-purge-AAAAAAAAAAAAAAAAAAAAAAAAAA", {}, "x"};
    const PurgeDecision d = decidePurge(c.selected, c.seen, b);
    EXPECT_EQ(d.verdict, c.verdict) << c.name;
    EXPECT_EQ(d.message, c.message) << c.name;
  }
}

// The steps of one grave as the eviction over the size limit calls them, with its own basis and
// detail.
TEST_F(PurgeRunTest, OneGraveStepByStepWithABasisAndDetailOfItsCaller) {
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  const ledger::Burial b = buryOne(file("old.txt", "12345"));
  // Asked first, as the purge will owe an audit event and must not begin when there is no room for
  // it.
  ASSERT_FALSE(requirePurgeAuditSpace(svc, false, b));
  GraveResult r;
  r.Ref = "#" + std::to_string(b.ID);
  r.Burial = b;
  r.Detail = "graveyard_capacity_fifo";
  std::string basis;
  svc.hooks.afterBurialStep = [&](std::string_view step) -> Error {
    // The basis has to be read at this step: the intent is already stored, and once executePurge
    // returns the record that holds it is gone.
    if (step == "purge-intent") basis = burial(b.ID)->PurgeIntent->Basis;
    return Error();
  };
  // The caller's own order: observe the grave, decide on what was seen, and execute only a kDelete
  // verdict. The grave is neither selected nor expired here; the caller's basis takes the place of
  // a retention reason.
  const PurgeDecision d = decidePurge(false, observePurge(svc, false, b), b);
  ASSERT_EQ(d.verdict, PurgeVerdict::kDelete) << d.message;

  ASSERT_FALSE(executePurge(svc, r, d, "graveyard_capacity_fifo", state(), false));

  EXPECT_EQ(r.Action, "purged") << r.Error;
  EXPECT_EQ(basis, "graveyard_capacity_fifo");
  EXPECT_FALSE(exists(graveDirOf(b)));
  EXPECT_FALSE(burial(b.ID));
  EXPECT_EQ(state().Stats.PurgedBytes, 5);
  // Delivered by whoever holds the audit batch; here nobody does.
  ASSERT_EQ(state().PendingAudit.size(), 1u);
  // The detail set on the result is put in front of the grave's path, so the log tells this purge
  // from an ordinary one, whose detail is the path alone.
  EXPECT_EQ(state().PendingAudit[0].Detail, "graveyard_capacity_fifo: " + b.Grave);
}

TEST_F(PurgeRunTest, AnIdentityMismatchIsNeverPurged) {
  const ledger::Burial b = buryOne(file("m.txt"));
  ASSERT_FALSE(svc.Store.UpdateGraveyard([&](ledger::State& st) {
    // Only the record is marked; the file in the grave is unchanged. The refusal therefore comes
    // from the ledger's note and not from a look at the disk.
    st.Burials[st.BurialIndex(b.ID)].IdentityMismatch = "identity mismatch; never purge";
    return Error();
  }));
  expire();
  for (bool automatic : {false, true}) {
    PurgeResults r = automatic ? AutoPurge(svc) : PurgeRefs(svc, {std::to_string(b.ID)}, false);
    ASSERT_EQ(r.results.size(), 1u) << automatic;
    EXPECT_EQ(r.results[0].Error, "identity mismatch; never purge") << automatic;
    EXPECT_TRUE(exists(b.Grave));
    // The first, explicit run counts as a failed attempt and sets a retry time. Moving the clock
    // on lets the automatic run of the second pass take the grave up instead of waiting.
    clock += 25h;
  }
  EXPECT_EQ(burial(b.ID)->PurgeAttempts, 2);
}

// The first deletion fails after the intent has been stored. The intent, with its stage, has to
// outlive the failure, because the next run continues from it instead of reserving the grave anew.
TEST_F(PurgeRunTest, AFailedDeletionKeepsItsIntentAndResumesUnderTheSameStage) {
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  const std::string d = dir("tree");
  file("tree/a", "1");
  file("tree/sub/b", "22");
  const ledger::Burial b = buryOne(d);
  expire();
  auto& fs = wrap<RecordingFS>();
  fs.failures = 1;

  PurgeResults failed = AutoPurge(svc);

  ASSERT_FALSE(failed.err) << failed.err.Message();
  ASSERT_EQ(failed.results.size(), 1u);
  EXPECT_EQ(failed.results[0].Action, "blocked");
  EXPECT_EQ(failed.results[0].Error, "#" + std::to_string(b.ID) + ": the disk is busy");
  auto kept = burial(b.ID);
  ASSERT_TRUE(kept && kept->PurgeIntent);
  EXPECT_EQ(kept->PurgeIntent->Basis, "retention elapsed");
  EXPECT_EQ(kept->PurgeIntent->VerifiedAt, clock);
  // The stage in the ledger is the one the file system was given, so what a broken deletion leaves
  // behind can be matched to its record.
  EXPECT_EQ(kept->PurgeIntent->Stage, fs.stages.at(0));
  EXPECT_EQ(kept->PurgeAttempts, 1);
  // The first failure puts the next automatic attempt 60 seconds ahead, the same back-off as for a
  // refusal.
  EXPECT_EQ(kept->NextPurgeAttempt, clock + 60s);
  EXPECT_TRUE(exists(b.Grave));

  // The automatic run waits for the retry time; an explicit run does not.
  EXPECT_TRUE(AutoPurge(svc).results.empty());
  PurgeResults explicitRun = PurgeRefs(svc, {std::to_string(b.ID)}, false);
  ASSERT_FALSE(explicitRun.err) << explicitRun.err.Message();
  EXPECT_EQ(explicitRun.results.at(0).Action, "purged") << explicitRun.results[0].Error;
  ASSERT_EQ(fs.stages.size(), 2u);
  // A second intent would have brought another stage; equality shows that the stored one was used
  // again.
  EXPECT_EQ(fs.stages[1], fs.stages[0]);
  EXPECT_FALSE(exists(graveDirOf(b)));
  EXPECT_EQ(state().Stats.Purged, 1);
  // "1" and "22" give 1 + 2 = 3 bytes. The failed attempt added nothing to the statistics.
  EXPECT_EQ(state().Stats.PurgedBytes, 3);
}

TEST_F(PurgeRunTest, ADryRunChangesNothingAndReportsRefusalsAsBlocked) {
  const ledger::Burial ok = buryOne(file("ok.txt"));
  const ledger::Burial empty = buryOne(file("empty.txt"));
  // Emptied but merely due, so this grave is refused rather than counted as lost.
  std::filesystem::remove(Native(empty.Grave));
  expire();
  const ledger::State before = state();
  const std::size_t lines = audit().size();

  PurgeResults r = Purge(svc, false, true);

  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0].Action, "purged");
  // A preview reports a refusal as "blocked", while a real run over due graves leaves the action
  // empty and gives just the error.
  EXPECT_EQ(r.results[1].Action, "blocked");
  EXPECT_TRUE(r.results[1].Error.starts_with("refusing to purge: ")) << r.results[1].Error;
  // A refusal in a dry run does not even count as an attempt: attempts, retry time and last error
  // stay as they were.
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(exists(ok.Grave));
  EXPECT_EQ(audit().size(), lines);
}

// Each purge owes an audit event, so a run may reserve no more graves than the backlog has room
// for. The log is made unwritable to keep the backlog from draining during the run.
TEST_F(PurgeRunTest, TheAuditBudgetStopsARunBeforeAGraveIsTouched) {
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) paths.push_back(file("f" + std::to_string(i)));
  std::vector<ledger::Burial> graves = bury(paths);
  expire();
  // Owed events that the audit log cannot take: it is a folder.
  std::filesystem::remove(Native(pathutil::Join({home, "audit.jsonl"})));
  std::filesystem::create_directories(Native(pathutil::Join({home, "audit.jsonl"})));
  // Replaces the backlog instead of adding to it, so that exactly n events are owed afterwards.
  auto owe = [&](int64_t n) {
    ASSERT_FALSE(svc.Store.UpdateGraveyard([&](ledger::State& st) {
      st.PendingAudit.clear();
      for (int64_t i = 0; i < n; ++i) st.PendingAudit.push_back(ledger::Event{clock, "x", 0, "/", ""});
      return Error();
    }));
  };

  // With 1000 events owed there is no room for even one more, so the single purge ends before an
  // intent is recorded.
  owe(1000);
  PurgeResults single = PurgeRefs(svc, {std::to_string(graves[0].ID)}, false);
  EXPECT_TRUE(Is(single.err, ledger::ErrAuditBacklogFull)) << single.err.Message();
  ASSERT_EQ(single.results.size(), 1u);
  EXPECT_EQ(single.results[0].Ref, std::to_string(graves[0].ID));
  EXPECT_TRUE(exists(graves[0].Grave));
  EXPECT_FALSE(burial(graves[0].ID)->PurgeIntent);

  // In batches: four graves fit below the limit and get their intents; the others are not
  // reached. Deleting one outlasts the run's time budget, so the run ends after the first and
  // the three reserved graves keep their intents for the next run.
  owe(996);
  wrap<RecordingFS>().delay = 2 * internal::kPurgeBudget;
  PurgeResults batch = AutoPurge(svc);
  EXPECT_TRUE(Is(batch.err, ledger::ErrAuditBacklogFull)) << batch.err.Message();
  ASSERT_EQ(batch.results.size(), 6u);
  // With 996 owed, 996 + 4 = 1000 still fits. Grave 0 is purged, graves 1 to 3 keep their intents
  // without being deleted, and graves 4 and 5 were not reserved at all.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(batch.results[i].Action, i < 1 ? "purged" : "not executed") << i;
    EXPECT_EQ(exists(graves[i].Grave), i >= 1) << i;
    if (i >= 1) {
      EXPECT_EQ(burial(graves[i].ID)->PurgeIntent.has_value(), i < 4) << i;
    }
  }
  EXPECT_EQ(batch.results[5].Error, "not executed: an earlier operation failed");
  EXPECT_EQ(batch.results[5].Ref, std::to_string(graves[5].ID));
}

// A run over all graves grows its prefixes; each one still fits below the audit limit, since
// the owed events are delivered once the next prefix would not fit (the first prefix leaves 940
// owed: below the automatic run's threshold, too many for a prefix of 64).
TEST_F(PurgeRunTest, AGrowingRunOverAllGravesDeliversItsEventsBeforeTheNextPrefixOverflows) {
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  std::vector<std::string> paths;
  for (int i = 0; i < 100; ++i) paths.push_back(file("all/f" + std::to_string(i)));
  std::vector<ledger::Burial> graves = bury(paths);
  ASSERT_EQ(graves.size(), 100u);
  ASSERT_FALSE(svc.Store.UpdateGraveyard([&](ledger::State& st) {
    // The first prefix of 32 graves brings the backlog to 908 + 32 = 940. Adding 64 more would
    // make 1004, over the limit of 1000 seen in the test above, so the events must be delivered in
    // between.
    for (int i = 0; i < 908; ++i) st.PendingAudit.push_back(ledger::Event{clock, "x", 0, "/", ""});
    return Error();
  }));

  PurgeResults run = Purge(svc, true, false);

  ASSERT_FALSE(run.err) << run.err.Message();
  ASSERT_EQ(run.results.size(), 100u);
  for (const auto& r : run.results) EXPECT_EQ(r.Action, "purged") << r.Ref << ": " << r.Error;
  for (const auto& b : graves) EXPECT_FALSE(exists(b.Grave)) << b.Grave;
  ledger::State st = state();
  EXPECT_TRUE(st.Burials.empty());
  EXPECT_TRUE(st.PendingAudit.empty());
  // The 908 events put in beforehand are of another kind, so this counts the run's own events: one
  // for each grave.
  EXPECT_EQ(events("purged").size(), 100u);
}

// A run looks at every grave again before deleting it, though its roots were resolved once: a
// grave changed after its intent was recorded is not deleted, and the others are.
TEST_F(PurgeRunTest, AGraveChangedAfterItsIntentIsCaughtBeforeItsDeletion) {
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  struct Case {
    const char* name;
    std::function<void(const ledger::Burial&)> change;
    // Either "object", the path of the buried object, or "extra", the file put beside it. It shows
    // that the content found in the grave was not deleted along with it.
    std::string survivor;  // a path that must still exist afterwards
  };
  const Case cases[] = {
      {"object replaced",
       [](const ledger::Burial& b) { yeld::testing::ReplaceFileBytes(Native(b.Grave), "impostor"); },
       "object"},
      {"something put beside the object",
       [](const ledger::Burial& b) {
         yeld::testing::WriteFileBytes(Native(graveDirOf(b) + "/extra"), "keep");
       },
       "extra"},
      {"grave folder replaced by a namesake",
       [](const ledger::Burial& b) {
         // The new folder has the same name and holds a file with the object's name, so a check by
         // path alone would take it for the real grave.
         yeld::testing::ReplaceWithFolder(
             Native(graveDirOf(b)), [&](const std::filesystem::path& namesake) {
               yeld::testing::WriteFileBytes(namesake / Native(b.Grave).filename(), "impostor");
             });
       },
       "object"},
  };
  // Three graves are looked at one by one; twelve are looked at a few at once.
  std::vector<std::pair<const Case*, int>> runs;
  for (const int count : {3, 12}) {
    for (const Case& c : cases) runs.emplace_back(&c, count);
  }
  for (const auto& [each, count] : runs) {
    const Case& c = *each;
    SCOPED_TRACE(fmt::format("{}, {} graves", c.name, count));
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) paths.push_back(file(fmt::format("{}/{}/f{}", c.name, count, i)));
    std::vector<ledger::Burial> graves = bury(paths);
    ASSERT_EQ(graves.size(), static_cast<std::size_t>(count));
    // A copy of the second grave, so there are graves before and after it and the run must carry
    // on past the refusal.
    const ledger::Burial changed = graves[1];
    bool done = false;
    svc.hooks.afterBurialStep = [&](std::string_view step) -> Error {
      // The step may be reported more than once in a run; the flag limits the change to the first
      // time. By then the first look at the grave has passed, so only a second look can notice the
      // change.
      if (step == "purge-intent" && !done) {
        done = true;
        c.change(changed);
      }
      return Error();
    };
    PurgeResults run = Purge(svc, true, false);
    // The hook holds references to variables of this loop pass and must not outlive it.
    svc.hooks.afterBurialStep = nullptr;
    ASSERT_TRUE(done);
    ASSERT_EQ(run.results.size(), graves.size());
    for (const auto& r : run.results) {
      if (r.Burial && r.Burial->ID == changed.ID) {
        EXPECT_NE(r.Action, "purged");
        EXPECT_FALSE(r.Error.empty());
      } else {
        EXPECT_EQ(r.Action, "purged") << r.Ref << ": " << r.Error;
      }
    }
    for (const auto& b : graves) {
      if (b.ID != changed.ID) {
        EXPECT_FALSE(exists(b.Grave)) << b.Grave;
      }
    }
    EXPECT_TRUE(burial(changed.ID)) << "its record stays";
    const std::string survivor =
        c.survivor == "extra" ? graveDirOf(changed) + "/extra" : changed.Grave;
    EXPECT_TRUE(exists(survivor));
    // The refused grave is removed from disk and, below, from the ledger, so the next run over all
    // graves meets just its own.
    std::filesystem::remove_all(Native(graveDirOf(changed)));
    (void)svc.Store.UpdateGraveyard([&](ledger::State& st) {
      st.Burials.clear();
      return Error();
    });
  }
}

TEST_F(PurgeRunTest, ExternalGravesAreRefusedNamingTheirKind) {
  const ledger::State st = state();
  for (const char* kind : {"container", "docker-volume", "podman-container"}) {
    // Only the ID and the kind are filled in. There is no grave on disk behind this record, so the
    // refusal has to rest on the kind.
    GraveResult r;
    r.Burial = ledger::Burial{};
    r.Burial->ID = 4;
    r.Burial->Kind = kind;
    // The call itself succeeds: a refusal of one grave is reported in its result, while a returned
    // error would mean that the step as a whole failed.
    ASSERT_FALSE(purgeBurial(svc, r, true, false, false, st));
    EXPECT_EQ(r.Error, fmt::format("#4: {} burials cannot be purged by this version; it stays in "
                                   "the graveyard",
                                   kind));
    EXPECT_EQ(r.Action, "");
    // The batch never takes them.
    GraveResult batched = inspectExpiredPurge(svc, "", *r.Burial, st);
    EXPECT_EQ(batched.Action, "blocked");
    EXPECT_EQ(batched.Error, "#4: external burial cannot use file batch purge");
  }
}

}  // namespace
}  // namespace yeld::lifecycle
