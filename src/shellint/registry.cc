/*
 * Gives the classic menu a view of the registry below one root key, chosen once in the constructor
 * and put before each path a caller passes. If the root cannot be chosen, the error is kept and
 * every later call returns it. CompareAndSwap works inside a kernel transaction, while ReadTree
 * and WriteTree use the plain registry; none of the three calls Lock, so holding it is up to the
 * caller.
 */
#include <algorithm>

#include <fmt/format.h>

#include "shellint/classic.h"
#include "shellint/regtxn/regtxn.h"
#include "shellint/regtxn/store.h"

namespace yeld::shellint::classic {

WindowsRegistry::WindowsRegistry(const procrun::Env* env) : env_(env) {
  auto root = regtxn::UserPath("Software\\Classes", "Classes", env);
  if (root) {
    root_ = *root;
  } else {
    err_ = root.error();
  }
}

Result<Tree> WindowsRegistry::ReadTree(const std::string& path) {
  if (err_) return Fail(err_);
  return regtxn::store::ReadTreeIn(*regtxn::Direct(), fmt::format("{}\\{}", root_, path), false);
}

Result<std::function<void()>> WindowsRegistry::Lock() {
  if (err_) return Fail(err_);
  std::string upper = root_;
  // Registry key names ignore case, so spellings such as Software\Classes and software\classes
  // must give one lock name. Only ASCII letters change, whatever the locale.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c); });
  return regtxn::Lock("contextmenu:" + upper, env_);
}

Error WindowsRegistry::CompareAndSwap(const Change& change) {
  if (err_) return err_;
  return regtxn::Do([&](regtxn::Transaction& tx) {
    return regtxn::store::CompareAndSwapIn(tx, fmt::format("{}\\{}", root_, change.Path), change.Path, change.Before,
                                           change.After);
  });
}

Error WindowsRegistry::WriteTree(const std::string& path, const Keys& keys) {
  if (err_) return err_;
  return regtxn::store::WriteTreeIn(*regtxn::Direct(), fmt::format("{}\\{}", root_, path), keys);
}

}  // namespace yeld::shellint::classic
