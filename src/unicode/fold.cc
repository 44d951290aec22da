#include "unicode/fold.h"

#include "errors/quote.h"

namespace yeld::unicode {

namespace {

// Decodes one character; false for a byte that does not start valid UTF-8.
bool Next(std::string_view text, size_t i, char32_t* rune, size_t* length) {
  *rune = DecodeRune(text, i, length);
  if (*rune != 0xFFFD || *length != 1) return true;
  // U+FFFD itself is three bytes long; a one-byte U+FFFD is an invalid byte.
  return false;
}

}  // namespace

std::u32string FoldedRunes(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t n;
    if (Next(text, i, &r, &n)) {
      out.push_back(FoldRune(r));
    } else {
      out.push_back(kInvalidByte + static_cast<unsigned char>(text[i]));
    }
    i += n;
  }
  return out;
}

std::string Fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t n;
    if (Next(text, i, &r, &n)) {
      AppendRune(out, FoldRune(r));
    } else {
      out.push_back(text[i]);
    }
    i += n;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a == b || FoldedRunes(a) == FoldedRunes(b);
}

}  // namespace yeld::unicode
