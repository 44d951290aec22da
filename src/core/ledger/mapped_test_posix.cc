#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/datadir.h"
#include "core/ledger/internal.h"
#include "core/ledger/mapped.h"
#include "support/temp_dir.h"

namespace yeld::ledger {
namespace {

struct MappedFixture : ::testing::Test {
  testing::TempDir dir;
  Store store{.Home = (dir / "data").string()};

  void SetUp() override { ASSERT_FALSE(store.WithLock(kStoreLock, true, [] { return Error(); })); }
  std::string path(const char* name) const { return store.PathOf(name); }
};

// Whatever stands in the file's place, the mapped read gives what the copying read gives: the
// same text, or the same error, and never waits on a FIFO.
TEST_F(MappedFixture, GivesWhatTheCopyingReadGives) {
  std::string large(size_t{3} << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  testing::WriteFileBytes(path("text.json"), R"({"version":18,"items":[]})");
  testing::WriteFileBytes(path("large.json"), large);
  testing::WriteFileBytes(path("empty.json"), "");
  std::filesystem::create_symlink(path("text.json"), path("link.json"));
  ASSERT_EQ(::mkfifo(path("fifo.json").c_str(), 0600), 0);
  std::filesystem::create_directory(path("folder.json"));
  for (const char* name :
       {"text.json", "large.json", "empty.json", "link.json", "fifo.json", "folder.json", "none.json"}) {
    auto copied = readData(store, name);
    auto mapped = mapData(store, name);
    ASSERT_EQ(bool(copied), bool(mapped)) << name;
    if (copied) {
      EXPECT_TRUE(mapped->Text() == *copied) << name;
    } else {
      EXPECT_EQ(mapped.error().Message(), copied.error().Message()) << name;
      EXPECT_EQ(Is(mapped.error(), fs::ErrNotFound), Is(copied.error(), fs::ErrNotFound)) << name;
    }
  }
}

// While the mapped text is held nobody can cut the file short under it: an open for writing
// waits (here, opened without waiting, it is refused) until the text is let go. A file someone
// holds open for writing is read as a copy.
TEST_F(MappedFixture, TheFileCannotBeCutShortWhileItsTextIsHeld) {
  testing::WriteFileBytes(path("probe"), "");
  const int probe = ::open(path("probe").c_str(), O_RDONLY);
  ASSERT_GE(probe, 0);
  const bool leases = ::fcntl(probe, F_SETLEASE, F_RDLCK) == 0;
  ::close(probe);
  if (!leases) GTEST_SKIP() << "the temporary folder's file system grants no read leases";
  const std::string bytes(size_t{1} << 20, 'x');
  testing::WriteFileBytes(path("store.json"), bytes);
  {
    auto mapped = mapData(store, kStoreFile);
    ASSERT_TRUE(mapped) << mapped.error().Message();
    const int writer = ::open(path("store.json").c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    EXPECT_LT(writer, 0) << "the file was opened for writing under its mapped text";
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_TRUE(mapped->Text() == bytes);
    mappedText moved = std::move(*mapped);
    EXPECT_TRUE(moved.Text() == bytes);
  }
  const int writer = ::open(path("store.json").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0) << "let go with its text: " << std::strerror(errno);
  auto copied = mapData(store, kStoreFile);
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_TRUE(copied->Text() == bytes);
  ::close(writer);
}

// A file mapped ahead of its reading stands for the file named only while it is that very file
// and nobody has asked to write it.
TEST_F(MappedFixture, AFileMappedAheadIsStillHeldOnlyWhileNothingCouldHaveChangedIt) {
  testing::WriteFileBytes(path("probe"), "");
  const int probe = ::open(path("probe").c_str(), O_RDONLY);
  ASSERT_GE(probe, 0);
  const bool leases = ::fcntl(probe, F_SETLEASE, F_RDLCK) == 0;
  ::close(probe);
  if (!leases) GTEST_SKIP() << "the temporary folder's file system grants no read leases";
  const std::string bytes(size_t{1} << 16, 'x');
  const struct {
    const char* what;
    std::function<void()> meanwhile;
    bool held;
  } cases[] = {
      {"left alone", [] {}, true},
      {"read by someone else", [&] { EXPECT_EQ(readData(store, kStoreFile).value_or(""), bytes); }, true},
      {"opened to be written",
       [&] {
         const int writer = ::open(path("store.json").c_str(), O_WRONLY | O_NONBLOCK);
         EXPECT_LT(writer, 0);
         if (writer >= 0) ::close(writer);
       },
       false},
      {"replaced",
       [&] {
         testing::WriteFileBytes(path("other"), bytes);
         std::filesystem::rename(path("other"), path("store.json"));
       },
       false},
      {"removed", [&] { std::filesystem::remove(path("store.json")); }, false},
      {"swapped for a link to itself",
       [&] {
         std::filesystem::rename(path("store.json"), path("kept"));
         std::filesystem::create_symlink(path("kept"), path("store.json"));
       },
       false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path("store.json"));
    std::filesystem::remove(path("kept"));
    testing::WriteFileBytes(path("store.json"), bytes);
    auto held = mapHeld(store, kStoreFile);
    ASSERT_TRUE(held) << c.what;
    EXPECT_TRUE(held->Text() == bytes) << c.what;
    c.meanwhile();
    EXPECT_EQ(stillHeld(*held, store, kStoreFile), c.held) << c.what;
  }
  // What mapData would read as a copy or refuse is not mapped ahead at all.
  std::filesystem::remove(path("store.json"));
  EXPECT_FALSE(mapHeld(store, kStoreFile));
  testing::WriteFileBytes(path("store.json"), "");
  EXPECT_FALSE(mapHeld(store, kStoreFile));
  std::filesystem::remove(path("store.json"));
  ASSERT_EQ(::mkfifo(path("store.json").c_str(), 0600), 0);
  EXPECT_FALSE(mapHeld(store, kStoreFile));
}


bool grantsLeases(const std::string& probe_path) {
  testing::WriteFileBytes(probe_path, "");
  const int probe = ::open(probe_path.c_str(), O_RDONLY);
  if (probe < 0) return false;
  const bool leases = ::fcntl(probe, F_SETLEASE, F_RDLCK) == 0;
  ::close(probe);
  return leases;
}

// Whether the memory at p is offered for huge pages, as the system's map of this process tells.
bool offeredForHugePages(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t begin = 0, end = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &begin, &end) == 2 &&
        line.find(':') > line.find(' ')) {
      inside = begin <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.find(" hg") != std::string::npos;
    }
  }
  return false;
}

// Memory of `mib` MiB starting on a huge page's edge, unmapped again at the end.
struct alignedRoom {
  size_t size;
  void* mapped = nullptr;
  char* begin = nullptr;
  explicit alignedRoom(size_t mib) : size(mib << 20) {
    constexpr size_t kHuge = size_t{2} << 20;
    mapped = ::mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) {
      begin = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(mapped) + kHuge - 1) & ~(kHuge - 1));
    }
  }
  ~alignedRoom() {
    if (mapped != MAP_FAILED) ::munmap(mapped, size + (size_t{2} << 20));
  }
};

