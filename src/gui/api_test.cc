/*
 * Checks the window's API at three levels: direct C++ calls on api, Call with a method name and
 * JSON text, and helpers such as EncodeCursor, DecodeCursor and graveRows. Through Call, a failure
 * comes back as text starting with "error: " and a success as JSON. The GuiTest cases work on
 * files made by File, settings written by WriteConfig and a clock that moves only when a test
 * advances it. Calls within one test build on the ledger state left by earlier ones, so their
 * order matters.
 */
#include "gui/api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/lifecycle/testing/graves_test_support.h"
#include "gui/bind.h"
#include "gui/graves.h"
#include "jsonio/codec.h"
#include "registration/engine.h"
#include "gui/test_fixture.h"
#include "support/temp_dir.h"

namespace yeld::gui {
namespace {

namespace stdfs = std::filesystem;
using testing::GuiTest;
using testing::kFixedUnix;

TEST(GuiNew, RefusesAnEngineOverAnotherServiceAndMissingPaths) {
  lifecycle::Service svc;
  auto engine = std::make_shared<registration::Engine>(registration::Engine::For(svc));
  // The first case fails because svc is not the very object the engine holds. The last two pass
  // &engine->Svc, which gets them beyond that check to the one for empty paths.
  struct Case {
    Dependencies deps;
    std::string want;
  } cases[] = {
      {{engine, &svc, "/c", "/y", "/d", nullptr}, "GUI requires a service and its engine"},
      {{nullptr, &svc, "/c", "/y", "/d", nullptr}, "GUI requires a service and its engine"},
      {{engine, &engine->Svc, "", "/y", "/d", nullptr},
       "GUI configuration directory, executables and registries are required"},
      {{engine, &engine->Svc, "/c", "/y", "", nullptr},
       "GUI configuration directory, executables and registries are required"},
  };
  for (auto& c : cases) {
    auto made = API::New(c.deps);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Message(), c.want);
  }
}

// Arguments are checked by position before a method runs: nothing is tracked by a refused call.
TEST_F(GuiTest, ArgumentsAreDecodedStrictlyByPosition) {
  // Marshal adds the quotes and escapes, so a path with backslashes can be spliced into the
  // argument text below.
  const std::string path = *jsonio::Marshal(File("a.txt"));
  struct Case {
    std::string method, args, want;
  } cases[] = {
      {"Summary", "[1]", "error: Summary takes 0 argument(s), got 1"},
      {"Upcoming", "[]", "error: Upcoming takes 1 argument(s), got 0"},
      {"Upcoming", "[null]", "error: Upcoming: argument 1 must not be null"},
      {"Upcoming", "[7]", "error: Upcoming: argument 1: "},
      {"Add", "[[" + path + "], \"1d\"]", "error: Add takes 3 argument(s), got 2"},
      {"Add", "[[" + path + ", null], \"1d\", \"\"]", "error: Add: argument 1 must not be null"},
      {"Add", "[" + path + ", \"1d\", \"\"]", "error: Add: argument 1: "},
      {"Graveyard", "[{\"limit\": 1.5}]", "error: Graveyard: argument 1: "},
      {"Graveyard", "[{\"limit\": 1, \"extra\": 2}]", "error: Graveyard: argument 1: "},
      {"Summary", "{}", "error: Summary: arguments must be a JSON array"},
      {"Summary", "[", "error: Summary: arguments: "},
      {"Nothing", "[]", "error: no bound method API.Nothing"},
  };
  for (const auto& c : cases) {
    const std::string got = Call(c.method, c.args);
    // Only as many characters as want holds are compared. Entries ending in ": " thus fix who
    // reports the error and for which argument, and leave the decoder's own wording open.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.method << " " << c.args;
  }
  // An empty string is a real value, unlike null, and reaches the method.
  EXPECT_EQ(Call("Upcoming", "[\"\"]"), R"({"items":[],"mode":"graveyard"})");
}

TEST_F(GuiTest, EmptySummaryKeepsKeyOrderAndLeavesOutEmptyFields) {
  // Comparing the whole text pins the key order too. With no size limit configured, graveMaxBytes
  // is absent rather than 0.
  EXPECT_EQ(Call("Summary", "[]"),
            R"({"trackedCount":0,"graveCount":0,"graveBytes":0,"pendingGraveCount":0,)"
            R"("decisionCount":0,"paused":false,"autoMode":"off","mode":"graveyard"})");
  // Sizes use binary units: 1MB is 1024 * 1024 = 1048576 bytes.
  WriteConfig("[graveyard]\nmax_size = \"1MB\"\n[proposals]\nmode = \"ask\"\n");
  const std::string got = Call("Summary", "[]");
  EXPECT_NE(got.find(R"("graveMaxBytes":1048576,)"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("autoMode":"ask")"), std::string::npos) << got;
  // An invalid file leaves both out, and the summary still answers.
  WriteConfig("[graveyard]\nnot_a_key = 1\n");
  // A missing autoMode means the settings could not be read, which differs from the "off" reported
  // when there is no setting.
  EXPECT_EQ(Call("Summary", "[]"),
            R"({"trackedCount":0,"graveCount":0,"graveBytes":0,"pendingGraveCount":0,)"
            R"("decisionCount":0,"paused":false,"mode":"graveyard"})");
}

TEST_F(GuiTest, AddCountsAddedProtectedAndFailedPaths) {
  const std::string a = File("a.txt"), b = File("b.txt");
  const std::string inside_data = (stdfs::path(data) / "x").string();
  yeld::testing::WriteFileBytes(inside_data, "x");
  // Five paths go in and four results come out: the blank one is dropped without being counted,
  // leaving 2 added + 1 protected + 1 failed. Later indexes follow the input order without the
  // blank, so inside_data is result 2 and the missing file result 3.
  auto added = api->Add({"  " + a + " ", "", b, inside_data, (stdfs::path(work) / "gone").string()},
                        "2d", "  kept  ");
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  EXPECT_EQ(added->AddedCount, 2);
  EXPECT_EQ(added->ProtectedCount, 1);
  EXPECT_EQ(added->FailedCount, 1);
  ASSERT_EQ(added->Results.size(), 4u);
  // The reference is the trimmed path, not the text with spaces that was passed in.
  EXPECT_EQ(added->Results[0].Ref, a);
  ASSERT_TRUE(added->Results[0].Item.has_value());
  EXPECT_EQ(added->Results[0].Item->Note, "kept");
  EXPECT_EQ(added->Results[0].Item->ExpiresAt, clock + std::chrono::hours(48));
  EXPECT_TRUE(added->Results[2].Protected);
  EXPECT_FALSE(added->Results[2].Reason.empty());
  EXPECT_FALSE(added->Results[3].Error.empty());

  // The first entry has both blank paths and a bad lifespan; its expected message shows that the
  // selection is checked before the lifespan is parsed.
  struct Case {
    std::vector<std::string> paths;
    std::string lifespan, note, want;
  } refused[] = {
      {{" ", ""}, "bad", "", "select at least one item"},
      {{a}, "", "", "empty duration"},
      {{a}, "12", "", "invalid duration \"12\": use forms like 30m, 2h, 1d12h"},
  };
  for (const auto& c : refused) {
    auto r = api->Add(c.paths, c.lifespan, c.note);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // One byte over the limit. Unlike the refusals above, this arrives as a successful Result whose
  // Error field is set and whose Results are empty, so a caller has to look at both.
  auto long_note = api->Add({a}, "1d", std::string(4097, 'n'));
  ASSERT_TRUE(long_note.has_value());
  EXPECT_TRUE(long_note->Results.empty());
  EXPECT_EQ(long_note->Error, "note exceeds 4096 bytes");
}

TEST_F(GuiTest, UpcomingKeepsTheWindowAndOrdersByExpiryThenNumber) {
  const std::string a = File("a.txt"), b = File("b.txt"), c = File("c.txt"), d = File("d.txt");
  // These lifespans probe the window's edge: a expires exactly seven days from the clock and b one
  // second later. c and d share one expiry, so only their numbers can order them.
  ASSERT_TRUE(api->Add({a}, "7d", "").has_value());
  ASSERT_TRUE(api->Add({b}, "7d1s", "").has_value());
  ASSERT_TRUE(api->Add({c, d}, "1h", "").has_value());
  // Returns the file names in the order listed. It uses EXPECT because a gtest ASSERT returns
  // without a value, which a lambda returning a vector cannot do.
  const auto paths = [&](const std::string& within) {
    std::vector<std::string> out;
    auto list = api->Upcoming(within);
    EXPECT_TRUE(list.has_value());
    if (list) {
      for (const auto& item : list->Items) out.push_back(stdfs::path(item.Path).filename().string());
    }
    return out;
  };
  EXPECT_EQ(paths(""), (std::vector<std::string>{"c.txt", "d.txt", "a.txt", "b.txt"}));
  // The window includes its end: a at exactly 7d stays, b at 7d1s drops out.
  EXPECT_EQ(paths("7d"), (std::vector<std::string>{"c.txt", "d.txt", "a.txt"}));
  EXPECT_EQ(paths("24h"), (std::vector<std::string>{"c.txt", "d.txt"}));
  // The argument is matched as a fixed word, not parsed as a duration: "1d" is refused although it
  // is as long as "24h".
  auto bad = api->Upcoming("1d");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "within must be empty, 24h or 7d");
}

TEST_F(GuiTest, ItemActionsReportEachReference) {
  const std::string a = File("a.txt");
  ASSERT_TRUE(api->Add({a}, "1d", "").has_value());
  // "#999" refers to no item. The call still succeeds and puts the error in that reference's own
  // result, at the same position as in the input.
  auto extended = api->Extend({a, "#999"}, "1d");
  ASSERT_TRUE(extended.has_value());
  ASSERT_EQ(extended->Results.size(), 2u);
  EXPECT_EQ(extended->Results[0].Action, "extended");
  EXPECT_FALSE(extended->Results[1].Error.empty());
  // Extending adds to the old expiry: 24h + 24h = 48h. Counting from the unmoved clock instead
  // would give 24h.
  EXPECT_EQ(api->Upcoming("")->Items[0].ExpiresAt, clock + std::chrono::hours(48));
  // An empty selection fails the whole call, since there is no reference to carry an error. The
  // braced list compiles only while all three actions return the same type.
  for (auto r : {api->Extend({}, "1d"), api->Retry({}), api->Cancel({})}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "select at least one item");
  }
  // Retry has to come before Cancel, which takes the item off the upcoming list.
  EXPECT_EQ(api->Retry({a})->Results[0].Action, "retry-requested");
  EXPECT_EQ(api->Cancel({a})->Results[0].Action, "canceled");
  EXPECT_TRUE(api->Upcoming("")->Items.empty());
}

// Burials through the page, then the graveyard's pages, counts and actions.
TEST_F(GuiTest, BuriedPathsAreListedNewestFirstAndPagedByCursor) {
  std::vector<std::string> paths;
  // The sizes feed the byte totals below: five files of 5 bytes and one of 1 byte give 26.
  for (int i = 0; i < 5; ++i) paths.push_back(File(fmt::format("doc{}.txt", i), "12345"));
  const std::string img = File("img.png", "1");
  for (const auto& p : paths) {
    // A separate second for each burial gives the documents distinct times, so newest first means
    // doc4 down to doc0.
    clock += std::chrono::seconds(1);
    auto buried = api->BuryPaths({p}, "");
    ASSERT_TRUE(buried.has_value());
    EXPECT_EQ(buried->BuriedCount, 1) << buried->Error;
    EXPECT_EQ(buried->BuriedIDs.size(), 1u);
  }
  auto refused = api->BuryPaths({img, (stdfs::path(config) / "c").string()}, "");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->BuriedCount, 1);
  // The sum accepts either verdict for a path inside the configuration folder; what matters is
  // that it is not buried and does not stop img from being buried.
  EXPECT_EQ(refused->ProtectedCount + refused->FailedCount, 1);

  auto summary = api->Summary();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->GraveCount, 6);
  EXPECT_EQ(summary->GraveBytes, 26);
  EXPECT_EQ(summary->GraveQuotaBytes, 26);

