/*
 * Separates a tick's error into proposal failures by project, which are logged only on change, and
 * a remainder for the caller. ProposalLogErrors collects the failures in a map, then compares it
 * with the map saved on disk while holding a lock file, so that processes sharing the data
 * directory take turns at reading and updating it. A saved failure counts as cleared only if the
 * proposal error left no remainder.
 */
#include "daemon/proposal_log.h"

#include <map>

#include "app/daemon.h"
#include "core/fileio/fileio.h"
#include "core/fs/fs.h"
#include "core/ledger/store.h"
#include "errors/quote.h"
#include "jsonio/codec.h"
#include "pathutil/pathutil.h"

namespace yeld::daemon {

namespace {

using Failures = std::map<std::string, std::string>;

// Keeps a joined error on one log line: "a\nb" becomes "a; b".
std::string OneLine(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "; ";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// An error made by Join: its text is its causes' texts, one per line.
bool IsJoin(const Error& err) {
  const auto& causes = err.Causes();
  if (causes.empty()) return false;
  std::string joined;
  for (size_t i = 0; i < causes.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += causes[i].Message();
  }
  return joined == err.Message();
}

// Moves project failures into current and returns what is left, none if all were moved; for a
// project met twice the later message stays.
Error Split(const Error& err, Failures& current) {
  if (!err) return Error();
  if (err.Get<TickErrors>() == nullptr && As<ProposalProjectError>(err) == nullptr) return err;
  // A ProposalProjectError has a single cause with its own message and so looks like a join; the
  // size check keeps it whole for the branch below, which needs its project.
  if (IsJoin(err) && err.Causes().size() > 1) {
    std::vector<Error> rest;
    for (const Error& c : err.Causes()) rest.push_back(Split(c, current));
    return Join(std::move(rest));
  }
  if (const auto* p = As<ProposalProjectError>(err)) {
    current[p->Project] = OneLine(err.Message());
    return Error();
  }
  return err;
}

struct State {
  Error remaining;
  bool complete = false;
};

// For a TickErrors the proposal part alone decides completeness, so a failure in another step does
// not hold back the clearing of old entries. No error at all is complete too.
State LogState(const Error& err, Failures& current) {
  State s;
  if (const auto* t = As<TickErrors>(err)) {
    Error left = Split(t->proposals, current);
    s.remaining = Join({t->other, left});
    s.complete = !left;
    return s;
  }
  s.remaining = Split(err, current);
  s.complete = !s.remaining;
  return s;
}

// With {a: x, b: y} saved and {a: z} current, a is logged with z; b is logged as cleared and
// erased if complete, else kept silently.
Error LogTransitions(const std::string& data_dir, Log& log, const Failures& current,
                     bool complete) {
  auto folder = fileio::OpenFolder(data_dir);
  if (!folder) return folder.error();
  const std::string path = pathutil::Join({data_dir, kProposalLogFile});
  Failures previous;
  auto data = fileio::ReadSharedIfPresent(path);
  if (!data) return data.error();
  if (*data) {
    if (Error err = jsonio::Unmarshal(**data, previous)) return err;
  }
  Failures next = previous;
  for (const auto& [project, message] : current) {
    auto it = previous.find(project);
    if (it == previous.end() || it->second != message) {
      log.Line("proposal project " + Quote(project) + ": " + message);
    }
    next[project] = message;
  }
  if (complete) {
    for (const auto& [project, message] : previous) {
      if (current.count(project) != 0) continue;
      log.Line("proposal project " + Quote(project) +
               ": refresh available again or no pending candidates");
      next.erase(project);
    }
  }
  // A standing failure leaves the map equal, which spares a durable write.
  if (next == previous) return Error();
  auto encoded = jsonio::Marshal(next);
  if (!encoded) return encoded.error();
  return fileio::WriteDurably(path, *encoded);
}

}  // namespace

Error JoinTickErrors(const Error& proposals, const std::vector<Error>& others) {
  Error other = Join(others);
  if (!proposals && !other) return Error();
  TickErrors t;
  std::vector<Error> all = others;
  all.push_back(proposals);
  // The proposal error is also kept apart, so LogState need not pick it out of the joined text.
  t.joined = Join(std::move(all));
  t.proposals = proposals;
  t.other = other;
  return Error::Typed(std::move(t));
}

Error ProposalLogErrors(const std::string& data_dir, Log& log, const Error& tick_err) {
  Failures current;
  State state = LogState(tick_err, current);
  auto paused = app::Paused(data_dir);
  if (!paused) return Join({tick_err, paused.error()});
  // While paused, the error goes back whole, and neither log nor saved map is touched.
  if (*paused) return tick_err;
  if (Error err = ledger::createDataDir(data_dir)) return Join({tick_err, err});
  auto release = ledger::LockFile(pathutil::Join({data_dir, kProposalLogLock}), true);
  if (!release) return Join({tick_err, release.error()});
  Error err = LogTransitions(data_dir, log, current, state.complete);
  (*release)();
  // The full tick error is returned here, not the remainder, as the project failures may not have
  // been logged.
  if (err) return Join({tick_err, Wrap(err, "proposal log state")});
  return state.remaining;
}

}  // namespace yeld::daemon
