/*
 * Turns size texts such as "10MB" or "1.5 GiB" into a byte count, and into a tidy spelling of the
 * same size. The text is trimmed, split into number and unit, the unit looked up in a table, and
 * the product computed in integers, so no floating-point rounding occurs. Zero is the result for
 * an empty text, "unlimited" and any spelling of zero. Negative, malformed and too large sizes are
 * errors.
 */
#include "config/bytesize.h"

#include <limits>

#include "userdirs/text.h"
#include "errors/quote.h"

namespace yeld::config {
using userdirs::AsciiLower;
using userdirs::TrimSpace;
namespace {

struct Unit {
  const char* name;
  uint64_t multiplier;
  const char* canonical;
};

constexpr uint64_t kKiB = 1024;
// Names are in lower case because FindUnit lowers its input first. KB and KiB both count 1024;
// they differ only in the canonical spelling, which keeps the user's style. The empty name makes a
// bare number count as bytes.
constexpr Unit kUnits[] = {
    {"", 1, ""},
    {"b", 1, "B"},
    {"k", kKiB, "KB"},
    {"kb", kKiB, "KB"},
    {"kib", kKiB, "KiB"},
    {"m", kKiB * kKiB, "MB"},
    {"mb", kKiB * kKiB, "MB"},
    {"mib", kKiB * kKiB, "MiB"},
    {"g", kKiB * kKiB * kKiB, "GB"},
    {"gb", kKiB * kKiB * kKiB, "GB"},
    {"gib", kKiB * kKiB * kKiB, "GiB"},
    {"t", kKiB * kKiB * kKiB * kKiB, "TB"},
    {"tb", kKiB * kKiB * kKiB * kKiB, "TB"},
    {"tib", kKiB * kKiB * kKiB * kKiB, "TiB"},
    {"p", kKiB * kKiB * kKiB * kKiB * kKiB, "PB"},
    {"pb", kKiB * kKiB * kKiB * kKiB * kKiB, "PB"},
    {"pib", kKiB * kKiB * kKiB * kKiB * kKiB, "PiB"},
};

const Unit* FindUnit(std::string_view unit) {
  std::string lower = AsciiLower(unit);
  for (const auto& u : kUnits) {
    if (lower == u.name) return &u;
  }
  return nullptr;
}

struct Split {
  std::string_view number;
  std::string_view unit;
};

// Splits "1.5 GB" into "1.5" and "GB". The parts are views into the given text, which must outlive
// them.
Result<Split> SplitByteSize(std::string_view trimmed) {
  if (!trimmed.empty() && trimmed[0] == '-')
    return Fail(Errorf("must not be negative: {}", Quote(trimmed)));
  if (!trimmed.empty() && trimmed[0] == '+')
    return Fail(Errorf("invalid byte size {}", Quote(trimmed)));
  size_t i = 0;
  bool dot = false;
  while (i < trimmed.size()) {
    char c = trimmed[i];
    if (c >= '0' && c <= '9') {
      ++i;
    } else if (c == '.' && !dot) {
      // A second dot ends the number: "1.2.3" leaves ".3" as the unit, which the table doesn't
      // know.
      dot = true;
      ++i;
    } else {
      break;
    }
  }
  std::string_view number = trimmed.substr(0, i);
  // A digit is required on both sides of a dot, so ".5" and "5." are refused.
  if (number.empty() || number == "." || number.front() == '.' || number.back() == '.')
    return Fail(Errorf("invalid byte size {}", Quote(trimmed)));
  return Split{number, TrimSpace(trimmed.substr(i))};
}

// number × multiplier, truncated toward zero, computed exactly.
Result<int64_t> EvalByteSize(std::string_view number, uint64_t multiplier, std::string_view text) {
  size_t dot = number.find('.');
  std::string_view whole = number.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  // Zero is settled before the check for less than one byte, so "0.0KB" gives 0 while "0.0001KB"
  // is an error.
  bool zero = whole.empty() && frac.find_first_not_of('0') == std::string_view::npos;
  if (zero) return 0;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  auto overflow = [&] { return Fail(Errorf("byte size {} overflows int64", Quote(text))); };
  // The largest int64 has 19 digits. Leading zeros are already gone, so they don't count here.
  if (whole.size() > 19) return overflow();
  uint64_t value = 0;
  for (char c : whole) {
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value))
      return overflow();
  }
  if (__builtin_mul_overflow(value, multiplier, &value)) return overflow();
  // The whole bytes of 0.frac × multiplier: multiply the decimal digits from the right and keep
  // the carry out of the first one.
  uint64_t carry = 0;
  // For "1.25KB" the digit 5 gives 5120 and carries 512; the digit 2 gives 2048 + 512 = 2560 and
  // carries 256. Added to 1024, that makes 1280.
  for (size_t i = frac.size(); i-- > 0;) {
    uint64_t d = static_cast<uint64_t>(frac[i] - '0') * multiplier + carry;
    carry = d / 10;
  }
  if (__builtin_add_overflow(value, carry, &value)) return overflow();
  if (value < 1) return Fail(Errorf("byte size {} is smaller than 1 byte", Quote(text)));
  // The sums above are unsigned and can pass the int64 limit without overflowing: "8192PB" is
  // 2^63, one more than kMax.
  if (value > kMax) return overflow();
  return static_cast<int64_t>(value);
}

bool Unlimited(std::string_view trimmed) {
  return trimmed.empty() || AsciiLower(trimmed) == "unlimited";
}

}  // namespace

Result<int64_t> ParseByteSize(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (Unlimited(trimmed)) return 0;
  auto split = SplitByteSize(trimmed);
  if (!split) return Fail(split.error());
  const Unit* unit = FindUnit(split->unit);
  if (!unit) return Fail(Errorf("unknown byte size unit {}", Quote(split->unit)));
  // Passes the untrimmed text, so that errors quote what was typed.
  return EvalByteSize(split->number, unit->multiplier, text);
}

Result<NormalizedByteSize> NormalizeByteSize(std::string_view text) {
  auto size = ParseByteSize(text);
  if (!size) return Fail(size.error());
  if (*size == 0) return NormalizedByteSize{};
  // The split and the lookup can't fail here, because ParseByteSize has just accepted the same
  // text. "1.5 kb" becomes "1.5KB" with 1536 bytes; the digits stay as written.
  auto split = SplitByteSize(TrimSpace(text));
  const Unit* unit = FindUnit(split->unit);
  return NormalizedByteSize{std::string(split->number) + unit->canonical, *size};
}

}  // namespace yeld::config
