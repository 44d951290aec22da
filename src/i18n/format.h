// Filling the positional verbs of catalogue texts. The catalogue's format strings use the verbs
// %s, %d, %q, %v, %t and %w with optional flags and widths ("%-9s", "%-5d"); a caller formats the
// text that Localizer::Text returns with Sprintf. Widths count characters, not bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "errors/error.h"

namespace yeld::i18n {

// One argument of Sprintf: a text, a whole number, a flag, a floating-point number or an error.
class FormatArg {
 public:
  enum class Kind { kString, kInt, kUint, kBool, kFloat, kError };

  FormatArg(std::string_view s) : kind_(Kind::kString), text_(s) {}
  FormatArg(const char* s) : kind_(Kind::kString), text_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::kString), text_(s) {}
  FormatArg(bool b) : kind_(Kind::kBool), bool_(b) {}
  FormatArg(double f) : kind_(Kind::kFloat), float_(f) {}
  FormatArg(const Error& err) : kind_(Kind::kError), text_(err.Message()) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) FormatArg(T n) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      int_ = n;
    } else {
      kind_ = Kind::kUint;
      uint_ = n;
    }
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  bool bool_value() const { return bool_; }
  double float_value() const { return float_; }

 private:
  Kind kind_ = Kind::kString;
  std::string text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  bool bool_ = false;
  double float_ = 0;
};

// Formats like Go's fmt.Sprintf for the verbs the catalogue uses (and %x, %X, %c, %%). A verb
// that does not fit its argument, a missing argument and extra arguments are written into the
// result in Go's forms ("%!d(string=x)", "%!s(MISSING)", "%!(EXTRA int=1)") instead of failing.
std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return SprintfArgs(format, {});
  } else {
    const FormatArg converted[] = {FormatArg(args)...};
    return SprintfArgs(format, converted);
  }
}

}  // namespace yeld::i18n
