/*
 * Keeps an environment as an ordered list of name and value pairs, searched from the front with
 * the platform's rule for comparing names. Set replaces in place, while From copies entries one by
 * one without merging names that match.
 */
#include "procrun/env.h"

#include <algorithm>

namespace yeld::procrun {
namespace {

// ASCII letters only: the bytes of other UTF-8 characters must match exactly.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (!EnvNamesIgnoreCase()) return a == b;
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Upper(x) == Upper(y); });
}

}  // namespace

MapEnv::MapEnv(std::initializer_list<std::pair<std::string, std::string>> vars) {
  for (const auto& [k, v] : vars) Set(k, v);
}

MapEnv MapEnv::From(const Env& env) {
  MapEnv m;
  // "=C:=C:\x" is searched from index 1, finds the '=' at 3 and gives the name "=C:" with the
  // value "C:\x".
  for (const auto& entry : env.Entries()) {
    // Windows keeps per-drive entries such as "=C:=C:\x"; their name starts after the first '='.
    size_t eq = entry.find('=', entry.empty() || entry[0] != '=' ? 0 : 1);
    if (eq == std::string::npos) continue;
    m.vars_.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return m;
}

std::optional<std::string> MapEnv::Lookup(std::string_view name) const {
  for (const auto& [k, v] : vars_) {
    if (SameName(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> MapEnv::Entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

void MapEnv::Set(std::string name, std::string value) {
  // A replaced variable keeps its position and the spelling of its first name.
  for (auto& [k, v] : vars_) {
    if (SameName(k, name)) {
      v = std::move(value);
      return;
    }
  }
  vars_.emplace_back(std::move(name), std::move(value));
}

void MapEnv::Unset(std::string_view name) {
  // Removes every match, including duplicates that From copied.
  std::erase_if(vars_, [&](const auto& kv) { return SameName(kv.first, name); });
}

}  // namespace yeld::procrun
