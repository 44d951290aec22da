/*
 * Gives the doctor's findings their JSON form and small helpers. The Schema specialisations pair
 * JSON keys with struct members; ChecksJSON marshals a list through them and then indents the
 * compact text. Make builds the plain finding to which checks attach structured parts, and
 * AnyFailed reduces a list to one verdict.
 */
#include "doctor/check.h"

#include "core/ledger/observation_schema.h"
#include "jsonio/codec.h"
#include "texttable/texttable.h"

namespace yeld::jsonio {

template <>
struct Schema<doctor::WatchSkipEntry> {
  using T = doctor::WatchSkipEntry;
  static constexpr auto fields = std::tuple{
      Field("path", &T::Path),
      Field("reason", &T::Reason),
      Field("manage", &T::Manage),
  };
};

template <>
struct Schema<doctor::WatchCheck> {
  using T = doctor::WatchCheck;
  static constexpr auto fields = std::tuple{
      Field("policies", &T::Policies),
      Field("pending", &T::Pending),
      Field("unavailable", &T::Unavailable),
      Field("unstable", &T::Unstable),
      Field("exclusions", &T::Exclusions),
      Field("exemptions", &T::Exemptions),
      Field("firstUnavailable", &T::FirstUnavailable, kOmitEmpty),
      Field("firstUnstable", &T::FirstUnstable, kOmitEmpty),
      Field("skipped", &T::Skipped, kOmitEmpty),
  };
};

template <>
struct Schema<doctor::GUICheck> {
  using T = doctor::GUICheck;
  static constexpr auto fields = std::tuple{
      Field("path", &T::Path),
      Field("daemonPath", &T::DaemonPath),
      Field("version", &T::Version, kOmitEmpty),
      Field("daemonVersion", &T::DaemonVersion, kOmitEmpty),
  };
};

// Refers to WatchCheck and GUICheck, whose specialisations stand above. A specialisation has to be
// declared before anything instantiates the template for its type, so keep them ahead of
// ChecksJSON.
template <>
struct Schema<doctor::Check> {
  using T = doctor::Check;
  static constexpr auto fields = std::tuple{
      Field("name", &T::Name),
      Field("status", &T::Status),
      Field("detail", &T::Detail),
      Field("errors", &T::Errors, kOmitEmpty),
      Field("capabilities", &T::Capabilities, kOmitEmpty),
      Field("installation", &T::Installation, kOmitEmpty),
      Field("watch", &T::Watch, kOmitEmpty),
      Field("gui", &T::GUI, kOmitEmpty),
      Field("queue", &T::Queue, kOmitEmpty),
  };
};

}  // namespace yeld::jsonio

namespace yeld::doctor {

// Sets the three common fields and leaves the error count at 0 and the optional parts absent, for
// the caller to fill in.
Check Make(std::string name, std::string_view status, std::string detail) {
  Check c;
  c.Name = std::move(name);
  c.Status = std::string(status);
  c.Detail = std::move(detail);
  return c;
}

Result<std::string> ChecksJSON(const std::vector<Check>& checks) {
  auto compact = jsonio::Marshal(checks);
  if (!compact) return Fail(compact.error());
  std::string out = texttable::IndentJSON(*compact);
  out += '\n';
  return out;
}

// Only FAIL counts; warnings and infos do not, and an empty list gives false.
bool AnyFailed(const std::vector<Check>& checks) {
  for (const Check& c : checks) {
    if (c.Status == kFail) return true;
  }
  return false;
}

}  // namespace yeld::doctor
