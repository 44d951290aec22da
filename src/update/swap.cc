/*
 * Replaces a set of program files by renames and can put the earlier ones back. newSwap makes a
 * private folder with "new" and "old" in it and takes its lock; the caller fills "new", and commit
 * records the key of each file in a journal before it moves them. abort, or
 * RecoverInterruptedSwaps in a later process, uses those keys to find where each file is now.
 * Recovery acts only on a journal in state "swapping"; "done" and "undone" are left alone.
 */
#include "update/swap.h"

#include <filesystem>
#include <map>
#include <random>
#include <system_error>

#include "core/fs/fs.h"
#include "jsonio/value.h"
#include "jsonio/writer.h"
#include "update/channel.h"
#include "update/platform.h"

namespace yeld::update {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kJournal = "swap.json";
constexpr std::string_view kLock = "swap.lock";

std::string randomSuffix() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 12; ++i) out += alphabet[rd() % 36];
  return out;
}

bool exists(const std::string& path) {
  auto key = FileKey(path);
  return key.has_value();
}

// An empty string stands for a path without a key. commit records it as "no previous file", and
// undoOne depends on that meaning.
std::string keyOf(const std::string& path) {
  auto key = FileKey(path);
  return key ? *key : std::string();
}

// Each name needs an entry in both maps, since encode and undoAll look it up with at(), which
// throws when it is missing. The order of names is the order of the swap.
struct journal {
  std::vector<std::string> names;
  std::map<std::string, std::string> old_keys, new_keys;
  std::string state;
};

std::string encode(const journal& j) {
  jsonio::Writer w;
  w.BeginObject();
  w.Key("state");
  w.String(j.state);
  w.Key("files");
  w.BeginArray();
  for (const auto& n : j.names) {
    w.BeginObject();
    w.Key("name");
    w.String(n);
    w.Key("old");
    w.String(j.old_keys.at(n));
    w.Key("new");
    w.String(j.new_keys.at(n));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take() + "\n";
}

Result<journal> readJournal(const std::string& root) {
  auto data = fileio::ReadShared(Join(root, kJournal), 1 << 20);
  if (!data) return Fail(data.error());
  auto doc = jsonio::Parse(*data);
  if (!doc) return Fail(doc.error());
  journal j;
  for (const auto& m : doc->members()) {
    if (m.key == "state") j.state = m.value.AsString();
    if (m.key != "files") continue;
    for (const auto& f : m.value.items()) {
      std::string name, o, n;
      for (const auto& fm : f.members()) {
        if (fm.key == "name") name = fm.value.AsString();
        if (fm.key == "old") o = fm.value.AsString();
        if (fm.key == "new") n = fm.value.AsString();
      }
      // Only plain names: a journal never leads outside its folders.
      if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
        // One bad name rejects the whole journal, so no file is moved on the word of the rest.
        return Fail(Error("swap journal names an unexpected file"));
      }
      j.names.push_back(name);
      j.old_keys[name] = o;
      j.new_keys[name] = n;
    }
  }
  return j;
}

// Puts the previous file back at dir/name and the new one back into staged/name, wherever the
// two are now: every step is one rename, so undoing an undo half done is the same undo.
Error undoOne(const std::string& dir, const std::string& staged, const std::string& kept, const std::string& name,
              const std::string& old_key, const std::function<void(int)>& before, int* step) {
  const std::string at_dir = Join(dir, name), at_staged = Join(staged, name), at_kept = Join(kept, name);
  auto move = [&](const std::string& from, const std::string& to) {
    if (before) before((*step)++);
    return MoveNoReplace(from, to);
  };
  auto swapIn = [&](const std::string& from) -> Error {
    // `from` holds the previous file; dir/name may hold the new one.
    if (!exists(at_dir)) return move(from, at_dir);
    if (before) before((*step)++);
    Error err = Exchange(from, at_dir);
    if (Is(err, fs::ErrUnsupported)) {
      // The new file needs a third name here: when `from` is staged/name, its final place stays
      // taken until the previous file has moved out.
      const std::string aside = from + ".new";
      if (Error e = move(at_dir, aside)) return e;
      if (Error e = move(from, at_dir)) return e;
      return move(aside, at_staged);
    }
    if (err) return err;
    // The new file is now where the previous one was.
    if (from != at_staged) return move(from, at_staged);
    return Error();
  };
  if (old_key.empty()) {
    // There was no previous file, so undoing means taking the new one out. If staged still holds a
    // file, the new one was never installed, and whatever is at dir/name stays.
    if (exists(at_dir) && !exists(at_staged)) return move(at_dir, at_staged);
    return Error();
  }
  // Looking at dir first makes a repeated undo do nothing. If a kill came right after commit's
  // exchange, dir has the new key, kept has no file and staged has the old key, so the last of
  // these checks finds it.
  if (keyOf(at_dir) == old_key) return Error();
  if (keyOf(at_kept) == old_key) return swapIn(at_kept);
  if (keyOf(at_staged) == old_key) return swapIn(at_staged);
  return Errorf("the previous {} is not where the update left it", name);
}

