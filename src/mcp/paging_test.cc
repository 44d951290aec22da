/*
 * Checks how a list of IDs is cut into pages and how a page's version follows from the keys of its
 * members. The first tests call Bounds, Version and Versioned with small inputs; the later ones
 * build ledger records and pass them to ItemsPage and GravePage, so the same rules are seen
 * through whole replies. Pages are compared as JSON text, which pins the order and absence of
 * members as well as their values. Where a whole page's version is expected, it is computed by
 * calling Version on keys built in the test, so the key format is fixed here too.
 */
#include "mcp/paging.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

namespace yeld::mcp {
namespace {

// A null node gives a word that is not JSON, so a member that Find did not find fails the
// comparison with a readable text instead of a null dereference. An encoding failure likewise
// becomes its message.
std::string Json(const Node* node) {
  if (node == nullptr) return "absent";
  auto json = Encode(*node);
  return json ? *json : json.error().Message();
}

// Both ends are included: Range(1, 5) gives five IDs, and a from above to gives none.
std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> ids;
  for (int64_t i = from; i <= to; ++i) ids.push_back(i);
  return ids;
}

// Each case gives ascending IDs, a limit and a cursor, and expects the half-open index range from
// start to end. A limit of 0 stands for 200. Rows with the same ID form a run that must stay on
// one page, because the cursor is an ID: resuming after 5 would skip a second 5 left behind.
TEST(PageBoundsTest, PagesNeverSplitOneID) {
  struct Case {
    const char* what;
    std::vector<int64_t> ids;
    PageInput input;
    size_t start, end;
    std::string page;  // total, limit, hasMore, nextAfter
  };
  // With {1, 2, 5, 5, 6} and limit 3 a plain cut would end at index 3, between the two 5s, so the
  // end goes back to 2 and nextAfter is 2. With {7, 7, 9} and limit 1 going back would leave an
  // empty page, so the end goes forward to 2 and the page holds more rows than its limit.
  const Case cases[] = {
      {"empty set", {}, {}, 0, 0, R"({"total":0,"limit":200,"hasMore":false})"},
      {"first of 450", Range(1, 450), {}, 0, 200,
       R"({"total":450,"limit":200,"hasMore":true,"nextAfter":"200"})"},
      {"second of 450", Range(1, 450), {0, "200", ""}, 200, 400,
       R"({"total":450,"limit":200,"hasMore":true,"nextAfter":"400"})"},
      {"last of 450", Range(1, 450), {0, "400", ""}, 400, 450,
       R"({"total":450,"limit":200,"hasMore":false})"},
      {"after the last ID", Range(1, 5), {0, "99", ""}, 5, 5,
       R"({"total":5,"limit":200,"hasMore":false})"},
      {"a run moves to the next page", {1, 2, 5, 5, 6}, {3, "", ""}, 0, 2,
       R"({"total":5,"limit":3,"hasMore":true,"nextAfter":"2"})"},
      {"the page after it", {1, 2, 5, 5, 6}, {3, "2", ""}, 2, 5,
       R"({"total":5,"limit":3,"hasMore":false})"},
      {"a run filling the page grows it", {7, 7, 9}, {1, "", ""}, 0, 2,
       R"({"total":3,"limit":1,"hasMore":true,"nextAfter":"7"})"},
      {"a signed cursor", Range(1, 9), {2, "+5", ""}, 5, 7,
       R"({"total":9,"limit":2,"hasMore":true,"nextAfter":"7"})"},
      {"ID 0 only on a first page", {0, 0, 1, 2}, {0, "", ""}, 0, 4,
       R"({"total":4,"limit":200,"hasMore":false})"},
      {"any cursor skips ID 0", {0, 0, 1, 2}, {0, "0", ""}, 2, 4,
       R"({"total":4,"limit":200,"hasMore":false})"},
  };
  for (const Case& c : cases) {
    auto b = Bounds(c.input, c.ids);
    // ASSERT leaves the test on a refusal, since the lines below dereference the result.
    ASSERT_TRUE(b) << c.what << ": " << b.error().Message();
    EXPECT_EQ(b->start, c.start) << c.what;
    EXPECT_EQ(b->end, c.end) << c.what;
    EXPECT_EQ(Json(&b->page), c.page) << c.what;
  }
}

TEST(PageBoundsTest, RefusesBadLimitsAndCursors) {
  // 201 is one over the default limit, and twenty nines do not fit in 64 bits. A single leading
  // plus is accepted above, but a sign after it, a negative number or a blank on either side is
  // refused.
  const PageInput bad[] = {{201, "", ""}, {-1, "", ""}, {0, "abc", ""}, {0, "-1", ""},
                           {0, " 5", ""},  {0, "5 ", ""}, {0, "+-5", ""}, {0, "99999999999999999999", ""}};
  for (const PageInput& in : bad) {
    auto b = Bounds(in, Range(1, 3));
    ASSERT_FALSE(b) << in.limit << " " << in.after;
    EXPECT_EQ(b.error().Message(), kPageError);
  }
  // 201 rows share ID 4. A page cannot end inside the run, and growing to hold it would pass 200
  // rows, so there is no page to give and the error is a different one.
  std::vector<int64_t> crowd(201, 4);
  auto crowded = Bounds({}, crowd);
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error().Message(), kSharedIDError);
}

