/*
 * Checks the reservation, the gate, the claim and the report text against real files in temporary
 * directories. Each usageHome has its own directories and environment, so no record passes from
 * one case to the next. observeUsage and claimUsage get fixed times and a trigger that only
 * records or counts, and ObserveUsage is called only where the gate refuses, so no daemon is
 * started. Records are compared as whole texts, which also pins their key order and time format.
 */
#include "usage/usage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "jsonio/timefmt.h"
#include "support/temp_dir.h"

namespace yeld::usage {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Only for texts known to parse, as the result is dereferenced unchecked.
Time at(std::string_view text) { return *jsonio::ParseTime(text); }

// A data and a configuration directory of their own, the environment naming them.
struct usageHome {
  // Declared first because data and config are built from it, in declaration order.
  testing::TempDir tmp;
  std::string data = (tmp / "data").string(), config = (tmp / "config").string();
  procrun::MapEnv env;
  usageHome() {
    // Only the configuration directory is made. The data directory stays missing, so a test can
    // show that observeUsage creates it and ForgetUsage does not.
    stdfs::create_directories(config);
    env.Set("YELD_HOME", data);
    env.Set("YELD_CONFIG_DIR", config);
    env.Set("YELD_LANG", "en");
  }
  std::string file() const { return data + "/usage.json"; }
  // Takes raw bytes, so a record that is not valid JSON can be put in place.
  void write(const std::string& bytes) const {
    stdfs::create_directories(data);
    testing::WriteFileBytes(file(), bytes);
  }
  std::string read() const { return testing::ReadFileBytes(file()); }
  void configure(const std::string& toml) const { testing::WriteFileBytes(stdfs::path(config) / "config.toml", toml); }
};

TEST(UsageTest, ObservationReservesOnceADayAndKeepsTheID) {
  usageHome h;
  std::vector<std::string> triggered;
  auto trigger = [&](const std::string& text) {
    triggered.push_back(text);
    return Error();
  };
  const Time first = at("2026-03-01T10:00:00.25Z");
  observeUsage(h.data, first, trigger, h.env);
  ASSERT_EQ(triggered, std::vector<std::string>{"2026-03-01T10:00:00.25Z"});
  const std::string written = h.read();
  // The ID is random, so the record is matched against a pattern here and by its exact bytes
  // below.
  EXPECT_TRUE(std::regex_match(written, std::regex(R"(\{"ID":"[0-9a-f]{32}","Attempt":"2026-03-01T10:00:00.25Z","Pending":true\})")))
      << written;
  const std::string id = ReadUsage(h.file())->ID;

  observeUsage(h.data, first + 23h + 59min, trigger, h.env);
  EXPECT_EQ(triggered.size(), 1u) << "a second observation within a day";
  EXPECT_EQ(h.read(), written);

  // Exactly 24 hours later is due again, since the age must be under 24 hours to hold a report
  // back. The minute before that was refused above.
  observeUsage(h.data, first + 24h, trigger, h.env);
  ASSERT_EQ(triggered.size(), 2u);
  EXPECT_EQ(triggered[1], "2026-03-02T10:00:00.25Z");
  EXPECT_EQ(ReadUsage(h.file())->ID, id);
}

TEST(UsageTest, ObservationStopsOnWhatItCannotTrust) {
  const Time now = at("2026-03-01T10:00:00Z");
  // An empty file or toml means that none is written.
  const struct {
    std::string what, file, toml;
  } cases[] = {
      {"not JSON", "{oops", ""},
      {"a record far larger than any usage.json", R"({"ID":")" + std::string(1 << 20, 'a') + R"("})", ""},
      {"an attempt in the future", R"({"ID":"","Attempt":"2026-03-01T20:00:00Z","Pending":false})", ""},
      {"telemetry off", "", "[telemetry]\nenabled = false\n"},
      {"a configuration that does not load", "", "[telemetry]\nenabled = 3\n"},
  };
  for (const auto& c : cases) {
    usageHome h;
    if (!c.file.empty()) h.write(c.file);
    if (!c.toml.empty()) h.configure(c.toml);
    int triggered = 0;
    observeUsage(h.data, now, [&](const std::string&) {
      ++triggered;
      return Error();
    }, h.env);
    EXPECT_EQ(triggered, 0) << c.what;
    // A refused observation must leave the file byte for byte as it was, or create none. The
    // attempt in the future is ten hours ahead, an age of minus ten hours, which counts as recent.
    EXPECT_EQ(stdfs::exists(h.file()) ? h.read() : "", c.file) << c.what;
  }
}

TEST(UsageTest, TheGateAndForgetting) {
  const std::string kept = R"({"ID":"0123456789abcdef0123456789abcdef","Attempt":"2026-03-01T10:00:00Z","Pending":true})";
  // Forgetting clears the ID and the pending flag but keeps the attempt time.
  const std::string forgotten = R"({"ID":"","Attempt":"2026-03-01T10:00:00Z","Pending":false})";
  const struct {
    std::string what, name, value, toml, after;
  } cases[] = {
      {"YELD_TELEMETRY=0 forgets", "YELD_TELEMETRY", "0", "", forgotten},
      {"telemetry off forgets", "", "", "[telemetry]\nenabled = false\n", forgotten},
      {"DO_NOT_TRACK=1", "DO_NOT_TRACK", "1", "", kept},
      {"CI", "CI", "true", "", kept},
      {"BUILDKITE", "BUILDKITE", "x", "", kept},
  };
  for (const auto& c : cases) {
    usageHome h;
    h.write(kept);
    if (!c.name.empty()) h.env.Set(c.name, c.value);
    if (!c.toml.empty()) h.configure(c.toml);
    // Asking the gate changes nothing on disk; it is ObserveUsage that acts on its forget flag.
    EXPECT_FALSE(UsageLanguage(h.env).allowed) << c.what;
    ObserveUsage(h.env);
    EXPECT_EQ(h.read(), c.after) << c.what;
  }

  // Values that do not refuse: YELD_TELEMETRY must be exactly "0" and DO_NOT_TRACK exactly "1",
  // and an empty CI counts as unset.
  usageHome h;
  h.env.Set("YELD_TELEMETRY", "1");
  h.env.Set("DO_NOT_TRACK", "0");
  h.env.Set("CI", "");
  h.env.Set("YELD_LANG", "ja");
  const Gate open = UsageLanguage(h.env);
  EXPECT_TRUE(open.allowed);
  EXPECT_EQ(open.language, "ja");

  // An Error is true when it holds a failure, so false means success here.
  EXPECT_FALSE(ForgetUsage(h.env)) << "no file";
  EXPECT_FALSE(stdfs::exists(h.data)) << "forgetting creates nothing";
  h.write("{oops");
  EXPECT_TRUE(ForgetUsage(h.env)) << "a file that does not decode";
}

TEST(UsageTest, AClaimTakesOnlyTheExactFreshReservation) {
  const std::string attempt = "2026-03-01T10:00:00.123456789Z";
  const Time t = at(attempt);
  const std::string id = "0123456789abcdef0123456789abcdef";
  // Writes the record in the same layout as SaveUsage, with only the ID and the flag varying.
  auto file = [&](const std::string& the_id, bool pending) {
    return R"({"ID":")" + the_id + R"(","Attempt":")" + attempt + R"(","Pending":)" + (pending ? "true" : "false") + "}";
  };
  // The window includes its edge: 60 seconds old is claimed, 61 is not. A clock an hour back gives
  // a negative age, which passes. The text must match to the last nanosecond digit.
  const struct {
    std::string what, file, reservation;
    Time now;
    bool claimed;
  } cases[] = {
      {"fresh", file(id, true), attempt, t + 60s, true},
      {"a clock that went back", file(id, true), attempt, t - 1h, true},
      {"one digit off", file(id, true), "2026-03-01T10:00:00.123456788Z", t, false},
      {"61 seconds old", file(id, true), attempt, t + 61s, false},
      {"not pending", file(id, false), attempt, t, false},
      {"a short id", file("0123", true), attempt, t, false},
      {"an id that is not hexadecimal", file("0123456789abcdef0123456789abcdeg", true), attempt, t, false},
      {"no file", "", attempt, t, false},
      {"not JSON", "{", attempt, t, false},
  };
  for (const auto& c : cases) {
    usageHome h;
    stdfs::create_directories(h.data);
    if (!c.file.empty()) h.write(c.file);
    EXPECT_EQ(claimUsage(h.data, c.reservation, c.now), c.claimed ? id : "") << c.what;
    if (c.claimed) {
      // The claim replaces the attempt time with its own and clears the flag, which is why the
      // second call gets nothing.
      EXPECT_EQ(h.read(), R"({"ID":")" + id + R"(","Attempt":")" + TimeText(c.now) + R"(","Pending":false})") << c.what;
      EXPECT_EQ(claimUsage(h.data, c.reservation, c.now), "") << c.what << ": claimed twice";
    } else if (!c.file.empty()) {
      // A refused claim leaves the record untouched.
      EXPECT_EQ(h.read(), c.file) << c.what;
    }
  }
}

TEST(UsageTest, TheReport) {
  EXPECT_EQ(ReportBody({"amd64", "direct", "0123", "en", "windows", "2.4.0"}),
            R"({"arch":"amd64","channel":"direct","install_id":"0123","language":"en","os":"windows","version":"2.4.0"})");
  // The edges of the version rule: five digits pass in "v10.0.99999" and six fail in "123456.0.0";
  // four is the most after a pre-release word, so "rc.12345" fails. A bare "-rc" fails for want of
  // a digit, and a trailing line break fails because only "-" may follow the patch number.
  const struct {
    std::string version;
    bool kept;
  } versions[] = {
      {"2.4.0", true},       {"v10.0.99999", true}, {"1.2.3-dev", true},    {"1.2.3-rc.12", true},
      {"1.2.3-beta1", true}, {"01.2.3", false},     {"1.2", false},         {"1.2.3-rc.12345", false},
      {"1.2.3-gamma", false}, {"123456.0.0", false}, {"1.2.3\n", false},    {"", false},
      {"0.0.0", true},       {"1.2.3-alpha.1", true}, {"1.2.3-rc", false},    {"1.2.3-dev1", false},
      {"1.00.3", false},     {"vv1.2.3", false},    {"1.2.3-", false},      {"1.2.3-beta.", false},
  };
  for (const auto& v : versions) EXPECT_EQ(ReportVersion(v.version), v.kept ? v.version : "unknown") << v.version;
  EXPECT_EQ(TimeText(at("2026-03-01T10:00:00Z")), "2026-03-01T10:00:00Z");
  // The zero time is the first day of year 1, the Attempt of a record never used.
  EXPECT_EQ(TimeText(Time{}), "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace yeld::usage