  // Two pages of two under the filter "DOC", then the last one alone.
  std::vector<std::string> seen;
  // An empty cursor asks for the first page.
  std::string after;
  for (int page = 0; page < 2; ++page) {
    auto got = api->Graveyard(GraveyardQuery{"DOC", 2, after});
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Total counts every row matching the filter, not just this page, and is taken afresh by each
    // call: 5, then 4 once doc2 is resurrected. GraveBytes ignores the filter: 26 includes
    // img.png, and 26 - 5 = 21.
    EXPECT_EQ(got->Total, page == 0 ? 5 : 4);
    EXPECT_EQ(got->GraveBytes, page == 0 ? 26 : 21);
    for (const auto& row : got->Rows) seen.push_back(stdfs::path(row.Burial->Path).filename().string());
    EXPECT_EQ(got->HasMore, page == 0);
    // The last page carries no cursor, so an empty NextAfter and a false HasMore go together.
    EXPECT_EQ(got->NextAfter.empty(), page == 1);
    after = got->NextAfter;
    if (page == 0) {
      // A row resurrected between two pages shifts nothing.
      ASSERT_TRUE(api->Resurrect({paths[2]}).has_value());
    }
  }
  // doc2 is absent because it was resurrected before the second page, where it would have
  // appeared. Its neighbours are neither skipped nor repeated.
  EXPECT_EQ(seen, (std::vector<std::string>{"doc4.txt", "doc3.txt", "doc1.txt", "doc0.txt"}));

