/*
 * Reads a registry key with its subkeys into a flat map from relative path to string values, and
 * changes one such tree into another. CompareAndSwapIn opens the root pinned, reads the current
 * tree and refuses unless it equals the planned one; it then removes what the new tree lacks and
 * writes the rest. The order rests on std::map: a parent path is a prefix of its children's and
 * sorts before them, so forward iteration suits creating and reverse iteration suits deleting. An
 * error returns at once and undoes nothing here, leaving earlier steps in tx.
 */
#include "shellint/regtxn/store.h"

#include <fmt/format.h>

namespace yeld::regtxn::store {

namespace {

constexpr std::uint32_t kWrite =
    kKeyQueryValue | kKeySetValue | kKeyCreateSubKey | kKeyEnumerateSubKeys | kKeyNotify | kReadControl;
// Deeper than any tree the system writes; a foreign tree beyond it is refused rather than
// followed without end.
constexpr int kMaxDepth = 32;

std::string joined(const std::string& path, const std::string& sub) {
  return sub.empty() ? path : fmt::format("{}\\{}", path, sub);
}

Error readKey(Transaction& tx, const Key& key, const std::string& sub, bool pinned, int depth, Keys& out) {
  // The root has depth 0, so keys up to 32 levels below it are read and one at level 33 fails the
  // whole read.
  if (depth > kMaxDepth) return Errorf("registry key {} is nested too deeply", key.path());
  auto values = tx.ReadValues(key);
  if (!values) return values.error();
  // Stored before the subkeys are visited, so a key without values still gets an entry and
  // compares unequal to a missing key.
  out[sub] = std::move(*values);
  auto names = tx.SubkeyNames(key);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    auto child = pinned ? tx.OpenSubPinned(key, name, kKeyRead) : tx.OpenSub(key, name, kKeyRead);
    if (!child) return child.error();
    if (Error err = readKey(tx, *child, sub.empty() ? name : fmt::format("{}\\{}", sub, name), pinned, depth + 1, out)) {
      return err;
    }
  }
  return Error();
}

Error writeValues(Transaction& tx, const Key& key, const Values& values) {
  for (const auto& [name, data] : values) {
    if (Error err = tx.SetString(key, name, data)) return err;
  }
  return Error();
}

Error writeTree(Transaction& tx, const std::string& path, const Keys& keys) {
  for (const auto& [sub, values] : keys) {
    bool created = false;
    auto key = tx.Create(joined(path, sub), kWrite, &created);
    if (!key) return key.error();
    if (Error err = writeValues(tx, *key, values)) return err;
  }
  return Error();
}

Error deleteCheckedKey(Transaction& tx, const std::string& path, const std::string& sub, const Values& expected) {
  auto key = tx.OpenPinned(joined(path, sub), kKeyRead | kDelete);
  if (!key) return key.error();
  Keys tree;
  if (Error err = readKey(tx, *key, "", true, 0, tree)) return err;
  // Subkeys the plan knew were deleted earlier in the reverse walk. What remains must be the
  // single entry "" with the planned values; another entry is a subkey the plan never saw.
  if (tree.size() != 1 || tree.begin()->first != "" || tree.begin()->second != expected) {
    return Errorf("preserved {}: registry changed before deletion", sub);
  }
  return tx.Delete(*key);
}

Error removeObsolete(Transaction& tx, const std::string& path, const Keys& before, const Keys& after) {
  // Backwards, so "shell\01\DropTarget" goes before "shell\01", which must have no subkeys left
  // when deleteCheckedKey reads it.
  for (auto it = before.rbegin(); it != before.rend(); ++it) {
    const auto& [sub, values] = *it;
    auto kept = after.find(sub);
    if (kept == after.end()) {
      if (Error err = deleteCheckedKey(tx, path, sub, values)) return err;
      continue;
    }
    auto key = tx.OpenPinned(joined(path, sub), kWrite);
    if (!key) return key.error();
    for (const auto& [name, data] : values) {
      // A value whose data merely differs is left for writeTree, which overwrites it afterwards.
      if (kept->second.contains(name)) continue;
      if (Error err = tx.DeleteValue(*key, name)) return err;
    }
  }
  return Error();
}

}  // namespace

Result<Tree> ReadTreeIn(Transaction& tx, const std::string& path, bool pinned) {
  auto key = pinned ? tx.OpenPinned(path, kKeyRead) : tx.Open(path, kKeyRead);
  if (!key) {
    if (Is(key.error(), ErrKeyNotFound)) return Tree();
    return Fail(key.error());
  }
  Keys keys;
  if (Error err = readKey(tx, *key, "", pinned, 0, keys)) return Fail(err);
  return Tree(std::move(keys));
}

Error CompareAndSwapIn(Transaction& tx, const std::string& path, const std::string& name, const Tree& before,
                       const Tree& after) {
  auto key = tx.OpenPinned(path, kWrite | kDelete);
  if (!key) {
    // Tests whether the plan had a tree at all: a planned key that held no values is still a tree,
    // and its absence is an error.
    if (!Is(key.error(), ErrKeyNotFound) || before) return key.error();
    if (!after) return Error();
    key = tx.CreateNew(path, kWrite | kDelete);
    if (!key) return key.error();
  } else {
    Keys current;
    if (Error err = readKey(tx, *key, "", true, 0, current)) return err;
    if (!before || current != *before) return Errorf("preserved {}: registry changed after planning", name);
  }
  if (after) {
    if (before) {
      if (Error err = removeObsolete(tx, path, *before, *after)) return err;
    }
    return writeTree(tx, path, *after);
  }
  if (!before) return Error();
  for (auto it = before->rbegin(); it != before->rend(); ++it) {
    if (Error err = deleteCheckedKey(tx, path, it->first, it->second)) return err;
  }
  return Error();
}

Error WriteTreeIn(Transaction& tx, const std::string& path, const Keys& keys) { return writeTree(tx, path, keys); }

}  // namespace yeld::regtxn::store
