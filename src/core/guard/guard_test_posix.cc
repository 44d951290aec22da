// The guard's rules in the Linux dialect: its table of refusals, the default lists and real links.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/guard/guard.h"
#include "posixfs/posixfs.h"
#include "support/temp_dir.h"

namespace yeld::guard {
namespace {

using yeld::testing::TempDir;
namespace stdfs = std::filesystem;

Guard TableGuard() {
  Guard g;
  g.Keep = {"/home/ann", "/home/ann/Documents", "/data/yeld"};
  g.System = {"/usr", "/var", "/data/yeld"};
  g.Exempt = {"/var/tmp", "/data/yeld/reports"};
  return g;
}

TEST(ProtectedReasonPosixTest, TableOfLocationRules) {
  const std::string system = "it is inside a system or Velmoria location (";
  const std::string kept = "it is or contains a protected folder (";
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {"/", "it is the root of a file system (a mount point)"},
      {"//", "it is the root of a file system (a mount point)"},
      {"/.velmoria", "it is inside Velmoria's graveyard (/.velmoria)"},
      {"/.velmoria/2024/grave/x", "it is inside Velmoria's graveyard (/.velmoria)"},
      {"/usr", system + "/usr)"},
      {"/usr/bin/ls", system + "/usr)"},
      {"/usrlocal/x", ""},
      {"/var/log/syslog", system + "/var)"},
      {"/var/tmp", system + "/var)"},  // the exempt folder itself stays refused
      {"/var/tmp/build/out.o", ""},
      {"/data/yeld", system + "/data/yeld)"},
      {"/data/yeld/store.json", system + "/data/yeld)"},
      {"/data/yeld/reports", system + "/data/yeld)"},
      {"/data/yeld/reports/doctor.html", ""},
      {"/data", kept + "/data/yeld)"},
      {"/home", kept + "/home/ann)"},  // the first protected folder inside it
      {"/home/ann", kept + "/home/ann)"},
      {"/home/ann/", kept + "/home/ann)"},
      {"/home/ann/Documents", kept + "/home/ann/Documents)"},
      {"/home/ann/Documents/project/build", ""},
      {"/home/ann2", ""},
      {"/home/Ann/x", ""},  // Linux names are case-sensitive
  };
  Guard g = TableGuard();
  for (const auto& c : cases) EXPECT_EQ(g.ProtectedReason(c.path), c.reason) << c.path;
}

// An entry spelt uncleanly names the folder it cleans to, and a reason names it as written, with
// the lists prepared or not. Lists changed after they were prepared, in place or for another
// guard's, are checked as they stand.
TEST(ProtectedReasonPosixTest, EntriesAsWrittenAndAsChanged) {
  const std::string system = "it is inside a system or Velmoria location (";
  const std::string kept = "it is or contains a protected folder (";
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "as they stand");
    Guard g;
    g.Keep = {"/home/ann//Documents/"};
    g.System = {"/srv/./data"};
    if (prepared) g.Prepare();
    EXPECT_EQ(g.ProtectedReason("/home/ann"), kept + "/home/ann//Documents/)");
    EXPECT_EQ(g.ProtectedReason("/home/ann/Documents"), kept + "/home/ann//Documents/)");
    EXPECT_EQ(g.ProtectedReason("/home/ann/Documents/x"), "");
    EXPECT_EQ(g.ProtectedReason("/srv/data/x"), system + "/srv/./data)");
    g.System[0] = "/opt";
    EXPECT_EQ(g.ProtectedReason("/srv/data/x"), "");
    EXPECT_EQ(g.ProtectedReason("/opt/x"), system + "/opt)");
    Guard other = TableGuard();
    if (prepared) other.Prepared = g.Prepared;
    EXPECT_EQ(other.ProtectedReason("/usr/bin"), system + "/usr)");
    EXPECT_EQ(other.ProtectedReason("/opt/x"), "");
  }
}

TEST(ProtectedReasonPosixTest, EveryMountPointIsADriveRoot) {
  // /proc is a file system of its own wherever Linux runs.
  Guard g;
  EXPECT_EQ(g.ProtectedReason("/proc"), "it is the root of a file system (a mount point)");
  EXPECT_EQ(g.ProtectedReason("/proc/.velmoria/x"),
            "it is inside Velmoria's graveyard (/proc/.velmoria)");
  EXPECT_EQ(g.ProtectedReason("/proc/self"), "");
}

TEST(CheckPosixTest, RefusalsCarryTheCallersPathAndReason) {
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {"relative/file", "path is not absolute"},
      {"", "path is not absolute"},
      {"./x", "path is not absolute"},
      {"/", "it is the root of a file system (a mount point)"},
      {"/usr/bin/", "it is inside a system or Velmoria location (/usr)"},
      {"/home", "it is or contains a protected folder (/home/ann)"},
  };
  Guard g = TableGuard();
  for (const auto& c : cases) {
    Error err = g.Check(c.path, true);
    const RefusedError* refused = As<RefusedError>(err);
    ASSERT_NE(refused, nullptr) << c.path << ": " << err.Message();
    EXPECT_EQ(refused->Path, c.path);
    EXPECT_EQ(refused->Reason, c.reason);
    EXPECT_FALSE(refused->Forceable);
    EXPECT_EQ(err.Message(), "refusing " + c.path + ": " + c.reason);
  }
}