Error undoAll(const std::string& dir, const std::string& staged, const std::string& kept, const journal& j,
              const std::function<void(int)>& before) {
  std::vector<Error> errs;
  int step = 1000;
  // Files are undone in the reverse of the swap order. An error is collected and the loop goes on,
  // so one lost file does not keep the others from coming back.
  for (auto it = j.names.rbegin(); it != j.names.rend(); ++it) {
    if (Error err = undoOne(dir, staged, kept, *it, j.old_keys.at(*it), before, &step)) errs.push_back(err);
  }
  return yeld::Join(errs);
}

}  // namespace

Result<Swap> newSwap(const std::string& dir, const std::vector<std::string>& names) {
  Swap s;
  s.dir = dir;
  s.names = names;
  s.root = Join(dir, std::string(kSwapPrefix) + randomSuffix());
  std::error_code ec;
  // create_directory returns false without an error when the folder exists, so a name already
  // taken is refused and not reused.
  if (!stdfs::create_directory(stdfs::u8path(s.root), ec) || ec) {
    return Fail(Errorf("mkdir {}: {}", s.root, ec ? ec.message() : "already exists"));
  }
  s.staged = Join(s.root, "new");
  s.kept = Join(s.root, "old");
  // Its journal moves the programs at the next start, so only its owner may write in it.
  if (Error err = MakePrivate(s.root)) {
    stdfs::remove(stdfs::u8path(s.root), ec);
    return Fail(err);
  }
  // remove deletes a folder only when it is empty, so the root comes last. Parts not made yet are
  // simply ignored.
  auto cleanup = [&] {
    std::error_code ignore;
    stdfs::remove(stdfs::u8path(s.staged), ignore);
    stdfs::remove(stdfs::u8path(s.kept), ignore);
    stdfs::remove(stdfs::u8path(Join(s.root, kLock)), ignore);
    stdfs::remove(stdfs::u8path(s.root), ignore);
  };
  for (const std::string& d : {s.staged, s.kept}) {
    if (!stdfs::create_directory(stdfs::u8path(d), ec) || ec) {
      cleanup();
      return Fail(Errorf("mkdir {}: {}", d, ec ? ec.message() : "already exists"));
    }
  }
  // Recovery tries this same lock, so holding it marks the swap as live.
  auto lock = fileio::TryLockExclusive(Join(s.root, kLock));
  if (!lock || !lock->acquired) {
    cleanup();
    return Fail(lock ? Error("swap folder is locked") : lock.error());
  }
  s.lock = lock->release;
  return s;
}

