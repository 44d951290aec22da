/*
 * Turns the paths an event refers to into notices about the graves that hold them.
 * prepareGraveNotices drives the work: absentReferences yields the missing paths, the ledger store
 * screens them, and selectGraveNotices matches them and the session's pending notices against a
 * snapshot of burials. The outcome either goes into the delivery as text or is written to the
 * session's file for a later event. The session file is read once without the lock to decide
 * whether to go on, and again under it before selecting. A failure on the way ends the work
 * without a notice.
 */
#include "hook/gravenotices.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/fileio/fileio.h"
#include "core/ledger/datadir.h"
#include "core/ledger/gravenotice.h"
#include "core/ledger/store.h"
#include "errors/quote.h"
#include "guardrm/suggest.h"
#include "hashing/sha256.h"
#include "hook/codex.h"
#include "hook/context.h"
#include "hook/sessions.h"
#include "jsonio/codec.h"
#include "pathutil/pathutil.h"

namespace yeld::jsonio {

template <>
struct Schema<hook::graveNotice> {
  using T = hook::graveNotice;
  // A notice read back from disk has no Burial, so it must pass through selectGraveNotices before
  // describeGraveNotice, which dereferences it.
  static constexpr auto fields = std::tuple{Field("id", &T::ID), Field("path", &T::Path),
                                            Field("writing", &T::Writing, kOmitEmpty)};
};

template <>
struct Schema<hook::graveSession> {
  using T = hook::graveSession;
  static constexpr auto fields =
      std::tuple{Field("velmoriaGraveNotices", &T::Version), Field("seen", &T::Seen, kOmitEmpty),
                 Field("pending", &T::Pending, kOmitEmpty)};
};

}  // namespace yeld::jsonio

