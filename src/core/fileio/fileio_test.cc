/*
 * Checks durable replacement, shared reading and file locks against real files, with a temporary
 * folder for each test. Fault tests swap a global step function for a failing or counting one, run
 * a write, then look at both the error and the bytes on disk. Tests that need a second process
 * start one of the child bodies registered here by name, and the two sides signal each other by
 * creating marker files. Swapped steps are shared by the whole process, so each swap sits in its
 * own block and ends before the test goes on to real writes.
 */
#include "core/fileio/fileio.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "core/fileio/steps.h"
#include "core/fs/fs.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace yeld::fileio {
namespace {

namespace stdfs = std::filesystem;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// Replaces one step function for the life of the value.
template <class Fn>
class StepOverride {
 public:
  // Fn is deduced from both arguments, so a bare lambda does not match a std::function slot;
  // callers wrap it in the exact type, or pass the slot itself as a copy of its present value.
  StepOverride(Fn& slot, Fn replacement) : slot_(slot), saved_(std::exchange(slot, replacement)) {}
  // Runs on an early return from a failed ASSERT too, so a fake step cannot leak into the next
  // test.
  ~StepOverride() { slot_ = std::move(saved_); }

 private:
  // Held by reference, so the slot must outlive this object; the step functions do, being globals.
  Fn& slot_;
  Fn saved_;
};

// One shared value returned by the fake steps and later looked for with Is, which shows that
// wrapping an error keeps its cause.
const Error kInjected("injected fault");

bool startsWith(const std::string& s, std::string_view prefix) { return s.starts_with(prefix); }

class DurableWriteTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  TempDir dir_;
};

TEST_F(DurableWriteTest, WritesAndReplaces) {
  const std::string target = path("store.json");
  // An Error is true when it holds a failure, so ASSERT_FALSE demands success here. A Result is
  // the other way round: true means it has a value.
  ASSERT_FALSE(WriteDurably(target, "first version, rather long"));
  EXPECT_EQ(ReadFileBytes(target), "first version, rather long");
  // Two bytes over 26: writing into the old file without truncating it would leave a tail of the
  // first version.
  ASSERT_FALSE(WriteDurably(target, "v2"));
  EXPECT_EQ(ReadFileBytes(target), "v2");
  // Empty content is a valid write that leaves an empty file.
  ASSERT_FALSE(WriteDurably(target, ""));
  EXPECT_EQ(ReadFileBytes(target), "");
  EXPECT_FALSE(stdfs::exists(target + ".tmp")) << "the temporary became the target";
}

// Begun writes are in place once finished, each flushed once (by Finish, or by Flush before it)
// before its rename; their names are left to one flush of the folder.
TEST_F(DurableWriteTest, BegunReplacementsAreInPlaceOnceFinished) {
  const std::string target = path("1-grave.json");
  WriteFileBytes(target, "old");
  int flushes = 0;
  {
    // The replacement counts and still does the real flush, so the writes behave as usual while
    // being watched.
    StepOverride s(syncFile, std::function<Error(const File&)>([&flushes](const File& f) {
                     ++flushes;
                     return f.Sync();
                   }));
    auto first = BeginReplacement(target, "new");
    auto second = BeginReplacement(path("2-grave.json"), "two");
    auto third = BeginReplacement(path("3-grave.json"), "three");
    ASSERT_TRUE(first && second && third);
    // Beginning a write leaves the target alone; the new bytes wait under the .tmp name until
    // Finish renames them.
    EXPECT_EQ(ReadFileBytes(target), "old");
    EXPECT_FALSE(stdfs::exists(path("2-grave.json")));
    EXPECT_FALSE(first->Finish());
    EXPECT_FALSE(second->Flush());
    EXPECT_FALSE(stdfs::exists(path("2-grave.json"))) << "a flushed write is not in place yet";
    EXPECT_FALSE(second->Finish()) << "and is put in place without a second flush";
    EXPECT_TRUE(second->Finish()) << "a finished write finishes no more";
    // Moves the third write into a local that dies at the end of this block, which drops it
    // unfinished: no flush, no rename, and its temporary stays on disk.
    PendingReplacement dropped = std::move(*third);
  }
  // One flush from first's Finish and one from second's Flush. The second write's Finish adds
  // none, and neither does the dropped third.
  EXPECT_EQ(flushes, 2);
  EXPECT_EQ(ReadFileBytes(target), "new");
  EXPECT_EQ(ReadFileBytes(path("2-grave.json")), "two");
  EXPECT_FALSE(stdfs::exists(target + ".tmp"));
  EXPECT_FALSE(stdfs::exists(path("3-grave.json"))) << "never finished";
  EXPECT_EQ(ReadFileBytes(path("3-grave.json.tmp")), "three");
  EXPECT_FALSE(SyncFolder(dir_.str()));
  Error missing = SyncFolder(path("no-such-dir"));
  EXPECT_TRUE(Is(missing, fs::ErrNotFound)) << missing.Message();

  Error failed;
  {
    // The rename is the step that puts content in place, so failing it must leave the target with
    // the bytes of the last finished write.
    StepOverride r(renameStore, std::function<Error(const Folder&, const std::string&,
                                                    const std::string&, const File&)>(
                                    [](const Folder&, const std::string&, const std::string&,
                                       const File&) { return kInjected; }));
    auto begun = BeginReplacement(target, "never lands");
    ASSERT_TRUE(begun);
    failed = begun->Finish();
  }
  EXPECT_TRUE(startsWith(failed.Message(), "replace store: ")) << failed.Message();
  EXPECT_EQ(ReadFileBytes(target), "new");
}