// Does not undo anything on failure: the caller passes the error to abort for that. The staged
// files must be in place before the call, because their keys are taken here.
Error Swap::commit() {
  journal j;
  j.state = "swapping";
  j.names = names;
  for (const auto& n : names) {
    j.old_keys[n] = keyOf(Join(dir, n));
    j.new_keys[n] = keyOf(Join(staged, n));
  }
  // This has to be on disk before the first rename; after a kill, nothing else tells an old file
  // from a new one.
  if (Error err = fileio::WriteDurably(Join(root, kJournal), encode(j))) return Wrap(err, "record the swap");
  // With two programs already present and one new to the folder, the steps run from 0 to 4 where
  // Exchange works, and from 0 to 6 where each present program takes the failed attempt and two
  // renames.
  int step = 0;
  auto move = [&](const std::string& from, const std::string& to) {
    if (before_step) before_step(step++);
    return MoveNoReplace(from, to);
  };
  for (const auto& n : names) {
    const std::string at_dir = Join(dir, n), at_staged = Join(staged, n), at_kept = Join(kept, n);
    if (j.old_keys[n].empty()) {
      if (Error err = move(at_staged, at_dir)) return Wrapf(err, "install {}", n);
      placed.push_back(n);
      continue;
    }
    // Where the system can swap two names in one step, no moment passes with the program gone.
    if (before_step) before_step(step++);
    Error err = Exchange(at_staged, at_dir);
    if (Is(err, fs::ErrUnsupported)) {
      if (Error e = move(at_dir, at_kept)) return Wrapf(e, "set aside {}", n);
      // Recorded between the two renames: a name in moved but not in placed has no file in dir at
      // that moment.
      moved.push_back(n);
      if (Error e = move(at_staged, at_dir)) return Wrapf(e, "install {}", n);
      placed.push_back(n);
      continue;
    }
    if (err) return Wrapf(err, "install {}", n);
    moved.push_back(n);
    placed.push_back(n);
    // After the exchange the previous file lies in staged under the same name. If this rename
    // fails, the undo still finds it there by its key.
    if (Error e = move(at_staged, at_kept)) return Wrapf(e, "set aside {}", n);
  }
  (void)fileio::SyncFolder(dir);
  return Error();
}

// Returns an error in every case: the cause, extended by how the undo went.
Error Swap::abort(const Error& cause) {
  auto j = readJournal(root);
  Error err;
  if (!j) {
    // Nothing was recorded, so nothing moved.
    return Errorf("{}; the previous version was put back", cause.Message());
  }
  err = undoAll(dir, staged, kept, *j, nullptr);
  if (err) {
    // The journal still says "swapping", so a later recovery can try again once the lock is free.
    stranded = true;
    return Error(fmt::format("{}; the previous files could not all be put back and are in {}: {}", cause.Message(), kept,
                             err.Message()),
                 {cause, err});
  }
  // If this state is not written, a later recovery repeats the undo, which finds the old keys in
  // place.
  j->state = "undone";
  (void)fileio::WriteDurably(Join(root, kJournal), encode(*j));
  return Error(cause.Message() + "; the previous version was put back", {cause});
}

Error Swap::finish() {
  auto j = readJournal(root);
  if (!j) return j.error();
  j->state = "done";
  Error err = fileio::WriteDurably(Join(root, kJournal), encode(*j));
  // Released only after the write: with the lock free and the state still "swapping", another
  // process would undo a good swap.
  if (lock) lock();
  return err;
}

Error RecoverInterruptedSwaps(const std::string& dir) {
  std::error_code ec;
  std::vector<Error> errs;
  for (stdfs::directory_iterator it(stdfs::u8path(dir), ec), end; !ec && it != end; it.increment(ec)) {
    const auto u8 = it->path().filename().u8string();
    const std::string name(u8.begin(), u8.end());
    if (!name.starts_with(kSwapPrefix)) continue;
    const std::string root = Join(dir, name);
    // is_directory follows links, so a link to a folder has to be ruled out separately.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    // A journal someone else could have written is never followed: in a folder others may add
    // to, it would let them choose what this user's programs become.
    if (PrivateFolder(root)) continue;
    // commit writes the journal before its first rename, so a folder without one has moved
    // nothing.
    if (!stdfs::exists(stdfs::u8path(Join(root, kJournal)), ec)) continue;
    auto lock = fileio::TryLockExclusive(Join(root, kLock));
    // A lock that cannot be had means that the swap is still live. The state is read only after
    // taking it, when the owner can no longer change it.
    if (!lock || !lock->acquired) continue;
    auto j = readJournal(root);
    if (!j || j->state != "swapping") {
      lock->release();
      continue;
    }
    Error err = undoAll(dir, Join(root, "new"), Join(root, "old"), *j, nullptr);
    // Marked as undone only when every file is back; otherwise the next start tries again.
    if (!err) {
      j->state = "undone";
      err = fileio::WriteDurably(Join(root, kJournal), encode(*j));
    }
    lock->release();
    if (err) errs.push_back(Wrapf(err, "undo the interrupted update in {}", root));
  }
  return yeld::Join(errs);
}

}  // namespace yeld::update