namespace yeld::hook {

namespace {

namespace stdfs = std::filesystem;

constexpr std::int64_t kMaxSessionFile = 16 << 20;
// Added to the current time as the deadline for the ledger snapshot, since the agent's event is
// held up meanwhile.
constexpr auto kSnapshotWait = std::chrono::milliseconds(25);

// The last path component is not followed when it is a link, so a dangling link counts as
// existing. The error-code overload keeps a failed lookup from throwing, and the char8_t string
// makes the bytes read as UTF-8 whatever the platform's narrow encoding.
bool exists(const std::string& path) {
  std::error_code ec;
  const std::u8string u8(path.begin(), path.end());
  return stdfs::exists(stdfs::symlink_status(stdfs::path(u8), ec));
}

bool contains(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// When the codex host cannot name its shell, the command is read under both bash and PowerShell
// rules and its paths count only if the two readings agree. A disagreement gives no references
// rather than a guess.
std::vector<std::string> shellReferences(const Event& event) {
  if (event.Host == "codex" && event.Shell == "uncertain") {
    auto posix = guardrm::ReferencedPaths(event.Command, "bash");
    auto power = guardrm::ReferencedPaths(event.Command, "powershell");
    if (posix == power) return posix;
    return {};
  }
  return guardrm::ReferencedPaths(event.Command, event.Shell);
}

}  // namespace

std::string graveSessionPath(const std::string& home, const Event& event) {
  std::string key = event.Host;
  // The NUL keeps host and session apart: without it "ab" with "c" and "a" with "bc" would share
  // one file. Hashing also keeps characters of the session ID out of the file name.
  key += '\0';
  key += event.Session;
  return pathutil::Join({sessionsDir(home), "grave-notices-" + hashing::Sha256Hex(key) + ".json"});
}

graveSession readGraveSession(const std::string& path) {
  graveSession s;
  // Most sessions have no such file: its absence is final, not a replacement to wait out.
  auto text = fileio::ReadSharedIfPresent(path, kMaxSessionFile);
  // A failed read and an absent file both give an empty session.
  if (!text || !*text) return s;
  // Decoding goes into a second object, so a failure halfway through cannot leave some fields
  // filled in the session returned.
  graveSession read;
  if (jsonio::Unmarshal(**text, read)) return s;
  return read;
}

void writeGraveSession(const std::string& home, const std::vector<graveNotice>& pending,
                       const std::vector<std::int64_t>& seen, const Event& event) {
  const std::string path = graveSessionPath(home, event);
  graveSession s = readGraveSession(path);
  s.Version = 1;
  for (std::int64_t id : seen) {
    if (!contains(s.Seen, id)) s.Seen.push_back(id);
  }
  // Seen is already merged at this point, so an ID present in both arguments is not kept pending.
  // For an ID already pending, the earlier notice stays with its path and writing flag.
  for (const graveNotice& n : pending) {
    if (contains(s.Seen, n.ID)) continue;
    if (std::any_of(s.Pending.begin(), s.Pending.end(), [&](const graveNotice& p) { return p.ID == n.ID; })) {
      continue;
    }
    graveNotice kept = n;
    kept.Burial.reset();
    s.Pending.push_back(std::move(kept));
  }
  // Catches notices left pending by earlier events whose IDs have just been added to Seen.
  std::erase_if(s.Pending, [&](const graveNotice& p) { return contains(s.Seen, p.ID); });
  auto encoded = jsonio::Marshal(s);
  if (!encoded) return;
  auto folder = fileio::OpenFolder(sessionsDir(home));
  if (!folder) return;
  const std::string name = pathutil::Base(path);
  // The content goes to a temporary file that then replaces the real one, so the unlocked read in
  // prepareGraveNotices does not meet a half-written file. The temporary name is fixed, which is
  // why two writers must not run at once.
  auto file = folder->Open(name + ".tmp", fileio::OpenMode::kCreateTruncate);
  if (!file) return;
  // Both list elements are evaluated, in order, so the file is closed even after a failed write;
  // either error leaves the previous session file in place.
  if (Join({file->WriteAll(*encoded), file->Close()})) return;
  (void)fileio::ReplaceFile(pathutil::Join({sessionsDir(home), name + ".tmp"}), path);
}

std::vector<std::string> absentReferences(const Event& event) {
  const std::optional<std::string> cwd = NativePath(event.Cwd);
  // Relative references need an absolute base. Without one the result is empty, even if some
  // references are absolute.
  if (!cwd || !pathutil::IsAbs(*cwd)) return {};
  std::vector<std::string> refs = event.References;
  if (!event.Command.empty() && event.SkipReason.empty()) {
    for (std::string& p : shellReferences(event)) refs.push_back(std::move(p));
  }
  std::vector<std::string> absent;
  for (const std::string& ref : refs) {
    const std::optional<std::string> native = NativePath(ref);
    // A leading "~" is left alone because nothing here expands it to a home directory.
    if (!native || native->empty() || native->front() == '~') continue;
    // The length of 5 is needed because the set contains a NUL, which would otherwise end the view
    // after "*?". Patterns and names with line breaks do not stand for one definite path.
    if (native->find_first_of(std::string_view("*?\0\r\n", 5)) != std::string::npos) continue;
    std::string path = *native;
    if (!pathutil::IsAbs(path)) {
      // A form such as "C:x" or "\x" is not absolute, yet joining it to the working directory
      // would point somewhere else, so it is dropped.
      if (path.find(':') != std::string::npos || path.front() == '\\') continue;
      path = pathutil::Join({*cwd, path});
    }
    auto abs = pathutil::Abs(path);
    if (!abs || exists(*abs)) continue;
    auto long_form = pathutil::LongAbs(*abs);
    if (!long_form || long_form->empty()) continue;
    absent.push_back(std::move(*long_form));
  }
  return absent;
}

// Gives at most one notice per burial, newest burial first. A path named by this event takes
// precedence over a pending notice for the same burial, so the writing flag is then the current
// event's.
std::vector<graveNotice> selectGraveNotices(const std::vector<ledger::Burial>& burials,
                                            const std::vector<std::string>& absent,
                                            const graveSession& session, const Event& event,
                                            Time now) {
  std::vector<graveNotice> kept;
  for (const ledger::Burial& b : burials) {
    // The comparison includes equality: a burial whose PurgeAt is exactly now is no longer
    // announced.
    if (b.PurgeIntent || b.PurgeAt <= now || contains(session.Seen, b.ID)) continue;
    std::optional<graveNotice> notice;
    for (const std::string& path : absent) {
      if (ledger::BurialPathMatches(b.Path, b.IsDir, path)) {
        notice = graveNotice{b.ID, path, event.Writing, std::nullopt};
        break;
      }
    }
    if (!notice) {
      for (const graveNotice& p : session.Pending) {
        if (p.ID == b.ID) {
          notice = p;
          break;
        }
      }
    }
    if (!notice) continue;
    // Mostly matters for pending notices: the path may have come back since the notice was kept,
    // and then only a writing notice still applies.
    if (exists(notice->Path) && !notice->Writing) continue;
    notice->Burial = b;
    kept.push_back(std::move(*notice));
  }
  // Burial was set on each kept notice above, which the comparison relies on. Equal burial times
  // keep the snapshot's order.
  std::stable_sort(kept.begin(), kept.end(), [](const graveNotice& a, const graveNotice& b) {
    return a.Burial->BuriedAt > b.Burial->BuriedAt;
  });
  return kept;
}

std::string describeGraveNotice(const std::string& cwd, const graveNotice& notice) {
  const ledger::Burial& b = *notice.Burial;
  std::string core = notice.Writing
                         ? fmt::format("{} has an old version in the graveyard as #{}; this write "
                                       "remains allowed",
                                       Quote(rel(cwd, notice.Path)), notice.ID)
                         : fmt::format("{} was buried as #{}", Quote(rel(cwd, notice.Path)), notice.ID);
  // The paths differ when, for example, the event named a file inside a buried directory. The
  // agent has to learn that the command brings back more than the path it asked for.
  if (pathutil::Clean(notice.Path) != pathutil::Clean(b.Path)) {
    core += fmt::format("; resurrection restores the entire directory #{} {}", notice.ID,
                        Quote(rel(cwd, b.Path)));
  }
  return fmt::format("Cairnbox: {} (buried {}, restorable until {}). `yeld resurrect {}` restores it.",
                     core, textTime(b.BuriedAt), textTime(b.PurgeAt), notice.ID);
}

void appendGraveNotices(delivery& d, const std::vector<graveNotice>& notices, const Event& event) {
  for (const graveNotice& n : notices) {
    std::string text = describeGraveNotice(event.Cwd, n);
    // A long path could push the text over the budget by itself, so this form leaves out the paths
    // and points to a command that shows them.
    if (text.size() > kContextBudget) {
      text = fmt::format(
          "Cairnbox: referenced path belongs to grave #{} (buried {}, restorable until {}). `yeld "
          "graveyard --here` shows its path; `yeld resurrect {}` restores it.",
          n.ID, textTime(n.Burial->BuriedAt), textTime(n.Burial->PurgeAt), n.ID);
    }
    // Only IDs whose text the delivery accepted are listed as told.
    if (d.add(std::move(text))) d.toldNotices.push_back(n.ID);
  }
}

void prepareGraveNotices(delivery& d, const std::string& home, const Event& event, Time now) {
  if (event.Session.empty() || event.Cwd.empty() || event.Name == "Stop" ||
      event.Name == "SessionEnd") {
    return;
  }
  if (auto agent = Lookup(event.Host); agent && agent->Capabilities.GraveNotice.Level == SupportLevel::kNone) {
    return;
  }
  ledger::Store store;
  store.Home = home;
  std::vector<std::string> absent;
  for (std::string& path : absentReferences(event)) {
    // The store's check screens out paths before any session file, lock or snapshot is touched.
    if (store.MightHaveBurial(path)) absent.push_back(std::move(path));
  }
  // A tool about to run that names nothing buried has nothing to be told, and its session's
  // notices file (whose name takes a hash) is not looked at.
  if (absent.empty() && event.Name == "PreToolUse") return;
  const std::string path = graveSessionPath(home, event);
  // This unlocked read only decides whether there is work. Other events look here for pending
  // notices even when they name no missing path.
  if (absent.empty() && readGraveSession(path).Pending.empty()) return;
  // Made as a plain folder: a link in its place is not written through.
  if (registration::MakeSessionsDir(sessionsDir(home))) return;
  // If another process holds the lock, this event goes without notices instead of waiting.
  auto lock = fileio::TryLockExclusive(path + ".lock");
  if (!lock || !lock->acquired) return;
  // Handed over before any later return, so the delivery also has the release when the snapshot
  // fails.
  d.releaseLock = lock->release;
  // Read again because another hook process may have changed the file between the first read and
  // taking the lock.
  const graveSession session = readGraveSession(path);
  auto snapshot = store.WithDeadline(SystemClock().Now() + kSnapshotWait).ReadSnapshot();
  if (!snapshot) return;
  std::vector<graveNotice> notices = selectGraveNotices(snapshot->Burials, absent, session, event, now);
  // At PreToolUse only claude and codex get the notices at once; for other hosts they are kept
  // pending.
  const bool other_pre = event.Name == "PreToolUse" && event.Host != "claude" && event.Host != "codex";
  if (!event.DeferContext && !other_pre) {
    appendGraveNotices(d, notices, event);
    // Home and event travel with the told IDs, as writeGraveSession needs all three to mark
    // notices seen.
    d.noticeHome = home;
    d.noticeEvent = event;
  } else {
    writeGraveSession(home, notices, {}, event);
  }
}

}  // namespace yeld::hook