TEST_F(DurableWriteTest, FailureBeforeRenameKeepsOldContent) {
  // Pairs the step to break with the message prefix that tells a caller how far the write got.
  struct Case {
    const char* step;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"writeStoreBytes", "write store: "},
      {"syncFile", "flush store: "},
      {"renameStore", "replace store: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string target = path(std::string("t-") + c.step);
    WriteFileBytes(target, "old content");
    Error err;
    {
      // Each slot is first overridden with itself. That changes nothing but saves all three
      // values, so whichever slot is assigned below is put back when the block ends.
      StepOverride w(writeStoreBytes, writeStoreBytes);
      StepOverride s(syncFile, syncFile);
      StepOverride r(renameStore, renameStore);
      // Made a string_view so that == compares the text; on two const char pointers it would
      // compare addresses.
      std::string_view step = c.step;
      if (step == "writeStoreBytes") {
        // The content is 28 bytes, so 14 of them land in the temporary, a torn file that must not
        // become the target.
        writeStoreBytes = [](const File& f, std::string_view d) {
          // Half the bytes reach the temporary file before the failure.
          (void)f.WriteAll(d.substr(0, d.size() / 2));
          return kInjected;
        };
      } else if (step == "syncFile") {
        syncFile = [](const File&) { return kInjected; };
      } else {
        renameStore = [](const Folder&, const std::string&, const std::string&, const File&) {
          return kInjected;
        };
      }
      err = WriteDurably(target, "new content that never lands");
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(startsWith(err.Message(), c.prefix)) << err.Message();
    EXPECT_TRUE(Is(err, kInjected));
    // An unconfirmed commit means the new content may already be in place. Before the rename the
    // old content certainly still is, so the two failures must stay distinguishable.
    EXPECT_FALSE(IsCommitUnconfirmed(err));
    EXPECT_EQ(ReadFileBytes(target), "old content");
    EXPECT_TRUE(stdfs::exists(target + ".tmp")) << "the temporary is left behind";

    // The next write truncates the leftover and replaces the target.
    ASSERT_FALSE(WriteDurably(target, "short"));
    EXPECT_EQ(ReadFileBytes(target), "short");
    EXPECT_FALSE(stdfs::exists(target + ".tmp"));
  }
}

TEST_F(DurableWriteTest, LeftoverTemporaryLongerThanNewContentIsTruncated) {
  const std::string target = path("audit.json");
  // Without truncation the target would end up as the two new bytes followed by 4094 of these.
  WriteFileBytes(target + ".tmp", std::string(4096, 'x'));
  ASSERT_FALSE(WriteDurably(target, "{}"));
  EXPECT_EQ(ReadFileBytes(target), "{}");
}

TEST_F(DurableWriteTest, FailedFinalFlushIsUnconfirmedCommit) {
  const std::string target = path("store.json");
  WriteFileBytes(target, "old");
  Error err;
  {
    // This step comes after the rename, so its failure cannot undo the replacement: the write
    // reports an error although the new bytes are already visible.
    StepOverride s(syncReplacement, std::function<Error(const Folder&, const File&)>(
                                        [](const Folder&, const File&) { return kInjected; }));
    err = WriteDurably(target, "new bytes");
  }
  ASSERT_TRUE(err);
  // Callers add their own context to errors, so both the unconfirmed mark and the injected cause
  // must be found through a further wrapping.
  Error wrapped = Wrap(err, "save ledger");
  EXPECT_TRUE(IsCommitUnconfirmed(wrapped));
  EXPECT_TRUE(Is(wrapped, kInjected));
  EXPECT_EQ(err.Message(), "flush replaced file (commit unconfirmed): injected fault");
  EXPECT_EQ(ReadFileBytes(target), "new bytes") << "the new content is in place";
  // The same text in a plain error does not count: the mark is not recognised by its message.
  EXPECT_FALSE(IsCommitUnconfirmed(Error("flush replaced file (commit unconfirmed): x")));
  EXPECT_FALSE(IsCommitUnconfirmed(Error()));
}

TEST_F(DurableWriteTest, MissingFolderFailsAndCreatesNothing) {
  const std::string missing = path("no-such-dir");
  // The write fails at opening the folder, before there is a temporary, and does not create the
  // missing folder on the way.
  Error err = WriteDurably((stdfs::path(missing) / "store.json").string(), "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.Message(), "write store: open ")) << err.Message();
  EXPECT_TRUE(Is(err, fs::ErrNotFound));
  EXPECT_FALSE(stdfs::exists(missing));
}

TEST_F(DurableWriteTest, PathWithoutFileNameFails) {
  // The path ends in a separator, which leaves no last component to name the file.
  Error err = WriteDurably(dir_.str() + "/", "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.Message(), "write store: ")) << err.Message();
}

// The observation queue's use: an exclusive temporary, then a replacement into a subfolder.
TEST_F(DurableWriteTest, ReplaceDurablyWithinOpenFolder) {
  stdfs::create_directory(dir_ / "dead");
  WriteFileBytes(dir_ / "dead" / "q.json", "old dead entry");
  auto folder = OpenFolder(dir_.str());
  ASSERT_TRUE(folder) << folder.error().Message();

  auto file = folder->Open("q.json.ABC.tmp", OpenMode::kCreateNew);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_FALSE(file->WriteAll("queued"));
  auto again = folder->Open("q.json.ABC.tmp", OpenMode::kCreateNew);
  EXPECT_FALSE(again) << "an exclusive create refuses an existing name";

  // The open file is moved in, so the caller gives up the handle together with the temporary name.
  ASSERT_FALSE(ReplaceDurably(*folder, "q.json.ABC.tmp", "q.json", std::move(*file)));
  EXPECT_EQ(ReadFileBytes(dir_ / "q.json"), "queued");

  // The replacement takes the source as an open file, so an entry already on disk is opened first,
  // in the mode that neither creates nor truncates it.
  auto existing = folder->Open("q.json", OpenMode::kExisting);
  ASSERT_TRUE(existing) << existing.error().Message();
  // Names may reach into a subfolder of the open folder; here the entry overwrites an older one of
  // the same name.
  ASSERT_FALSE(ReplaceDurably(*folder, "q.json", "dead/q.json", std::move(*existing)));
  EXPECT_EQ(ReadFileBytes(dir_ / "dead" / "q.json"), "queued");
  EXPECT_FALSE(stdfs::exists(dir_ / "q.json"));

  ASSERT_FALSE(folder->Remove("dead/q.json"));
  EXPECT_FALSE(stdfs::exists(dir_ / "dead" / "q.json"));
  EXPECT_TRUE(Is(folder->Remove("dead/q.json"), fs::ErrNotFound));
  EXPECT_TRUE(Is(folder->Open("missing", OpenMode::kExisting).error(), fs::ErrNotFound));
}

// The replacement of derived files: renamed over the old one, and nothing flushed.
TEST_F(DurableWriteTest, ReplaceRenamesWithoutFlushing) {
  WriteFileBytes(dir_ / "index.json", "old");
  auto folder = OpenFolder(dir_.str());
  ASSERT_TRUE(folder) << folder.error().Message();
  auto file = folder->Open("index.json.tmp", OpenMode::kCreateTruncate);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_FALSE(file->WriteAll("new"));
  int flushes = 0;
  {
    // Both flushing steps are replaced by counters that report success, so a flush at either point
    // would show in the count without disturbing the result.
    StepOverride sync(syncFile, std::function<Error(const File&)>([&](const File&) {
                        ++flushes;
                        return Error();
                      }));
    StepOverride again(syncReplacement,
                       std::function<Error(const Folder&, const File&)>(
                           [&](const Folder&, const File&) {
                             ++flushes;
                             return Error();
                           }));
    Error err = Replace(*folder, "index.json.tmp", "index.json", std::move(*file));
    ASSERT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(flushes, 0);
  EXPECT_EQ(ReadFileBytes(dir_ / "index.json"), "new");
  EXPECT_FALSE(stdfs::exists(dir_ / "index.json.tmp"));
}

TEST_F(DurableWriteTest, NamesCannotLeaveTheFolder) {
  stdfs::create_directory(dir_ / "inner");
  WriteFileBytes(dir_ / "inner" / "a", "a");
  WriteFileBytes(dir_ / "outside", "outside");
  auto folder = OpenFolder((dir_ / "inner").string());
  ASSERT_TRUE(folder) << folder.error().Message();
  // Covers more than a leading parent step: one hidden further in, an absolute path, and ./a,
  // which is refused although it would resolve to a file inside the folder.
  const std::string bad[] = {"", "..", ".", "../outside", "x/../../outside", "./a",
                             (dir_ / "outside").string()};
  for (const auto& name : bad) {
    EXPECT_FALSE(folder->Open(name, OpenMode::kCreateTruncate)) << name;
    // Remove returns an Error, so true means refused, while the Result of Open above is false when
    // refused.
    EXPECT_TRUE(folder->Remove(name)) << name;
    for (auto replace : {ReplaceDurably, Replace}) {
      // Opened anew on each turn because the replacement takes the handle over. The existing mode
      // keeps the content, which the last check of this test relies on.
      auto file = folder->Open("a", OpenMode::kExisting);
      ASSERT_TRUE(file);
      Error err = replace(*folder, "a", name, std::move(*file));
      EXPECT_TRUE(startsWith(err.Message(), "replace store: invalid name")) << name << ": "
                                                                            << err.Message();
    }
  }
  EXPECT_EQ(ReadFileBytes(dir_ / "outside"), "outside");
  EXPECT_EQ(ReadFileBytes(dir_ / "inner" / "a"), "a");
}

TEST_F(DurableWriteTest, ReplaceFileRenamesWithinSourceFolder) {
  stdfs::create_directory(dir_ / "logs");
  stdfs::create_directory(dir_ / "elsewhere");
  WriteFileBytes(dir_ / "logs" / "audit.jsonl", "current");
  WriteFileBytes(dir_ / "logs" / "audit.jsonl.1", "previous");
  WriteFileBytes(dir_ / "elsewhere" / "audit.jsonl.1", "untouched");

  // The second path supplies only its last component: the file is renamed within logs, and the
  // file of that name in elsewhere stays as it was.
  ASSERT_FALSE(ReplaceFile((dir_ / "logs" / "audit.jsonl").string(),
                           (dir_ / "elsewhere" / "audit.jsonl.1").string()));
  EXPECT_FALSE(stdfs::exists(dir_ / "logs" / "audit.jsonl"));
  EXPECT_EQ(ReadFileBytes(dir_ / "logs" / "audit.jsonl.1"), "current");
  EXPECT_EQ(ReadFileBytes(dir_ / "elsewhere" / "audit.jsonl.1"), "untouched");

  // The first call renamed the source away, so this one has nothing to move; it must fail without
  // creating an empty source.
  Error err = ReplaceFile((dir_ / "logs" / "audit.jsonl").string(),
                          (dir_ / "logs" / "audit.jsonl.1").string());
  EXPECT_TRUE(Is(err, fs::ErrNotFound)) << err.Message();
  EXPECT_FALSE(stdfs::exists(dir_ / "logs" / "audit.jsonl")) << "a missing source is not created";
}

TEST(ReadSharedTest, ReadsWholeFile) {
  TempDir dir;
  std::string big(200000, '\0');
  // Seven is odd, so the bytes run through all 256 values before repeating. Zero bytes are among
  // them, which would expose any handling as a C string, and a lost or shifted block would show.
  // At 200000 bytes the file needs at least four fills of a 64 KiB read buffer.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  WriteFileBytes(dir / "f", big);
  auto data = ReadShared((dir / "f").string());
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(*data, big);
}

TEST(ReadSharedTest, MissingFileFailsAfterRetries) {
  TempDir dir;
  const std::string p = (dir / "missing.json").string();
  // The steady clock is not moved by changes of the system time, which could otherwise spoil the
  // lower bound below.
  auto start = std::chrono::steady_clock::now();
  auto data = ReadShared(p);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(data);
  const Error& err = data.error();
  EXPECT_TRUE(Is(err, fs::ErrNotFound)) << err.Message();
  const SystemError* sys = As<SystemError>(err);
  ASSERT_NE(sys, nullptr);
  EXPECT_TRUE(Is(sys->Sentinel, fs::ErrNotFound));
  // The message has the form of a single failed open; the repeated attempts leave no trace in it.
  EXPECT_EQ(err.Message(), "open " + p + ": " + sys->Text);
  // Four pauses of 1, 2, 3 and 4 ms lie between the five attempts.
  EXPECT_GE(elapsed, std::chrono::milliseconds(10));
}

// Writes the two contents alternately, durably, then touches args[1]. Exits with 3 when a
// replacement was refused, which only a system without POSIX renames does while the target is
// open elsewhere.
YELD_CHILD(alternate_writes) {
  const std::string target = args[0];
  // The contents differ in length as well as in letter, so a mixture, a cut-off copy or a stale
  // tail equals neither.
  const std::string a(100000, 'a');
  const std::string b(150000, 'b');
  // Turn 0 writes b and turn 1 writes a. The parent starts the file with a, so the very first
  // write already changes it.
  for (int i = 0; i < 300; ++i) {
    if (Error err = WriteDurably(target, i % 2 ? a : b)) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      // Also touched on failure, since the parent reads until this marker appears and would
      // otherwise not stop.
      testing::Touch(args[1]);
      return err.Message().starts_with("replace store: ") ? 3 : 1;
    }
  }
  testing::Touch(args[1]);
  return 0;
}

TEST(ReadSharedTest, ReaderSeesWholeOldOrNewFileDuringReplacement) {
  TempDir dir;
  const std::string target = (dir / "store.json").string();
  const std::string a(100000, 'a');
  const std::string b(150000, 'b');
  // Written before the child starts, so the reader finds a file from its first turn and any failed
  // read is a real failure.
  WriteFileBytes(target, a);
  const auto done = dir / "done";
  auto child = testing::ChildProcess::Start("alternate_writes", {target, done.string()});
  ASSERT_TRUE(child) << child.error().Message();
  int reads = 0;
  while (!stdfs::exists(done)) {
    auto data = ReadShared(target);
    ASSERT_TRUE(data) << data.error().Message();
    ASSERT_TRUE(*data == a || *data == b) << "torn read of " << data->size() << " bytes";
    ++reads;
  }
  int status = child->Wait();
  if (status == 3) {
    GTEST_SKIP() << "FileRenameInformationEx (POSIX rename) is missing under Wine; " << reads
                 << " reads were whole";
  }
  EXPECT_EQ(status, 0);
  // Guards against a loop that ended before its first turn and so proved nothing.
  EXPECT_GT(reads, 0);
}

// --- Lock files ---------------------------------------------------------------------------

// Holds a lock ("x" exclusive, "s" shared) on args[0], touches args[2] once it holds it and
// releases when args[3] appears.
YELD_CHILD(hold_lock) {
  // The exit code tells the parent what went wrong: 1 when the lock was not obtained, 2 when the
  // signal to release did not come.
  auto release = LockFile(args[0], args[1] == "x");
  if (!release) {
    std::fprintf(stderr, "%s\n", release.error().Message().c_str());
    return 1;
  }
  // Touched only once the lock is held; any earlier and the parent could try the lock while it was
  // still free.
  testing::Touch(args[2]);
  if (!testing::WaitForFile(args[3])) return 2;
  (*release)();
  return 0;
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override { lock_ = (dir_ / "store.lock").string(); }

  // Starts a child that holds the lock until release() is called.
  testing::ChildProcess holdInChild(bool exclusive) {
    // The marker names are fixed, so a test can have only one such holder: for a second, the
    // marker left by the first would already be there.
    auto child = testing::ChildProcess::Start(
        "hold_lock", {lock_, exclusive ? "x" : "s", (dir_ / "held").string(),
                      (dir_ / "release").string()});
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so works
    // only in void functions.
    EXPECT_TRUE(child) << child.error().Message();
    EXPECT_TRUE(testing::WaitForFile(dir_ / "held"));
    return std::move(*child);
  }
  // Only gives the signal and returns at once. The child lets go some time later, so a test that
  // needs the lock free waits for the child to exit first.
  void releaseChild() { testing::Touch(dir_ / "release"); }

  TempDir dir_;
  std::string lock_;
};

TEST_F(LockTest, ExclusiveInChildExcludesParent) {
  auto child = holdInChild(true);
  for (bool exclusive : {true, false}) {
    // A lock held elsewhere is not an error: the Result has a value, with acquired false and an
    // empty release that must not be called.
    auto t = TryLockFile(lock_, exclusive);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_FALSE(t->acquired) << "exclusive=" << exclusive;
    EXPECT_FALSE(t->release);
  }
  auto t = TryLockExclusive(lock_);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->acquired);

  releaseChild();
  EXPECT_EQ(child.Wait(), 0);
  auto after = TryLockExclusive(lock_);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_TRUE(after->acquired);
  after->release();
}

TEST_F(LockTest, SharedLocksCoexistAndExcludeExclusive) {
  auto child = holdInChild(false);
  auto shared = TryLockFile(lock_, false);
  ASSERT_TRUE(shared) << shared.error().Message();
  EXPECT_TRUE(shared->acquired);
  // Refused on two counts, the child's shared lock and the one this process has just taken through
  // another handle.
  auto exclusive = TryLockFile(lock_, true);
  ASSERT_TRUE(exclusive);
  EXPECT_FALSE(exclusive->acquired);
  shared->release();
  releaseChild();
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(LockTest, ProcessEndReleasesLock) {
  auto child = holdInChild(true);
  EXPECT_FALSE(TryLockExclusive(lock_)->acquired);
  // The child gets no chance to call its release. The system drops the lock when the process's
  // handles close, so a crashed holder leaves no stale lock, even though the file remains.
  child.Kill();
  auto after = TryLockExclusive(lock_);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_TRUE(after->acquired);
  after->release();
}

TEST_F(LockTest, BlockingLockWaitsForRelease) {
  auto child = holdInChild(true);
  // The signal must come from another thread, as this one is blocked in LockFile until the child
  // lets go.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    releaseChild();
  });
  auto release = LockFile(lock_, true);
  // The child releases only after seeing this marker, so a lock granted earlier would find it
  // absent. The check has to precede the join, after which the marker exists in any case.
  EXPECT_TRUE(stdfs::exists(dir_ / "release")) << "the lock was granted while the child held it";
  releaser.join();
  ASSERT_TRUE(release) << release.error().Message();
  EXPECT_EQ(child.Wait(), 0);
  (*release)();
}

TEST_F(LockTest, HandlesOfOneProcessExcludeEachOther) {
  auto first = LockFile(lock_, true);
  ASSERT_TRUE(first) << first.error().Message();
  // The lock belongs to the open file, not to the process. Classic POSIX record locks would let
  // the same process in a second time.
  EXPECT_FALSE(TryLockFile(lock_, true)->acquired);
  EXPECT_FALSE(TryLockFile(lock_, false)->acquired);
  (*first)();
  (*first)();  // a second call does nothing

  auto second = TryLockExclusive(lock_);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->acquired);
  second->release();

  {
    // Dropping the release uncalled releases too.
    auto dropped = LockFile(lock_, true);
    ASSERT_TRUE(dropped);
  }
  auto third = TryLockExclusive(lock_);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->acquired);
  third->release();

  EXPECT_TRUE(stdfs::exists(lock_)) << "a lock file is never removed";
  EXPECT_EQ(stdfs::file_size(lock_), 0u) << "its content is never written";
}