  // Four rows remain and the limit is four: a page that is exactly full must not claim that more
  // follow.
  auto exact = api->Graveyard(GraveyardQuery{"doc", 4, ""});
  ASSERT_TRUE(exact.has_value());
  EXPECT_FALSE(exact->HasMore);
  EXPECT_EQ(exact->Rows.size(), 4u);
}

TEST_F(GuiTest, GraveyardRefusesBadLimitsAndForeignCursors) {
  const std::string a = File("doc.txt");
  const std::string b = File("doc2.txt");
  ASSERT_TRUE(api->BuryPaths({a, b}, "").has_value());
  // A limit of 1 over two matches guarantees a further page, and with it a genuine cursor for the
  // cases below.
  auto first = api->Graveyard(GraveyardQuery{"doc", 1, ""});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->HasMore);
  auto cursor = DecodeCursor(first->NextAfter);
  ASSERT_TRUE(cursor.has_value());
  GraveCursor with_nul = *cursor;
  with_nul.Filter = std::string("doc\0", 4);
  const std::string nul_cursor = *EncodeCursor(with_nul);
  std::string raw_nul = "eyJ0aW1lIjoiMDAwMS0wMS0wMVQwMDowMDowMFoiLCJpZCI6MSwibWFuaWZlc3QiOiIiLCJmaWx0ZXIiOiIifQ";
  // A cursor belongs to the exact filter text it was issued for. "DOC" finds the same rows as
  // "doc", yet cannot continue its cursor.
  struct Case {
    GraveyardQuery query;
    std::string want;
  } cases[] = {
      {{"", -1, ""}, "limit must be between 0 and 200"},
      {{"", 201, ""}, "limit must be between 0 and 200"},
      {{"img", 1, first->NextAfter}, "invalid cursor; restart the graveyard query"},
      {{"DOC", 1, first->NextAfter}, "invalid cursor; restart the graveyard query"},
      {{"doc", 1, "not base64!"}, "invalid cursor; restart the graveyard query"},
      {{"doc", 1, "e30"}, "invalid cursor; restart the graveyard query"},
      {{"doc", 1, raw_nul + "A"}, "invalid cursor; restart the graveyard query"},
  };
  for (const auto& c : cases) {
    auto got = api->Graveyard(c.query);
    ASSERT_FALSE(got.has_value()) << c.query.After;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // The upper limit of 200 is itself allowed; 201 above is not.
  EXPECT_TRUE(api->Graveyard(GraveyardQuery{"", 200, ""}).has_value());
  // The same cursor works once its own filter comes with it, so the refusals above were due to the
  // changed query.
  auto second = api->Graveyard(GraveyardQuery{"doc", 1, first->NextAfter});
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->Rows.size(), 1u);
  EXPECT_FALSE(second->HasMore);
}

