// The daily usage report: the reservation the programs make in usage.json when a report is due,
// the gate of opt-outs, and the daemon's side that claims a reservation and sends one small
// request. Nothing here reports a failure to the user: a report that cannot be made is not made.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "procrun/env.h"
#include "timeutil/time.h"

namespace yeld::usage {

inline constexpr std::string_view kUsageFile = "usage.json";
inline constexpr std::string_view kUsageLock = "usage.lock";
inline constexpr std::string_view kEndpointPath = "/api/velmoria/ping";
// A reservation older than this is not claimed.
inline constexpr std::chrono::seconds kClaimWindow{60};
// The whole request: connection, request and response headers.
inline constexpr std::chrono::milliseconds kRequestLimit{3000};

// usage.json.
struct State {
  std::string ID;  // 32 lower-case hexadecimal digits; empty after ForgetUsage
  Time Attempt{};  // when the last report was reserved or claimed, UTC
  bool Pending = false;
};

// A missing file gives the empty record; anything unreadable or undecodable is an error.
Result<State> ReadUsage(const std::string& path);
// Compact JSON, no trailing line break, written durably.
Error SaveUsage(const std::string& path, const State& state);

// The time text of usage.json and of the daemon's argument: UTC, up to nine fractional digits
// without trailing zeros, "Z".
std::string TimeText(Time t);

// The opt-outs in their order. A refusal by YELD_TELEMETRY=0 or telemetry.enabled = false also
// forgets the installation's identity (see forget).
struct Gate {
  bool allowed = false;
  std::string language;  // the report's language when allowed
  bool forget = false;   // the refusal asks for ForgetUsage
};
Gate UsageLanguage(const procrun::Env& env);

// Reserves a report when one is due (at most once per 24 hours per data directory) and calls
// trigger with the reservation's time text once the reservation is saved.
using Trigger = std::function<Error(const std::string& time_text)>;
void observeUsage(const std::string& data_dir, Time now, const Trigger& trigger,
                  const procrun::Env& env);

// The gate, then observeUsage with the system clock and a trigger that starts the daemon with
// --usage-report=<time text>. Quiet: nothing printed, nothing returned.
void ObserveUsage(const procrun::Env& env);
// Clears the installation identity and the pending flag; a missing file is no failure.
Error ForgetUsage(const procrun::Env& env);

// The daemon's claim: the installation id when the reservation is pending, matches the text
// exactly, is at most 60 seconds old and holds a valid id; empty otherwise. The claim is saved
// (Pending false, Attempt now) before the id is returned.
std::string claimUsage(const std::string& data_dir, std::string_view reservation, Time now);

// The report's six members.
struct Report {
  std::string arch, channel, install_id, language, os, version;
};
// {"arch":..,"channel":..,"install_id":..,"language":..,"os":..,"version":..}, compact.
std::string ReportBody(const Report& report);
// "amd64", "386", "arm", "arm64" for the architecture this program was built for, else "unknown".
std::string BuildArch();
// "windows" on Windows, "linux" on Linux.
std::string BuildOS();
// The version when it is a release or pre-release version the report may carry, else "unknown".
std::string ReportVersion(std::string_view version);

// One POST of a JSON body. Implementations verify the server's certificate, follow no redirect,
// send no client identification and give up after kRequestLimit; the answer is not read.
struct Post {
  std::string url;
  std::string body;
  std::string ca_file;  // trusted certificates in place of the system's; tests only
};
class Sender {
 public:
  virtual ~Sender() = default;
  virtual Error Send(const Post& post) const = 0;
};
// libcurl on Linux, WinHTTP on Windows.
const Sender& PlatformSender();

struct ReportOptions {
  std::string reservation;  // the text after --usage-report=
  const procrun::Env* env = nullptr;                 // the process's when null
  const Clock* clock = nullptr;                      // the system's when null
  const Sender* sender = nullptr;                    // the platform's when null
  std::string version;                               // the program's version
  std::string channel = "direct";                    // the installation's channel
  std::string ca_file;                               // see Post
};
// The --usage-report mode: gate, data directory, claim, send. Never fails; the caller ends with
// status 0 whatever happened.
void RunUsageReport(const ReportOptions& options);

}  // namespace yeld::usage
