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
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/state.h"
#include "errors/error.h"

namespace yeld::lifecycle::internal {

// Equal for any two paths pathcheck::SamePath takes for one (and rarely for others).
std::string samePathKey(std::string_view path);

// The hashes one object is filed and looked up under: its absolute path's and its identity's.
// Worked out once, they serve the several questions asked about the object; a command with many
// objects works them out side by side before it asks.
struct itemKeys {
  std::uint64_t path = 0;
  std::uint64_t identity = 0;
  bool hasIdentity = false;
};

class itemIndex {
 public:
  explicit itemIndex(const ledger::State& state);

  // The keys of this path (made absolute) and identity.
  static itemKeys keysOf(std::string_view path, const fs::Identity* identity);

  // Positions of the path records (items without a Kind) whose path is SamePath to `path` or,
  // with an identity, whose identity equals it; ascending.
  std::vector<int> pathRecords(std::string_view path, const fs::Identity* identity);
  // As State::FindIdentity.
  int findIdentity(const fs::Identity& identity);
  // As State::FindPath.
  Result<int> findPath(std::string_view reference);
  // The item at this position has a new path or identity (or is new).
  void note(int position);
  // The same questions, with the keys of what they ask about (keysOf the absolute path and the
  // identity asked about, or of the noted item's path and identity).
  std::vector<int> pathRecords(std::string_view path, const fs::Identity* identity,
                               const itemKeys& keys);
  int findIdentity(const fs::Identity& identity, const itemKeys& keys);
  Result<int> findPath(std::string_view reference, const itemKeys& keys);
  void note(int position, const itemKeys& keys);
  // Records were removed: the index is made again when next asked.
  void removed();

 private:
  static constexpr int kScannedQuestions = 8;
  static itemKeys keysWithIdentity(itemKeys keys, const fs::Identity& identity);
  // Whether this question is answered by a pass over the records; past the first few, the index
  // is built.
  bool scan();
  // Whether the next question is.
  bool scanning() const;
  void refresh();
  void add(int position);
  void file(int position, const itemKeys& keys);
  Result<int> lookUpPath(std::string_view reference, const itemKeys* keys);
  std::vector<int> candidates(std::uint64_t pathKey, const std::uint64_t* identityKey);

  // The positions filed under each key's hash, in one open table: nearly every key has one
  // record, which takes no allocation of its own, and the table is one allocation, however many
  // keys it holds. Two keys of one hash share their positions, which the answers check.
  class table {
   public:
    void reserve(std::size_t keys);
    void clear();
    void push(std::uint64_t key, int position);
    // Appends the positions filed under the key; false when none are.
    bool appendTo(std::uint64_t key, std::vector<int>& out) const;

   private:
    struct slot {
      std::uint64_t key = 0;
      int first = -1;  // none: the slot is free
      int more = -1;   // the list in more_ of the positions after the first, if any
    };
    std::size_t home(std::uint64_t key) const;
    // The slot of the key, or the free slot where it would go.
    std::size_t find(std::uint64_t key) const;
    void grow(std::size_t slots);

    std::vector<slot> slots_;
    std::vector<std::vector<int>> more_;
    std::size_t used_ = 0;
  };

  const ledger::State& state_;
  int questions_ = 0;
  bool built_ = false;
  std::size_t indexed_ = 0;
  table byPath_;
  table byIdentity_;
};

}  // namespace yeld::lifecycle::internal
