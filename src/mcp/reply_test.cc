/*
 * Checks the budgets on replies from the smallest step to the whole: CutText alone, then
 * BoundReply on texts, lists, single rows and replies too large to send. Inputs are JSON texts
 * built with Rows and parsed into a Reply by WithData, and results are compared as JSON or by
 * member. The sizes are chosen to sit on a limit, one past it, or far enough over the reply budget
 * that several shrinking passes must run.
 */
#include "mcp/reply.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace yeld::mcp {
namespace {

Node Parsed(std::string_view json) {
  auto node = ParseNode(json);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so works in void
  // functions only; after a failure the caller gets a default node.
  EXPECT_TRUE(node) << json;
  return node ? *node : Node();
}

std::string Json(const Node& node) {
  auto json = Encode(node);
  EXPECT_TRUE(json);
  return json ? *json : "";
}

Reply WithData(std::string_view json) {
  Reply r;
  r.data = Parsed(json);
  return r;
}

// Joins the rows with commas and adds no brackets, so the result can be set inside a list or an
// object.
std::string Rows(size_t n, const std::function<std::string(size_t)>& row) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += row(i);
  }
  return out;
}

TEST(CutTextTest, CutsAtACharacterBoundaryAndMarksTheCut) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    const char* what;
    std::string text;
    size_t n;
    std::string want;
  };
  // A character starting at byte 510 ends at 512 and stays, while one starting at 511 would end at
  // 513 and goes entirely. An empty text is within a budget of 0, so it gets no marker.
  const Case cases[] = {
      {"short", "abc", 512, "abc"},
      {"exactly the budget", std::string(512, 'a'), 512, std::string(512, 'a')},
      {"one over", std::string(513, 'a'), 512, std::string(512, 'a') + " [truncated]"},
      {"a character across the cut", std::string(511, 'a') + e_acute, 512,
       std::string(511, 'a') + " [truncated]"},
      {"a character ending at the cut", std::string(510, 'a') + e_acute + "b", 512,
       std::string(510, 'a') + e_acute + " [truncated]"},
      {"zero budget", "x", 0, " [truncated]"},
      {"zero budget, empty", "", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CutText(c.text, c.n), c.want) << c.what;
}

TEST(BoundReplyTest, LongTextsAreCutAndTheNoticeEndsTheWarning) {
  Reply r;
  r.error = std::string(600, 'e');
  Reply bounded = BoundReply(r);
  EXPECT_EQ(bounded.error, std::string(512, 'e') + " [truncated]");
  EXPECT_TRUE(bounded.truncated);
  EXPECT_EQ(bounded.warning,
            "Display data truncated; full metadata remains in the ledger and CLI output.");

  // A warning keeps its text and loses its surrounding blanks; the notice is not cut.
  Reply warned;
  // The blank counts towards the 512 bytes when the text is cut and is trimmed afterwards, which
  // leaves 511 letters.
  warned.warning = " " + std::string(600, 'w');
  Reply b2 = BoundReply(warned);
  EXPECT_EQ(b2.warning, std::string(511, 'w') + " [truncated] Display data truncated; full "
                                                "metadata remains in the ledger and CLI output.");

  // Nothing to cut: the flag a handler passed is replaced, and the envelope is the empty object.
  Reply quiet;
  quiet.truncated = true;
  Reply b3 = BoundReply(quiet);
  EXPECT_FALSE(b3.truncated);
  EXPECT_EQ(b3.warning, "");
  EXPECT_EQ(*EncodeReply(b3), "{}");
}

TEST(BoundReplyTest, TopLevelListsKeep200RowsAndCountTheRest) {
  auto items = [](size_t n) {
    return fmt::format(R"({{"items":[{}],"total":{}}})", Rows(n, [](size_t i) { return std::to_string(i); }), n);
  };
  Reply page = BoundReply(WithData(items(200)));
  EXPECT_FALSE(page.truncated);
  EXPECT_EQ(page.data->Find("itemsTotal"), nullptr);

  Reply cut = BoundReply(WithData(items(201)));
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.data->Find("items")->items.size(), 200u);
  EXPECT_EQ(Json(*cut.data->Find("itemsTotal")), "201");

  // A count written before keeps the first (full) length.
  Reply counted = BoundReply(WithData(R"({"items":[)" + Rows(300, [](size_t) { return "1"; }) +
                                      R"(],"itemsTotal":999})"));
  // The list was cut from 300 rows to 200, yet the 999 that came with the data stays, as an
  // existing count is not overwritten.
  EXPECT_EQ(Json(*counted.data->Find("itemsTotal")), "999");
}

