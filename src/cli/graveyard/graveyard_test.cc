#include "cli/graveyard/graveyard.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/cmdutil/cmdutil.h"
#include "cli/cmdutil/command_test.h"
#include "core/lifecycle/graves/restore_intents.h"
#include "core/lifecycle/model/service_schema.h"
#include "core/lifecycle/testing/engine_test_support.h"

namespace yeld::cli::graveyard {
namespace {

TEST(PurgeColumnTest, ARetriedPurgeClosesTheBracketItsLanguageOpened) {
  const Time retry = Time(std::chrono::seconds(1796140800));
  const std::string at = cmdutil::LocalMinute(retry);
  const struct {
    i18n::Language language;
    std::string want;
  } cases[] = {
      {i18n::English, "purging (retry at " + at + ")"},
      {i18n::SimplifiedChinese, "火化中（重试时间 " + at + "）"},
      {i18n::TraditionalChinese, "永久刪除中（重試時間 " + at + "）"},
      {i18n::Japanese, "永久削除中（再試行 " + at + "）"},
  };
  ledger::Burial burial;
  burial.PurgeIntent = ledger::PurgeIntent{};
  burial.NextPurgeAttempt = retry;
  for (const auto& c : cases) {
    EXPECT_EQ(PurgeColumn(burial, i18n::NewLocalizer(c.language), retry), c.want)
        << c.language.str();
  }
}

// Each padded column is as wide as its widest cell over the header and every row, whatever the
// cell holds; the path and what follows it are not padded, and names are shown escaped.
TEST(BurialTableTest, ColumnsFitTheirWidestCell) {
  const Time now = Time(std::chrono::seconds(1796140800));
  const Time buried = now - std::chrono::hours(30);
  const Time retry = now + std::chrono::minutes(90);
  const std::string minute = cmdutil::LocalMinute(buried);
  ASSERT_EQ(minute.size(), 16u);

  std::vector<ledger::Burial> burials(4);
  for (size_t i = 0; i < burials.size(); ++i) {
    burials[i].BuriedAt = buried;
    burials[i].PurgeAt = now + std::chrono::hours(24 * 7);
  }
  burials[0].ID = 7;
  burials[0].Path = "/w/a.txt";
  burials[0].Size = 6;
  burials[1].ID = 12345;
  burials[1].Path = "/w/tab\there/\xc3\xa9\xff";
  burials[1].Size = 1536;
  burials[2].ID = 9;
  burials[2].Path = "/w/moved";
  burials[2].IdentityMismatch = "moved\nby hand";
  burials[3].ID = 10;
  burials[3].Path = "/w/dir";
  burials[3].Size = 1048575;
  burials[3].PurgeIntent = ledger::PurgeIntent{};
  burials[3].NextPurgeAttempt = retry;
  burials[3].LastPurgeError = "busy";
  burials[3].Contains = {11, 12};

  const std::string retrying = "purging (retry at " + cmdutil::LocalMinute(retry) + ")";
  auto line = [](std::string_view id, std::string_view at, std::string_view purge,
                 std::string_view size, std::string_view rest) {
    return fmt::format("{:<8}{:<18}{:<37}{:<12}{}\n", id, at, purge, size, rest);
  };
  const std::string want =
      line("ID", "BURIED", "PURGE", "SIZE", "PATH") +
      line("#7", minute, "in 7d", "6 B", "/w/a.txt") +
      line("#12345", minute, "in 7d", "1.5 KiB", "/w/tab\\there/\xc3\xa9\\xff") +
      line("#9", minute, "never (identity mismatch)", "0 B",
           "/w/moved  WARN: moved\\nby hand") +
      line("#10", minute, retrying, "1024.0 KiB", "/w/dir  contains #11 #12  WARN: busy");
  ASSERT_EQ(retrying.size(), 35u);
  std::string out = "before\n";
  EXPECT_FALSE(AppendBurialTable(out, burials, i18n::NewLocalizer(i18n::English), now));
  EXPECT_EQ(out, "before\n" + want);

  // A table of only its header still pads it.
  out.clear();
  EXPECT_FALSE(AppendBurialTable(out, {}, i18n::NewLocalizer(i18n::English), now));
  EXPECT_EQ(out, "ID  BURIED  PURGE  SIZE  PATH\n");
}

// A long table is made in blocks of rows: every row is still padded to the widest cell of its
// column over the whole table, wherever that cell lies, and the blocks follow in their order.
TEST(BurialTableTest, ALongTableIsPaddedAsOneWhole) {
  const Time now = Time(std::chrono::seconds(1796140800));
  const Time buried = now - std::chrono::hours(30);
  const std::string minute = cmdutil::LocalMinute(buried);
  std::vector<ledger::Burial> burials(5000);
  for (size_t i = 0; i < burials.size(); ++i) {
    burials[i].ID = static_cast<int64_t>(i) + 1;
    burials[i].Path = fmt::format("/w/{}", i);
    burials[i].Size = 6;
    burials[i].BuriedAt = buried;
    burials[i].PurgeAt = now + std::chrono::hours(24 * 7);
  }
  // The widest cell of one column near the start, of another in the middle, of a third last.
  burials[5].IdentityMismatch = "x";
  burials[3000].Size = 1048575;
  burials[4999].ID = 123456789;

  auto line = [](std::string_view id, std::string_view at, std::string_view purge,
                 std::string_view size, std::string_view rest) {
    return fmt::format("{:<12}{:<18}{:<27}{:<12}{}\n", id, at, purge, size, rest);
  };
  std::string want = line("ID", "BURIED", "PURGE", "SIZE", "PATH");
  for (const ledger::Burial& b : burials) {
    const bool mismatch = !b.IdentityMismatch.empty();
    want += line(fmt::format("#{}", b.ID), minute, mismatch ? "never (identity mismatch)" : "in 7d",
                 b.Size == 6 ? "6 B" : "1024.0 KiB", mismatch ? b.Path + "  WARN: x" : b.Path);
  }
  // The blocks are written into their places after what the text already held.
  std::string out = "before\n";
  EXPECT_FALSE(AppendBurialTable(out, burials, i18n::NewLocalizer(i18n::English), now));
  EXPECT_EQ(out, "before\n" + want);
}

// A grave known only by its manifest names its burial where the manifest verified, so that it
// can be told apart and resurrected by ID or path.
TEST(PendingLineTest, NamesTheBurialOnlyWhenItsRecordVerified) {
  ledger::Burial burial;
  burial.ID = 7;
  burial.Path = "/w/victim";
  const std::string manifest = "/d/graveyard/7-20261221T100000Z-a1b2c3.json";
  struct Case {
    const char* name;
    std::string status;
    bool verified;
    std::string error;
    std::string want;
  };
  const Case cases[] = {
      {"verified", "pending", true, "", "pending  #7  /w/victim  " + manifest + "\n"},
      {"verified with a warning", "unverifiable", true, "grave is not a plain directory",
       "unverifiable  #7  /w/victim  " + manifest + "  WARN: grave is not a plain directory\n"},
      {"decoded but not verified", "unverifiable", false, "invalid manifest object identity",
       "unverifiable  " + manifest + "  WARN: invalid manifest object identity\n"},
  };
  const i18n::Localizer en = i18n::NewLocalizer(i18n::English);
  for (const auto& c : cases) {
    lifecycle::PendingGrave p;
    p.Manifest = manifest;
    p.Burial = burial;
    p.Status = c.status;
    p.Error = c.error;
    p.verified = c.verified;
    EXPECT_EQ(PendingLine(p, en), c.want) << c.name;
  }
  lifecycle::PendingGrave root;
  root.Manifest = "/d/graveyard";
  root.Status = "unverifiable";
  root.verified = true;
  EXPECT_EQ(PendingLine(root, en), "unverifiable  /d/graveyard\n") << "nothing to name";
}

// --json goes out in pieces as it is made, each burial laid out on its own: the bytes are those of
// the whole listing marshalled and indented at once, whatever its burials and other members hold.
TEST(ListingJSONTest, PiecesMakeTheWholeListingsText) {
  auto burial = [](int64_t id, std::string path) {
    ledger::Burial b;
    b.ID = id;
    b.Path = std::move(path);
    b.BuriedAt = Time(std::chrono::seconds(1796140800));
    b.PurgeAt = b.BuriedAt + std::chrono::hours(24 * 7);
    b.Size = 1536;
    return b;
  };
  ledger::Burial awkward = burial(12, "/w/tab\there/\xc3\xa9\xff \"q\" \\ <&> \u2028");
  awkward.Contains = {13, 14};
  awkward.PurgeIntent = ledger::PurgeIntent{};
  awkward.LastPurgeError = "busy\nagain";
  awkward.Parents = {ledger::BurialParent{.Path = "/w", .Identity = {}, .Reparse = true}};
  lifecycle::PendingGrave pending;
  pending.Manifest = "/d/graveyard/7-20261221T100000Z-a1b2c3.json";
  pending.Burial = burial(7, "/w/pending [x]");
  pending.Status = "unverifiable";
  pending.Error = "grave is not a plain directory";
  lifecycle::GraveResult restored;
  restored.Ref = "#5";
  restored.Path = "/w/back";

  GraveyardListing empty;
  GraveyardListing one;
  one.Burials = {awkward};
  GraveyardListing full;
  full.Burials = {burial(1, "/w/a.txt"), awkward, burial(3, "")};
  full.Pending = {pending};
  full.PendingCount = 1;
  full.GraveBytes = 4096;
  full.GraveMaxBytes = 1 << 30;
  full.Restored = {restored};
  full.Warning = "root /d/other: permission denied";
  GraveyardListing only_rest;
  only_rest.Pending = {pending};
  only_rest.PendingCount = 1;
  only_rest.Warning = "w";
  // Enough burials for several pieces.
  GraveyardListing many;
  for (int64_t i = 0; i < 6000; ++i) {
    many.Burials.push_back(burial(i + 1, fmt::format("/w/{:0200}", i)));
  }
  many.Pending = {pending};
  const struct {
    const char* name;
    const GraveyardListing& listing;
    size_t min_pieces;
  } cases[] = {
      {"empty", empty, 1},
      {"one burial", one, 1},
      {"every member", full, 1},
      {"no burials but pending graves", only_rest, 1},
      {"many burials", many, 2},
  };
  for (const auto& c : cases) {
    auto whole = jsonio::Marshal(c.listing);
    ASSERT_TRUE(whole) << c.name;
    std::string got;
    size_t pieces = 0;
    ASSERT_FALSE(WriteListingJSON(c.listing, [&](std::string_view piece) {
      got.append(piece);
      ++pieces;
      return Error();
    })) << c.name;
    EXPECT_EQ(got, cmdutil::Indent(*whole) + "\n") << c.name;
    EXPECT_GE(pieces, c.min_pieces) << c.name;
  }

  // A failing sink ends the listing with its error.
  size_t calls = 0;
  Error err = WriteListingJSON(many, [&](std::string_view) {
    ++calls;
    return Error("sink closed");
  });
  EXPECT_EQ(err.Message(), "sink closed");
  EXPECT_EQ(calls, 1u);
}

// The command over a real graveyard.
class GraveyardCommandTest : public testing::CommandTest<lifecycle::testing::EngineTest> {
 protected:
  Error Run(std::vector<std::string> args) {
    args.insert(args.begin(), "graveyard");
    return RunCommand(NewCmd(), std::move(args));
  }
};

// The table is made while the graves are scanned, from the burials as read; a resurrection the
// read finishes takes its burial out of the listing, and the table must follow.
TEST_F(GraveyardCommandTest, AResurrectionFinishedWhileReadingLeavesTheTable) {
  const ledger::Burial kept = buried(file("kept.txt"));
  const ledger::Burial moved = buried(file("moved.txt"));
  ASSERT_FALSE(Run({})) << err_.str();
  EXPECT_NE(out_.str().find(kept.Path), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find(moved.Path), std::string::npos) << out_.str();

  // Interrupted after its move: this read commits it.
  auto parent = native().OpenRestoreParent(pathutil::Dir(moved.Path));
  ASSERT_TRUE(parent) << lifecycle::testing::Text(parent);
  ASSERT_FALSE(lifecycle::internal::writeRestoreIntent(**parent, pathutil::Base(moved.Path), moved));
  ASSERT_TRUE(native().MovePinnedInto(moved.Grave, *moved.Identity, **parent,
                                      pathutil::Base(moved.Path)));
  ASSERT_FALSE(Run({})) << err_.str();
  const std::string out = out_.str();
  const std::string recovered = fmt::format("#{} resurrected  {} (recovered)\n", moved.ID,
                                            moved.Path);
  ASSERT_EQ(out.rfind(recovered, 0), 0u) << out;
  const std::string table = out.substr(recovered.size());
  EXPECT_NE(table.find(kept.Path), std::string::npos) << out;
  EXPECT_EQ(table.find(moved.Path), std::string::npos) << out;
}

}  // namespace
}  // namespace yeld::cli::graveyard
