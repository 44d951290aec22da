#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ledger/ledger_fixture.h"
#include "pathutil/pathutil.h"

namespace yeld::ledger {
namespace {

using testing_support::LedgerDir;
using testing_support::MakeBurial;

class GraveNoticeIndex : public LedgerDir {};

// The JSON text of a cleaned path written with '/': each separator as this platform's separator
// is escaped in JSON.
std::string separated(std::string text) {
  const std::string separator = pathutil::Separator() == '\\' ? "\\\\" : "/";
  std::string out;
  for (char c : text) {
    if (c == '/') {
      out += separator;
    } else {
      out += c;
    }
  }
  return out;
}

// The index is written as the exact writer writes its records: each buried path cleaned and
// escaped, folders marked, and an emptied graveyard still listed as an empty array.
TEST_F(GraveNoticeIndex, HoldsEveryBuriedPathCleanedAndEscaped) {
  Burial folder = MakeBurial(3, "/w/dir", true);
  Seed({}, {MakeBurial(1, "/w/a<b>&c"), MakeBurial(2, "/w//x/./y/../z"), folder,
            MakeBurial(4, "/w/q\"b\\s\tt"), MakeBurial(5, "/w/\xc3\xa9\xe2\x80\xa8")});
  const std::string generation = Committed().Graveyard->Generation;
  EXPECT_EQ(bytes("grave-notice-paths.json"),
            "{\"generation\":\"" + generation + "\",\"paths\":[" +
                separated("{\"path\":\"/w/a\\u003cb\\u003e\\u0026c\"},{\"path\":\"/w/x/z\"},"
                          "{\"path\":\"/w/dir\",\"directory\":true},"
                          "{\"path\":\"/w/q\\\"b\\\\s\\tt\"},"
                          "{\"path\":\"/w/\xc3\xa9\\u2028\"}") +
                "]}");
  for (const auto& [path, listed] : {std::pair{"/w/x/z", true}, std::pair{"/w/dir/in", true},
                                     std::pair{"/w/a<b>&c", true}, std::pair{"/w/x", false}}) {
    EXPECT_EQ(store().MightHaveBurial(path), listed) << path;
  }

  ASSERT_FALSE(store().UpdateGraveyard([](State& s) {
    s.Burials.clear();
    return Error();
  }));
  EXPECT_EQ(bytes("grave-notice-paths.json"),
            "{\"generation\":\"" + Committed().Graveyard->Generation + "\",\"paths\":[]}");
}

// A graveyard long enough to be written by several threads is listed whole and in order, each
// share's entries joined to the next with one comma.
TEST_F(GraveNoticeIndex, ListsALongGraveyardInOrderAcrossTheWritersShares) {
  std::vector<Burial> burials;
  std::string want;
  for (int64_t id = 1; id <= 4200; ++id) {
    const bool folder = id % 7 == 0;
    const std::string path = "/w/" + std::to_string(id) + (id % 5 == 0 ? "/./\xe4\xb8\xad" : "");
    burials.push_back(MakeBurial(id, path, folder));
    if (!want.empty()) want += ',';
    want += "{\"path\":\"/w/" + std::to_string(id) + (id % 5 == 0 ? "/\xe4\xb8\xad" : "") + "\"" +
            (folder ? ",\"directory\":true}" : "}");
  }
  Seed({}, burials);
  EXPECT_EQ(bytes("grave-notice-paths.json"),
            "{\"generation\":\"" + Committed().Graveyard->Generation + "\",\"paths\":[" +
                separated(want) + "]}");
}

}  // namespace
}  // namespace yeld::ledger
