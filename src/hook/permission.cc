/*
 * Writes the access diagnostic as JSON and reads it back out of a log line. Both directions use
 * permissionDiagnostic and its Schema, so changing a field alters what is written and what older
 * lines decode to. permissionDetails returns the bare JSON; PermissionSummary finds it only behind
 * kPermissionMarker, which whoever writes the line must add. Lines without the marker are judged
 * by known phrases.
 */
#include "hook/permission.h"

#include <algorithm>
#include <tuple>

#include "errors/link_error.h"
#include "errors/syserror.h"
#include "jsonio/codec.h"
#include "pathutil/pathutil.h"

namespace yeld::hook {

namespace {

struct permissionDiagnostic {
  std::string user;
  std::string sid;
  int64_t pid = 0;
  std::string integrity_sid;
  // Unset means the fact could not be read, which must stay distinct from a definite false.
  std::optional<bool> app_container;
  std::optional<bool> restricted;
  std::optional<bool> elevated;
  int64_t parent_pid = 0;
  std::string parent_image;
  std::string operation;
  std::string path;
  std::string destination;
  std::vector<std::string> metadata_errors;
};

}  // namespace
}  // namespace yeld::hook

namespace yeld::jsonio {
// A specialization has to stand in the template's own namespace and come before its first use,
// hence the closing and reopening of hook around it.
template <>
struct Schema<hook::permissionDiagnostic> {
  using T = hook::permissionDiagnostic;
  static constexpr auto fields = std::tuple{
      Field("user", &T::user),
      Field("sid", &T::sid),
      Field("pid", &T::pid),
      Field("integrity_sid", &T::integrity_sid),
      Field("app_container", &T::app_container),
      Field("restricted", &T::restricted),
      Field("elevated", &T::elevated),
      Field("parent_pid", &T::parent_pid),
      Field("parent_image", &T::parent_image),
      Field("operation", &T::operation),
      Field("path", &T::path),
      Field("destination", &T::destination, kOmitEmpty),
      Field("metadata_errors", &T::metadata_errors, kOmitEmpty),
  };
};
}  // namespace yeld::jsonio

namespace yeld::hook {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// UTF-8 bytes become where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Failures along the way do not stop the report: missing names become "unknown", and other
// problems are listed in metadata_errors.
std::string permissionDetails(const Error& err, std::string_view user, std::string_view sid) {
  platform::ProcessFacts facts = platform::ReadProcessFacts();
  permissionDiagnostic d;
  d.user = user.empty() ? "unknown" : std::string(user);
  d.sid = sid.empty() ? "unknown" : std::string(sid);
  d.pid = facts.pid;
  d.integrity_sid = facts.integrity_sid;
  d.app_container = facts.app_container;
  d.restricted = facts.restricted;
  d.elevated = facts.elevated;
  d.parent_pid = facts.parent_pid;
  d.parent_image = facts.parent_image;
  // Has to come before the loop below, which appends to the list; assigning later would lose those
  // entries.
  d.metadata_errors = facts.errors;
  // Only these two error types carry paths. For any other error, operation, path and destination
  // stay empty.
  if (const PathError* pe = As<PathError>(err)) {
    d.operation = pe->Op;
    d.path = pe->Path;
  } else if (const LinkError* le = As<LinkError>(err)) {
    d.operation = le->Op;
    d.path = le->Old;
    d.destination = le->New;
  }
  // Rewrites both paths in place. One that cannot be made absolute is kept as it was, with the
  // reason recorded.
  for (std::string* p : {&d.path, &d.destination}) {
    if (p->empty()) continue;
    auto abs = pathutil::Abs(*p);
    if (abs) {
      *p = *abs;
    } else {
      d.metadata_errors.push_back("absolute path: " + abs.error().Message());
    }
  }
  auto text = jsonio::Marshal(d);
  return text ? *text : std::string("{}");
}

// The flag, not the text, tells whether the line concerns access: an unreadable diagnostic still
// returns true.
std::pair<std::string, bool> PermissionSummary(std::string_view line) {
  const size_t marker = line.find(kPermissionMarker);
  if (marker != std::string_view::npos) {
    // Everything after the marker is taken as JSON, so nothing may follow the diagnostic on its
    // line.
    const std::string_view json = line.substr(marker + kPermissionMarker.size());
    auto value = jsonio::Parse(json);
    permissionDiagnostic d;
    // Decode tests true on failure, the opposite of Parse. The checks run in this order so that
    // value is used only after it parsed.
    if (!value || value->type() != jsonio::Type::kObject || jsonio::Decode(*value, d)) {
      return {"permission diagnostic is unreadable", true};
    }
    // The summary is encoded anew from the decoded struct and not copied from the log, so it holds
    // just the fields of the Schema.
    auto text = jsonio::Marshal(d);
    if (!text) return {"permission diagnostic is unreadable", true};
    return {*text, true};
  }
  // Both sides are lowered, since kPermissionAdvice itself has capitals: "Access is denied." in a
  // line matches "access is denied".
  const std::string lowered = lower(line);
  for (std::string_view needle : {std::string_view(kPermissionAdvice), std::string_view("access is denied"),
                                  std::string_view("access denied"), std::string_view("permission denied"),
                                  std::string_view("拒绝访问")}) {
    if (lowered.find(lower(needle)) != std::string::npos) {
      return {"identity and failed path unavailable in this unstructured log entry", true};
    }
  }
  return {"", false};
}

}  // namespace yeld::hook
