// Whole key trees of the per-user registry, read and changed by compare-and-swap: the steps the
// classic context menu's store runs inside one transaction per root key.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "errors/error.h"
#include "shellint/regtxn/regtxn.h"

namespace yeld::regtxn::store {

// Subkey path ("" for the root key itself, then "shell", "shell\01", ...) to its values.
using Keys = std::map<std::string, Values>;
using Tree = std::optional<Keys>;  // absent: the key does not exist

// The tree of the key at path (below HKEY_CURRENT_USER); absent when there is none. With pinned,
// every key is pinned before it is read (inside a transaction).
Result<Tree> ReadTreeIn(Transaction& tx, const std::string& path, bool pinned);
// The key at path changed from before to after, after the tree read in tx was found equal to
// before: "preserved %s: registry changed after planning" (name) otherwise; a key to delete
// that gained or lost anything fails with "preserved %s: registry changed before deletion".
Error CompareAndSwapIn(Transaction& tx, const std::string& path, const std::string& name, const Tree& before,
                       const Tree& after);
// The tree written as it is, comparing nothing (tests and repairs by hand only).
Error WriteTreeIn(Transaction& tx, const std::string& path, const Keys& keys);

}  // namespace yeld::regtxn::store
