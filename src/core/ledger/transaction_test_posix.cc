#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "core/fs/kept_helpers.h"
#include "core/ledger/ledger_fixture.h"
#include "support/child.h"
#include "support/fifo.h"

namespace yeld::ledger {
namespace {

using testing_support::ErrorText;
using testing_support::LedgerDir;
using testing_support::MakeBurial;
using testing_support::MakeItem;
namespace fsys = std::filesystem;
using testing::ExpectPrompt;

class LedgerUpdatePosix : public LedgerDir {};

TEST_F(LedgerUpdatePosix, ALinkInPlaceOfTheSnapshotIsNotFollowed) {
  Seed({}, {MakeBurial(1, "/w/a")});
  const std::string name = Committed().Graveyard->File;
  fsys::rename(file(name), dir_ / "elsewhere.json");
  fsys::create_symlink(dir_ / "elsewhere.json", file(name));
  auto read = store().ReadSnapshot();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Message().starts_with("read referenced graveyard snapshot: "));
}

TEST_F(LedgerUpdatePosix, AStoreJsonThatIsALinkIsNotRead) {
  Seed({}, {MakeBurial(1, "/w/a")});
  fsys::rename(file("store.json"), dir_ / "store.json");
  fsys::create_symlink(dir_ / "store.json", file("store.json"));
  auto read = store().ReadHot();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Message().starts_with("read store: ")) << read.error().Message();
}

// A FIFO in place of any file the ledger reads is refused at once, naming the file; before, the
// open waited for a writer and every command hung.
TEST_F(LedgerUpdatePosix, AFIFOInPlaceOfALedgerFileIsRefusedWithoutWaiting) {
  struct Case {
    std::string name;  // empty: the referenced snapshot
    std::function<std::string(const Store&)> read;
    std::string prefix;  // of the error, before "open <path>: not a regular file"
  };
  const Case cases[] = {
      {"store.json", [](const Store& s) { return ErrorText(s.ReadHot()); }, "read store: "},
      {"", [](const Store& s) { return ErrorText(s.ReadSnapshot()); },
       "read referenced graveyard snapshot: "},
      {"audit.jsonl", [](const Store& s) { return s.History(5).second.Message(); }, ""},
      {"grave-notice-paths.json",
       [](const Store& s) { return s.MightHaveBurial("/w/a") ? "maybe" : ""; }, "-"},
      {"observations.jsonl",
       [](const Store& s) { return s.InspectObservations().second.Message(); }, "-"},
  };
  for (const Case& c : cases) {
    fsys::remove_all(home());
    Seed({MakeItem(1, "/w/z")}, {MakeBurial(2, "/w/a")});
    const std::string name = c.name.empty() ? Committed().Graveyard->File : c.name;
    fsys::remove(file(name));
    ASSERT_EQ(::mkfifo(file(name).c_str(), 0600), 0) << name;
    std::string got;
    ExpectPrompt(file(name).string(), [&] { got = c.read(store()); });
    if (c.prefix == "-") continue;  // only the absence of a hang is asked of these
    EXPECT_EQ(got, c.prefix + "open " + file(name).string() + ": not a regular file") << name;
  }
}

// The file a write of store.json replaces is held, without being opened, until the write is
// durable, and then let go: whatever stands in its place, the hold neither waits nor follows a
// link, the write replaces the name as it would without the hold, and once let go (on a kept
// helper, awaited when the command's helpers end, or at once outside a command) no handle is
// left open.
TEST_F(LedgerUpdatePosix, TheFileAWriteReplacesIsHeldUntilItIsLetGo) {
  auto openHandles = [] {
    size_t n = 0;
    for (const auto& e : fsys::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++n;
    }
    return n;
  };
  const std::string target = (fsys::path(home()) / "target").string();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"a file", [&](const std::string& p) { testing::WriteFileBytes(p, "old"); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to a file", [&](const std::string& p) { fsys::create_symlink(target, p); }},
      {"nothing", [](const std::string&) {}},
  };
  for (const bool kept : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kept ? ", let go on a kept helper" : ""));
      fsys::remove_all(home());
      fsys::create_directories(home());
      testing::WriteFileBytes(target, "target");
      const std::string path = file("store.json").string();
      c.make(path);
      const size_t before = openHandles();
      {
        std::optional<fs::KeptHelpers> helpers;
        if (kept) helpers.emplace();
        std::optional<replacedFile> held;
        ExpectPrompt(path, [&] { held.emplace(replacedFile::Hold(path)); });
        ASSERT_FALSE(fileio::WriteDurably(path, "new"));
        std::move(*held).LetGoLater();
      }
      EXPECT_EQ(openHandles(), before);
      EXPECT_EQ(bytes("store.json"), "new");
      EXPECT_FALSE(fsys::is_symlink(file("store.json")));
      EXPECT_EQ(testing::ReadFileBytes(target), "target");
    }
  }
}

