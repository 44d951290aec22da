#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/open.h"
#include "core/ledger/store.h"
#include "procrun/procrun.h"
#include "shellint/labels/gvfs_testing.h"
#include "shellint/labels/labels.h"
#include "support/temp_dir.h"
#include "tray/testbus.h"

namespace yeld::shellint::labels {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// A service over a private home, its ledger edited directly, its emblems kept in memory.
class LabelSync : public ::testing::Test {
 protected:
  void SetUp() override {
    root = stdfs::canonical(tmp.path()).string();
    for (const char* d : {"data", "config", "home/Downloads", "home/Desktop", "home/Documents"}) {
      stdfs::create_directories(root + "/" + d);
    }
    env.Set("YELD_HOME", root + "/data");
    env.Set("YELD_CONFIG_DIR", root + "/config");
    env.Set("HOME", root + "/home");
    env.Set("PATH", procrun::ProcessEnv().Get("PATH"));
    auto opened = app::Open(env);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    service = *opened;
    o.folders = {root + "/home/Downloads", root + "/home/Desktop"};
    o.emblems.read = [this](const std::string& path) -> Result<Emblems> {
      if (Error err = failRead[path]) return Fail(err);
      auto it = store.find(path);
      return it == store.end() ? Emblems() : it->second;
    };
    o.emblems.write = [this](const std::string& path, const Emblems& value) {
      ++writes;
      if (value) {
        store[path] = value;
      } else {
        store.erase(path);
      }
      return Error();
    };
    o.now = [this] { return now; };
  }
  // Tracks a new file (or folder) at rel with a watch ID, as a folder policy would.
  std::string Track(const std::string& rel, int64_t watch = 0, bool dir = false) {
    const std::string path = root + "/" + rel;
    stdfs::create_directories(stdfs::path(path).parent_path());
    if (dir) {
      stdfs::create_directory(path);
    } else {
      WriteFileBytes(path, "x");
    }
    auto id = service.FS->Identify(path);
    EXPECT_TRUE(id.has_value());
    EXPECT_FALSE(service.Store.UpdateGraveyard([&](ledger::State& st) {
      ledger::Item item;
      item.ID = ++nextID;
      item.Path = path;
      item.IsDir = dir;
      item.Identity = *id;
      item.CreatedAt = now;
      item.ExpiresAt = now + std::chrono::hours(24 * 7);
      item.WatchID = watch;
      if (watch != 0) item.Source = "watch";
      st.Items.push_back(item);
      return Error();
    }));
    return path;
  }
  void Untrack(const std::string& path) {
    EXPECT_FALSE(service.Store.UpdateGraveyard([&](ledger::State& st) {
      std::erase_if(st.Items, [&](const ledger::Item& i) { return i.Path == path; });
      return Error();
    }));
  }
  std::string Record() const { return ReadFileBytes(root + "/data/explorer.json"); }