// The heap's room and a list are offered for huge pages only where the ledger is large: for a
// small one the fewer faults gain nothing, and each huge page may make the system compact its
// memory first.
TEST_F(MappedFixture, HugePagesAreOfferedOnlyForALargeLedger) {
  {
    alignedRoom probe(4);
    ASSERT_NE(probe.begin, nullptr);
    if (::madvise(probe.begin, probe.size, MADV_HUGEPAGE) != 0 || !offeredForHugePages(probe.begin)) {
      GTEST_SKIP() << "this system offers no huge pages on request";
    }
  }
  testing::WriteFileBytes(path("small.json"), std::string(kHeapHugePagesFrom - 1, ' '));
  testing::WriteFileBytes(path("large.json"), std::string(kHeapHugePagesFrom, ' '));
  const struct {
    const char* what;
    std::function<void(alignedRoom& list)> run;
    bool heap, list;
  } cases[] = {
      {"a small ledger read", [&](alignedRoom&) { (void)readData(store, "small.json"); }, false, false},
      {"a small ledger mapped", [&](alignedRoom&) { (void)mapData(store, "small.json"); }, false, false},
      {"a short list", [](alignedRoom& l) { adviseHugePages(l.begin, kHugePagesFrom - 1); }, false, false},
      {"a large ledger read", [&](alignedRoom&) { (void)readData(store, "large.json"); }, true, false},
      {"a large ledger mapped", [&](alignedRoom&) { (void)mapData(store, "large.json"); }, true, false},
      {"a long list", [](alignedRoom& l) { adviseHugePages(l.begin, l.size); }, true, true},
  };
  for (const auto& c : cases) {
    alignedRoom heap(8), list(kHugePagesFrom >> 20);
    ASSERT_NE(heap.begin, nullptr);
    ASSERT_NE(list.begin, nullptr);
    keepHeapRoomForHugePages(heap.begin, heap.size);
    c.run(list);
    EXPECT_EQ(offeredForHugePages(heap.begin), c.heap) << c.what;
    EXPECT_EQ(offeredForHugePages(list.begin), c.list) << c.what;
    keepHeapRoomForHugePages(nullptr, 0);
  }
}

