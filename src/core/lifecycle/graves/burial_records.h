// The records of one ledger state that a run of burials inside one update asks about: items by
// ID and by identity, and the IDs of burials. The first few questions of each kind are answered
// by a pass over the records (a run of one burial asks one or two, and filing an index of ten
// thousand items costs several passes and a megabyte of fresh slots); from the next on, the index
// is filed once for the rest of the run rather than a pass made for every member, and a run that
// never asks one never files it. The items the run buries stay in the list until `settle`
// takes them all out in one pass, and every look-up here takes them for gone meanwhile; a caller
// that reads the items any other way (a folder's children, an outcome that removes an item)
// settles first. An answer found in an index is checked against the record it names, and a list
// that changed behind the index's back is filed again; no step of a run gives a record another
// ID or identity.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/state.h"

namespace yeld::lifecycle::internal {

class burialRecords {
 public:
  // `members`: how many burials the run holds. A run of more members than a few passes answer
  // files each index at its first question: at a hundred thousand items each pass costs as much
  // as filing does.
  explicit burialRecords(ledger::State& state, std::size_t members = 1);

  // The IDs and identities the run's members will ask about: the first question about any of
  // them answers them all in one pass over the items, in parts on a few threads, where filing an
  // index of a hundred thousand items cost more than all the questions. Other questions are
  // answered as before.
  void expect(const std::vector<int64_t>& ids, const std::vector<fs::Identity>& identities);
  // The position of the item with this ID, or -1 when there is none (or it was buried here).
  int item(int64_t id);
  // The position of the first item not buried here that has this identity, or -1.
  int firstWithIdentity(const fs::Identity& identity);
  // Whether an item not buried here has this identity.
  bool holdsIdentity(const fs::Identity& identity) { return firstWithIdentity(identity) >= 0; }
  // Whether a burial has this ID.
  bool burialExists(int64_t id);
  // The burial was recorded: its ID is a burial's now, and the items of its ID and of its
  // children's IDs are buried.
  void buried(const ledger::Burial& burial);
  // Takes the buried items out of the state's list, in one pass that keeps the others' order.
  void settle();

 private:
  // Positions of the items filed by a key, open-addressed: a slot holds a key and a position,
  // or the position -1.
  struct positions {
    std::vector<std::pair<std::uint64_t, int>> slots;
    bool filed = false;
    // Files the position of each key whose `filed_here` is set.
    void file(const std::vector<std::uint64_t>& keys, const std::vector<char>& filed_here);
  };
  // What one pass found of the expected IDs and identities: each ID's first position (-1: none),
  // each identity's positions, in the order the pass met them.
  struct expected {
    std::vector<int64_t> ids;
    std::vector<fs::Identity> identities;
    std::vector<int> idAt;
    std::vector<std::vector<int>> identityAt;
    bool found = false;
    // Set once an answer disagreed with the list: the questions go the other ways from then on.
    bool dropped = false;
  };
  void findExpected();
  // The expected answers, found where not yet; null when `id` (or `identity`) is not expected
  // or the answers were dropped. *slot is its place among them.
  const expected* expectedID(int64_t id, std::size_t* slot);
  const expected* expectedIdentity(const fs::Identity& identity, std::size_t* slot);
  void fresh();
  void fileIDs();
  void fileIdentities();
  void fileBurials();

  ledger::State& state_;
  std::size_t filedItems_ = 0;
  std::size_t filedBurials_ = 0;
  positions byID_;
  positions byIdentity_;
  bool burialsFiled_ = false;
  // Questions answered by a pass over the items, before the index of their kind is filed.
  static constexpr int kScansBeforeFiling = 3;
  int idScans_ = 0;
  int identityScans_ = 0;
  expected expected_;
  std::unordered_map<int64_t, std::size_t> expectedIDs_;
  std::unordered_multimap<std::uint64_t, std::size_t> expectedIdentities_;
  std::unordered_set<int64_t> burials_;
  std::unordered_set<int64_t> gone_;
};

}  // namespace yeld::lifecycle::internal
