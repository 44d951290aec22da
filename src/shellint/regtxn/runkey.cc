/*
 * Reads and changes one named string value under the Run key through registry transactions. Read
 * resolves the key path and looks directly, while CompareAndSwap resolves it once and runs
 * CompareAndSwapIn inside Do. Both paths end in readKey, so the value a plan saw and the value
 * compared later pass the same type checks. CompareAndSwap does not take the lock itself: its
 * caller gets it from Lock and releases it by calling the returned function.
 */
#include "shellint/regtxn/runkey.h"

#include <algorithm>

namespace yeld::regtxn::runkey {

namespace {

Result<Value> readKey(Transaction& tx, const Key& key, const std::string& name) {
  auto v = tx.Query(key, name);
  if (!v) return Fail(v.error());
  if (!v->exists) return Value{};
  if (v->type == kRegExpandSz) return Fail(Errorf("preserve non-REG_SZ Run value {}", name));
  if (v->type != kRegSz) return Fail(Error("unexpected key value type"));
  return Value{v->text, true, kRegSz};
}

std::string upper(std::string s) {
  // Only a to z change, so 'r' (114) becomes 'R' (82) and the bytes of a non-ASCII UTF-8 character
  // stay as they are, whatever the locale.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  return s;
}

}  // namespace

Result<std::string> KeyPath(const procrun::Env* env) { return UserPath(std::string(kDefaultPath), "Run", env); }

Result<Value> ReadIn(Transaction& tx, const std::string& keyPath, const std::string& name) {
  auto key = tx.Open(keyPath, kKeyQueryValue);
  if (!key) {
    if (Is(key.error(), ErrKeyNotFound)) return Value{};
    return Fail(key.error());
  }
  return readKey(tx, *key, name);
}

Result<Value> Read(const std::string& name, const procrun::Env* env) {
  auto path = KeyPath(env);
  if (!path) return Fail(path.error());
  return ReadIn(*Direct(), *path, name);
}

Result<std::function<void()>> Lock(const procrun::Env* env) {
  auto path = KeyPath(env);
  if (!path) return Fail(path.error());
  return regtxn::Lock("runkey:" + upper(*path), env);
}

Error CompareAndSwapIn(Transaction& tx, const std::string& keyPath, const std::string& name, const Value& before,
                       const Value& after) {
  auto key = tx.OpenPinned(keyPath, kKeyQueryValue | kKeySetValue);
  if (!key) {
    // A missing key agrees with the plan only if the plan saw no value; otherwise the open error
    // goes back to the caller.
    if (!Is(key.error(), ErrKeyNotFound) || before.Exists) return key.error();
    if (!after.Exists) return Error();
    bool created = false;
    key = tx.Create(keyPath, kKeyQueryValue | kKeySetValue, &created);
    if (!key) return key.error();
  }
  // An opened key is pinned a second time, a created one the first.
  if (Error err = tx.PinWrite(*key)) return err;
  auto current = readKey(tx, *key, name);
  if (!current) return current.error();
  if (*current != before) return Errorf("run value {} changed since planning", name);
  // This comes after the comparison, so even a plan that changes nothing fails when the value has
  // moved on.
  if (after == before) return Error();
  if (after.Exists) {
    if (after.Kind != kRegSz) return Error("only REG_SZ Run values can be written");
    return tx.SetString(*key, name, after.Text);
  }
  return tx.DeleteValue(*key, name);
}

Error CompareAndSwap(const std::string& name, const Value& before, const Value& after, const procrun::Env* env) {
  auto path = KeyPath(env);
  if (!path) return path.error();
  return Do([&](Transaction& tx) { return CompareAndSwapIn(tx, *path, name, before, after); });
}

}  // namespace yeld::regtxn::runkey
