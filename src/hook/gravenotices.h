// Grave notices: when a tool call refers to a path that is missing because it was buried, or
// writes where an older version lies in the graveyard, the agent is told which grave holds it,
// once per session and host. Events that cannot carry context keep the notice pending in the
// session's notice file for the next event that can.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ledger/records.h"
#include "hook/delivery.h"
#include "hook/hook.h"

namespace yeld::hook {

struct graveNotice {
  std::int64_t ID = 0;
  std::string Path;
  bool Writing = false;
  std::optional<ledger::Burial> Burial;  // attached after selection, never stored
};

struct graveSession {
  std::int64_t Version = 1;
  std::vector<std::int64_t> Seen;
  std::vector<graveNotice> Pending;
};

std::string graveSessionPath(const std::string& home, const Event& event);
graveSession readGraveSession(const std::string& path);
// Under the session's lock: adds the seen IDs and the notices not yet seen or pending, and drops
// pending notices now seen. Every failure is silent.
void writeGraveSession(const std::string& home, const std::vector<graveNotice>& pending,
                       const std::vector<std::int64_t>& seen, const Event& event);

// The absolute long forms of the event's referenced paths that do not exist.
std::vector<std::string> absentReferences(const Event& event);
std::vector<graveNotice> selectGraveNotices(const std::vector<ledger::Burial>& burials,
                                            const std::vector<std::string>& absent,
                                            const graveSession& session, const Event& event,
                                            Time now);
std::string describeGraveNotice(const std::string& cwd, const graveNotice& notice);
void appendGraveNotices(delivery& d, const std::vector<graveNotice>& notices, const Event& event);

// Adds the event's grave notices to the delivery, or keeps them pending; the session's lock,
// when taken, is held by the delivery until it is closed. Burials whose retention has passed by
// `now` are told of no more.
void prepareGraveNotices(delivery& d, const std::string& home, const Event& event, Time now);

}  // namespace yeld::hook
