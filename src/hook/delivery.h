// Everything the gateway tells an agent in one answer: the context lines, whether they deny a
// command or keep the agent going, and what is to be recorded as told once the answer has
// reached the host. One answer carries at most 2000 bytes of context; what does not fit is
// neither sent nor recorded, so it is offered again at a later event.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hook/hook.h"

namespace yeld::hook {

inline constexpr std::size_t kContextBudget = 2000;

struct cleanupAck {
  std::string root;
  std::string session;
};

struct delivery {
  // Releases the lock on the session's grave-notice file.
  std::function<void()> releaseLock;
  bool deny = false;
  bool skipNotices = false;
  std::vector<std::int64_t> toldNotices;
  std::string noticeHome;
  std::optional<Event> noticeEvent;
  std::vector<std::string> lines;
  std::vector<std::int64_t> toldProposals;
  std::vector<std::int64_t> toldReceipts;
  std::vector<cleanupAck> cleanupAcks;
  // The session asked about its files at this Stop: marked "asked" once the question is written.
  std::optional<cleanupAck> askedCleanup;
  bool continueAgent = false;
  // Records in the ledger what this answer told (grave notices seen, cleanup notices, receipts
  // and proposals), given the session; set by the event handling that filled the lists above.
  std::function<void(const delivery&, const std::string& session)> record;
  // How the agent's shell writes this program, asked for once, when a line names a `yeld`
  // command; the bare name "yeld" when unset.
  std::function<std::string()> program;

  // Adds the line, its `yeld` commands naming the program, when all lines joined by "\n" still
  // take at most 2000 bytes.
  bool add(std::string line);
  // Adds the line, its `yeld` commands naming the program, whatever its size.
  void push(std::string line);
  // The lines joined by "\n", cut to the budget.
  std::string text() const;
  // Records what was told; called only after the whole, non-empty answer was written.
  void acknowledge(const std::string& session) const;
  // Runs releaseLock once.
  void close();

 private:
  std::string named(std::string line);
  std::optional<std::string> program_;
};

// The text with every command written as "`yeld " naming the program instead.
std::string withProgram(std::string text, std::string_view program);

// The text cut to at most 2000 bytes: at a character boundary before byte 1945, or at the last
// line break past byte 1000 before it, with a note of where to see everything.
std::string capContext(std::string_view text);

}  // namespace yeld::hook
