// What the files of the registration library share and nothing outside it uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "registration/engine.h"
#include "timeutil/time.h"

namespace yeld::registration::internal {

void Skip(Decision& d, std::string reason);
void Retry(Decision& d, const Error& err);
// "<op> <path>: no such file or directory", wrapping fs::ErrNotFound.
Error NotFound(std::string_view op, const std::string& path);

// The direct-registration limits of a consenting project.
inline constexpr int64_t kMaxDirectBytes = int64_t{1} << 30;
inline constexpr int64_t kMaxDirectFiles = 200;

struct Size {
  int64_t bytes = 0;
  int64_t files = 0;
};
// The regular files under a unit (links not followed, unreadable entries ignored), counted only
// until either limit is crossed.
Size Measure(const std::string& unit);

// When the object was created, read without following a final link; nullopt when unknown.
std::optional<Time> BirthTime(const std::string& path);

// The system's temporary folder, for temporary directories outside any project.
Result<std::string> SystemTemp();

// Whether two paths are the same once cleaned, ignoring the case of ASCII letters.
bool SameIgnoringCase(std::string_view a, std::string_view b);

// Random letters and digits for unique names.
Result<std::string> RandomPart();

}  // namespace yeld::registration::internal