TEST_F(LockTest, ContextDeadlineEndsWaiting) {
  auto child = holdInChild(true);
  // The child holds on until it is signalled, which happens further down, so only the 60 ms
  // deadline can end this wait.
  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::milliseconds(60));
  auto release = LockFileContext(ctx, lock_, false);
  cancel();
  ASSERT_FALSE(release);
  EXPECT_TRUE(release.error().SameAs(ErrDeadlineExceeded)) << release.error().Message();
  releaseChild();
  EXPECT_EQ(child.Wait(), 0);

  // The lock is free by now, so the 30 seconds are just an upper limit and not a time the test
  // spends.
  auto [ctx2, cancel2] = Context::WithTimeout(Context(), std::chrono::seconds(30));
  auto granted = LockFileContext(ctx2, lock_, true);
  cancel2();
  ASSERT_TRUE(granted) << granted.error().Message();
  (*granted)();
}

TEST_F(LockTest, ContextGrantedOnceHolderReleases) {
  auto child = holdInChild(true);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    releaseChild();
  });
  auto [ctx, cancel] = Context::WithCancel(Context());
  auto release = LockFileContext(ctx, lock_, true);
  // Checked before the join for the same reason as in the blocking test: the join itself would
  // make the marker certain.
  EXPECT_TRUE(stdfs::exists(dir_ / "release")) << "the lock was granted while the child held it";
  releaser.join();
  cancel();
  ASSERT_TRUE(release) << release.error().Message();
  EXPECT_EQ(child.Wait(), 0);
  (*release)();
}

