/*
 * Words the decoder's error messages and folds ASCII case for key lookup. The messages name a
 * field through path_, which the record codec pushes to before reading a field and pops
 * afterwards.
 */
#include "jsonio/codec.h"

#include <fmt/format.h>

#include "errors/quote.h"

namespace yeld::jsonio {

namespace detail {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace detail

// The list and map codecs push nothing, so a failure at items[3].id is reported as items.id.
std::string Decoder::Path() const {
  std::string out;
  for (std::string_view key : path_) {
    if (!out.empty()) out += '.';
    out += key;
  }
  return out;
}

Error Decoder::TypeError(const Value& v, std::string_view want) const {
  std::string found(TypeName(v.type()));
  // A number may be refused for its value alone, as 300 is for an int8_t, so its text is shown.
  if (v.type() == Type::kNumber) found.append(" ").append(v.raw());
  if (path_.empty())
    return Errorf("json: cannot unmarshal {} into a value of type {}", found, want);
  return Errorf("json: cannot unmarshal {} into field {} of type {}", found, Path(), want);
}

Error Decoder::UnknownField(std::string_view key) const {
  if (path_.empty()) return Errorf("json: unknown field {}", Quote(key));
  return Errorf("json: unknown field {} in {}", Quote(key), Path());
}

}  // namespace yeld::jsonio
