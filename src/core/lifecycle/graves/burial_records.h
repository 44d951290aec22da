// The records of one ledger state that a run of burials inside one update asks about: items by
// ID and by identity, and the IDs of burials, each filed once for the whole run rather than read
// through again for every member. The items the run buries stay in the list until `settle` takes
// them all out in one pass, and every look-up here takes them for gone meanwhile; a caller that
// reads the items any other way (a folder's children, an outcome that removes an item) settles
// first. An answer found in the index is checked against the record it names, and a list that
// changed size behind the index's back is filed again; no step of a run gives a record another ID
// or identity.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/state.h"

namespace yeld::lifecycle::internal {

class burialRecords {
 public:
  explicit burialRecords(ledger::State& state);

  // The position of the item with this ID, or -1 when there is none (or it was buried here).
  int item(int64_t id);
  // Whether an item not buried here has this identity.
  bool holdsIdentity(const fs::Identity& identity);
  // Whether a burial has this ID.
  bool burialExists(int64_t id);
  // The burial was recorded: its ID is a burial's now, and the items of its ID and of its
  // children's IDs are buried.
  void buried(const ledger::Burial& burial);
  // Takes the buried items out of the state's list, in one pass that keeps the others' order.
  void settle();

 private:
  void file();
  void fresh();

  ledger::State& state_;
  std::size_t filedItems_ = 0;
  std::size_t filedBurials_ = 0;
  std::unordered_map<int64_t, int> byID_;
  std::unordered_multimap<std::uint64_t, int> byIdentity_;
  std::unordered_set<int64_t> burials_;
  std::unordered_set<int64_t> gone_;
};

}  // namespace yeld::lifecycle::internal
