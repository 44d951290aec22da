/*
 * Keeps the record behind the daily usage report and builds the text the report carries.
 * ObserveUsage passes the opt-out gate, then observeUsage saves a pending reservation and starts
 * the daemon with its time text; claimUsage matches that text against the record and hands out the
 * installation ID. These two and ForgetUsage share the record file, and each changes it only under
 * the same lock file, after reading it there. The order of saving matters: the reservation is
 * saved before the trigger and the claim before the ID is returned.
 */
#include "usage/usage.h"

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "app/daemon.h"
#include "config/config.h"
#include "core/fileio/fileio.h"
#include "core/fs/fs.h"
#include "core/ledger/datadir.h"
#include "jsonio/codec.h"
#include "pathutil/pathutil.h"
#include "userdirs/userdirs.h"

namespace yeld::jsonio {

// These names, in this order, are the keys of the written record, and the tests compare its bytes.
template <>
struct Schema<usage::State> {
  using T = usage::State;
  static constexpr auto fields = std::tuple{
      Field("ID", &T::ID),
      Field("Attempt", &T::Attempt),
      Field("Pending", &T::Pending),
  };
};

}  // namespace yeld::jsonio

namespace yeld::usage {

namespace {

constexpr std::chrono::hours kOncePerDay{24};
constexpr std::int64_t kUsageReadLimit = 64 << 10;

std::string fileIn(const std::string& dir, std::string_view name) { return pathutil::Join({dir, name}); }

// Accepts upper case too, though newID writes only lower case. The empty ID left by ForgetUsage
// fails on its length.
bool validID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<std::string> newID() {
  std::array<uint8_t, 16> bytes{};
  if (Error err = ledger::randomBytes(bytes)) return Fail(err);
  std::string out;
  // Two digits for each of 16 bytes give the 32 that validID wants. The padding matters: byte 10
  // must become "0a", not "a".
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

Error makeDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir), ec);
  if (ec) return Errorf("create {}: {}", dir, ec.message());
  return Error();
}

}  // namespace

Result<State> ReadUsage(const std::string& path) {
  // Where usage is not recorded the file is missing on every command.
  // The record is a hundred bytes or so; a file far larger (filled by a crash or by hand) is
  // refused rather than read into memory by every command that observes its use.
  auto data = fileio::ReadSharedIfPresent(path, kUsageReadLimit);
  if (!data) return Fail(data.error());
  // The outer result fails on a read error; the inner one is empty when there is no file.
  if (!*data) return State{};
  State state;
  if (Error err = jsonio::Unmarshal(**data, state)) return Fail(Wrapf(err, "read {}", path));
  return state;
}

Error SaveUsage(const std::string& path, const State& state) {
  auto data = jsonio::Marshal(state);
  if (!data) return data.error();
  return fileio::WriteDurably(path, *data);
}

std::string TimeText(Time t) { return jsonio::FormatTime(t); }

// The order decides whether the ID is forgotten. YELD_TELEMETRY=0 comes first, so it forgets even
// on a CI machine, while DO_NOT_TRACK, the CI variables and a configuration that fails to load
// refuse but leave the record alone.
Gate UsageLanguage(const procrun::Env& env) {
  Gate gate;
  if (env.Get("YELD_TELEMETRY") == "0") {
    gate.forget = true;
    return gate;
  }
  if (env.Get("DO_NOT_TRACK") == "1") return gate;
  for (const char* name : {"CI", "CONTINUOUS_INTEGRATION", "GITHUB_ACTIONS", "GITLAB_CI", "JENKINS_URL", "TF_BUILD",
                           "TEAMCITY_VERSION", "BUILDKITE"}) {
    // Any non-empty value counts, even "false" or "0".
    if (!env.Get(name).empty()) return gate;
  }
  config::Loaded loaded = config::Load(env);
  if (loaded.err) return gate;
  if (!loaded.Config.Telemetry.Enabled) {
    gate.forget = true;
    return gate;
  }
  gate.allowed = true;
  gate.language = config::UILanguage(env);
  return gate;
}

void observeUsage(const std::string& data_dir, Time now, const Trigger& trigger, const procrun::Env& env) {
  if (makeDir(data_dir)) return;
  auto lock = fileio::TryLockExclusive(fileIn(data_dir, kUsageLock));
  // Without the lock the observation is dropped instead of holding up the command; a later one can
  // still reserve.
  if (!lock || !lock->acquired) return;
  const std::string path = fileIn(data_dir, kUsageFile);
  auto state = ReadUsage(path);
  if (state) {
    // A reservation in the future holds the next one back too, until a day after it.
    const bool recent = !IsZero(state->Attempt) && now - state->Attempt < kOncePerDay;
    // Loaded again under the lock, so telemetry switched off since the gate still stops the
    // reservation.
    config::Loaded loaded = config::Load(env);
    if (!recent && !loaded.err && loaded.Config.Telemetry.Enabled) {
      bool ok = true;
      if (state->ID.empty()) {
        auto id = newID();
        ok = static_cast<bool>(id);
        if (id) state->ID = *id;
      }
      if (ok) {
        // Set before the trigger runs, so a daemon that fails to start still uses up the day.
        state->Attempt = now;
        state->Pending = true;
        // An Error is true on failure, so the trigger runs only after a good save. The lock is
        // still held here and claimUsage takes the same one, so a trigger must not wait for the
        // claim.
        if (!SaveUsage(path, *state)) {
          (void)trigger(TimeText(state->Attempt));
        }
      }
    }
  }
  lock->release();
}

