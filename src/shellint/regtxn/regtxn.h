// Guarded changes of the per-user registry (HKEY_CURRENT_USER only). A writer of one registry
// tree takes that tree's lock file (shared by every program and every data directory of the
// user), then runs its change inside one kernel transaction that commits only when every step
// succeeded, pinning every key it reads before reading it. The compare-and-swap itself is the
// callers' (the Run value, the classic menu's store).
//
// Where the system has no kernel transactions for the registry (Wine answers
// ERROR_CALL_NOT_IMPLEMENTED to the transacted opens), changes fail closed: nothing is written,
// and the doctor's probe says so.
//
// Keys are opened one level at a time, each as itself rather than through a registry link, and
// a path to or through a link is refused: nothing is read or written through one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "procrun/env.h"

namespace yeld::regtxn {

// ---- Names and the test root.

// "<64 lower-case hex digits of the SHA-256 of name>.lock".
std::string LockName(std::string_view name);
bool IsLockName(std::string_view file);

// The environment switch that moves all registry work under a disposable key.
inline constexpr std::string_view kTestRootVariable = "YELD_TEST_REGISTRY_ROOT";
Error ValidateTestRoot(std::string_view root);
// The default path, or, with the switch set (even empty), the test root, a backslash and leaf
// ("Run", "Classes", "CairnboxShell"). The process's environment when env is null.
Result<std::string> UserPath(const std::string& defaultPath, std::string_view leaf, const procrun::Env* env = nullptr);

// ---- The kernel transaction's steps.

using TxHandle = void*;
struct Ktm {
  std::function<Result<TxHandle>()> create;  // an error for an invalid handle
  std::function<Error(TxHandle)> commit;
  std::function<Error(TxHandle)> rollback;
  std::function<void(TxHandle)> close;
};
// Create, run fn, commit when fn succeeded, then roll back (a no-op after a commit; its result
// ignored) and close on every way out. fn's error is returned unchanged.
Error DoWith(const Ktm& ktm, const std::function<Error(TxHandle)>& fn);
// An empty transaction created and rolled back, inside run before the rollback (it must write
// nothing); loadError says the calls were not found.
Error ProbeWith(const Error& loadError, const Ktm& ktm, const std::function<Error(TxHandle)>& inside = nullptr);

// ---- Keys and their operations.

// The registry's own numbers, the same on every build so the store's logic is one.
inline constexpr std::uint32_t kRegSz = 1, kRegExpandSz = 2, kRegMultiSz = 7;
inline constexpr std::uint32_t kKeyQueryValue = 0x0001, kKeySetValue = 0x0002, kKeyCreateSubKey = 0x0004,
                               kKeyEnumerateSubKeys = 0x0008, kKeyNotify = 0x0010, kDelete = 0x00010000,
                               kReadControl = 0x00020000, kKeyRead = 0x00020019;

// The open-key errors for a key that is not there wrap this.
extern const Error ErrKeyNotFound;
// Every call of a build without a registry fails with this.
extern const Error ErrNoRegistry;

// An open key below HKEY_CURRENT_USER, closed when the last copy goes.
class Key {
 public:
  Key() = default;
  Key(void* handle, std::string path, void (*close)(void*));
  void* handle() const { return state_ ? state_->handle : nullptr; }
  const std::string& path() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State {
    void* handle = nullptr;
    std::string path;
    void (*close)(void*) = nullptr;
    ~State();
  };
  std::shared_ptr<State> state_;
};

using Values = std::map<std::string, std::string>;

// One value as it is: absent, or its type and, for the string types, its text (UTF-8, up to its
// first NUL).
struct Value {
  bool exists = false;
  std::uint32_t type = 0;
  std::string text;
  bool operator==(const Value&) const = default;
};

// The registry as one change sees it: inside a kernel transaction (Do), or the plain registry
// (Direct), which only readers and tests use.
class Transaction {
 public:
  virtual ~Transaction() = default;
  // A key by its path below HKEY_CURRENT_USER; a missing one is an error wrapping ErrKeyNotFound.
  virtual Result<Key> Open(const std::string& path, std::uint32_t access) = 0;
  virtual Result<Key> OpenSub(const Key& parent, const std::string& name, std::uint32_t access) = 0;
  // Creates or opens; created says which.
  virtual Result<Key> Create(const std::string& path, std::uint32_t access, bool* created) = 0;
  // The open key itself (opened with DELETE).
  virtual Error Delete(const Key& key) = 0;
  virtual Result<Value> Query(const Key& key, const std::string& name) = 0;
  virtual Error SetString(const Key& key, const std::string& name, const std::string& data) = 0;
  virtual Error DeleteValue(const Key& key, const std::string& name) = 0;
  virtual Result<std::vector<std::string>> ValueNames(const Key& key) = 0;
  virtual Result<std::vector<std::string>> SubkeyNames(const Key& key) = 0;
  // 26 characters of the base32 alphabet from a secure source.
  virtual Result<std::string> RandomMarker() = 0;

  // Open with KEY_SET_VALUE added, then PinWrite; the key is closed on a pin failure.
  Result<Key> OpenPinned(const std::string& path, std::uint32_t access);
  Result<Key> OpenSubPinned(const Key& parent, const std::string& name, std::uint32_t access);
  // As Create, failing with "registry key appeared after inspection" unless the key is new.
  Result<Key> CreateNew(const std::string& path, std::uint32_t access);
  // A fresh marker value written and deleted again, which makes the key part of the change
  // before it is read.
  Error PinWrite(const Key& key);
  // The key's values, each a REG_SZ: "preserve value %s: %w" when one is not a string at all or
  // cannot be read, "preserve non-REG_SZ value %s" for another string type.
  Result<Values> ReadValues(const Key& key);
};

// The prefix of every pin marker's name.
inline constexpr std::string_view kMarkerPrefix = "Velmoria.Transaction.";

// Waits up to ten seconds for the exclusive lock of that name in the private lock folder; the
// result releases it. The process's environment when env is null.
Result<std::function<void()>> Lock(std::string_view name, const procrun::Env* env = nullptr);
// Runs fn inside a new kernel transaction: committed when fn succeeded, rolled back otherwise.
Error Do(const std::function<Error(Transaction&)>& fn);
// The plain registry, outside any transaction.
std::unique_ptr<Transaction> Direct();
// Whether kernel transactions of the registry work here: an empty transaction created and
// rolled back, and a key opened inside it for reading, so that a system whose transaction calls
// exist but whose registry ignores them is not reported as working.
Error Probe();

}  // namespace yeld::regtxn