TEST_F(LockTest, CancelledContextTouchesNothing) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  // Cancelled before the call, so the context has to be looked at before the file is opened, since
  // opening a lock file creates it.
  cancel();
  auto release = LockFileContext(ctx, lock_, true);
  ASSERT_FALSE(release);
  EXPECT_TRUE(release.error().SameAs(ErrCanceled));
  EXPECT_FALSE(stdfs::exists(lock_)) << "the lock file was not created";
}

// A lock taken beneath an open folder is the same lock as the one taken by the file's path.
TEST_F(LockTest, LocksBeneathAFolderAreTheLocksOfTheirPaths) {
  auto folder = OpenFolder(dir_.str());
  ASSERT_TRUE(folder) << folder.error().Message();
  auto held = LockFileAt(*folder, "store.lock", true);
  ASSERT_TRUE(held) << held.error().Message();
  auto again = TryLockFileAt(*folder, "store.lock", false);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->acquired);
  // The folder and the name together reach the same file as the full path, so a holder through one
  // form shuts out the other.
  auto by_path = TryLockFile(lock_, false);
  ASSERT_TRUE(by_path) << by_path.error().Message();
  EXPECT_FALSE(by_path->acquired);
  (*held)();
  // Bounds the wait, so that a lock not given back would fail the test instead of hanging it.
  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::seconds(5));
  auto after = LockFileContextAt(ctx, *folder, "store.lock", true);
  cancel();
  ASSERT_TRUE(after) << after.error().Message();
  (*after)();
  // A bad name is an error of its own kind, unlike a busy lock, which gives a value with acquired
  // false.
  for (const std::string outside : {"../x.lock", "", "/abs.lock"}) {
    auto refused = TryLockFileAt(*folder, outside, true);
    ASSERT_FALSE(refused) << outside;
    EXPECT_TRUE(startsWith(refused.error().Message(), "invalid name ")) << outside;
  }
}

TEST_F(LockTest, LockFileInMissingFolderFails) {
  const std::string p = (dir_ / "missing" / "x.lock").string();
  // Locking creates the lock file when needed but not the folder around it, and both the waiting
  // and the trying form report that as not found.
  auto release = LockFile(p, true);
  ASSERT_FALSE(release);
  EXPECT_TRUE(Is(release.error(), fs::ErrNotFound)) << release.error().Message();
  EXPECT_TRUE(startsWith(release.error().Message(), "open " + p + ": "));
  auto t = TryLockFile(p, false);
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), fs::ErrNotFound));
}

}  // namespace
}  // namespace yeld::fileio