  testing::TempDir tmp;
  std::string root;
  procrun::MapEnv env;
  lifecycle::Service service;
  SyncOptions o;
  std::map<std::string, Emblems> store;
  std::map<std::string, Error> failRead;
  int writes = 0;
  int64_t nextID = 0;
  Time now = FromUnix(1798000000);
};

TEST_F(LabelSync, FoldersInScopeGetTheirMarkAndLoseItWhenTheItemsGo) {
  const std::string a = Track("home/Downloads/a.txt");
  const std::string b = Track("home/Downloads/b.txt");
  const std::string deep = Track("home/Desktop/sub/c", 0, true);
  const std::string docs = Track("home/Documents/d.txt");
  const std::string watched = Track("home/Documents/w/e.txt", 3);
  store[root + "/home/Desktop/sub"] = std::vector<std::string>{"emblem-favorite"};
  ASSERT_FALSE(Sync(service, o));
  using V = std::vector<std::string>;
  EXPECT_EQ(store[root + "/home/Downloads"], V{std::string(kEmblem)});
  EXPECT_EQ(store[root + "/home/Desktop/sub"], (V{"emblem-favorite", std::string(kEmblem)}));
  EXPECT_EQ(store[root + "/home/Documents/w"], V{std::string(kEmblem)});
  EXPECT_EQ(store.count(root + "/home/Documents"), 0u);
  EXPECT_THAT(Record(), HasSubstr("\"path\":\"" + root + "/home/Downloads\""));
  // Nothing changed: nothing is written.
  const int before = writes;
  ASSERT_FALSE(Sync(service, o));
  EXPECT_EQ(writes, before);

  Untrack(a);
  ASSERT_FALSE(Sync(service, o));
  EXPECT_EQ(store[root + "/home/Downloads"], V{std::string(kEmblem)});  // b is still there
  Untrack(b);
  stdfs::remove_all(root + "/home/Documents/w");
  ASSERT_FALSE(Sync(service, o));
  EXPECT_EQ(store.count(root + "/home/Downloads"), 0u);
  EXPECT_THAT(Record(), ::testing::Not(HasSubstr("/home/Downloads\"")));
  EXPECT_THAT(Record(), ::testing::Not(HasSubstr("/home/Documents/w\"")));

  // Labels switched off: every folder gets its emblems back as they were.
  o.enabled = false;
  ASSERT_FALSE(Sync(service, o));
  EXPECT_EQ(store[root + "/home/Desktop/sub"], V{"emblem-favorite"});
  EXPECT_EQ(Record(), "{}");
  (void)deep;
  (void)docs;
  (void)watched;
}

TEST_F(LabelSync, MarksSomeoneChangedFoldersThatAreLinksOrLockedAreLeftAlone) {
  Track("home/Downloads/a.txt");
  ASSERT_FALSE(Sync(service, o));
  // A hand-edited emblem list is never overwritten, and the folder keeps failing.
  store[root + "/home/Downloads"] = std::vector<std::string>{std::string(kEmblem), "emblem-mine"};
  o.enabled = false;
  Error err = Sync(service, o);
  EXPECT_EQ(err.Message(), root + "/home/Downloads: owned folder emblem changed; leaving the folder's emblems untouched");
  EXPECT_EQ(store[root + "/home/Downloads"]->size(), 2u);
  // The user took the mark away: the folder is free again.
  store[root + "/home/Downloads"] = std::vector<std::string>{"emblem-mine"};
  ASSERT_FALSE(Sync(service, o));
  EXPECT_EQ(store[root + "/home/Downloads"], std::vector<std::string>{"emblem-mine"});
  o.enabled = true;

  // A folder that refuses the metadata service, or that the user cannot write, is recorded with
  // its backoff and skipped until it ends.
  Track("home/Desktop/ro/f.txt");
  failRead[root + "/home/Desktop/ro"] = Error("gio info: exit status 1: Permission denied");
  EXPECT_THAT(Sync(service, o).Message(), HasSubstr(root + "/home/Desktop/ro: gio info: exit status 1: Permission denied"));
  EXPECT_THAT(Record(), HasSubstr("\"failureCount\":1,"));
  EXPECT_THAT(Record(), HasSubstr("\"noOwnedLabels\":true"));
  EXPECT_FALSE(Sync(service, o));  // backed off: not even tried
  now += std::chrono::minutes(11);
  EXPECT_TRUE(Sync(service, o));
  EXPECT_THAT(Record(), HasSubstr("\"failureCount\":2,"));
  failRead.erase(root + "/home/Desktop/ro");
  if (::geteuid() != 0) {
    stdfs::permissions(root + "/home/Desktop/ro", stdfs::perms::owner_read | stdfs::perms::owner_exec);
    now += std::chrono::hours(1);
    EXPECT_THAT(Sync(service, o).Message(), HasSubstr("permission denied: " + root + "/home/Desktop/ro denies writing"));
    stdfs::permissions(root + "/home/Desktop/ro", stdfs::perms::owner_all);
  }
  now += std::chrono::hours(3);
  ASSERT_FALSE(Sync(service, o));
  EXPECT_EQ(store[root + "/home/Desktop/ro"], std::vector<std::string>{std::string(kEmblem)});
  EXPECT_THAT(Record(), ::testing::Not(HasSubstr("failureCount")));

  // A tracked file whose folder was swapped for a link to elsewhere ends the run before any
  // folder is touched.
  const std::string elsewhere = root + "/elsewhere";
  stdfs::create_directories(elsewhere);
  const std::string item = Track("home/Desktop/swap/g.txt");
  stdfs::rename(root + "/home/Desktop/swap", root + "/home/Desktop/swapped");
  stdfs::create_directory_symlink(root + "/home/Desktop/swapped", root + "/home/Desktop/swap");
  EXPECT_TRUE(Sync(service, o));
  EXPECT_EQ(store.count(root + "/home/Desktop/swap"), 0u);
  (void)item;
}

// A marked folder that was moved away with a link or a file left at its path is gone from that
// path: switching labels off forgets it without an error and writes nothing through what stands
// there now.
TEST_F(LabelSync, ARecordedFolderReplacedAtItsPathIsForgotten) {
  struct Case {
    std::string name;
    std::function<void(const std::string& at, const std::string& moved)> replace;
  } cases[] = {
      {"link", [](const std::string& at, const std::string& moved) { stdfs::create_directory_symlink(moved, at); }},
      {"file", [](const std::string& at, const std::string&) { WriteFileBytes(at, "mine"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = root + "/home/Downloads/" + c.name;
    const std::string item = Track("home/Downloads/" + c.name + "/a.txt");
    o.enabled = true;
    ASSERT_FALSE(Sync(service, o));
    ASSERT_EQ(store[folder], std::vector<std::string>{std::string(kEmblem)});
    Untrack(item);
    const std::string moved = root + "/moved-" + c.name;
    stdfs::rename(folder, moved);
    c.replace(folder, moved);
    const int before = writes;
    o.enabled = false;
    Error err = Sync(service, o);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(writes, before);
    EXPECT_EQ(Record(), "{}");
  }
}

TEST_F(LabelSync, ASecondSynchronisationIsBusy) {
  auto held = service.Store.TryLock(kLockFile);
  ASSERT_TRUE(held.has_value() && held->acquired);
  EXPECT_TRUE(Is(Sync(service, o), ErrBusy));
  held->release();
  EXPECT_FALSE(Sync(service, o));
}

// The real metadata service on a private session bus, read back with `gio info`.
TEST(GioEmblemsTest, WrittenAndReadBackThroughTheMetadataService) {
  if (const std::string missing = gvfstest::Gvfs::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  tray::testing::SessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no private session bus: " << bus.error();
  testing::TempDir tmp;
  const std::string home = stdfs::canonical(tmp.path()).string();
  procrun::MapEnv env;
  env.Set("PATH", procrun::ProcessEnv().Get("PATH"));
  env.Set("HOME", home);
  env.Set("XDG_DATA_HOME", home + "/.local/share");
  env.Set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  gvfstest::Gvfs gvfs(env);
  ASSERT_EQ(gvfs.error(), "");
  const std::string folder = home + "/f, [x]";
  stdfs::create_directory(folder);
  EmblemStore gio = GioEmblems(env);
  auto none = gio.read(folder);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  Error wrote = gio.write(folder, std::vector<std::string>{"emblem-favorite", std::string(kEmblem)});
  ASSERT_FALSE(wrote) << wrote.Message();
  auto back = gio.read(folder);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (std::vector<std::string>{"emblem-favorite", std::string(kEmblem)}));
  ASSERT_FALSE(gio.write(folder, std::nullopt));
  auto gone = gio.read(folder);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(gio.read(home + "/missing").error());
}

TEST_F(LabelSync, InFolderLabelsAreRecordedBeforeTheCommitAndBackOffOnlyWithoutOwnedOnes) {
  const std::string a = Track("home/Downloads/a.txt");
  const std::string folder = root + "/home/Downloads";
  bool owned = false;
  int commits = 0;
  std::map<std::string, fs::Identity> seen;
  o.inFolder.plan = [&](const std::string& path, const fs::Identity&, const std::map<std::string, Time>& wanted,
                        const std::map<std::string, fs::Identity>& items,
                        const std::string&) -> Result<std::function<Error()>> {
    EXPECT_EQ(path, folder);
    EXPECT_EQ(wanted.size(), 1u);
    seen = items;
    return std::function<Error()>([&] {
      ++commits;
      // The folder is in the record before its file is touched.
      EXPECT_THAT(Record(), HasSubstr(folder));
      return Error("replace desktop.ini: Access is denied.");
    });
  };
  o.inFolder.hasOwned = [&](const std::string&) { return owned; };
  Error err = Sync(service, o);
  EXPECT_EQ(err.Message(), folder + ": replace desktop.ini: Access is denied.");
  ASSERT_EQ(seen.count("a.txt"), 1u);
  EXPECT_EQ(seen["a.txt"].FileID, service.FS->Identify(a)->FileID);
  EXPECT_THAT(Record(), HasSubstr("\"noOwnedLabels\":true"));
  EXPECT_EQ(writes, 0);  // no emblems where the labels live in the folder

  // Held back for ten minutes, then tried again and held back for thirty.
  now += std::chrono::minutes(9);
  EXPECT_FALSE(Sync(service, o));
  EXPECT_EQ(commits, 1);
  now += std::chrono::minutes(2);
  EXPECT_TRUE(Sync(service, o));
  EXPECT_EQ(commits, 2);
  EXPECT_THAT(Record(), HasSubstr("\"failureCount\":2"));

  // A folder that still holds labels of ours is tried at every synchronisation.
  owned = true;
  now += std::chrono::minutes(31);
  EXPECT_TRUE(Sync(service, o));
  EXPECT_TRUE(Sync(service, o));
  EXPECT_EQ(commits, 4);
}

}  // namespace
}  // namespace yeld::shellint::labels