TEST(VersionTest, FollowsMembershipNotOrderAndFlagsAChange) {
  // SHA-256 of nothing.
  EXPECT_EQ(Version({}), "e3b0c44298fc1c14");
  EXPECT_EQ(Version({"1:items:a", "2:items:b"}), Version({"2:items:b", "1:items:a"}));
  EXPECT_NE(Version({"1:items:a"}), Version({"1:items:b"}));

  // The version the caller already holds equals the current one, so no changed member is written
  // and the warning stays empty.
  Reply same = Versioned(Node::Object(), {}, {0, "", "e3b0c44298fc1c14"}, Error());
  EXPECT_EQ(Json(same.data ? &*same.data : nullptr), R"({"version":"e3b0c44298fc1c14"})");
  EXPECT_EQ(same.warning, "");

  // A stale version still yields the data: changed and the warning are added, and the error handed
  // in passes through beside them.
  Reply changed = Versioned(Node::Object(), {}, {0, "", "0000000000000000"}, Error("read"));
  EXPECT_EQ(Json(changed.data ? &*changed.data : nullptr),
            R"({"version":"e3b0c44298fc1c14","changed":true})");
  EXPECT_EQ(changed.warning, kChangedWarning);
  EXPECT_EQ(changed.error, "read");
}

ledger::Item Item(int64_t id, std::string path) {
  ledger::Item item;
  item.ID = id;
  item.Rev = 1;
  item.Path = std::move(path);
  // Thirty zeros and two digits make a file ID of 32 characters for IDs 0 to 99, so items with
  // different IDs also differ in identity.
  item.Identity = fs::Identity{"/", 2049, "000000000000000000000000000000" + fmt::format("{:02}", id)};
  return item;
}

std::string ItemsVersion(const std::vector<ledger::Item>& items) {
  Reply r = ItemsPage(items, Error(), {});
  // With no page the error text is returned, so a failure shows up in the comparison instead of
  // dereferencing an empty optional.
  return r.data ? r.data->Find("version")->text : r.error;
}