std::string passwordHome() {
  struct passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

bool Has(const std::vector<std::string>& list, const std::string& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

TEST(DefaultGuardPosixTest, ListsFromEnvironmentAndSystem) {
  procrun::MapEnv env{{"HOME", "/home/ann/"},
                      {"XDG_CONFIG_HOME", "/cfg/ann"},
                      {"XDG_DATA_HOME", "relative/data"},
                      {"XDG_CACHE_HOME", ""}};
  Guard g = DefaultGuard("/data/yeld/", {"/media/ann/Pictures", ""}, env, SystemFacts{});
  ASSERT_GE(g.Keep.size(), 3u);
  EXPECT_EQ(g.Keep[0], "/media/ann/Pictures") << "extra folders first, empty ones dropped";
  EXPECT_EQ(g.Keep[1], "/home/ann");
  for (const char* want : {"/cfg/ann", "/data/yeld", "/home/ann/Desktop", "/home/ann/Documents",
                           "/home/ann/Downloads", "/home/ann/.config", "/home/ann/.local/share"}) {
    EXPECT_TRUE(Has(g.Keep, want)) << want;
  }
  EXPECT_FALSE(Has(g.Keep, "relative/data")) << "a relative XDG value is invalid";
  for (const char* want : {"/usr", "/etc", "/boot", "/var", "/bin", "/lib", "/opt", "/proc",
                           "/sys", "/dev", "/run"}) {
    EXPECT_TRUE(Has(g.System, want)) << want;
  }
  EXPECT_EQ(g.System.back(), "/data/yeld");
  EXPECT_EQ(g.Exempt, std::vector<std::string>{"/var/tmp"});
  EXPECT_TRUE(g.WatchAllowed.empty());
  EXPECT_TRUE(g.DesktopDirs.empty());
  EXPECT_FALSE(g.Canonical);
  EXPECT_EQ(g.WalkLimit, 0);

  const std::string sys = "it is inside a system or Velmoria location (";
  EXPECT_EQ(g.ProtectedReason("/etc/passwd"), sys + "/etc)");
  EXPECT_EQ(g.ProtectedReason("/var/lib/dpkg"), sys + "/var)");
  EXPECT_EQ(g.ProtectedReason("/var/tmp/scratch"), "");
  EXPECT_EQ(g.ProtectedReason("/data/yeld/store.json"), sys + "/data/yeld)");
  EXPECT_EQ(g.ProtectedReason("/home/ann/Downloads"),
            "it is or contains a protected folder (/home/ann/Downloads)");
  EXPECT_EQ(g.ProtectedReason("/home/ann/Downloads/setup.run"), "");
}

TEST(DefaultGuardPosixTest, ClearedOrRedirectedHomeStillProtectsTheRealHome) {
  std::string home = passwordHome();
  ASSERT_FALSE(home.empty());
  for (const procrun::MapEnv& env : {procrun::MapEnv{}, procrun::MapEnv{{"HOME", "/tmp/decoy"}}}) {
    Guard g = DefaultGuard("/data/yeld", {}, env);
    EXPECT_TRUE(Has(g.Keep, home));
    EXPECT_TRUE(Has(g.Keep, (stdfs::path(home) / "Documents").string()));
    if (home != "/") {
      EXPECT_EQ(g.ProtectedReason(home), "it is or contains a protected folder (" + home + ")");
    }
  }
}

TEST(DefaultGuardPosixTest, OtherAccountsHomesAndTheMountFolders) {
  SystemFacts facts{
      .OwnHome = "/root",
      .Homes = {"/root", "/home/bob", "/home/carol/", "/nonexistent", "/home/bob", "relative", ""},
      .MountPoints = {"/", "/proc", "/mnt", "/mnt/c", "/media/ann/USB", "/srv/data"},
  };
  Guard g = DefaultGuard("/data/yeld", {}, procrun::MapEnv{{"HOME", "/root"}}, facts);
  const std::string kept = "it is or contains a protected folder (";
  const std::string sys = "it is inside a system or Velmoria location (";
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {"/home", kept + "/home)"},
      {"/home/bob", kept + "/home/bob)"},
      {"/home/carol", kept + "/home/carol)"},
      {"/nonexistent", kept + "/nonexistent)"},
      {"/root", kept + "/root)"},
      // Inside a home, as inside the user's own, things may be handled.
      {"/home/bob/notes.txt", ""},
      {"/home/dave", ""},
      {"/mnt", sys + "/mnt)"},
      {"/mnt/backup.img", sys + "/mnt)"},
      {"/mnt/c", sys + "/mnt)"},
      {"/mnt/c/Users/ann/report.txt", ""},
      {"/media", sys + "/media)"},
      {"/media/ann", sys + "/media)"},
      {"/media/ann/USB/photo.jpg", ""},
      {"/srv/data/x", sys + "/srv)"},
  };
  for (const auto& c : cases) EXPECT_EQ(g.ProtectedReason(c.path), c.reason) << c.path;
  EXPECT_FALSE(Has(g.Keep, "relative"));
  EXPECT_EQ(std::count(g.Keep.begin(), g.Keep.end(), "/home/bob"), 1);
}

TEST(DefaultGuardPosixTest, TheRunningSystemsAccountsAndMountFolders) {
  SystemFacts facts = ReadSystemFacts();
  EXPECT_EQ(facts.OwnHome, passwordHome());
  struct passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  const std::string rootHome = root->pw_dir;
  EXPECT_TRUE(Has(facts.Homes, rootHome)) << rootHome;
  EXPECT_TRUE(Has(facts.Homes, passwordHome()));
  EXPECT_TRUE(Has(facts.MountPoints, "/"));

  Guard g = DefaultGuard("/data/yeld", {}, procrun::MapEnv{{"HOME", "/tmp/decoy"}});
  for (const std::string& path : {std::string("/home"), std::string("/mnt"),
                                  std::string("/media"), rootHome}) {
    if (path == "/") continue;
    EXPECT_NE(g.ProtectedReason(path), "") << path;
  }
}

TEST(CheckGivenPosixTest, DotDotAfterALinkAndBackslashNames) {
  TempDir tmp;
  stdfs::create_directories(tmp / "work");
  stdfs::create_directories(tmp / "other" / "sub");
  stdfs::create_directory_symlink(tmp / "other" / "sub", tmp / "work" / "link");
  const std::string through = (tmp / "work" / "link" / ".." / "victim").string();
  Error err = CheckGiven(through);
  EXPECT_EQ(As<RefusedError>(err), nullptr) << "the path's own refusal, not the guard's";
  EXPECT_NE(err.Message().find("give the real location instead"), std::string::npos)
      << err.Message();
  EXPECT_FALSE(CheckGiven((tmp / "work" / "link" / "sub" / ".." / "x").string()));
  // A backslash is part of a name here.
  EXPECT_FALSE(CheckGiven(R"(dir\.)"));
  EXPECT_FALSE(CheckGiven(R"(dir\..)"));
}

TEST(CheckPosixTest, LinksAreRefusedAndPathsThroughThemCheckedAtTheirRealLocation) {
  TempDir tmp;
  stdfs::create_directories(tmp / "home");
  stdfs::create_directories(tmp / "sys" / "sub");
  stdfs::create_directories(tmp / "plain");
  stdfs::create_directory_symlink(tmp / "sys", tmp / "home" / "link");
  stdfs::create_symlink(tmp / "plain" / "absent", tmp / "plain" / "dangling");

  Guard g;
  g.Keep = {(tmp / "home").string()};
  g.System = {(tmp / "sys").string()};
  posixfs::FS files;
  g = g.WithCanonical([&](const std::string& p) { return files.RealPath(p); });

  std::string through = (tmp / "home" / "link" / "sub").string();
  Error err = g.Check(through, false);
  const RefusedError* refused = As<RefusedError>(err);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Path, through);
  EXPECT_EQ(refused->Reason,
            "it is inside a system or Velmoria location (" + (tmp / "sys").string() + ")");

  for (const auto& link : {tmp / "home" / "link", tmp / "plain" / "dangling"}) {
    err = g.Check(link.string(), true);
    refused = As<RefusedError>(err);
    ASSERT_NE(refused, nullptr) << link;
    EXPECT_EQ(refused->Reason, "it is a link or junction; give the real location instead");
  }
}

TEST(CheckPosixTest, GitNameIsMatchedExactly) {
  TempDir tmp;
  stdfs::create_directories(tmp / "a" / "sub" / ".GIT");
  EXPECT_FALSE(Guard{}.Check((tmp / "a").string(), false)) << ".GIT is not Git's name on Linux";
  stdfs::create_directories(tmp / "a" / "sub" / ".git");
  Error err = Guard{}.Check((tmp / "a").string(), false);
  EXPECT_NE(As<RefusedError>(err), nullptr);
}

TEST(CheckPosixTest, HardLinkedFileIsCheckedLikeAnyFile) {
  TempDir tmp;
  yeld::testing::WriteFileBytes(tmp / "a", "x");
  stdfs::create_hard_link(tmp / "a", tmp / "b");
  EXPECT_FALSE(Guard{}.Check((tmp / "a").string(), false));
}

}  // namespace
}  // namespace yeld::guard
