// The one value under the per-user Run key that starts the tray daemon at sign-in. Nothing here
// decides what it holds: the caller plans the before and after values; a change is applied only
// while the value still holds exactly what the plan saw, in one registry transaction under the
// Run key's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "errors/error.h"
#include "procrun/env.h"
#include "shellint/regtxn/regtxn.h"

namespace yeld::regtxn::runkey {

// Absent is the zero value; Kind 1 is REG_SZ.
struct Value {
  std::string Text;
  bool Exists = false;
  std::uint32_t Kind = 0;
  bool operator==(const Value&) const = default;
};

inline constexpr std::string_view kDefaultPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The Run key's path below HKEY_CURRENT_USER (the test root's "Run" with the switch set).
Result<std::string> KeyPath(const procrun::Env* env = nullptr);

// The value outside any lock or transaction: absent for a missing key or value; a REG_EXPAND_SZ
// fails with "preserve non-REG_SZ Run value %s", another type with "unexpected key value type".
Result<Value> Read(const std::string& name, const procrun::Env* env = nullptr);
// The Run key's lock ("runkey:" and the key path upper-cased).
Result<std::function<void()>> Lock(const procrun::Env* env = nullptr);
// before to after in one transaction; the caller holds the lock.
Error CompareAndSwap(const std::string& name, const Value& before, const Value& after, const procrun::Env* env = nullptr);

// The same two on a given view of the registry (the steps inside the transaction).
Result<Value> ReadIn(Transaction& tx, const std::string& keyPath, const std::string& name);
Error CompareAndSwapIn(Transaction& tx, const std::string& keyPath, const std::string& name, const Value& before,
                       const Value& after);

}  // namespace yeld::regtxn::runkey