TEST(ItemsPageTest, TheVersionFollowsWhichObjectsAreTrackedNotTheirLifespans) {
  const std::vector<ledger::Item> items = {Item(2, "/w/b"), Item(1, "/w/a")};
  const std::string base = ItemsVersion(items);

  // Expiry, note and revision are not part of an item's key, so a client can go on paging while
  // they are edited.
  std::vector<ledger::Item> extended = items;
  extended[0].ExpiresAt = Time(std::chrono::hours(1000));
  extended[0].Note = "later";
  extended[0].Rev = 2;
  EXPECT_EQ(ItemsVersion(extended), base);

  // The ID and path stay the same, but another file identity counts as another object.
  std::vector<ledger::Item> replaced = items;
  replaced[0].Identity->FileID = "ffffffffffffffffffffffffffffffff";
  EXPECT_NE(ItemsVersion(replaced), base);

  std::vector<ledger::Item> spared = {items[1]};
  EXPECT_NE(ItemsVersion(spared), base);

  // Members come in ID order whatever order the ledger holds them in.
  Reply page = ItemsPage(items, Error(), {});
  ASSERT_TRUE(page.data);
  // The input holds ID 2 first and a row's first member is its ID, so a 1 here shows the sorting.
  EXPECT_EQ(Json(&page.data->Find("items")->items[0].members[0].second), "1");

  // A ledger error gives no data at all, rather than an empty page that would read as nothing
  // being tracked.
  Reply failed = ItemsPage(items, Error("ledger unreadable"), {});
  EXPECT_FALSE(failed.data);
  EXPECT_EQ(failed.error, "ledger unreadable");
}

// The version of a page is that of its members' keys sorted as texts, whatever IDs they have:
// "10:" sorts before "1:" and "129:" before "12:", and IDs given twice, zero or below zero
// take the same definition.
TEST(ItemsPageTest, TheVersionIsThatOfTheKeysSortedAsTexts) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // A colon comes after the digits in ASCII, so a longer number sorts before its own prefix. The
  // kMax row tries this with 19, 18 and 17 digits, as dividing by 10 and 100 drops digits from the
  // right. The minus of -3 sorts before every digit.
  const std::vector<std::vector<int64_t>> cases = {
      {},
      {1},
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 19, 20, 21, 99, 100, 101, 110, 1000},
      {12, 129, 120, 13, 1, 1299, 1200000000, 12999999999, 121},
      {kMax, kMax / 10, kMax / 100, 9, 99, 999999999999999999, 1000000000000000000},
      {5, 5, 6, 50},
      {0, 3, 30},
      {-3, 4, 40},
  };
  for (const auto& ids : cases) {
    std::vector<ledger::Item> items;
    std::vector<std::string> keys;
    for (size_t i = 0; i < ids.size(); ++i) {
      // Paths that Quote writes as they stand and paths it escapes.
      std::string path = i % 3 == 0 ? fmt::format("/w/f{}", i)
                         : i % 3 == 1 ? fmt::format("/w/\"q\"\\{}", i)
                                      : fmt::format("/w/\u00e9\n{}", i);
      items.push_back(Item(ids[i], std::move(path)));
      // Keys are collected in input order, because Version does the sorting itself.
      keys.push_back(fmt::format("{}:items:{}", ids[i], ItemKey(items.back())));
    }
    EXPECT_EQ(ItemsVersion(items), Version(keys)) << fmt::format("{}", fmt::join(ids, ","));
  }
}

TEST(ItemsPageTest, KeysTellContainersResourcesAndFilesApart) {
  ledger::Item file = Item(1, "/w/a");
  // The container and resource below are copies without a file identity, so their keys show what
  // their own kind adds after the path.
  ledger::Item bare = file;
  bare.Identity.reset();
  ledger::Item container = bare;
  container.Kind = "container";
  container.Container.emplace();
  container.Container->ID = std::string(64, 'c');
  // The key writes this as UTC: 1700000000 seconds after the epoch is 2023-11-14T22:13:20Z.
  container.Container->Created = Time(std::chrono::seconds(1700000000));
  ledger::Item resource = bare;
  resource.Kind = "podman-container";
  resource.External = ledger::extres::Credential{"podman-container", "key-1", "shown", {}};
  EXPECT_EQ(ItemKey(file), "\"/w/a\":2049:00000000000000000000000000000001");
  EXPECT_EQ(ItemKey(bare), "\"/w/a\":");
  EXPECT_EQ(ItemKey(container), "\"/w/a\":" + std::string(64, 'c') + ":2023-11-14T22:13:20Z");
  EXPECT_EQ(ItemKey(resource), "\"/w/a\":podman-container:key-1");
  // A quote in a path cannot make one key look like another.
  EXPECT_NE(ItemKey(Item(1, "/w/a\":1")), ItemKey(Item(1, "/w/a")));
}

