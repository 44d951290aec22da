/*
 * Holds observations in two places until they are settled: a line file in the store's home, which
 * AcceptObservations extends, and a folder with one file per token, which DeferObservations fills.
 * WithObservationReplay turns the lines into files and moves files with bad content to the dead
 * folder, then runs the caller's function, all under the observations lock. RetryObservation
 * counts a failure, CompleteObservation leaves a receipt in the state and AcknowledgeObservation
 * removes the file. File names are derived from tokens, which is how repeats are noticed.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/fs/fs.h"
#include "core/ledger/audit.h"
#include "core/ledger/internal.h"
#include "core/ledger/observation_schema.h"
#include "errors/quote.h"
#include "pathutil/pathutil.h"

namespace yeld::ledger {

constinit const Error::Sentinel kErrInvalidQueuedObservation("invalid queued observation");
const Error ErrInvalidQueuedObservation(kErrInvalidQueuedObservation);

namespace {

// Bounds one observation's file and the whole line file alike; the bounded reads ask for one byte
// more, so that a file over the limit is told from one exactly at it.
constexpr int64_t kQueueLimit = 1024 * 1024;
constexpr int64_t kMaxAttempts = 20;
constexpr auto kMaxAge = std::chrono::hours(24 * 7);
constexpr std::string_view kLineQueue = "observations.jsonl";
constexpr std::string_view kDead = "dead";

constinit const Error::Sentinel kErrInvalidObservation(
    "deferred observation requires an absolute path, session, token and time");
const Error errInvalidObservation(kErrInvalidObservation);
constinit const Error::Sentinel kErrLineQueueTooLarge("legacy observation queue exceeds 1 MiB");
const Error errLineQueueTooLarge(kErrLineQueueTooLarge);

// Hashing makes a fixed-length file name of any token, whatever characters it has, and the same
// token always gives the same name.
std::string observationName(std::string_view token) { return sha256Hex(token) + ".json"; }

// Identity is not looked at here: AcceptObservations and DeferObservations ask for it themselves,
// so a queued file without one still decodes.
Error validateObservation(const Observation& o) {
  if (!pathutil::IsAbs(o.Path) || o.Session.empty() || o.Token.empty() || IsZero(o.ObservedAt)) {
    return errInvalidObservation;
  }
  return Error();
}

Error invalid(std::string_view detail) {
  return Wrap(ErrInvalidQueuedObservation, detail);
}

// Carries both errors, so Is finds the sentinel that quarantineInvalidObservations goes by as well
// as the cause.
Error invalidCause(const Error& cause) {
  return Error(fmt::format("{}: {}", ErrInvalidQueuedObservation.Message(), cause.Message()),
               {ErrInvalidQueuedObservation, cause});
}

// A failure's text as a record keeps it: a byte that is not UTF-8 (a name some message shows
// raw) becomes \xNN, so that the record can always be written and the attempt is counted.
std::string recordableText(std::string_view text) {
  if (jsonio::ValidUTF8(text)) return std::string(text);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    // The length tells a bad byte from a real U+FFFD, which takes three bytes and is kept; a lone
    // 0xff becomes the four characters \xff.
    if (DecodeRune(text, i, &len) == 0xFFFD && len == 1 &&
        static_cast<unsigned char>(text[i]) >= 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string cutText(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[i] is the first byte left out; while it continues a character the cut moves back, so none
  // is split. With limit 256 and a two-byte character at 255 and 256, 255 bytes remain.
  size_t i = limit;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return text.substr(0, i);
}

Error mkdirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::u8path(path), ec);
  if (ec) return Errorf("mkdir {}: {}", path, ec.message());
  return Error();
}

// The queue file's bytes, durably under its name in dir, never partially visible.
Error writeObservationFile(const std::string& dir_path, const std::string& name,
                           std::string_view bytes) {
  auto dir = dataDir::Open(dir_path);
  if (!dir) return dir.error();
  // The ending keeps an unfinished file out of the .json listings; InspectObservations counts one
  // left behind as partial.
  const std::string tmp = name + "." + randomName() + ".tmp";
  auto file = dir->Create(tmp, fileio::OpenMode::kCreateNew);
  if (!file) return file.error();
  Error err = file->WriteAll(bytes);
  if (!err) err = file->Sync();
  if (err) {
    (void)file->Close();
    (void)dir->Remove(tmp);
    return err;
  }
  err = fileio::ReplaceDurably(dir->Folder(), tmp, name, std::move(*file));
  if (err && !fileio::IsCommitUnconfirmed(err)) (void)dir->Remove(tmp);
  return err;
}

Result<std::string> encodeObservation(const Observation& o) {
  if (Error err = validateObservation(o)) return Fail(err);
  auto bytes = jsonio::MarshalExact(o);
  if (!bytes) return bytes;
  if (static_cast<int64_t>(bytes->size()) > kQueueLimit) {
    return Fail(Error("observation exceeds 1 MiB; update not saved"));
  }
  return bytes;
}

Error writeObservation(const std::string& dir_path, const Observation& o) {
  auto bytes = encodeObservation(o);
  if (!bytes) return bytes.error();
  return writeObservationFile(dir_path, observationName(o.Token), *bytes);
}

Result<Observation> decodeObservation(std::string_view bytes) {
  Observation o;
  if (Error err = jsonio::Unmarshal(bytes, o)) return Fail(invalidCause(err));
  if (Error err = validateObservation(o)) return Fail(invalidCause(err));
  return o;
}

// A failed read is passed on as it is, while bad content wraps ErrInvalidQueuedObservation;
// quarantineInvalidObservations moves only the latter, so a file that merely could not be read
// stays queued.
Result<Observation> readObservation(const dataDir& dir, const std::string& name) {
  auto bytes = dir.Read(name, kQueueLimit + 1);
  if (!bytes) return Fail(bytes.error());
  if (static_cast<int64_t>(bytes->size()) > kQueueLimit) return Fail(invalid("exceeds 1 MiB"));
  return decodeObservation(*bytes);
}

// Whether the queue already holds the token's file; an error other than its absence.
Result<bool> queued(const dataDir& dir, const std::string& token) {
  auto facts = dir.Stat(observationName(token));
  if (facts) return true;
  if (Is(facts.error(), fs::ErrNotFound)) return false;
  return Fail(facts.error());
}

Error quarantineObservation(const Store& s, const std::string& name, const Error& cause) {
  const std::string queue = s.ObservationDir();
  if (Error err = mkdirs(pathutil::Join({queue, kDead}))) return err;
  // Recorded before the move: if the record fails, the file stays queued and is met again. If the
  // move fails, a later try records it once more.
  if (Error err = s.Record({Event{SystemClock().Now(), "observation dropped", 0, name,
                                  cause.Message()}})) {
    return err;
  }
  auto dir = dataDir::Open(queue);
  if (!dir) return dir.error();
  auto file = dir->Create(name, fileio::OpenMode::kExisting);
  if (!file) return file.error();
  return fileio::ReplaceDurably(dir->Folder(), name, std::string(kDead) + "/" + name,
                                std::move(*file));
}

Error quarantineInvalidObservations(const Store& s) {
  auto dir = dataDir::Open(s.ObservationDir());
  if (!dir) return Is(dir.error(), fs::ErrNotFound) ? Error() : dir.error();
  auto names = dir->List();
  if (!names) return names.error();
  std::vector<Error> errs;
  for (const std::string& name : *names) {
    if (!name.ends_with(".json")) continue;
    auto facts = dir->Stat(name);
    if (!facts || !facts->Regular) continue;
    auto o = readObservation(*dir, name);
    Error err = o ? Error() : o.error();
    // A sound observation under another name would escape the lookup by token in queued and
    // AcknowledgeObservation, so it counts as invalid content.
    if (o && observationName(o->Token) != name) err = invalid("request ID does not match its filename");
    if (!err) continue;
    errs.push_back(err);
    if (Is(err, ErrInvalidQueuedObservation)) {
      if (Error q = quarantineObservation(s, name, err)) errs.push_back(q);
    }
  }
  return Join(std::move(errs));
}

// The views point into content, which must outlive them. A last line without a newline counts too:
// "a\n \nb" gives a and b.
std::vector<std::string_view> nonBlankLines(std::string_view content) {
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    const size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    const size_t first = line.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) continue;
    lines.push_back(line);
  }
  return lines;
}

Error importObservation(const Store& s, std::string_view line) {
  auto o = decodeObservation(line);
  const std::string queue = s.ObservationDir();
  if (!o) {
    const std::string dead = pathutil::Join({queue, kDead});
    if (Error err = mkdirs(dead)) return err;
    // Named by the line's own hash, so importing the same bad line again replaces its dead copy
    // instead of adding another.
    const std::string name = fmt::format("legacy-{}.json", sha256Hex(line));
    if (Error err = writeObservationFile(dead, name, line)) return err;
    return s.Record({Event{SystemClock().Now(), "observation dropped", 0,
                           std::string(kLineQueue), o.error().Message()}});
  }
  auto dir = dataDir::Open(queue);
  if (!dir) return dir.error();
  auto have = queued(*dir, o->Token);
  if (!have) return have.error();
  // The file already queued wins, since it may carry attempts counted since.
  if (*have) return Error();
  return writeObservation(queue, *o);
}

// Needs the observations lock: AcceptObservations rewrites the line file under it, and a line
// added between the read and the removal here would be lost.
Error migrateObservations(const Store& s) {
  auto content = readData(s, kLineQueue);
  if (!content) return Is(content.error(), fs::ErrNotFound) ? Error() : content.error();
  if (static_cast<int64_t>(content->size()) > kQueueLimit) return errLineQueueTooLarge;
  if (Error err = mkdirs(s.ObservationDir())) return err;
  for (std::string_view line : nonBlankLines(*content)) {
    if (Error err = importObservation(s, line)) return err;
  }
  auto dir = dataDir::Open(s.Home);
  if (!dir) return dir.error();
  // Removed only once each line is imported or set aside; after a failure midway the file stays,
  // and the next run skips the tokens still queued.
  Error err = dir->Remove(std::string(kLineQueue));
  return err && !Is(err, fs::ErrNotFound) ? err : Error();
}

}  // namespace

bool State::ObservationCompleted(const Observation* observation) const {
  return observation && ObservationReceipts.contains(observation->Token);
}

void State::RememberObservation(const Observation* observation, Time now) {
  if (!observation) return;
  // Pruned before the insertion, so the new receipt outlasts this call even if its write is over
  // seven days old. Receipts are dated by the write, not by now, so their seven days run from when
  // it was observed.
  std::erase_if(ObservationReceipts,
                [&](const auto& receipt) { return now - receipt.second >= kMaxAge; });
  ObservationReceipts[observation->Token] = observation->ObservedAt;
}

std::string Store::ObservationDir() const { return PathOf("observations"); }

Error Store::DeferObservations(const std::vector<Observation>& observations) const {
  if (observations.empty()) return Error();
  const std::string queue = ObservationDir();
  if (Error err = mkdirs(queue)) return err;
  auto dir = dataDir::Open(queue);
  if (!dir) return dir.error();
  std::vector<Error> errs;
  for (Observation o : observations) {
    if (!o.Identity) {
      errs.push_back(Error("deferred observation requires a verified identity"));
      continue;
    }
    auto have = queued(*dir, o.Token);
    if (!have) {
      errs.push_back(have.error());
      continue;
    }
    if (*have) continue;
    o.Path = pathutil::Clean(o.Path);
    if (Error err = writeObservation(queue, o)) {
      errs.push_back(Wrapf(err, "queue the write in {}", queue));
    }
  }
  return Join(std::move(errs));
}

std::pair<std::vector<Observation>, Error> Store::DeferredObservations() const {
  std::vector<Observation> list;
  auto dir = dataDir::Open(ObservationDir());
  if (!dir) {
    if (Is(dir.error(), fs::ErrNotFound)) return {list, Error()};
    return {list, dir.error()};
  }
  auto names = dir->List();
  if (!names) return {list, names.error()};
  std::vector<Error> errs;
  for (const std::string& name : *names) {
    if (!name.ends_with(".json")) continue;
    auto o = readObservation(*dir, name);
    Error err = o ? Error() : o.error();
    if (o && observationName(o->Token) != name) {
      err = Error("observation request ID does not match its filename");
    }
    if (err) {
      errs.push_back(Wrapf(err, "{}", name));
      continue;
    }
    list.push_back(std::move(*o));
  }
  std::sort(list.begin(), list.end(), [](const Observation& a, const Observation& b) {
    if (a.ObservedAt != b.ObservedAt) return a.ObservedAt < b.ObservedAt;
    return a.Token < b.Token;
  });
  return {list, Join(std::move(errs))};
}

// The returned flag tells that retrying is over, and is true even if the move to the dead folder
// then fails. Attempts going from 19 to 20 ends it, as does an age of seven days.
std::pair<bool, Error> Store::RetryObservation(Observation observation, Time now,
                                               const Error& cause) const {
  ++observation.Attempts;
  // Escaped before it is cut, as one bad byte grows to four characters and could otherwise push
  // the text past 256 bytes.
  observation.LastError = cutText(recordableText(cause.Message()), 256);
  // Written before the limits are tested, so the copy in the dead folder shows the last attempt
  // and its error.
  if (Error err = writeObservation(ObservationDir(), observation)) return {false, err};
  if (observation.Attempts < kMaxAttempts && now - observation.ObservedAt < kMaxAge) {
    return {false, Error()};
  }
  return {true, quarantineObservation(*this, observationName(observation.Token), cause)};
}

// A file already gone is a success, so this may be repeated. CompleteObservation does not remove
// the file.
Error Store::AcknowledgeObservation(const Observation& observation) const {
  auto dir = dataDir::Open(ObservationDir());
  if (!dir) return Is(dir.error(), fs::ErrNotFound) ? Error() : dir.error();
  Error err = dir->Remove(observationName(observation.Token));
  return err && !Is(err, fs::ErrNotFound) ? err : Error();
}

bool Store::HasDeferredObservations() const {
  // Nothing waits, mostly: the queue and the folder are then missing, which is told without an
  // error made of either miss.
  auto line = statIfPresent(PathOf(kLineQueue));
  if (line && *line && (*line)->Size > 0) return true;
  auto folder = statIfPresent(ObservationDir());
  if (folder && !*folder) return false;
  auto dir = dataDir::Open(ObservationDir());
  if (!dir) return false;
  auto names = dir->List();
  if (!names) return false;
  return std::any_of(names->begin(), names->end(),
                     [](const std::string& n) { return n.ends_with(".json"); });
}

Error Store::ProbeObservationStore() const {
  if (Error err = createDataDir(Home)) return err;
  auto lock = TryLock(kStoreLock, false);
  if (!lock) return lock.error();
  if (!lock->acquired) return Wrap(ErrDeadlineExceeded, "lock store.lock");
  lock->release();
  return Error();
}

Error Store::WithObservationReplay(const std::function<Error()>& fn) const {
  if (!HasDeferredObservations()) return Error();
  auto lock = TryLock(kObservationsLock);
  if (!lock) return lock.error();
  // Someone else has the lock; fn is then not run, yet success is returned, so success does not
  // show that it ran.
  if (!lock->acquired) return Error();
  // Lines must become files before the queue is checked and fn sees it. An error in either step
  // does not keep fn from running; it is joined to the result.
  Error migrated = migrateObservations(*this);
  Error quarantined = quarantineInvalidObservations(*this);
  Error ran = fn();
  lock->release();
  return Join({migrated, quarantined, ran});
}

Error Store::CompleteObservation(const Observation& observation, Time now,
                                 std::string_view reason) const {
  // A failed record ends it before the receipt is written, so a skip is not taken for completed
  // without its audit entry.
  if (!reason.empty()) {
    if (Error err = Record({Event{now, "observation skipped", 0, observation.Path,
                                  std::string(reason)}})) {
      return err;
    }
  }
  return UpdateHot([&](State& state) {
    state.RememberObservation(&observation, now);
    return Error();
  });
}

// Checks and encodes the whole batch before anything is written, so one bad observation rejects it
// all, where DeferObservations would queue the others. Repeated tokens are not looked for here;
// importObservation passes over those already queued.
Error Store::AcceptObservations(const std::vector<Observation>& observations) const {
  std::string buffer;
  for (const Observation& o : observations) {
    if (!o.Identity) return Error("observation requires a verified identity");
    if (Error err = validateObservation(o)) return err;
    auto line = jsonio::MarshalExact(o);
    if (!line) return line.error();
    buffer += *line;
    buffer.push_back('\n');
  }
  if (static_cast<int64_t>(buffer.size()) <= kQueueLimit) {
    if (Error err = createDataDir(Home)) return err;
    auto lock = TryLock(kObservationsLock);
    if (!lock) return lock.error();
    // With the lock busy, as during a replay, or the line file too full, the batch goes to the
    // folder instead, for which no lock is taken here.
    if (lock->acquired) {
      auto content = readData(*this, kLineQueue);
      if (!content && !Is(content.error(), fs::ErrNotFound)) {
        lock->release();
        return content.error();
      }
      std::string data = content ? std::move(*content) : std::string();
      // The extra byte is for the newline perhaps added below. With 1048000 bytes there already,
      // 575 more just fit and 576 go to the folder.
      if (static_cast<int64_t>(buffer.size() + data.size() + 1) <= kQueueLimit) {
        if (!data.empty() && data.back() != '\n') data.push_back('\n');
        data += buffer;
        Error err = fileio::WriteDurably(PathOf(kLineQueue), data);
        lock->release();
        return err;
      }
      lock->release();
    }
  }
  return DeferObservations(observations);
}

std::pair<ObservationQueueStatus, Error> Store::InspectObservations() const {
  ObservationQueueStatus st;
  std::vector<Time> times;
  // Dates the report from the times gathered so far, so an error partway still returns the counts
  // reached.
  auto finish = [&](Error err) {
    for (Time t : times) {
      if (IsZero(st.Oldest) || t < st.Oldest) st.Oldest = t;
    }
    return std::pair{st, err};
  };
  auto dir = dataDir::Open(ObservationDir());
  if (!dir && !Is(dir.error(), fs::ErrNotFound)) return {ObservationQueueStatus{}, dir.error()};
  if (dir) {
    auto names = dir->List();
    if (!names) return {ObservationQueueStatus{}, names.error()};
    for (const std::string& name : *names) {
      if (name.ends_with(".tmp")) {
        ++st.Partial;
      } else if (name.ends_with(".json")) {
        // Invalid files count as pending too: three files with one bad give Pending 3 and Invalid
        // 1.
        ++st.Pending;
        auto o = readObservation(*dir, name);
        if (o && observationName(o->Token) == name) {
          times.push_back(o->ObservedAt);
        } else {
          ++st.Invalid;
          auto facts = dir->Stat(name);
          if (!facts) return finish(facts.error());
          // The content gives no time to rely on, so the file's modification time stands in.
          times.push_back(facts->Modified);
        }
      }
    }
    auto dead = dataDir::Open(pathutil::Join({ObservationDir(), kDead}));
    if (!dead && !Is(dead.error(), fs::ErrNotFound)) return finish(dead.error());
    if (dead) {
      auto dead_names = dead->List();
      if (!dead_names) return finish(dead_names.error());
      for (const std::string& name : *dead_names) {
        if (name.ends_with(".json")) ++st.Dead;
      }
    }
  }
  auto home = dataDir::Open(Home);
  if (home) {
    auto content = home->Read(std::string(kLineQueue), kQueueLimit + 1);
    if (content) {
      if (static_cast<int64_t>(content->size()) > kQueueLimit) {
        return finish(errLineQueueTooLarge);
      }
      auto facts = home->Stat(std::string(kLineQueue));
      for (std::string_view line : nonBlankLines(*content)) {
        ++st.Pending;
        auto o = decodeObservation(line);
        if (o) {
          times.push_back(o->ObservedAt);
        } else {
          ++st.Invalid;
          if (facts) times.push_back(facts->Modified);
        }
      }
    }
  }
  return finish(Error());
}

}  // namespace yeld::ledger
