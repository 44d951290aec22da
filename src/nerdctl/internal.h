// Small readers of nerdctl's JSON shared by the package's files.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include "jsonio/value.h"

namespace yeld::nerdctl {

bool EqualFold(std::string_view a, std::string_view b);
std::string Trim(std::string_view s);
std::string Lower(std::string s);

inline std::string_view TrimView(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string StringOf(const jsonio::Value* v) {
  return v && v->type() == jsonio::Type::kString ? v->AsString() : std::string();
}
inline bool BoolOf(const jsonio::Value* v) { return v && v->type() == jsonio::Type::kBool && v->AsBool(); }

// The members of an object given to the named fields as nerdctl's own decoder gives them: a
// member goes to the field of exactly its name, else to the first field whose name differs only
// in case; a later member of the same field wins.
template <std::size_t N>
std::array<const jsonio::Value*, N> Fields(const jsonio::Value* object, const std::array<std::string_view, N>& names) {
  std::array<const jsonio::Value*, N> out{};
  if (!object || object->type() != jsonio::Type::kObject) return out;
  for (const jsonio::Member& m : object->members()) {
    std::size_t pick = N;
    for (std::size_t i = 0; i < N && pick == N; ++i) {
      if (names[i] == m.key) pick = i;
    }
    for (std::size_t i = 0; i < N && pick == N; ++i) {
      if (EqualFold(names[i], m.key)) pick = i;
    }
    if (pick < N) out[pick] = &m.value;
  }
  return out;
}

}  // namespace yeld::nerdctl