// After a write, the next load compares store.json with the text it remembers rather than reading
// it whole. Whatever stands in store.json's place by then, the load finds what a load that
// remembers nothing finds: the same items, or the same error, and no wait on a FIFO.
TEST_F(LedgerUpdatePosix, ALoadAfterAWriteFindsWhatALoadRememberingNothingFinds) {
  const std::string moved = (dir_ / "elsewhere.json").string();
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  auto edited = [this](const std::function<void(std::string&)>& edit) {
    return [this, edit] {
      std::string text = bytes("store.json");
      edit(text);
      write("store.json", text);
    };
  };
  const Case cases[] = {
      {"as written", [] {}},
      {"one record rewritten in place, the same length",
       edited([](std::string& t) { t.replace(t.find("/w/one"), 6, "/w/own"); })},
      {"a byte more", edited([](std::string& t) { t.push_back('\n'); })},
      {"cut short by a byte", edited([](std::string& t) { t.pop_back(); })},
      {"no store.json", [this] { fsys::remove(file("store.json")); }},
      {"the same text behind a link",
       [this, moved] {
         fsys::rename(file("store.json"), moved);
         fsys::create_symlink(moved, file("store.json"));
       }},
      {"a folder",
       [this] {
         fsys::remove(file("store.json"));
         fsys::create_directory(file("store.json"));
       }},
      {"a FIFO",
       [this] {
         fsys::remove(file("store.json"));
         ASSERT_EQ(::mkfifo(file("store.json").c_str(), 0600), 0);
       }},
  };
  auto paths = [](const Result<State>& read) {
    std::vector<std::string> out;
    if (read) {
      for (const Item& item : read->Items) out.push_back(item.Path);
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forgetHot();
    fsys::remove_all(home());
    fsys::remove_all(moved);
    Seed({MakeItem(1, "/w/one")}, {});
    ASSERT_FALSE(store().UpdateHot([](State& s) {
      s.Items.push_back(MakeItem(2, "/w/two"));
      return Error();
    }));
    c.arrange();
    Result<State> remembering = Fail(Error("not read"));
    Result<State> afresh = Fail(Error("not read"));
    ExpectPrompt(file("store.json").string(), [&] {
      remembering = store().Read();
      forgetHot();
      afresh = store().Read();
    });
    ASSERT_EQ(remembering.has_value(), afresh.has_value())
        << ErrorText(remembering) << " / " << ErrorText(afresh);
    EXPECT_EQ(paths(remembering), paths(afresh));
    if (!afresh) {
      EXPECT_EQ(ErrorText(remembering), ErrorText(afresh));
    }
  }
}

// The active items read from store.json in place are what the copying read gives, whatever
// stands in store.json's place: the same items, or the same error, and no wait on a FIFO.
TEST_F(LedgerUpdatePosix, TheActiveItemsReadInPlaceAreWhatTheCopyingReadGives) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  auto replace = [this](const std::string& text) {
    return [this, text] { write("store.json", text); };
  };
  const Case cases[] = {
      {"the committed ledger", [] {}},
      {"no store.json", [this] { fsys::remove(file("store.json")); }},
      {"an empty file", replace("")},
      {"cut short", replace("{\"version\":18,\"items\":[{\"id\":1")},
      {"not JSON", replace("\xff\xfe")},
      {"an array", replace("[]")},
      {"a folder",
       [this] {
         fsys::remove(file("store.json"));
         fsys::create_directory(file("store.json"));
       }},
      {"a link",
       [this] {
         fsys::rename(file("store.json"), dir_ / "store.json");
         fsys::create_symlink(dir_ / "store.json", file("store.json"));
       }},
      {"a FIFO",
       [this] {
         fsys::remove(file("store.json"));
         ASSERT_EQ(::mkfifo(file("store.json").c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(home());
    fsys::remove_all(dir_ / "store.json");
    Seed({MakeItem(1, "/w/tab\there"), MakeItem(2, "/w/\xe6\x97\xa5 \"q\"\n"),
          MakeItem(3, "/w/\\<&>\u2028")},
         {MakeBurial(4, "/w/a")});
    c.arrange();
    Result<State> copied = Fail(Error("not read"));
    Result<State> in_place = Fail(Error("not read"));
    ExpectPrompt(file("store.json").string(), [&] {
      std::string text;
      copied = store().ReadActive(&text);
      in_place = store().ReadActive();
    });
    ASSERT_EQ(in_place.has_value(), copied.has_value())
        << ErrorText(in_place) << " / " << ErrorText(copied);
    if (copied) {
      EXPECT_EQ(in_place->Items, copied->Items);
      EXPECT_EQ(in_place->NextID, copied->NextID);
    } else {
      EXPECT_EQ(ErrorText(in_place), ErrorText(copied));
    }
  }
}

// A graveyard read to be shown reads the snapshot in place: whatever stands in the snapshot's
// place, it finds what the copying read finds, the same burials or the same error, without a wait.
TEST_F(LedgerUpdatePosix, TheGraveyardReadInPlaceIsWhatTheCopyingReadGives) {
  const std::string moved = (dir_ / "elsewhere.json").string();
  struct Case {
    std::string name;
    std::function<void(const fsys::path&)> arrange;
  };
  const Case cases[] = {
      {"the committed snapshot", [](const fsys::path&) {}},
      {"no snapshot", [](const fsys::path& p) { fsys::remove(p); }},
      {"another text", [this](const fsys::path& p) { write(p.filename().string(), "{}"); }},
      {"cut short",
       [](const fsys::path& p) { fsys::resize_file(p, fsys::file_size(p) / 2); }},
      {"a folder",
       [](const fsys::path& p) {
         fsys::remove(p);
         fsys::create_directory(p);
       }},
      {"a link",
       [moved](const fsys::path& p) {
         fsys::rename(p, moved);
         fsys::create_symlink(moved, p);
       }},
      {"a FIFO",
       [](const fsys::path& p) {
         fsys::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(home());
    fsys::remove_all(moved);
    Seed({MakeItem(1, "/w/z")}, {MakeBurial(2, "/w/tab\there"), MakeBurial(3, "/w/\xe6\x97\xa5"),
                                 MakeBurial(4, "/w/\\<&>\u2028 \"q\"")});
    const fsys::path snapshot = file(Committed().Graveyard->File);
    c.arrange(snapshot);
    Result<State> copied = Fail(Error("not read"));
    Result<State> in_place = Fail(Error("not read"));
    ExpectPrompt(snapshot.string(), [&] {
      copied = store().ReadSnapshot();
      in_place = store().ReadGraveyardView();
    });
    ASSERT_EQ(in_place.has_value(), copied.has_value())
        << ErrorText(in_place) << " / " << ErrorText(copied);
    if (copied) {
      EXPECT_EQ(in_place->Burials, copied->Burials);
      EXPECT_EQ(in_place->Items, copied->Items);
    } else {
      EXPECT_EQ(ErrorText(in_place), ErrorText(copied));
    }
  }
}

TEST_F(LedgerUpdatePosix, AnOwnerMarkerThatIsAFIFOHoldsNoSaveUp) {
  fsys::create_directories(home());
  ASSERT_EQ(::mkfifo(file(".velmoria-data").c_str(), 0600), 0);
  Error err;
  ExpectPrompt(file(".velmoria-data").string(),
               [&] { err = store().UpdateHot([](State&) { return Error(); }); });
  EXPECT_FALSE(err) << err.Message();
}

// The data directory is refused as the graveyard folders are: when another user owns it or
// users other than this one may write to it, someone else may have put its files there.
TEST_F(LedgerUpdatePosix, ADataDirectoryOthersCouldHaveWrittenIsNotUsed) {
  Seed({MakeItem(1, "/w/a")}, {});
  const std::string before = bytes("store.json");
  auto everything = [&](const std::string& want) {
    EXPECT_EQ(ErrorText(store().ReadHot()), "lock store.lock: " + want);
    EXPECT_EQ(store().UpdateHot([](State&) { return Error(); }).Message(),
              "lock store.lock: " + want);
    EXPECT_EQ(ErrorText(store().Inspect()), "read store: " + want);
    EXPECT_EQ(store().History(5).second.Message(), want);
    EXPECT_EQ(bytes("store.json"), before);
  };
  ASSERT_EQ(::chmod(home().c_str(), 0777), 0);
  everything("data directory " + home() + " is writable by other users and is not used");
  ASSERT_EQ(::chmod(home().c_str(), 0775), 0);
  EXPECT_TRUE(store().ReadHot()) << "the user's own group may write";
  ASSERT_EQ(::chmod(home().c_str(), 0700), 0);
  ASSERT_TRUE(store().ReadHot());

  if (::geteuid() != 0) GTEST_SKIP() << "handing the folder to another user needs root";
  ASSERT_EQ(::chown(home().c_str(), 65534, 65534), 0);
  everything("data directory " + home() + " belongs to another user (uid 65534) and is not used");
}

// The old snapshot a commit collects may become the new one's file, written over where it lies,
// only when nobody could see its bytes change: no reader has it open or mapped, it has no other
// name, and it is the user's alone. Otherwise it is collected as it always was. Either way the
// new snapshot is the one committed, whole, and only the user may read it.
TEST_F(LedgerUpdatePosix, AnOldSnapshotIsWrittenOverOnlyWhereNoOneCanSeeItChange) {
  struct Case {
    std::string name;
    bool taken;
    // Done to the old snapshot before the commit; what it returns is undone after the checks.
    std::function<std::function<void()>(const fsys::path&)> before;
    // What someone who kept the old snapshot sees after the commit.
    std::function<std::string()> seen;
    int64_t burials_after = 30;
  };
  std::string kept;
  const Case cases[] = {
      {"no one else has it, the new text longer", true,
       [](const fsys::path&) { return [] {}; }, nullptr},
      {"no one else has it, the new text shorter", true,
       [](const fsys::path&) { return [] {}; }, nullptr, 3},
      {"a reader has it open", false,
       [&](const fsys::path& p) {
         const int f = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
         EXPECT_GE(f, 0);
         kept.clear();
         return std::function<void()>([&, f] {
           char buf[4096];
           for (ssize_t n; (n = ::pread(f, buf, sizeof buf, static_cast<off_t>(kept.size()))) > 0;) {
             kept.append(buf, static_cast<size_t>(n));
           }
           ::close(f);
         });
       },
       [&] { return kept; }},
      {"a reader has it mapped, its handle closed", false,
       [&](const fsys::path& p) {
         const int f = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
         const size_t size = fsys::file_size(p);
         void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, f, 0);
         EXPECT_NE(m, MAP_FAILED);
         ::close(f);
         return std::function<void()>([&, m, size] {
           kept.assign(static_cast<const char*>(m), size);
           ::munmap(m, size);
         });
       },
       [&] { return kept; }},
      {"a reader holds it in place, leased", false,
       [&](const fsys::path& p) {
         const int f = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         EXPECT_EQ(::fcntl(f, F_SETSIG, SIGURG), 0);
         EXPECT_EQ(::fcntl(f, F_SETLEASE, F_RDLCK), 0);
         const size_t size = fsys::file_size(p);
         void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, f, 0);
         EXPECT_NE(m, MAP_FAILED);
         return std::function<void()>([&, f, m, size] {
           // Asking for the file must not have broken the reader's lease either.
           kept = ::fcntl(f, F_GETLEASE) == F_RDLCK
                      ? std::string(static_cast<const char*>(m), size)
                      : std::string("lease broken");
           ::munmap(m, size);
           ::close(f);
         });
       },
       [&] { return kept; }},
      {"it has a second name", false,
       [&](const fsys::path& p) {
         fsys::create_hard_link(p, dir_ / "kept.json");
         return std::function<void()>([] {});
       },
       [&] { return testing::ReadFileBytes(dir_ / "kept.json"); }},
      {"others may read it", false,
       [](const fsys::path& p) {
         fsys::permissions(p, fsys::perms::others_read | fsys::perms::group_read,
                           fsys::perm_options::add);
         return std::function<void()>([] {});
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(home());
    fsys::remove(dir_ / "kept.json");
    std::vector<Burial> many;
    for (int64_t id = 1; id <= 20; ++id) many.push_back(MakeBurial(id, "/w/" + std::to_string(id)));
    Seed({}, many);
    const State a = Committed();
    ASSERT_FALSE(store().UpdateGraveyard([](State& s) {
      s.Burials.push_back(MakeBurial(21, "/w/21"));
      return Error();
    }));
    const State b = Committed();
    const fsys::path old = file(a.Graveyard->File);
    const std::string old_bytes = bytes(a.Graveyard->File);
    struct stat was {};
    ASSERT_EQ(::stat(old.c_str(), &was), 0);
    auto undo = c.before(old);
    ASSERT_FALSE(store().UpdateGraveyard([&](State& s) {
      if (c.burials_after < static_cast<int64_t>(s.Burials.size())) {
        s.Burials.resize(static_cast<size_t>(c.burials_after));
      }
      for (int64_t id = 22; id <= c.burials_after; ++id) {
        s.Burials.push_back(MakeBurial(id, "/w/" + std::to_string(id)));
      }
      return Error();
    }));
    undo();
    const State after = Committed();
    EXPECT_FALSE(fsys::exists(old)) << "collected";
    std::vector<std::string> snapshots = {b.Graveyard->File, after.Graveyard->File};
    std::sort(snapshots.begin(), snapshots.end());
    EXPECT_EQ(names("graveyard."), snapshots);
    struct stat now {};
    ASSERT_EQ(::stat(file(after.Graveyard->File).c_str(), &now), 0);
    EXPECT_EQ(now.st_ino == was.st_ino, c.taken);
    EXPECT_EQ(now.st_mode & 07777, 0600u);
    if (c.seen) {
      EXPECT_EQ(c.seen(), old_bytes);
    }
    auto read = store().Read();
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(static_cast<int64_t>(read->Burials.size()), c.burials_after);
  }
}

// Reads the whole ledger as a new process does, and writes what came of it to a file: the number
// of burials, or the error. args: data directory, result file.
YELD_CHILD(read_ledger) {
  auto read = Store{.Home = args.at(0)}.Read();
  std::ofstream(args.at(1)) << (read ? std::to_string(read->Burials.size())
                                     : read.error().Message());
  return 0;
}

// XDG_RUNTIME_DIR set to a private folder of the test's own while in scope, so that what a
// process remembers there for the next is the test's alone.
struct privateRuntime {
  testing::TempDir folder;
  std::optional<std::string> before;
  privateRuntime() {
    fsys::permissions(folder.path(), fsys::perms::owner_all, fsys::perm_options::replace);
    if (const char* was = std::getenv("XDG_RUNTIME_DIR")) before = was;
    ::setenv("XDG_RUNTIME_DIR", folder.str().c_str(), 1);
  }
  ~privateRuntime() {
    if (before) {
      ::setenv("XDG_RUNTIME_DIR", before->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
};

// A later process that reads a snapshot a commit wrote takes the safety index store.json holds
// on the word of its private runtime folder only where the index is the very one that was
// written: every other index is checked against the snapshot, and fails as it always has, and a
// runtime folder's file that is not sound is taken for nothing.
TEST_F(LedgerUpdatePosix, ALaterReadingTakesOnlyTheIndexACommitWroteForItsSnapshot) {
  const privateRuntime scope;
  const testing::TempDir& runtime = scope.folder;
  const std::string mismatch = "graveyard safety index does not match committed snapshot";
  auto edit = [&](const char* pattern, const char* replacement) {
    return [&, pattern, replacement] {
      const std::string hot = bytes("store.json");
      const std::string edited = std::regex_replace(hot, std::regex(pattern), replacement);
      ASSERT_NE(edited, hot);
      write("store.json", edited);
    };
  };
  auto memo = [&] {
    for (const auto& e : fsys::directory_iterator(runtime.path())) {
      if (e.path().filename().string().starts_with("yeld-checked-")) return e.path();
    }
    return fsys::path();
  };
  struct Case {
    std::string name;
    std::function<void()> meddle;
    std::string want;
  };
  const Case cases[] = {
      {"as committed", [] {}, "3"},
      {"other keys", edit(R"("keys":\[[0-9]+)", R"("keys":[1)"), mismatch},
      {"other volumes", edit(R"("volumes":\["/"\])", R"("volumes":["/elsewhere/"])"), mismatch},
      {"other largest ID", edit(R"("maxId":[0-9]+)", R"("maxId":9)"), mismatch},
      {"other reservations", edit(R"("reservedAudit":[0-9]+)", R"("reservedAudit":5)"), mismatch},
      {"the runtime folder's file damaged",
       [&] {
         std::string text = testing::ReadFileBytes(memo());
         text[text.size() - 2] = text[text.size() - 2] == '0' ? '1' : '0';
         testing::WriteFileBytes(memo(), text);
       },
       "3"},
      {"a FIFO in its place",
       [&] {
         const fsys::path p = memo();
         fsys::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(home());
    for (const auto& e : fsys::directory_iterator(runtime.path())) fsys::remove(e.path());
    Seed({}, {MakeBurial(1, "/w/a")});
    for (int64_t id = 2; id <= 3; ++id) {
      ASSERT_FALSE(store().UpdateGraveyard([&](State& s) {
        s.Burials.push_back(MakeBurial(id, "/w/" + std::to_string(id)));
        return Error();
      }));
    }
    ASSERT_FALSE(memo().empty()) << "the commit remembered its index";
    c.meddle();
    const fsys::path result = dir_ / "result";
    auto child = testing::ChildProcess::Start("read_ledger", {home(), result.string()});
    ASSERT_TRUE(child) << child.error().Message();
    ASSERT_EQ(child->Wait(), 0);
    EXPECT_EQ(testing::ReadFileBytes(result), c.want);
  }
}

// Reads a ledger as a command's first reading does, lends it and gives it back, then makes one
// change to its burials in an update, as a burial or a resurrection goes on to do. args: data
// directory, the change, "kept" where the command keeps helpers.
YELD_CHILD(change_after_reading) {
  std::optional<fs::KeptHelpers> helpers;
  if (args.at(2) == "kept") helpers.emplace();
  const Store st{.Home = args.at(0)};
  auto lent = st.ReadLent();
  if (!lent) return 2;
  st.GiveBack(std::move(*lent));
  const std::string& change = args.at(1);
  const Error err = st.UpdateGraveyard([&](State& s) {
    Burial& b = s.Burials[7];
    if (change == "one added") {
      s.Burials.push_back(MakeBurial(s.Burials.back().ID + 1, "/w/new"));
    } else if (change == "a path changed") {
      b.Path = "/w/elsewhere";
    } else if (change == "an identity changed") {
      b.Identity->FileID = fmt::format("{:032x}", 999999);
    } else if (change == "an identity dropped") {
      b.Identity.reset();
    } else if (change == "one taken out") {
      s.Burials.erase(s.Burials.begin() + 7);
    }
    return Error();
  });
  return err ? 3 : 0;
}

// The commit that follows a reading which took a long graveyard's stored index on the word of
// the runtime folder (and so worked out no key) writes the index of the burials it commits,
// whatever the update changed, whether a kept helper or the commit itself works the keys out: a
// later process that checks the index in full against the snapshot accepts it.
TEST_F(LedgerUpdatePosix, ACommitAfterAReadingThatTookTheStoredIndexIndexesWhatItCommits) {
  const privateRuntime scope;
  const testing::TempDir& runtime = scope.folder;
  auto forgetChecked = [&] {
    size_t removed = 0;
    for (const auto& e : fsys::directory_iterator(runtime.path())) {
      if (e.path().filename().string().starts_with("yeld-checked-")) removed += fsys::remove(e.path());
    }
    return removed;
  };
  // Enough burials that their keys are worked out on helpers.
  constexpr int64_t kBurials = 5000;
  std::vector<Burial> burials;
  for (int64_t id = 1; id <= kBurials; ++id) {
    burials.push_back(MakeBurial(id, fmt::format("/w/d{}/f{}", id % 7, id)));
  }
  struct Case {
    std::string change;
    int64_t burials_after;
  };
  const Case cases[] = {
      {"nothing", kBurials},          {"one added", kBurials + 1},
      {"a path changed", kBurials},   {"an identity changed", kBurials},
      {"an identity dropped", kBurials}, {"one taken out", kBurials - 1},
  };
  for (const char* helpers : {"kept", "none"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(helpers) + ", " + c.change);
      fsys::remove_all(home());
      forgetChecked();
      Seed({}, burials);
      ASSERT_FALSE(store().UpdateGraveyard([](State& s) {
        s.Burials.back().Note = "committed again";
        return Error();
      }));
      auto child = testing::ChildProcess::Start("change_after_reading", {home(), c.change, helpers});
      ASSERT_TRUE(child) << child.error().Message();
      ASSERT_EQ(child->Wait(), 0);
      // The next reading has no word to take, and indexes the snapshot itself.
      ASSERT_GT(forgetChecked(), 0u) << "the commit remembered its index";
      const fsys::path result = dir_ / "result";
      auto reader = testing::ChildProcess::Start("read_ledger", {home(), result.string()});
      ASSERT_TRUE(reader) << reader.error().Message();
      ASSERT_EQ(reader->Wait(), 0);
      EXPECT_EQ(testing::ReadFileBytes(result), std::to_string(c.burials_after));
    }
  }
}

// A lock file planted as a link (to a file or to nothing) is never followed: no file appears at
// its target and the lock is refused; a FIFO is refused without waiting.
TEST_F(LedgerUpdatePosix, LockFilesAreNeverOpenedThroughALink) {
  Seed({MakeItem(1, "/w/a")}, {});
  const fsys::path target = dir_ / "elsewhere.lock";
  const std::string refused = "open " + file("store.lock").string() + ": not a regular file";
  fsys::remove(file("store.lock"));
  fsys::create_symlink(target, file("store.lock"));
  EXPECT_EQ(ErrorText(store().ReadHot()), "lock store.lock: " + refused);
  EXPECT_FALSE(fsys::exists(target)) << "created through the link";
  testing::WriteFileBytes(target, "");
  EXPECT_EQ(store().UpdateHot([](State&) { return Error(); }).Message(),
            "lock store.lock: " + refused);
  EXPECT_EQ(ErrorText(store().TryLock(kStoreLock)), "lock store.lock: " + refused);

  fsys::remove(file("store.lock"));
  ASSERT_EQ(::mkfifo(file("store.lock").c_str(), 0600), 0);
  std::string got;
  ExpectPrompt(file("store.lock").string(), [&] { got = ErrorText(store().ReadHot()); });
  EXPECT_EQ(got, "lock store.lock: " + refused);

  // The path-based locks refuse a link in the lock file's place too.
  fsys::remove(file("store.lock"));
  fsys::create_symlink(target, file("sweep.lock"));
  EXPECT_EQ(ErrorText(TryLockExclusive(file("sweep.lock").string())),
            "open " + file("sweep.lock").string() + ": not a regular file");
}

}  // namespace
}  // namespace yeld::ledger