void ObserveUsage(const procrun::Env& env) {
  Gate gate = UsageLanguage(env);
  if (!gate.allowed) {
    if (gate.forget) (void)ForgetUsage(env);
    return;
  }
  userdirs::Dir data = userdirs::Data(env);
  if (data.err) return;
  observeUsage(data.path, SystemClock().Now(), [&](const std::string& text) {
    return app::runDaemonFlag(data.path, "--usage-report=" + text);
  }, env);
}

Error ForgetUsage(const procrun::Env& env) {
  userdirs::Dir data = userdirs::Data(env);
  if (data.err) return data.err;
  const std::string path = fileIn(data.path, kUsageFile);
  // This first read takes no lock, so with nothing to forget no lock file or directory is made.
  // The record is read again under the lock because another process may have changed it meanwhile.
  auto first = ReadUsage(path);
  if (!first) return first.error();
  if (first->ID.empty() && !first->Pending) return Error();
  auto release = fileio::LockFile(fileIn(data.path, kUsageLock), true);
  if (!release) return release.error();
  auto state = ReadUsage(path);
  if (!state) {
    (*release)();
    return state.error();
  }
  // Attempt stays, so switching telemetry back on does not bring the next report forward.
  state->ID.clear();
  state->Pending = false;
  Error err = SaveUsage(path, *state);
  (*release)();
  return err;
}

std::string claimUsage(const std::string& data_dir, std::string_view reservation, Time now) {
  auto release = fileio::LockFile(fileIn(data_dir, kUsageLock), true);
  if (!release) return std::string();
  const std::string path = fileIn(data_dir, kUsageFile);
  std::string id;
  auto state = ReadUsage(path);
  // A clock that went back still claims.
  if (state && state->Pending && TimeText(state->Attempt) == reservation && now - state->Attempt <= kClaimWindow &&
      validID(state->ID)) {
    // Attempt moves to the claim time, so the next 24 hours count from here. If the save fails the
    // ID stays empty and nothing is sent, which keeps one reservation from being claimed twice.
    State claimed{state->ID, now, false};
    if (!SaveUsage(path, claimed)) id = state->ID;
  }
  (*release)();
  return id;
}

std::string ReportBody(const Report& r) {
  jsonio::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : {std::pair{"arch", &r.arch}, std::pair{"channel", &r.channel},
                                   std::pair{"install_id", &r.install_id}, std::pair{"language", &r.language},
                                   std::pair{"os", &r.os}, std::pair{"version", &r.version}}) {
    w.Key(key);
    w.String(*value);
  }
  w.EndObject();
  return w.Take();
}

// Settled when compiling: a 32-bit x86 build says "386" on a 64-bit machine too.
std::string BuildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return "unknown";
#endif
}

std::string BuildOS() {
#if defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

namespace {

// Takes `least` to `most` ASCII digits off the front of `s`; fails on more or fewer.
bool takeDigits(std::string_view& s, std::size_t least, std::size_t most) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  // On failure `s` is left as it was.
  if (n < least || n > most) return false;
  s.remove_prefix(n);
  return true;
}

// A number of one to five digits, "0" alone or without a leading zero.
bool takeNumber(std::string_view& s) {
  if (s.starts_with('0')) {
    s.remove_prefix(1);
    // After a leading zero another digit fails, so "0.1" passes and "01" does not.
    return s.empty() || s[0] < '0' || s[0] > '9';
  }
  return takeDigits(s, 1, 5);
}

bool takePrefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// [v]MAJOR.MINOR.PATCH with an optional -dev, or -alpha, -beta or -rc followed by an optional
// "." and one to four digits.
bool reportable(std::string_view s) {
  takePrefix(s, "v");
  if (!takeNumber(s) || !takePrefix(s, ".") || !takeNumber(s) || !takePrefix(s, ".") ||
      !takeNumber(s)) {
    return false;
  }
  if (s.empty()) return true;
  if (!takePrefix(s, "-")) return false;
  // Compared whole, so "dev1" falls through and is refused.
  if (s == "dev") return true;
  if (!takePrefix(s, "alpha") && !takePrefix(s, "beta") && !takePrefix(s, "rc")) return false;
  takePrefix(s, ".");
  return takeDigits(s, 1, 4) && s.empty();
}

}  // namespace

std::string ReportVersion(std::string_view version) {
  return reportable(version) ? std::string(version) : "unknown";
}

}  // namespace yeld::usage