TEST(GuiCursor, RoundTripsNanosecondsAndRefusesOtherSpellings) {
  // The fraction of a second is there to show that the time survives unrounded; burials within one
  // second could not be told apart otherwise.
  GraveCursor c{FromUnix(kFixedUnix) + std::chrono::nanoseconds(123456789), 7, "/g/m.json", "doc"};
  auto text = EncodeCursor(c);
  ASSERT_TRUE(text.has_value());
  // The text uses the URL alphabet of base64 without padding.
  EXPECT_EQ(text->find_first_of("+/="), std::string::npos);
  auto back = DecodeCursor(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->At, c.At);
  EXPECT_EQ(back->ID, 7);
  EXPECT_EQ(back->Manifest, c.Manifest);
  // Padding would be a second spelling of the same cursor, and only the spelling EncodeCursor
  // writes is accepted.
  EXPECT_FALSE(DecodeCursor(*text + "=").has_value());
}

TEST(GuiRows, SortNewestFirstThenHigherNumberAndPendingLast) {
  lifecycle::GraveyardView view;
  const Time t = FromUnix(kFixedUnix);
  auto burial = [](int64_t id, Time at, std::string path) {
    ledger::Burial b;
    b.ID = id;
    b.BuriedAt = at;
    b.Path = std::move(path);
    return b;
  };
  // Burials 1 and 3 share a time, so only the number can order them, while 2 is a second newer.
  // The input order matches none of the expected results.
  view.Burials = {burial(1, t, "/w/Docs/a.txt"), burial(3, t, "/w/b.txt"),
                  burial(2, t + std::chrono::seconds(1), "/w/c.txt")};
  // A pending grave has no burial number here, so its row shows ID 0.
  lifecycle::PendingGrave pending;
  pending.Manifest = "/g/docs-manifest.json";
  pending.Status = "unverified";
  view.Pending = {pending};
  std::vector<int64_t> ids;
  for (const auto& r : graveRows(view, "")) ids.push_back(r.ID);
  // 2 is newest, 3 precedes 1 on the tie, and the pending row 0 comes last.
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3, 1, 0}));
  ids.clear();
  for (const auto& r : graveRows(view, "DOC")) ids.push_back(r.ID);
  // The filter ignores case and looks at the whole path: "DOC" matches the folder Docs of burial
  // 1. For a pending row it matches the manifest's path.
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 0}));
}

