/*
 * Tests the report functions by comparing the text each stream receives, mostly in English and
 * partly in Chinese. Streams collects standard output and standard error separately, while
 * Recorded keeps the writes of both in one list to show their order and number. Each sets up its
 * own environment with a config directory under a temporary path, so settings on the machine do
 * not change the texts. Small builders make the results, and Line stands in for the caller's
 * formatter.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/cmdutil/cmdutil.h"
#include "core/fs/fs.h"
#include "core/ledger/audit.h"
#include "core/lifecycle/model/references.h"
#include "support/temp_dir.h"

namespace yeld::cli::cmdutil {
namespace {

using namespace std::chrono_literals;

// A fixed moment, so the remaining times do not depend on the clock. Local times are still worked
// out with LocalMinute, because they vary with the machine's time zone.
const Time kNow = FromUnix(1'800'000'000);

struct Streams {
  yeld::testing::TempDir tmp;
  procrun::MapEnv env;
  StringOutput out, err;
  explicit Streams(std::string lang = "en") {
    env.Set("YELD_CONFIG_DIR", (tmp.path() / "config").string());
    env.Set("YELD_LANG", std::move(lang));
  }
  // The IO points into this object, which has to outlive it.
  IO io() {
    IO i;
    i.out = &out;
    i.err = &err;
    i.env = &env;
    return i;
  }
};

lifecycle::ItemResult Added(int64_t id, std::string path, Duration left) {
  lifecycle::ItemResult r;
  // Copied before path is moved into the item below.
  r.Ref = path;
  r.Action = "added";
  ledger::Item item;
  item.ID = id;
  item.Rev = 1;
  item.Path = std::move(path);
  item.ExpiresAt = kNow + left;
  r.Item = item;
  return r;
}

TEST(ReportTest, EveryItemIsReportedBeforeTheBatchFails) {
  lifecycle::ItemResult failed;
  failed.Ref = "b.txt";
  failed.Error = "/w/b.txt does not exist: not found";
  // The failure sits between two good items, so a report that stopped at it would lose the third.
  // The expiries cover both wordings: 90 minutes ahead gives "in 1h 30m", one minute past gives
  // "due".
  const std::vector<lifecycle::ItemResult> results = {Added(1, "/w/a.txt", 90min), failed,
                                                      Added(3, "/w/c.txt", -1min)};
  Streams s;
  Error err = Report(results, false, s.io(), kNow);
  EXPECT_TRUE(Is(err, ErrItemsFailed));
  // "added" is five columns, padded to eight, and the format adds one more blank, hence four.
  EXPECT_EQ(s.out.str(), fmt::format("#1 added    /w/a.txt  expires {} (in 1h 30m)\n"
                                     "#3 added    /w/c.txt  expires {} (due)\n",
                                     LocalMinute(kNow + 90min), LocalMinute(kNow - 1min)));
  EXPECT_EQ(s.err.str(), "error: /w/b.txt does not exist: not found\n");

  Streams j;
  EXPECT_TRUE(Is(Report(results, true, j.io(), kNow), ErrItemsFailed));
  // With JSON the failed item is part of the array, so standard error stays empty.
  EXPECT_EQ(j.err.str(), "");
  EXPECT_EQ(j.out.str().rfind("[\n  {\n    \"ref\": \"/w/a.txt\",\n    \"action\": \"added\",\n", 0), 0u)
      << j.out.str();
  // The error follows ref directly: the empty action is left out.
  EXPECT_NE(j.out.str().find("  {\n    \"ref\": \"b.txt\",\n    \"error\": \"/w/b.txt does not exist: "
                             "not found\"\n  },\n"),
            std::string::npos)
      << j.out.str();
  EXPECT_EQ(j.out.str().back(), '\n');
}

// Both streams on one terminal: the receipts and the errors appear in the order of the results.
TEST(ReportTest, ReceiptsAndErrorsInterleaveAsTheResults) {
  lifecycle::ItemResult failed;
  failed.Ref = "b.txt";
  failed.Error = "/w/b.txt does not exist: not found";
  Streams s;
  IO io = s.io();
  // Sends errors into the buffer of the receipts, as a shared terminal would show them.
  io.err = &s.out;
  (void)Report({Added(1, "/w/a.txt", 1h), Added(2, "/w/a2.txt", 1h), failed,
                Added(3, "/w/c.txt", 1h)},
               false, io, kNow);
  const std::string at = LocalMinute(kNow + 1h);
  EXPECT_EQ(s.out.str(), fmt::format("#1 added    /w/a.txt  expires {0} (in 1h)\n"
                                     "#2 added    /w/a2.txt  expires {0} (in 1h)\n"
                                     "error: /w/b.txt does not exist: not found\n"
                                     "#3 added    /w/c.txt  expires {0} (in 1h)\n",
                                     at));
}

TEST(ReportTest, LabelsPadByDisplayWidthInOtherLanguages) {
  Streams s("zh-CN");
  ASSERT_FALSE(Report({Added(7, "/w/a", 2h)}, false, s.io(), kNow));
  // "已登记" takes six columns; two blanks make the eight.
  EXPECT_EQ(s.out.str().rfind("#7 已登记   /w/a  到期 ", 0), 0u) << s.out.str();
}

TEST(ReportTest, CommittedDemotesAuditOnlyFailures) {
  Streams s;
  EXPECT_FALSE(Committed(Error(), s.io()));
  // Two audit errors joined are still only audit errors: one warning, with their messages on
  // separate lines.
  const Error audit = Error::Typed(ledger::AuditError{Error("disk full")});
  EXPECT_FALSE(Committed(Join({audit, audit}), s.io()));
  EXPECT_EQ(s.err.str(),
            "warning: could not write the audit log: disk full\ncould not write the audit log: disk "
            "full\n");
  const Error other("lock store.lock: busy");
  const Error mixed = Join({audit, other});
  const Error kept = Committed(mixed, s.io());
  // The mixed error must come back as the same error, with its audit part not stripped.
  EXPECT_TRUE(kept.SameAs(mixed));
}

TEST(ReportTest, DueTexts) {
  const auto loc = i18n::NewLocalizer("en");
  // Zero is the boundary: already due, not "in 0s".
  EXPECT_EQ(DueIn(loc, Duration::zero()), "due");
  EXPECT_EQ(DueIn(loc, 90min), "in 1h 30m");
  EXPECT_EQ(DueIn(loc, 45s), "in 45s");
  EXPECT_EQ(When(loc, kNow + 2h, kNow), LocalMinute(kNow + 2h) + " (in 2h)");
}

lifecycle::GraveResult Grave(std::string ref, std::string action, std::string error = "") {
  lifecycle::GraveResult r;
  r.Ref = std::move(ref);
  r.Action = std::move(action);
  r.Error = std::move(error);
  return r;
}

// A formatter with a plain, known output, so that a line shows whether it was called and for which
// result.
std::string Line(const lifecycle::GraveResult& r, const i18n::Localizer&) { return "ok " + r.Ref; }

TEST(ReportGravesTest, FailuresGoToStandardErrorWithTheirLabel) {
  ledger::Burial b;
  b.ID = 12;
  b.Path = "/w/old";
  // Restored, but with an error afterwards: expected on both streams, as "ok 12" and as an error
  // with id and path.
  lifecycle::GraveResult resurrected = Grave("12", "resurrected", "rollback failed");
  resurrected.Burial = b;
  resurrected.Path = "/w/old";
  lifecycle::GraveResult missing = Grave("99", "", "burial 99 was not found; for a filename use ./99 or an absolute path");
  // No burial and no action, so its line carries no ref label. The typed error is also what lets
  // the Chinese run below find a translation.
  missing.Err = Error::Typed(lifecycle::ReferenceError{"burial_id", "99", "", Error(missing.Error)});
  const std::vector<lifecycle::GraveResult> results = {
      Grave("1", "resurrected"), resurrected, Grave("3", "not executed", "not executed: an earlier operation failed"),
      Grave("4", "blocked", "busy"), missing};
  Streams s;
  EXPECT_TRUE(Is(ReportGraves(results, false, s.io(), Line), ErrItemsFailed));
  EXPECT_EQ(s.out.str(), "ok 1\nok 12\n");
  EXPECT_EQ(s.err.str(),
            "error: ref=\"12\" id=12 path=/w/old: rollback failed\n"
            "3: not executed: an earlier operation failed\n"
            "blocked: ref=\"4\": busy\n"
            "error: burial 99 was not found; for a filename use ./99 or an absolute path\n");

  // Outside English the reference error takes the catalogue's sentence.
  Streams zh("zh-CN");
  (void)ReportGraves({missing}, false, zh.io(), Line);
  EXPECT_EQ(zh.err.str().find("burial 99 was not found"), std::string::npos) << zh.err.str();
}

// Both streams write into one record, each write marked with its stream, so that the order of
// the writes across the two streams shows.
struct Recorded {
  struct Stream : Output {
    Recorded* all;
    char mark;
    Stream(Recorded* a, char m) : all(a), mark(m) {}
    Error Write(std::string_view text) override {
      // One entry per Write call, so the length of the list is the number of writes.
      all->writes.push_back({mark, std::string(text)});
      return Error();
    }
  };
  std::vector<std::pair<char, std::string>> writes;
  // Both streams keep a pointer to this object, so it is to be used in place and not copied.
  Stream out{this, 'o'}, err{this, 'e'};
  procrun::MapEnv env;
  IO io() {
    IO i;
    i.out = &out;
    i.err = &err;
    i.env = &env;
    return i;
  }
  // The writes as one text, each line marked with its stream.
  std::string merged() const {
    // An entry of 'o' with "ok 0\nok 2\n" becomes "o ok 0\no ok 2\n". Each write has to end in a
    // line break, since that is how the end of a line is found.
    std::string text;
    for (const auto& [mark, piece] : writes) {
      size_t at = 0;
      while (at < piece.size()) {
        const size_t end = piece.find('\n', at);
        text += mark;
        text += ' ';
        text.append(piece, at, end - at + 1);
        at = end + 1;
      }
    }
    return text;
  }
};

TEST(ReportGravesTest, ALongReportKeepsItsOrderAcrossTheStreamsInFewWrites) {
  yeld::testing::TempDir tmp;
  Recorded r;
  r.env.Set("YELD_CONFIG_DIR", (tmp.path() / "config").string());
  r.env.Set("YELD_LANG", "en");
  constexpr int kGraves = 3000;
  std::vector<lifecycle::GraveResult> results;
  std::string expected;
  for (int i = 0; i < kGraves; ++i) {
    // Errors come right after the first line, in the middle and at the very end, so held lines
    // must be sent before each of them and none are left for the destructor.
    if (i == 1 || i == 1500 || i == kGraves - 1) {
      results.push_back(Grave(std::to_string(i), "blocked", "busy"));
      expected += fmt::format("e blocked: ref=\"{}\": busy\n", i);
    } else {
      results.push_back(Grave(std::to_string(i), "purged"));
      expected += fmt::format("o ok {}\n", i);
    }
  }
  EXPECT_TRUE(Is(ReportGraves(results, false, r.io(), Line), ErrItemsFailed));
  EXPECT_EQ(r.merged(), expected);
  // Written in pieces, not a write per line; every piece holds whole lines.
  EXPECT_LT(r.writes.size(), static_cast<size_t>(kGraves / 20));
  for (const auto& [mark, piece] : r.writes) EXPECT_EQ(piece.back(), '\n');
}

TEST(ReportGravesTest, ASlowReportShowsItsFirstLinesBeforeItEnds) {
  yeld::testing::TempDir tmp;
  Recorded r;
  r.env.Set("YELD_CONFIG_DIR", (tmp.path() / "config").string());
  r.env.Set("YELD_LANG", "en");
  std::vector<lifecycle::GraveResult> results;
  for (int i = 0; i < 4; ++i) results.push_back(Grave(std::to_string(i), "purged"));
  // Each line takes longer to make than lines are held: by the last one, the first has gone out.
  std::string shownBeforeLast;
  auto slow = [&](const lifecycle::GraveResult& g, const i18n::Localizer& loc) {
    if (g.Ref == "3") shownBeforeLast = r.merged();
    std::this_thread::sleep_for(150ms);
    return Line(g, loc);
  };
  EXPECT_FALSE(ReportGraves(results, false, r.io(), slow));
  EXPECT_TRUE(shownBeforeLast.starts_with("o ok 0\n")) << shownBeforeLast;
  // The last lines come out too, though nothing follows them to push them.
  EXPECT_EQ(r.merged(), "o ok 0\no ok 1\no ok 2\no ok 3\n");
}

TEST(ReportGravesTest, RestoreParentFailuresUseTheCatalogueInEveryLanguage) {
  const Error err = Error::Typed(fs::RestoreParentError{"loop", "/w/a", fs::ErrUnsafeToRecycle});
  const auto en = i18n::NewLocalizer("en");
  // The given text "raw" is ignored, even in English, because the type of the error decides.
  EXPECT_EQ(ReferenceText(en, err, "raw"),
            "cannot resolve /w/a because its links form a loop; the item remains in the graveyard");
  // A kind the code does not list gets the general sentence about a parent that cannot be
  // verified.
  const Error other = Error::Typed(fs::RestoreParentError{"something-new", "/w/b", Error("x")});
  EXPECT_EQ(ReferenceText(en, other, "raw"),
            "original parent /w/b changed or cannot be verified; the item remains in the graveyard");
  // An untyped error keeps its text.
  EXPECT_EQ(ReferenceText(en, Error("plain"), "plain"), "plain");

  const auto zh = i18n::NewLocalizer("zh-CN");
  EXPECT_EQ(localizedWarning(en, "rollback kept nonempty created directory /w/d: busy"),
            "rollback kept nonempty created directory /w/d: busy");
  // Only a difference is checked, so the test does not depend on the wording of the translation.
  EXPECT_NE(localizedWarning(zh, "rollback kept nonempty created directory /w/d: busy"),
            "rollback kept nonempty created directory /w/d: busy");
}

TEST(ReportBuryTest, FailedItemsGoToStandardOutput) {
  lifecycle::GraveResult refused = Grave("/etc", "refused", "refusing /etc: it is inside a system or Velmoria location (/etc)");
  lifecycle::GraveResult over = Grave("/w/big", "quota-exceeded", "too large");
  // 3 << 20 bytes is shown as 3.0 MiB and 1 << 20 as 1.0 MiB; the 7 appears as "#7".
  over.QuotaOverflow = lifecycle::QuotaOverflow{7, "/w/big", 3 << 20, 1 << 20};
  lifecycle::GraveResult fine = Grave("/w/a", "buried");
  fine.QuotaEviction = lifecycle::QuotaEviction{};
  fine.QuotaEviction->MaxBytes = 1 << 20;
  fine.QuotaEviction->PurgedCount = 2;
  fine.QuotaEviction->FreedBytes = 2048;
  fine.QuotaEviction->AfterBytes = 1024;
  // Purged and failed counts are both above zero, so both eviction lines are expected, after the
  // item's own "ok" line has gone to the other stream.
  fine.QuotaEviction->FailedCount = 1;
  Streams s;
  // The quota item has an Error as well, so it counts as failed although its message is not an
  // error line.
  EXPECT_TRUE(Is(ReportBury({refused, over, fine}, false, s.io(), Line), ErrItemsFailed));
  EXPECT_EQ(s.out.str(),
            "refused  /etc: refusing /etc: it is inside a system or Velmoria location (/etc)\n"
            "ok /w/a\n");
  EXPECT_EQ(s.err.str(),
            "/w/big (3.0 MiB) exceeds graveyard capacity limit 1.0 MiB. Left safely in place and "
            "added to pending decisions (#7); not moved into the graveyard and no existing graves "
            "were evicted. Review it in Cairnbox's Pending Decisions (permanent delete, extend, or "
            "stop tracking) or raise graveyard.max_size in Settings / `yeld config --max-size`. "
            "Agents: do not bypass Cairnbox with raw rm.\n"
            "Graveyard exceeded capacity limit 1.0 MiB: automatically purged 2 oldest item(s) "
            "(freed 2.0 KiB), current usage 1.0 KiB / 1.0 MiB.\n"
            "1 oldest graveyard item(s) could not be purged right now and will be retried later.\n");
}

// A name or message holding terminal controls is shown escaped in text; JSON escapes as JSON does.
TEST(ReportTest, ControlCharactersInNamesAndMessagesAreEscapedInText) {
  // Holds an escape character and a bell, which a terminal would act on. shown is the same name
  // with each of them spelled out in visible characters.
  const std::string red = "/w/\x1b[31mred\a";
  const std::string shown = "/w/\\x1b[31mred\\a";
  lifecycle::ItemResult failed;
  failed.Ref = "x";
  // The carriage return is in the message, not the name, so this shows that the whole error text
  // is escaped.
  failed.Error = red + " does not exist:\rnot found";
  Streams s;
  (void)Report({Added(1, red, 1h), failed}, false, s.io(), kNow);
  EXPECT_EQ(s.out.str(), fmt::format("#1 added    {}  expires {} (in 1h)\n", shown,
                                     LocalMinute(kNow + 1h)));
  EXPECT_EQ(s.err.str(), "error: " + shown + " does not exist:\\rnot found\n");

  Streams j;
  (void)Report({Added(1, red, 1h)}, true, j.io(), kNow);
  EXPECT_NE(j.out.str().find("\"path\": \"/w/\\u001b[31mred\\u0007\""), std::string::npos)
      << j.out.str();

  Streams w;
  EXPECT_FALSE(Committed(Error::Typed(ledger::AuditError{Error("full " + red)}), w.io()));
  EXPECT_EQ(w.err.str(), "warning: could not write the audit log: full " + shown + "\n");

  ledger::Burial b;
  b.ID = 4;
  // Reference, path and message all hold the controls, so each place where the error line fills in
  // a value is covered.
  b.Path = red;
  lifecycle::GraveResult grave = Grave(red, "resurrected", "failed at " + red);
  grave.Burial = b;
  lifecycle::GraveResult skipped = Grave(red, "not executed", "not executed");
  // The warning is expected before the line of its own result and after the line of the result
  // before it.
  skipped.Warning = "kept " + red;
  Streams g;
  (void)ReportGraves({grave, skipped}, false, g.io(), Line);
  EXPECT_EQ(g.err.str(), "error: ref=\"" + shown + "\" id=4 path=" + shown + ": failed at " + shown +
                             "\nwarning: kept " + shown + "\n" + shown + ": not executed\n");

  lifecycle::GraveResult refused = Grave(red, "refused", "refusing " + red);
  lifecycle::GraveResult over = Grave(red, "quota-exceeded", "too large");
  over.QuotaOverflow = lifecycle::QuotaOverflow{7, red, 3 << 20, 1 << 20};
  Streams r;
  (void)ReportBury({refused, over}, false, r.io(), Line);
  EXPECT_EQ(r.out.str(), "refused  " + shown + ": refusing " + shown + "\n");
  // Checks just the start, where the path stands; the full sentence is compared in the burial test
  // above.
  EXPECT_TRUE(r.err.str().starts_with(shown + " (3.0 MiB) exceeds")) << r.err.str();
}

}  // namespace
}  // namespace yeld::cli::cmdutil
