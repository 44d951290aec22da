#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/kept_helpers.h"
#include "core/ledger/internal.h"
#include "core/ledger/mapped.h"
#include "core/ledger/store.h"
#include "core/ledger/wellformed.h"
#include "support/temp_dir.h"

namespace yeld::ledger {
namespace {

namespace fsys = std::filesystem;

void setRuntime(const std::string& value) {
#ifdef _WIN32
  (void)::_putenv_s("XDG_RUNTIME_DIR", value.c_str());
#else
  ::setenv("XDG_RUNTIME_DIR", value.c_str(), 1);
#endif
}

void unsetRuntime() {
#ifdef _WIN32
  (void)::_putenv_s("XDG_RUNTIME_DIR", "");
#else
  ::unsetenv("XDG_RUNTIME_DIR");
#endif
}

// XDG_RUNTIME_DIR set to a private folder of the test's own while in scope, where what a read
// checked is remembered for the next.
struct privateRuntime {
  testing::TempDir folder;
  std::optional<std::string> before;
  privateRuntime() {
    if (const char* was = std::getenv("XDG_RUNTIME_DIR")) before = was;
    std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    setRuntime(folder.str());
  }
  ~privateRuntime() {
    if (before) {
      setRuntime(*before);
    } else {
      unsetRuntime();
    }
  }
  size_t memos() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder.path())) ++n;
    return n;
  }
  void forget() const {
    for (const auto& e : std::filesystem::directory_iterator(folder.path())) std::filesystem::remove(e.path());
  }
};

struct HotReads : ::testing::Test {
  testing::TempDir dir;
  const Store store{.Home = (dir.path() / "data").string()};
  const fsys::path file = dir.path() / "data" / "store.json";

  void TearDown() override { forgetHot(); }

  static Item item(State& s, std::string path) {
    Item i;
    i.ID = *s.TakeID();
    i.Rev = 1;
    i.Path = std::move(path);
    i.Source = "cli";
    return i;
  }
  // What ReadNotices gives, as one value.
  std::optional<State> notices() const {
    auto read = store.ReadNotices();
    EXPECT_TRUE(read) << read.error().Message();
    return read ? *read : std::nullopt;
  }
};

// Right after this process wrote store.json, the notices are told from what it wrote: they must
// be what a reading of the file gives, whatever the change left in them.
TEST_F(HotReads, TheNoticesOfWhatThisProcessWroteAreWhatTheFileTells) {
  const Time at = FromUnix(1700000000) + std::chrono::nanoseconds(123456789);
  const struct {
    const char* what;
    std::function<void(State&)> change;
  } cases[] = {
      {"an item only", [](State& s) { s.Items.push_back(item(s, "/w/a.log")); }},
      {"a receipt to tell",
       [&](State& s) {
         Item i = item(s, "/w/b.log");
         s.AutoReceipts.push_back({i.ID, "auto", "/w", "s1", at, false});
         s.Items.push_back(i);
       }},
      {"the receipt told", [](State& s) { s.AutoReceipts.back().Told = true; }},
      {"a project's consent and odd names",
       [&](State& s) {
         s.Projects["/w/\"q\"\\\t\u2028"] = {"approved", at};
         s.AutoReceipts.push_back({s.Items.back().ID, "created", "/w/\u77f3", "s\n2", at, false});
       }},
      {"a proposal",
       [&](State& s) {
         Proposal p;
         p.ID = *s.TakeID();
         p.Kind = "leftovers";
         p.Project = "/w";
         p.Session = "s1";
         p.CreatedAt = at;
         p.Notified = {"s1"};
         s.Proposals.push_back(p);
       }},
      {"nothing", [](State&) {}},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(store.UpdateHot([&](State& s) {
      c.change(s);
      return Error();
    })) << c.what;
    const std::optional<State> told = notices();
    forgetHot();
    const std::optional<State> read = notices();
    ASSERT_TRUE(told && read) << c.what;
    EXPECT_TRUE(*told == *read) << c.what;
  }
  // Bytes another writer put in place are read from the file, not from what was written.
  ASSERT_FALSE(store.UpdateHot([](State& s) {
    s.AutoReceipts.back().Session = "one";
    return Error();
  }));
  std::string bytes = testing::ReadFileBytes(file);
  const size_t one = bytes.find("\"one\"");
  ASSERT_NE(one, std::string::npos);
  bytes.replace(one, 5, "\"two\"");
  testing::WriteFileBytes(file, bytes);
  const std::optional<State> rewritten = notices();
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->AutoReceipts.back().Session, "two");
}

