// The items of one state looked up by path and by identity, for an operation that asks about
// many paths of the same state: the ledger's own look-ups read every record each time. The
// index only narrows the search; every answer is checked against the records themselves, so an
// entry left behind by a changed record is harmless, while a record that gets a new path or
// identity must be noted, and one that is removed rebuilds the index. The first few questions
// are answered by that pass itself: an operation on one path would spend more building the index
// than it saves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/state.h"
#include "errors/error.h"

namespace yeld::lifecycle::internal {

// Equal for any two paths pathcheck::SamePath takes for one (and rarely for others).
std::string samePathKey(std::string_view path);

class itemIndex {
 public:
  explicit itemIndex(const ledger::State& state);

  // Positions of the path records (items without a Kind) whose path is SamePath to `path` or,
  // with an identity, whose identity equals it; ascending.
  std::vector<int> pathRecords(std::string_view path, const fs::Identity* identity);
  // As State::FindIdentity.
  int findIdentity(const fs::Identity& identity);
  // As State::FindPath.
  Result<int> findPath(std::string_view reference);
  // The item at this position has a new path or identity (or is new).
  void note(int position);
  // Records were removed: the index is made again when next asked.
  void removed();

 private:
  // Whether this question is answered by a pass over the records; past the first few, the index
  // is built.
  bool scan();
  void refresh();
  void add(int position);
  std::vector<int> candidates(std::uint64_t pathKey, const std::uint64_t* identityKey);

  // The positions filed under one key's hash; nearly every key has one record, which takes no
  // allocation of its own. Two keys of one hash share their positions, which the answers check.
  struct positions {
    int first = -1;
    std::vector<int> more;
    void push(int position);
    void appendTo(std::vector<int>& out) const;
  };
  using table = std::unordered_map<std::uint64_t, positions>;

  const ledger::State& state_;
  int questions_ = 0;
  bool built_ = false;
  std::size_t indexed_ = 0;
  table byPath_;
  table byIdentity_;
};

}  // namespace yeld::lifecycle::internal
