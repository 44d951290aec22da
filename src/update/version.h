// The version rules of the self-update: which version texts are stable releases and when a
// release is newer than the running program. Versions compare by Semantic Versioning 2.0.0
// precedence; build metadata is ignored; one leading "v" is allowed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yeld::update {

struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
};

// Parses "v1.2.3-pre+build" (the "v" is required, as the comparison puts it in front). A bare
// major or major.minor parses when `partial` is set, the missing numbers counting as 0.
std::optional<SemVer> ParseSemVer(std::string_view text, bool partial = false);
// <0, 0, >0 by precedence.
int Compare(const SemVer& a, const SemVer& b);

// The text without one leading "v".
std::string_view TrimV(std::string_view version);
// Three dot-separated numbers, no pre-release part; build metadata allowed.
bool Stable(std::string_view version);
// The candidate is stable and strictly greater than the current version; a development build
// ("-dev...") of a version compares as that version.
bool Newer(std::string_view current, std::string_view candidate);
// Equal as semantic versions, build metadata ignored; false when either does not parse.
bool SameVersion(std::string_view a, std::string_view b);

}  // namespace yeld::update
