#include "app/clock.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/fileio/fileio.h"
#include "errors/quote.h"
#include "pathutil/pathutil.h"

namespace yeld::app {

namespace {

constexpr std::int64_t kLimit = INT64_C(100) * 366 * 24 * 3600 * 1'000'000'000;
constexpr std::int64_t kFileLimit = 64;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

Error malformed(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return Error(fmt::format("test clock offset {} is not a signed number with a unit (ns, us, ms, s, m, h, d)",
                           Quote(text.substr(0, 32))));
}

}  // namespace

Result<Duration> ParseClockOffset(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  bool negative = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  std::size_t digits = 0;
  std::int64_t value = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') {
    if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return Fail(malformed(text));
    value = value * 10 + (t[digits] - '0');
    ++digits;
  }
  if (digits == 0) return Fail(malformed(text));
  const std::string_view unit = t.substr(digits);
  // Nanoseconds per unit.
  std::int64_t scale = 0;
  if (unit == "ns") scale = 1;
  else if (unit == "us") scale = 1'000;
  else if (unit == "ms") scale = 1'000'000;
  else if (unit == "s") scale = 1'000'000'000;
  else if (unit == "m") scale = INT64_C(60'000'000'000);
  else if (unit == "h") scale = INT64_C(3'600'000'000'000);
  else if (unit == "d") scale = INT64_C(86'400'000'000'000);
  else if (unit.empty() && value == 0) scale = 1;
  else return Fail(malformed(text));
  if (value > kLimit / scale) {
    return Fail(Error(fmt::format("test clock offset {} is beyond 100 years", Quote(text.substr(0, 32)))));
  }
  const Duration d(value * scale);
  return negative ? -d : d;
}

Result<std::string> TestClockFile(const procrun::Env& env) {
  const std::string file = env.Get(kTestClockVariable);
  if (file.empty()) return std::string();
  if (!pathutil::IsAbs(file)) {
    return Fail(Error(fmt::format("{} must name an absolute path, not {}", kTestClockVariable, Quote(file))));
  }
  return pathutil::Clean(file);
}

Result<Duration> ReadTestClock(const std::string& file) {
  auto text = fileio::ReadSharedIfPresent(file, kFileLimit);
  if (!text) return Fail(Wrap(text.error(), "test clock"));
  if (!*text) return Duration::zero();
  auto offset = ParseClockOffset(**text);
  if (!offset) return Fail(Wrap(offset.error(), file));
  return *offset;
}

Error RefreshTestClock(const std::string& file) {
  auto offset = ReadTestClock(file);
  if (!offset) return offset.error();
  SetSystemClockOffset(*offset);
  return Error();
}

Error InstallTestClock(const procrun::Env& env) {
  static std::once_flag once;
  static Error installed;
  std::call_once(once, [&] {
    auto file = TestClockFile(env);
    if (!file) {
      installed = file.error();
    } else if (!file->empty()) {
      installed = RefreshTestClock(*file);
    }
  });
  return installed;
}

}  // namespace yeld::app