// A place found in store.json, remembered in a private runtime folder of the test's own.
struct RememberedFixture : MappedFixture {
  testing::TempDir runtime;
  std::optional<std::string> was;
  const heldSpan span{10, 20};

  void SetUp() override {
    MappedFixture::SetUp();
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) was = v;
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
    if (!grantsLeases(path("probe"))) GTEST_SKIP() << "the temporary folder's file system grants no read leases";
  }
  void TearDown() override {
    if (was) {
      ::setenv("XDG_RUNTIME_DIR", was->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  std::optional<heldSpan> recalled() {
    auto held = mapHeld(store, kStoreFile);
    if (!held) return std::nullopt;
    return recallSpan(*held, store, kStoreFile);
  }
  void remember(heldSpan at) {
    auto held = mapHeld(store, kStoreFile);
    ASSERT_TRUE(held);
    rememberSpan(*held, store, kStoreFile, at);
  }
  // Remembers the place once the file's last change lies far enough back to be told from any
  // later one: after a file system tick, which the test cannot know, so it tries for a while.
  void rememberSettled() {
    for (int tries = 0; tries < 300 && !recalled(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      remember(span);
    }
    ASSERT_TRUE(recalled()) << "nothing was remembered";
  }
  std::vector<std::filesystem::path> memos() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(runtime.path())) out.push_back(e.path());
    return out;
  }
};

std::string bytesOf(char c) { return "{\"items\":[" + std::string(40, c) + "]}"; }

// A place is recalled only for the very file it was found in, unchanged since: any change to it
// afterwards, in place or by putting another file there, leaves nothing recalled.
TEST_F(RememberedFixture, IsRecalledOnlyForTheVeryFileUnchanged) {
  const struct {
    const char* what;
    std::function<void()> change;
    bool recalled;
  } cases[] = {
      {"left alone", [] {}, true},
      {"read by someone else", [&] { (void)readData(store, kStoreFile); }, true},
      {"rewritten in place, same size", [&] { testing::WriteFileBytes(path("store.json"), bytesOf('y')); }, false},
      {"rewritten in place, same bytes", [&] { testing::WriteFileBytes(path("store.json"), bytesOf('x')); }, false},
      {"replaced by a file of the same size", [&] { testing::ReplaceFileBytes(path("store.json"), bytesOf('y')); }, false},
      {"grown", [&] { testing::WriteFileBytes(path("store.json"), bytesOf('x') + " "); }, false},
      {"touched", [&] { std::filesystem::last_write_time(path("store.json"), std::filesystem::file_time_type::clock::now()); }, false},
      {"its mode changed", [&] { ASSERT_EQ(::chmod(path("store.json").c_str(), 0644), 0); }, false},
      {"removed and written anew", [&] {
         std::filesystem::remove(path("store.json"));
         testing::WriteFileBytes(path("store.json"), bytesOf('x'));
       }, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path("store.json"));
    testing::WriteFileBytes(path("store.json"), bytesOf('x'));
    ASSERT_EQ(::chmod(path("store.json").c_str(), 0600), 0);
    rememberSettled();
    c.change();
    // Long enough for any change to be told apart, were the check to wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto got = recalled();
    ASSERT_EQ(got.has_value(), c.recalled) << c.what;
    if (got) {
      EXPECT_TRUE(got->begin == span.begin && got->end == span.end) << c.what;
    }
  }
}

// A file changed within the tick before its place is found is not remembered: a rewrite of the
// same size in the same tick keeps every time and size it has, and would go unseen.
TEST_F(RememberedFixture, AFileJustChangedIsNotRemembered) {
  // Only rounds whose write and remembering follow each other within a few milliseconds say
  // anything: on a loaded machine the test may be set aside for longer than a tick in between.
  int timely = 0;
  for (int round = 0; round < 200 && timely < 10; ++round) {
    for (const auto& m : memos()) std::filesystem::remove(m);
    const auto began = std::chrono::steady_clock::now();
    testing::WriteFileBytes(path("store.json"), bytesOf('x'));
    remember(span);
    if (std::chrono::steady_clock::now() - began > std::chrono::milliseconds(3)) continue;
    ++timely;
    EXPECT_TRUE(memos().empty()) << "round " << round;
    testing::WriteFileBytes(path("store.json"), bytesOf('y'));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_FALSE(recalled()) << "round " << round;
  }
}

// What the runtime folder holds is checked, never trusted: a memo altered in any way, or put
// there by anyone but this user, or anything else in its place, is taken for none; and where
// there is no private runtime folder nothing is remembered, without an error.
TEST_F(RememberedFixture, WhatIsNotSoundIsTakenForNothing) {
  testing::WriteFileBytes(path("store.json"), bytesOf('x'));
  rememberSettled();
  const std::vector<std::filesystem::path> found = memos();
  ASSERT_EQ(found.size(), 1u);
  const std::filesystem::path memo = found[0];
  const std::string good = testing::ReadFileBytes(memo);
  std::vector<std::string> fields;
  for (size_t at = 0; at < good.size();) {
    const size_t space = good.find_first_of(" \n", at);
    fields.push_back(good.substr(at, space - at));
    at = space + 1;
  }
  ASSERT_GE(fields.size(), 15u) << good;
  // The line with the fields given replaced, each counted from the file's device.
  auto with = [&](std::vector<std::pair<size_t, std::string>> changed) {
    std::vector<std::string> f = fields;
    for (auto& [k, value] : changed) f.at(4 + k) = value;
    std::string line;
    for (const std::string& v : f) line += (line.empty() ? "" : " ") + v;
    return line + "\n";
  };
  auto plus = [&](size_t k) { return with({{k, std::to_string(std::stoull(fields.at(4 + k)) + 1)}}); };
  auto put = [&](std::string text) { return [&memo, text] { testing::WriteFileBytes(memo, text); }; };
  const struct {
    const char* what;
    std::function<void()> put;
    bool remembered_again;  // when a place is found anew
  } cases[] = {
      {"another device", put(plus(0)), true},
      {"another inode", put(plus(1)), true},
      {"another size", put(plus(2)), true},
      {"another modification time", put(plus(4)), true},
      {"another change time", put(plus(6)), true},
      {"found as the file changed", put(with({{7, fields.at(4 + 5)}, {8, fields.at(4 + 6)}})), true},
      {"found before the file changed", put(with({{7, "0"}})), true},
      {"a place past the file's end", put(with({{10, "4000"}})), true},
      {"an empty place", put(with({{10, fields.at(4 + 9)}})), true},
      {"a negative field", put(with({{9, "-1"}})), true},
      {"a field too large", put(with({{9, "99999999999999999999999"}})), true},
      {"another tag", put("x" + good), true},
      {"cut short", put(good.substr(0, good.size() / 2)), true},
      {"without its line's end", put(good.substr(0, good.size() - 1)), true},
      {"with more after it", put(good + good), true},
      {"long", put(good.substr(0, good.size() - 1) + std::string(4096, ' ') + "\n"), true},
      {"empty", put(""), true},
      {"writable by others", [&] { ASSERT_EQ(::chmod(memo.c_str(), 0666), 0); }, true},
      {"a link to a sound memo",
       [&] {
         testing::WriteFileBytes(runtime / "elsewhere", good);
         std::filesystem::remove(memo);
         std::filesystem::create_symlink(runtime / "elsewhere", memo);
       },
       true},
      {"a FIFO",
       [&] {
         std::filesystem::remove(memo);
         ASSERT_EQ(::mkfifo(memo.c_str(), 0600), 0);
       },
       true},
      {"a folder",
       [&] {
         std::filesystem::remove(memo);
         std::filesystem::create_directory(memo);
       },
       false},
      {"a runtime folder others may write",
       [&] {
         std::filesystem::permissions(runtime.path(), std::filesystem::perms::all,
                                      std::filesystem::perm_options::replace);
       },
       false},
      {"a runtime folder that is a link",
       [&] {
         std::filesystem::create_symlink(runtime.path(), dir / "runtime-link");
         ::setenv("XDG_RUNTIME_DIR", (dir / "runtime-link").c_str(), 1);
       },
       false},
      {"a relative runtime folder",
       [&] { ::setenv("XDG_RUNTIME_DIR", runtime.path().filename().c_str(), 1); }, false},
      {"no runtime folder", [&] { ::unsetenv("XDG_RUNTIME_DIR"); }, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(memo);
    std::filesystem::remove(runtime / "elsewhere");
    std::filesystem::remove(dir / "runtime-link");
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
    testing::WriteFileBytes(memo, good);
    ASSERT_EQ(::chmod(memo.c_str(), 0600), 0);
    ASSERT_TRUE(recalled()) << c.what;
    c.put();
    EXPECT_FALSE(recalled()) << c.what;
    // Taken for none, it is written anew where that can soundly be done.
    remember(span);
    EXPECT_EQ(recalled().has_value(), c.remembered_again) << c.what;
  }
  // A place that is not in the file is not remembered at all.
  std::filesystem::remove_all(memo);
  ::setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  remember({5, 5});
  remember({0, 4000});
  EXPECT_TRUE(memos().empty());
}

}  // namespace
}  // namespace yeld::ledger