TEST_F(GuiTest, ConfigurationIsReadAgainByEachCall) {
  const std::string a = File("a.txt");
  ASSERT_TRUE(api->Add({a}, "1d", "").has_value());
  // api already exists when the file turns invalid, so the error below can only come from reading
  // the settings during the call.
  WriteConfig("[graveyard]\nnot_a_key = 1\n");
  auto bury = api->Bury({a});
  ASSERT_TRUE(bury.has_value());
  EXPECT_TRUE(bury->Results.empty());
  EXPECT_NE(bury->Error.find("not_a_key"), std::string::npos) << bury->Error;
  // 29 is the length of the expected text. Empty lists are sent as [], so the page can loop over
  // them without testing for null.
  EXPECT_EQ(Call("Bury", "[[" + *jsonio::Marshal(a) + "]]").substr(0, 29), R"({"results":[],"buriedIds":[],)");
  // Extend works on the ledger alone.
  EXPECT_EQ(api->Extend({a}, "1d")->Results[0].Action, "extended");
  // No file at all is a valid configuration, so burying works again without rebuilding api.
  stdfs::remove(stdfs::path(config) / "config.toml");
  bury = api->Bury({a});
  ASSERT_TRUE(bury.has_value());
  EXPECT_EQ(bury->Error, "");
  ASSERT_EQ(bury->BuriedIDs.size(), 1u);
  auto stats = api->SpaceStats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->GraveCount, 1);
  EXPECT_EQ(stats->Buried, 1);
}

