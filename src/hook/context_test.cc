// The fixed texts told to agents, at the limits where they list, count and shorten.
#include "hook/context.h"

#include <gtest/gtest.h>

#include <chrono>

namespace yeld::hook {
namespace {

using namespace std::chrono_literals;

const Time kNow = FromUnix(1798192800);  // 2026-12-25T10:00:00Z

// The first item expired a second ago and item i expires i hours from now, so one list shows both
// "due" and forms such as "in 2h". IDs start at 1.
std::vector<ledger::Item> items(int n, const std::string& root) {
  std::vector<ledger::Item> out;
  for (int i = 1; i <= n; ++i) {
    ledger::Item item;
    item.ID = i;
    item.Path = root + "/f" + std::to_string(i);
    item.ExpiresAt = i == 1 ? kNow - 1s : kNow + std::chrono::hours(i);
    out.push_back(item);
  }
  return out;
}

TEST(ContextText, ListsShowFiveAndCountTheRest) {
  // Seven items against a limit of five: the whole text is compared, which pins the comma before
  // "and 2 more" and the full stop after it.
  EXPECT_EQ(expiringContext(items(7, "/p"), "/p", "graveyard", kNow),
            "Cairnbox (石冢匣子): 7 items in this project will expire within 24 hours and will be "
            "buried (restorable with `yeld resurrect`): #1 f1 (due), #2 f2 (in 2h), #3 f3 (in 3h), "
            "#4 f4 (in 4h), #5 f5 (in 5h), and 2 more. `yeld extend <id> <lifespan>` keeps one "
            "longer.");
  EXPECT_NE(expiringContext(items(1, "/p"), "/p", "recycle", kNow)
                .find("will be sent to the system Recycle Bin (restore from the Recycle Bin): #1"),
            std::string::npos);

  std::vector<ledger::AutoHandled> receipts;
  for (const ledger::Item& item : items(8, "/p")) receipts.push_back({item, "created", kNow});
  const std::string told = describeReceipts(receipts, "/p", kNow);
  EXPECT_NE(told.find("registered 8 items automatically, without a proposal: #1 f1 (created in "
                      "its session, expires due), "),
            std::string::npos)
      << told;
  // The suffix has to follow the number directly and come before the full stop.
  EXPECT_NE(told.find(", and 3 more (`yeld proposals` lists them). Each is buried"), std::string::npos);
  delivery d;
  appendReceipts(d, receipts, "/p", kNow);
  EXPECT_EQ(d.toldReceipts.size(), 8u) << "every receipt told, also those not listed";
}

TEST(ContextText, LongTextsFallBackToTheirShortForms) {
  // The directory name of 300 bytes lies below the root, so `rel` keeps it in each entry. Five
  // such entries alone pass 1500 bytes and force the short form.
  const std::string deep = "/p/" + std::string(300, 'd');
  std::vector<ledger::Item> many = items(6, deep);
  EXPECT_EQ(expiringContext(many, "/p", "graveyard", kNow),
            "Cairnbox: 6 items will expire within 24 hours; `yeld list` shows the list and `yeld "
            "extend <id> <lifespan>` keeps one longer.");

  std::vector<ledger::Burial> graves;
  for (int i = 1; i <= 7; ++i) {
    ledger::Burial b;
    b.ID = i;
    b.Path = "/p/g" + std::to_string(i);
    b.Project = "/p";
    b.Session = "old";
    // A higher ID was buried earlier, so the newest-first order equals the order of the IDs and #1
    // leads the summary.
    b.BuriedAt = kNow - std::chrono::hours(i);
    b.PurgeAt = kNow + 24h;
    graves.push_back(b);
  }
  // Indexes 6, 5 and 4 are the graves with IDs 7, 6 and 5. Each drops out for a different reason,
  // which leaves the four that the summary counts.
  graves[6].PurgeAt = kNow;            // purge time passed
  graves[5].PurgeIntent.emplace();     // being purged
  graves[4].Session = "codex:s";       // this session's, as the command line records it
  const std::string summary = graveSessionContext(graves, "/p", "s", kNow);
  EXPECT_EQ(summary.rfind("Cairnbox: 4 restorable items from earlier sessions are in this "
                          "project's graveyard: #1 \"g1\" (buried 2026-12-25T09:00:00Z; until "
                          "2026-12-26T10:00:00Z), #2 ",
                          0),
            0u)
      << summary;
  // The same four graves qualify as before, but their names now push the list past the limit. The
  // ID at the end keeps the names distinct.
  for (ledger::Burial& b : graves) b.Path = "/p/" + std::string(300, 'g') + std::to_string(b.ID);
  EXPECT_EQ(graveSessionContext(graves, "/p", "s", kNow),
            "Cairnbox: 4 restorable items from earlier sessions are in this project's graveyard. "
            "`yeld graveyard --here` lists them; `yeld resurrect <id>` restores one.");
  // The recorded project "/p" decides, so no grave belongs to "/q" and the text is empty instead
  // of announcing zero items.
  EXPECT_EQ(graveSessionContext(graves, "/q", "s", kNow), "");
}

TEST(ContextText, AProposalOfAThousandBytesLosesItsList) {
  ledger::Proposal p;
  p.ID = 4;
  p.Kind = "large";
  p.Project = "/p";
  ledger::Candidate c;
  // This path is the project itself, so it is shown as "." and takes up a single byte of the text.
  c.Path = "/p/";
  c.Size = 1;
  c.Lifespan = "1d";
  p.Candidates.push_back(c);
  // Taking off that byte gives the length of everything around the name. A name of target minus
  // bare bytes then makes the full text exactly the target length, as nothing else in it changes.
  const std::size_t bare = describeProposal("", p).size() - 1;  // with a one-byte name
  for (std::size_t target : {999u, 1000u}) {
    p.Candidates[0].Path = "/p/" + std::string(target - bare, 'n');
    const std::string text = describeProposal("", p);
    // The pair 999 and 1000 fixes the boundary from both sides: the first keeps its name, the
    // second must lose it.
    if (target == 999) {
      EXPECT_EQ(text.size(), 999u);
      EXPECT_NE(text.find(std::string(target - bare, 'n')), std::string::npos);
    } else {
      EXPECT_NE(text.find("the complete candidate list is available through `yeld proposals`"),
                std::string::npos)
          << text;
    }
  }
}

TEST(ContextText, RelShowsPathsInsideTheBaseOnly) {
  // "/pq/a" guards against a plain prefix comparison, since it begins with "/p" without lying
  // inside it.
  const struct {
    std::string base, path, shown;
  } cases[] = {
      {"/p", "/p/a/b", "a/b"},
      {"/p/", "/p/a", "a"},
      {"/p", "/p", "."},
      {"/p", "/pq/a", "/pq/a"},
      {"/p", "/q/a", "/q/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(rel(c.base, c.path), c.shown) << c.base << " " << c.path;
}

}  // namespace
}  // namespace yeld::hook