// A reading for an update keeps what it decoded for that update: the update sees exactly what it
// would have read from the file, and what another writer put there in between.
TEST_F(HotReads, AnUpdateAfterAReadingForItSeesTheFileAsItStands) {
  ASSERT_FALSE(store.UpdateHot([](State& s) {
    s.Items.push_back(item(s, "/w/one"));
    return Error();
  }));
  forgetHot();
  auto add = [](State& s) {
    s.Items.push_back(item(s, "/w/added"));
    return Error();
  };
  const std::string before = testing::ReadFileBytes(file);
  auto plain = store.ReadHot();
  ASSERT_TRUE(plain) << plain.error().Message();
  ASSERT_FALSE(store.UpdateHot(add));
  const std::string expected = testing::ReadFileBytes(file);

  testing::WriteFileBytes(file, before);
  forgetHot();
  auto kept = store.ReadHotForUpdate();
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_TRUE(*kept == *plain);
  ASSERT_FALSE(store.UpdateHot(add));
  EXPECT_EQ(testing::ReadFileBytes(file), expected);

  testing::WriteFileBytes(file, before);
  forgetHot();
  ASSERT_TRUE(store.ReadHotForUpdate());
  std::string other = before;
  const size_t at = other.find("/w/one");
  ASSERT_NE(at, std::string::npos);
  other.replace(at, 6, "/w/two");
  testing::WriteFileBytes(file, other);
  ASSERT_FALSE(store.UpdateHot([](State& s) {
    EXPECT_EQ(s.Items.at(0).Path, "/w/two");
    return Error();
  }));
}

// Notices read ahead are taken only while store.json is still the file read: otherwise, and for
// another data directory, ReadNotices reads the file as it stands, with the same verdict.
TEST_F(HotReads, NoticesReadAheadAreThoseOfTheFileAsItStands) {
  auto proposal = [](const char* session) {
    return [session](State& s) {
      s.Items.push_back(item(s, std::string("/w/") + session));
      Proposal p;
      p.ID = *s.TakeID();
      p.Kind = "leftovers";
      p.Project = "/w";
      p.Session = session;
      p.CreatedAt = FromUnix(1700000000);
      s.Proposals.push_back(p);
      return Error();
    };
  };
  auto sessions = [&] {
    std::vector<std::string> out;
    if (auto n = notices()) {
      for (const Proposal& p : n->Proposals) out.push_back(p.Session);
    } else {
      out.push_back("nothing");  // no file, or one that does not read
    }
    return out;
  };
  ASSERT_FALSE(store.UpdateHot(proposal("one")));
  const std::string written = testing::ReadFileBytes(file);
  const struct {
    const char* what;
    std::function<void()> meanwhile;  // after the read ahead began
    std::vector<std::string> told;
  } cases[] = {
      {"left alone", [] {}, {"one"}},
      {"replaced by this process", [&] { ASSERT_FALSE(store.UpdateHot(proposal("two"))); },
       {"one", "two"}},
      {"replaced by another writer",
       [&] {
         std::string other = written;
         other.replace(other.find("\"one\""), 5, "\"new\"");
         testing::WriteFileBytes(dir.path() / "other.json", other);
         fsys::rename(dir.path() / "other.json", file);
       },
       {"new"}},
      {"replaced by a broken file",
       [&] {
         testing::WriteFileBytes(dir.path() / "other.json", written.substr(0, written.size() / 2));
         fsys::rename(dir.path() / "other.json", file);
       },
       {"nothing"}},
      {"removed", [&] { fsys::remove(file); }, {"nothing"}},
  };
  // Without kept helpers the file is read as the scope begins; with them, on a helper, which
  // has most often begun by the time the file is changed (if not, the read is given up and made
  // when asked for, which tells the same). A file whose items were checked before is read as
  // the scope begins, helpers or not.
  std::optional<privateRuntime> runtime;
  for (const bool remembered : {false, true}) {
    // Where nothing is held (Windows), nothing is remembered between processes either.
    if (remembered && !mapsHeld()) continue;
    if (remembered) runtime.emplace();
    for (const bool helped : {false, true}) {
      for (const auto& c : cases) {
        testing::WriteFileBytes(file, written);
        forgetHot();
        if (remembered) {
          runtime->forget();
          for (int tries = 0; tries < 300 && runtime->memos() == 0; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(store.ReadNotices());
          }
          ASSERT_EQ(runtime->memos(), 1u) << c.what;
        }
        {
          std::optional<fs::KeptHelpers> helpers;
          if (helped) helpers.emplace();
          NoticesAhead ahead(store);
          if (helped) std::this_thread::sleep_for(std::chrono::milliseconds(30));
          c.meanwhile();
          const std::string how = std::string(helped ? ", on a helper" : "") +
                                  (remembered ? ", checked before" : "");
          EXPECT_EQ(sessions(), c.told) << c.what << how;
          // Taken once: a second look reads the file again.
          EXPECT_EQ(sessions(), c.told) << c.what << how;
        }
        forgetHot();
        EXPECT_EQ(sessions(), c.told) << c.what << ", without reading ahead";
      }
    }
  }
  // Read ahead for another data directory, or never asked for: the file is read as it stands.
  testing::WriteFileBytes(file, written);
  forgetHot();
  testing::TempDir elsewhere;
  { NoticesAhead other(Store{.Home = elsewhere.path().string()}); EXPECT_EQ(sessions(), std::vector<std::string>{"one"}); }
  { NoticesAhead unasked(store); }
  EXPECT_EQ(sessions(), std::vector<std::string>{"one"});
}