TEST(ProposalsPageTest, TheKeyIsTheSortedCandidatesAndTheirRevisions) {
  ledger::Proposal p;
  p.ID = 4;
  ledger::Candidate a, b;
  a.Path = "/w/a";
  a.Rev = 1;
  b.Path = "/w/b";
  b.Rev = 3;
  p.Candidates = {a, b};
  ledger::Proposal reversed = p;
  reversed.Candidates = {b, a};
  EXPECT_EQ(ProposalKey(p), ProposalKey(reversed));
  // Each candidate is its quoted path, a colon and its revision; that text is quoted again and
  // joined with blanks inside brackets, hence the double escaping.
  EXPECT_EQ(ProposalKey(p), R"(["\"/w/a\":1" "\"/w/b\":3"])");
  ledger::Proposal revised = p;
  revised.Candidates[1].Rev = 4;
  EXPECT_NE(ProposalKey(revised), ProposalKey(p));
}

TEST(GravePageTest, BurialsAndPendingGravesShareOneIDOrder) {
  ledger::Burial b7, b9;
  b7.ID = 7;
  b7.Path = "/w/seven";
  b9.ID = 9;
  b9.Path = "/w/nine";
  lifecycle::PendingGrave p7;
  p7.id = 7;
  p7.Manifest = "/g/7.json";
  p7.Status = "pending";
  const std::vector<ledger::Burial> burials = {b9, b7};
  const std::vector<lifecycle::PendingGrave> pending = {p7};

  // The merged IDs are 7, 7 and 9, with one 7 from each list. A limit of 1 would end inside the
  // run of 7s, so the page grows to hold both the burial and the pending grave.
  Reply first = GravePage(burials, pending, Error(), {1, "", ""});
  ASSERT_TRUE(first.data) << first.error;
  EXPECT_EQ(Json(first.data->Find("burials")->items[0].Find("id")), "7");
  EXPECT_EQ(first.data->Find("burials")->items.size(), 1u);
  EXPECT_EQ(Json(first.data->Find("pending")), R"([{"manifest":"/g/7.json","status":"pending"}])");
  EXPECT_EQ(Json(first.data->Find("nextAfter")), R"("7")");
  // The count covers the whole pending list, not the page: the second page lists none and still
  // reports 1.
  EXPECT_EQ(Json(first.data->Find("pendingCount")), "1");

  Reply second = GravePage(burials, pending, Error("a root could not be read"),
                           {1, "7", first.data->Find("version")->text});
  ASSERT_TRUE(second.data);
  EXPECT_EQ(Json(second.data->Find("burials")->items[0].Find("id")), "9");
  EXPECT_EQ(Json(second.data->Find("pending")), "[]");
  EXPECT_EQ(Json(second.data->Find("pendingCount")), "1");
  // The version from the first page went in with this request and still matches, so there is no
  // changed member to find.
  EXPECT_EQ(second.data->Find("changed"), nullptr);
  // A view read with an error still gives its page.
  EXPECT_EQ(second.error, "a root could not be read");

  // The version is that of the keys sorted as texts, with one ID shared or none.
  EXPECT_EQ(first.data->Find("version")->text,
            Version({"9:buried", "7:buried", "7:pending:/g/7.json"}));
  // As text 10 sorts before 9, the reverse of their order as numbers.
  ledger::Burial b10 = b7;
  b10.ID = 10;
  EXPECT_EQ(GravePage({b9, b10}, {}, Error(), {}).data->Find("version")->text,
            Version({"9:buried", "10:buried"}));

  // A grave that changes state changes the version.
  std::vector<lifecycle::PendingGrave> purging = pending;
  // The status stands in a pending grave's key between the ID and the manifest path.
  purging[0].Status = "purging";
  EXPECT_NE(GravePage(burials, purging, Error(), {}).data->Find("version")->text,
            first.data->Find("version")->text);
}

}  // namespace
}  // namespace yeld::mcp