TEST_F(GuiTest, ResetOnboardingRemovesOnlyARegularFile) {
  const stdfs::path record = stdfs::path(config) / "onboarding.json";
  // An Error is true when it holds a failure. With no record there is nothing to remove, and that
  // counts as success.
  EXPECT_FALSE(api->ResetOnboarding());
  yeld::testing::WriteFileBytes(record, "{}");
  EXPECT_FALSE(api->ResetOnboarding());
  EXPECT_FALSE(stdfs::exists(record));
  // A folder now stands where the record would be; the call must refuse and leave it in place.
  stdfs::create_directory(record);
  EXPECT_EQ(api->ResetOnboarding().Message(), "onboarding state path is not a regular file");
  EXPECT_TRUE(stdfs::is_directory(record));
}

TEST_F(GuiTest, PickersAnswerWhenInstalledAndNeverSendNull) {
  // Until a picker is installed, the call answers with an error instead of an empty choice.
  EXPECT_EQ(Call("PickFolder", "[]"), "error: no folder dialog in this window");
  EXPECT_EQ(Call("PickFiles", "[]"), "error: no file dialog in this window");
  api->SetFilesPicker([]() -> Result<std::vector<std::string>> { return std::vector<std::string>{}; });
  api->SetFolderPicker([]() -> Result<std::string> { return std::string("/w/<x>"); });
  // Choosing nothing yields an empty list, not null, and angle brackets in a path are written as
  // Unicode escapes.
  EXPECT_EQ(Call("PickFiles", "[]"), "[]");
  EXPECT_EQ(Call("PickFolder", "[]"), R"("/w/\u003cx\u003e")");
  // A pick whose name is not UTF-8 would reach the page as another name: it is refused.
  api->SetFolderPicker([]() -> Result<std::string> { return std::string("/w/caf\xe9"); });
  // One bad name refuses the whole pick: "/w/a" is not returned on its own. The message shows the
  // offending byte as a \x escape.
  api->SetFilesPicker([]() -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"/w/a", "/w/b\xff"};
  });
  EXPECT_EQ(Call("PickFolder", "[]"),
            R"(error: refusing "/w/caf\xe9": the path is not valid UTF-8, so the ledger cannot record it exactly)");
  EXPECT_EQ(Call("PickFiles", "[]"),
            R"(error: refusing "/w/b\xff": the path is not valid UTF-8, so the ledger cannot record it exactly)");
}

TEST_F(GuiTest, RulesListEachProjectFileOnceWithItsTrust) {
  const std::string project = (stdfs::path(work) / "proj").string();
  const std::string file = File("proj/a.txt");
  const std::string rules_path = File("proj/.yeldrules", "");
  // The same folder is entered with and without a trailing slash, and must still give one row
  // below. ASSERT_FALSE means that the update returned no error.
  ASSERT_FALSE(api->deps().Service->Store.UpdateHot([&](ledger::State& st) {
    st.Projects[ledger::ProjectKey(project)] = ledger::ProjectState{"approved", clock};
    st.Projects[ledger::ProjectKey(project + "/")] = ledger::ProjectState{"approved", clock};
    return Error();
  }));
  auto listed = api->Rules();
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ(listed->Rules.size(), 1u);
  // An approved project does not make its rules trusted; the two are separate states.
  EXPECT_EQ(listed->Rules[0].Status, "untrusted");
  // Rules awaiting trust count as one open decision, which trusting them clears.
  EXPECT_EQ(api->Summary()->DecisionCount, 1);
  auto refused = api->Trust(rules_path, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "review the rules and provide their sha256 before trusting");
  // Trust takes the hash from the listing, tying consent to the content that was shown.
  auto trusted = api->Trust(rules_path, listed->Rules[0].SHA256);
  ASSERT_TRUE(trusted.has_value()) << trusted.error().Message();
  EXPECT_EQ(trusted->Status, "trusted");
  EXPECT_EQ(api->Summary()->DecisionCount, 0);
  auto untrusted = api->Untrust(rules_path);
  ASSERT_TRUE(untrusted.has_value());
  EXPECT_TRUE(untrusted->Changed);
  // Repeating Untrust is no error; Changed tells that nothing was left to undo.
  EXPECT_FALSE(api->Untrust(rules_path)->Changed);
  (void)file;
}

}  // namespace
}  // namespace yeld::gui
