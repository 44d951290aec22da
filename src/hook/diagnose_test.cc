// Discovery limits and the access diagnostic.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "errors/link_error.h"
#include "errors/syserror.h"
#include "hook/discovery.h"
#include "hook/permission.h"
#include "jsonio/value.h"
#include "pathutil/pathutil.h"

namespace yeld::hook {
namespace {

// Builds the error of a failed file operation as a typed PathError, so the operation and path can
// be read from its fields and not from a message.
Error failedOn(std::string op, std::string path, Error cause) {
  return Error::Typed(PathError{std::move(op), std::move(path), std::move(cause)});
}

// A bare prefix comparison would take the sibling folder ending in Old for part of root, so a
// match must be the root itself or go on with a separator.
TEST(DiscoveryTest, InsideAFolderMeansBelowItsSeparator) {
  const std::vector<std::string> roots = systemDiscoveryRoots();
  ASSERT_FALSE(roots.empty());
  const std::string root = roots.back();
  const struct {
    std::string path;
    bool inside;
  } cases[] = {
      {root, true},
      {pathutil::Join({root, "System32", "drivers"}), true},
      {root + "Old", false},
      {"System32", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(inProtectedDiscoveryRoot(c.path, roots), c.inside) << c.path;
  EXPECT_FALSE(inProtectedDiscoveryRoot(root, {"relative"}));
}

// A skip needs a permission error, a path attached to it, and that path being absolute and inside
// a protected root. Each row after the first takes one of these away; the first shows that an
// added context message does not hide the path.
TEST(DiscoveryTest, OnlyAPermissionDenialInsideIsASkip) {
  const std::string inside = pathutil::Join({systemDiscoveryRoots().back(), "System32", ".git"});
  const std::string outside = pathutil::Join({std::filesystem::temp_directory_path().string(), ".git"});
  // Code 13 is EACCES on POSIX systems and 5 is access denied on Windows. The assertion below
  // matters because with a code that is no denial the false rows would pass for the wrong reason.
  const Error denied = SystemErrorOf(platform::IsPermissionCode(13) ? 13 : 5);
  ASSERT_TRUE(IsPermission(denied));
  const struct {
    std::string what;
    Error err;
    bool skip;
  } cases[] = {
      {"denied inside", Wrap(failedOn("lstat", inside, denied), "find project"), true},
      {"denied outside", failedOn("lstat", outside, denied), false},
      {"denied, relative", failedOn("lstat", "System32/.git", denied), false},
      {"not found inside", failedOn("lstat", inside, SystemErrorOf(2)), false},
      {"no path", denied, false},
  };
  for (const auto& c : cases) EXPECT_EQ(skipDiscoveryDenied(c.err), c.skip) << c.what;
}

// The order of the eleven leading keys is checked, while further keys may follow them. The empty
// sid passed in comes out as unknown.
TEST(PermissionTest, DetailsNameTheRefusedOperation) {
  const std::string details = permissionDetails(failedOn("open", "rel/store.json", SystemErrorOf(13)), "alice", "");
  auto parsed = jsonio::Parse(details);
  ASSERT_TRUE(parsed) << details;
  std::vector<std::string> keys;
  for (const auto& m : parsed->members()) keys.push_back(m.key);
  const std::vector<std::string> want_start = {"user", "sid", "pid", "integrity_sid", "app_container",
                                               "restricted", "elevated", "parent_pid", "parent_image",
                                               "operation", "path"};
  ASSERT_GE(keys.size(), want_start.size()) << details;
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + want_start.size()), want_start);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "destination"), 0) << details;
  EXPECT_NE(details.find("\"user\":\"alice\",\"sid\":\"unknown\""), std::string::npos) << details;
  EXPECT_NE(details.find("\"operation\":\"open\",\"path\":" ), std::string::npos) << details;
  // Index 10 is path, the last of the leading keys, and the size assertion above guarantees it
  // exists. The relative path comes out joined to the current directory.
  EXPECT_EQ(parsed->members()[10].value.AsString(),
            pathutil::Join({std::filesystem::current_path().string(), "rel", "store.json"}));

  // An error that carries no path still gets both keys, with empty texts.
  const std::string unknown = permissionDetails(Error("denied"), "u", "s");
  EXPECT_NE(unknown.find("\"operation\":\"\",\"path\":\"\""), std::string::npos) << unknown;
}

// A link error has two paths, so here destination is expected as well, which the plain path error
// above must not produce.
TEST(PermissionTest, ARefusedLinkNamesBothPathsAbsolute) {
  const Error refused = Wrap(Error::Typed(LinkError{"link", "rel/a.tmp", "rel/a.json", SystemErrorOf(13)}),
                             "publish snapshot");
  const std::string details = permissionDetails(refused, "alice", "");
  auto parsed = jsonio::Parse(details);
  ASSERT_TRUE(parsed) << details;
  const std::string cwd = std::filesystem::current_path().string();
  std::map<std::string, std::string> got;
  for (const auto& m : parsed->members()) {
    if (m.key == "operation" || m.key == "path" || m.key == "destination") got[m.key] = m.value.AsString();
  }
  // Indexing the map creates an absent key with an empty text, so a missing key shows up as a
  // failed comparison.
  EXPECT_EQ(got["operation"], "link");
  EXPECT_EQ(got["path"], pathutil::Join({cwd, "rel", "a.tmp"}));
  EXPECT_EQ(got["destination"], pathutil::Join({cwd, "rel", "a.json"}));
}

// A line with the marker counts as an access failure even when its JSON breaks off after 40 bytes.
// Without the marker the wording decides, in mixed-case English or in Chinese.
TEST(PermissionTest, Summaries) {
  // The key extra is there to show that it does not reach the summary.
  const std::string diag = R"({"user":"u","sid":"1000","pid":7,"integrity_sid":"","app_container":null,"restricted":null,"elevated":false,"parent_pid":1,"parent_image":"claude","operation":"open","path":"/d/store.json","extra":1})";
  const struct {
    std::string line;
    std::string summary;
    bool access;
  } cases[] = {
      {"T claude Stop: \"x\"" + std::string(kPermissionMarker) + diag,
       R"({"user":"u","sid":"1000","pid":7,"integrity_sid":"","app_container":null,"restricted":null,"elevated":false,"parent_pid":1,"parent_image":"claude","operation":"open","path":"/d/store.json"})",
       true},
      {"T claude Stop: \"x\"" + std::string(kPermissionMarker) + diag.substr(0, 40),
       "permission diagnostic is unreadable", true},
      {"T claude Stop: \"open C:\\\\x: Access Is Denied.\"", "identity and failed path unavailable in this unstructured log entry", true},
      {"T claude Stop: \"拒绝访问。\"", "identity and failed path unavailable in this unstructured log entry", true},
      {"T claude Stop: \"file not found\"", "", false},
  };
  for (const auto& c : cases) {
    const auto [summary, access] = PermissionSummary(c.line);
    EXPECT_EQ(summary, c.summary) << c.line;
    EXPECT_EQ(access, c.access) << c.line;
  }
}

}  // namespace
}  // namespace yeld::hook