TEST(BoundReplyTest, EveryRowIsCompactedAtLeastOnce) {
  const std::string path512(512, 'p'), path513(513, 'p');
  struct Case {
    const char* what;
    std::string row;
    std::string want;
    bool truncated;
  };
  // The first pass has a budget of 512, which sets the edges: a path of 513 bytes is cut, and a
  // list keeps 512 / 32 = 16 elements. Dropping lineage and receipts does not count as truncation.
  // The 30-digit number comes back exactly, so it cannot have passed through a double.
  const Case cases[] = {
      {"a path of 512 bytes", fmt::format(R"({{"path":"{}"}})", path512),
       fmt::format(R"({{"path":"{}"}})", path512), false},
      {"a path of 513 bytes", fmt::format(R"({{"path":"{}"}})", path513),
       fmt::format(R"({{"path":"{} [truncated]"}})", path512), true},
      {"lineage and receipts", R"({"id":3,"parents":[{"path":"/a"}],"burial":{"children":[1],"x":1},"notified":["s"]})",
       R"({"id":3,"burial":{"x":1}})", false},
      {"40 candidates",
       R"({"id":9,"candidates":[)" + Rows(40, [](size_t i) { return std::to_string(i); }) + "]}",
       R"({"id":9,"candidates":[)" + Rows(16, [](size_t i) { return std::to_string(i); }) +
           R"(],"candidatesTotal":40})",
       true},
      {"a number beyond 2^53", R"({"size":123456789012345678901234567890})",
       R"({"size":123456789012345678901234567890})", false},
  };
  for (const Case& c : cases) {
    // The row is wrapped in a list because the row budget applies to the elements of top-level
    // lists.
    Reply bounded = BoundReply(WithData(R"({"results":[)" + c.row + "]}"));
    ASSERT_TRUE(bounded.data) << c.what;
    EXPECT_EQ(Json(bounded.data->Find("results")->items[0]), c.want) << c.what;
    EXPECT_EQ(bounded.truncated, c.truncated) << c.what;
  }
}

TEST(BoundReplyTest, ARowWithMoreKeysThanFitIsLeftAsTheLastPassMadeIt) {
  // 600 keys of 10 bytes: more than 4096 bytes even with every value cut away.
  std::string row = "{" + Rows(600, [](size_t i) { return fmt::format(R"("key{:06}":"{}")", i, std::string(40, 'v')); }) + "}";
  auto [bounded, changed] = BoundedRow(Parsed(row));
  EXPECT_TRUE(changed);
  ASSERT_EQ(bounded.members.size(), 600u);
  // The passes went down to budget 0, where every non-empty text is replaced by the bare marker.
  EXPECT_EQ(bounded.members[0].second.text, " [truncated]");
  // A row over its budget is not an error by itself: 600 members of 27 bytes come to about 16,000
  // bytes, well within the reply budget.
  Reply reply = BoundReply(WithData(R"({"results":[)" + row + "]}"));
  EXPECT_EQ(reply.error, "");
  EXPECT_TRUE(reply.truncated);
}

