// One finding of `yeld doctor` and the structured parts some checks attach, with their JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ledger/observation.h"
#include "errors/error.h"
#include "jsonio/types.h"

namespace yeld::doctor {

inline constexpr std::string_view kPass = "PASS";
inline constexpr std::string_view kWarn = "WARN";
inline constexpr std::string_view kFail = "FAIL";
inline constexpr std::string_view kInfo = "INFO";

struct WatchSkipEntry {
  std::string Path;
  std::string Reason;
  std::string Manage;
};

struct WatchCheck {
  int64_t Policies = 0;
  int64_t Pending = 0;
  int64_t Unavailable = 0;
  int64_t Unstable = 0;
  int64_t Exclusions = 0;
  int64_t Exemptions = 0;
  std::string FirstUnavailable;
  std::string FirstUnstable;
  std::vector<WatchSkipEntry> Skipped;
};

struct GUICheck {
  std::string Path;
  std::string DaemonPath;
  std::string Version;
  std::string DaemonVersion;
};

struct Check {
  std::string Name;
  std::string Status;
  std::string Detail;
  int64_t Errors = 0;
  // The host's capability record as JSON; empty when absent.
  jsonio::Raw Capabilities;
  std::string Installation;
  std::optional<WatchCheck> Watch;
  std::optional<GUICheck> GUI;
  std::optional<ledger::ObservationQueueStatus> Queue;

  // Not serialised: the host's capability text for the listing and the report.
  std::string capabilityText;
};

Check Make(std::string name, std::string_view status, std::string detail);

// The list as one JSON array: two-space indentation, "<", ">" and "&" inside strings escaped,
// and a final newline.
Result<std::string> ChecksJSON(const std::vector<Check>& checks);

bool AnyFailed(const std::vector<Check>& checks);

}  // namespace yeld::doctor
