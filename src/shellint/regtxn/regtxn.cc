/*
 * Holds the transaction logic that makes no system call of its own: lock names, the choice of the
 * root key, the order of a transaction's steps, and the helpers built on Transaction's virtual
 * operations. DoWith and ProbeWith receive the kernel calls as a table of functions, so their
 * order of steps does not depend on who supplies them. The helpers pin a key before handing it
 * out, so that a caller's later reads are covered by the transaction.
 */
#include "shellint/regtxn/regtxn.h"

#include <fmt/format.h>

#include "errors/quote.h"
#include "hashing/sha256.h"

namespace yeld::regtxn {

constinit const Error::Sentinel kErrKeyNotFound("registry key not found");
const Error ErrKeyNotFound(kErrKeyNotFound);
constinit const Error::Sentinel kErrNoRegistry("the registry exists only on Windows");
const Error ErrNoRegistry(kErrNoRegistry);

// Hashing gives a file name of fixed length without backslashes or colons, whatever registry path
// the name contains.
std::string LockName(std::string_view name) { return hashing::Sha256Hex(name) + ".lock"; }

bool IsLockName(std::string_view file) {
  if (file.size() != 64 + 5 || !file.ends_with(".lock")) return false;
  for (char c : file.substr(0, 64)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error ValidateTestRoot(std::string_view root) {
  constexpr std::string_view prefix = "Software\\velmoria-test-";
  const Error refused =
      Errorf("YELD_TEST_REGISTRY_ROOT must be a disposable Software\\velmoria-test- key: {}", Quote(root));
  if (!root.starts_with(prefix)) return refused;
  std::string_view rest = root.substr(prefix.size());
  // The remainder, split at backslashes: one or more non-empty components of ASCII letters,
  // digits, "-" and "_".
  size_t at = 0;
  // For "a\b" the first pass checks "a" and moves at to 2, and the second checks "b", finds no
  // further backslash and accepts. For "a\" the second pass starts at the end of rest, gets an
  // empty part and refuses, as an empty rest does at once.
  while (true) {
    const size_t end = rest.find('\\', at);
    const std::string_view part = rest.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (part.empty()) return refused;
    for (char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return refused;
    }
    if (end == std::string_view::npos) return Error();
    at = end + 1;
  }
}

Result<std::string> UserPath(const std::string& defaultPath, std::string_view leaf, const procrun::Env* env) {
  const procrun::Env& e = env ? *env : procrun::ProcessEnv();
  auto root = e.Lookup(kTestRootVariable);
  // Only an unset variable selects the default path. A value that is set but not valid is an
  // error, so a mistyped test root never leads to work on the user's real keys.
  if (!root) return defaultPath;
  if (Error err = ValidateTestRoot(*root)) return Fail(err);
  return fmt::format("{}\\{}", *root, leaf);
}

Error DoWith(const Ktm& ktm, const std::function<Error(TxHandle)>& fn) {
  auto tx = ktm.create();
  if (!tx) return Wrapf(tx.error(), "create registry transaction");
  Error result = fn(*tx);
  // An Error tests true when it holds a failure, so the commit is reached only after fn succeeded.
  // A failed commit becomes the result, and the rollback and close still follow.
  if (!result) {
    if (Error err = ktm.commit(*tx)) result = Wrapf(err, "commit registry transaction");
  }
  (void)ktm.rollback(*tx);
  ktm.close(*tx);
  return result;
}

Error ProbeWith(const Error& loadError, const Ktm& ktm, const std::function<Error(TxHandle)>& inside) {
  if (loadError) return Wrapf(loadError, "load KTM");
  auto tx = ktm.create();
  if (!tx) return Wrapf(tx.error(), "create empty transaction");
  Error within = inside ? inside(*tx) : Error();
  // Rolled back and closed before either error is returned; the error from inside wins over one
  // from the rollback.
  Error err = ktm.rollback(*tx);
  ktm.close(*tx);
  if (within) return within;
  if (err) return Wrapf(err, "rollback empty transaction");
  return Error();
}

Key::Key(void* handle, std::string path, void (*close)(void*)) : state_(std::make_shared<State>()) {
  state_->handle = handle;
  state_->path = std::move(path);
  state_->close = close;
}

const std::string& Key::path() const {
  // The function returns a reference, so an empty Key needs a string that outlives the call.
  static const std::string none;
  return state_ ? state_->path : none;
}

Key::State::~State() {
  // Runs once, when the last copy of the Key goes. With a null close function the handle is left
  // alone.
  if (close) close(handle);
}

Result<Key> Transaction::OpenPinned(const std::string& path, std::uint32_t access) {
  // PinWrite needs the right to set values for its marker. It also queries the marker first, so
  // the caller's access should include querying values.
  auto key = Open(path, access | kKeySetValue);
  if (!key) return key;
  if (Error err = PinWrite(*key)) return Fail(err);
  return key;
}

Result<Key> Transaction::OpenSubPinned(const Key& parent, const std::string& name, std::uint32_t access) {
  auto key = OpenSub(parent, name, access | kKeySetValue);
  if (!key) return key;
  if (Error err = PinWrite(*key)) return Fail(err);
  return key;
}

Result<Key> Transaction::CreateNew(const std::string& path, std::uint32_t access) {
  bool created = false;
  auto key = Create(path, access, &created);
  if (!key) return key;
  // A key that already existed belongs to another writer, so it is not handed out as new.
  if (!created) return Fail(Error("registry key appeared after inspection"));
  return key;
}

Error Transaction::PinWrite(const Key& key) {
  auto random = RandomMarker();
  if (!random) return random.error();
  const std::string name = fmt::format("{}{}", kMarkerPrefix, *random);
  auto current = Query(key, name);
  // A failed query stops here too: the marker is written only once its name is known to be free,
  // so no existing value is overwritten.
  if (!current || current->exists) return Error("registry transaction marker is occupied or unreadable");
  Error set = SetString(key, name, "");
  // The delete is tried even if the write failed, and the write's error is the one reported.
  Error removed = DeleteValue(key, name);
  return set ? set : removed;
}

Result<Values> Transaction::ReadValues(const Key& key) {
  auto names = ValueNames(key);
  if (!names) return Fail(names.error());
  Values out;
  for (const std::string& name : *names) {
    auto v = Query(key, name);
    if (!v) return Fail(Wrapf(v.error(), "preserve value {}", name));
    if (!v->exists) return Fail(Errorf("preserve value {}: value disappeared while reading", name));
    // Type 4, a number, fails here, while type 2, an expandable string, passes and fails at the
    // next test with its own message. One unsuitable value fails the whole read, so a caller never
    // gets a partial copy.
    if (v->type != kRegSz && v->type != kRegExpandSz && v->type != kRegMultiSz) {
      return Fail(Wrapf(Error("unexpected key value type"), "preserve value {}", name));
    }
    if (v->type != kRegSz) return Fail(Errorf("preserve non-REG_SZ value {}", name));
    out[name] = v->text;
  }
  return out;
}

}  // namespace yeld::regtxn