TEST(BoundReplyTest, AReplyOverTheBudgetShrinksItsRowsOrFails) {
  // 200 rows of about 3 KiB, each within the row budget: the whole reply is over its budget
  // until the fitting passes shrink the texts inside the rows.
  const std::string big = R"({"results":[)" + Rows(200, [](size_t i) {
    return "{" + Rows(10, [i](size_t k) { return fmt::format(R"("t{}_{}":"{}")", i, k, std::string(300, 'n')); }) + "}";
  }) + "]}";
  // The 2000 texts of 300 bytes are cut to 268 bytes with their marker, then to 140, which is
  // still 280,000 bytes for the texts alone. The pass at budget 64 leaves 76 bytes each and fits.
  Reply fitted = BoundReply(WithData(big));
  EXPECT_EQ(fitted.error, "");
  ASSERT_TRUE(fitted.data);
  EXPECT_TRUE(fitted.truncated);
  Reply measured = fitted;
  // The notice joins the warning after the fit was measured, so it is taken off before comparing
  // with the budget.
  measured.warning.clear();
  EXPECT_LE(EncodeReply(measured)->size(), kReplyBudget);
  EXPECT_EQ(fitted.data->Find("results")->items.size(), 200u);
  EXPECT_LT(fitted.data->Find("results")->items[0].members[0].second.text.size(), 300u);

  // Keys are never cut: a reply made of too many of them cannot be brought under the budget.
  const std::string keys = R"({"results":[)" + Rows(200, [](size_t r) {
    return "{" + Rows(400, [r](size_t i) { return fmt::format(R"("k{}_{:05}":1)", r, i); }) + "}";
  }) + "]}";
  // 200 rows of 400 members at 13 bytes or more make over a million bytes, and compaction shortens
  // neither keys nor numbers.
  Reply failed = BoundReply(WithData(keys));
  EXPECT_EQ(failed.error, kDisplayBudgetError);
  // The failure is a fresh reply, so no half-shrunk data, warning or flag is left in it.
  EXPECT_FALSE(failed.data);
  EXPECT_EQ(failed.warning, "");
  EXPECT_FALSE(failed.truncated);
}

// At the smallest budgets every text would be cut to a few bytes; a page's own members must
// survive, or the next page request fails on its cursor or always reads as changed.
TEST(BoundReplyTest, APagesOwnMembersAreNeverCompacted) {
  const std::string rows = Rows(200, [](size_t i) {
    return "{" + Rows(40, [i](size_t k) { return fmt::format(R"("f{}_{:03}":"{}")", i, k, std::string(100, 'x')); }) + "}";
  });
  Reply page = WithData(R"({"total":450,"limit":200,"hasMore":true,"nextAfter":"1234567890123",)"
                        R"("items":[)" + rows + R"(],"version":"0123456789abcdef","changed":true,)"
                        R"("pendingCount":3,"restoredCount":2})");
  // At budget 8 the 8000 texts take 20 bytes each with their marker, and with their keys come to
  // about 268,000 bytes, over the 261,120 allowed. At budget 4 they come to about 236,000 and fit.
  Reply bounded = BoundReply(page);
  ASSERT_EQ(bounded.error, "");
  ASSERT_TRUE(bounded.data);
  EXPECT_TRUE(bounded.truncated);
  // The rows were shrunk below the text budget of the smallest passes.
  EXPECT_EQ(bounded.data->Find("items")->items[0].members[0].second.text, "xxxx [truncated]");
  // Compacted at budget 4 this would read "0123 [truncated]" and could not match the version on
  // the next request.
  EXPECT_EQ(bounded.data->Find("version")->text, "0123456789abcdef");
  EXPECT_EQ(bounded.data->Find("nextAfter")->text, "1234567890123");
  EXPECT_EQ(Json(*bounded.data->Find("total")), "450");
  EXPECT_EQ(Json(*bounded.data->Find("changed")), "true");
}

TEST(BoundReplyTest, DataThatIsNotAnObjectBecomesTheError) {
  Reply list = WithData("[1,2]");
  // The warning is dropped with the data, as the failure is a reply of its own.
  list.warning = "kept?";
  Reply bounded = BoundReply(list);
  EXPECT_EQ(bounded.error, "reply data is not a JSON object");
  EXPECT_FALSE(bounded.data);
  EXPECT_EQ(bounded.warning, "");

  Reply unencodable;
  // The byte 0xFF occurs in no UTF-8 text, so SetData stores an error instead of data, and
  // BoundReply turns it into the reply's error.
  unencodable.SetData(std::string("\xff"));
  EXPECT_FALSE(unencodable.data);
  Reply b2 = BoundReply(unencodable);
  EXPECT_NE(b2.error.find("not valid UTF-8"), std::string::npos) << b2.error;
}

}  // namespace
}  // namespace yeld::mcp