// Between processes, the items of a store.json checked once are not checked again while it is
// the very same file: whatever is put in its place or written into it afterwards, and whatever
// was checked, the notices told are those a full reading of the file as it stands tells.
TEST_F(HotReads, NoticesOfAFileCheckedBeforeAreThoseOfTheFileAsItStands) {
  if (!mapsHeld()) GTEST_SKIP() << "nothing is held on this system, so nothing is remembered";
  const privateRuntime runtime;

  ASSERT_FALSE(store.UpdateHot([](State& s) {
    for (int i = 0; i < 200; ++i) s.Items.push_back(item(s, "/w/d/f" + std::to_string(i) + ".log"));
    Proposal p;
    p.ID = *s.TakeID();
    p.Kind = "leftovers";
    p.Project = "/w";
    p.Session = "one";
    p.CreatedAt = FromUnix(1700000000);
    s.Proposals.push_back(p);
    s.AutoReceipts.push_back({s.Items.back().ID, "auto", "/w", "one", FromUnix(1700000000), false});
    return Error();
  }));
  forgetHot();
  const std::string intact = testing::ReadFileBytes(file);
  auto memos = [&] { return runtime.memos(); };
  // Read until what was checked is remembered: once the file's last change lies a tick back.
  auto settle = [&] {
    for (int tries = 0; tries < 300 && memos() == 0; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      (void)notices();
    }
  };
  // The first `what` from the middle of the file on, or from its start.
  auto replace = [](std::string t, const std::string& what, const std::string& with,
                    bool from_start = false) {
    const size_t at = t.find(what, from_start ? 0 : t.size() / 2);
    EXPECT_NE(at, std::string::npos) << what;
    if (at != std::string::npos) t.replace(at, what.size(), with);
    return t;
  };
  auto fullyRead = [](const std::string& t) { return noticesOfText(t, false); };
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"intact", intact},
      {"the proposal's session changed", replace(intact, "\"one\"", "\"two\"", true)},
      {"a bad escape in an item", replace(intact, "/d", "\\q")},
      {"a NUL in an item", replace(intact, "/d", std::string("/\0", 2))},
      {"bytes not UTF-8 in an item", replace(intact, "/d", "/\xff")},
      {"CJK in an item", replace(intact, "/d/", "/\xe7\x9f\xb3")},
      {"an item not an object", replace(intact, "},{", "},7,{")},
      {"items not an array", replace(intact, "\"items\":[", "\"items\":{", true)},
      {"truncated", intact.substr(0, intact.size() / 2)},
      {"an empty record", "{}"},
  };
  for (const auto& c : cases) {
    const std::optional<State> expected = fullyRead(c.bytes);
    // Checked in the file intact, then written into it in place, or put in its place.
    for (const bool in_place : {true, false}) {
      runtime.forget();
      testing::WriteFileBytes(file, intact);
      settle();
      ASSERT_EQ(memos(), 1u) << c.what;
      if (in_place) {
        testing::WriteFileBytes(file, c.bytes);
      } else {
        testing::ReplaceFileBytes(file, c.bytes);
      }
      for (int read = 0; read < 2; ++read) {
        const std::optional<State> told = notices();
        ASSERT_EQ(told.has_value(), expected.has_value()) << c.what << (in_place ? ", in place" : "");
        if (told) {
          EXPECT_TRUE(*told == *expected) << c.what << (in_place ? ", in place" : "");
        }
        settle();  // the file as it stands remembered, where it is sound
      }
    }
  }
}

}  // namespace
}  // namespace yeld::ledger
