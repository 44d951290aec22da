/*
 * Prints the newest events of the ledger's history, as JSON or as one text line each. The command
 * opens the service, reads up to the requested number of events and writes the whole output at
 * once, so an error while reading leaves nothing half printed.
 */
#include "cli/log/log.h"

#include <fmt/format.h>

#include "cli/cmdutil/cmdutil.h"
#include "core/ledger/records_schema.h"
#include "i18n/format.h"
#include "textutil/textutil.h"
#include "timeutil/time.h"

namespace yeld::cli::log {

namespace {

Error Run(Command& cmd, const std::vector<std::string>&) {
  const IO& io = cmd.io();
  auto service = cmdutil::Open(io);
  if (!service) return service.error();
  const int64_t n = cmd.GetInt("lines");
  std::vector<ledger::Event> events;
  // Zero or a negative count skips the read and prints an empty result. A huge count is capped at
  // 1 << 30, which still fits the int that History takes.
  if (n > 0) {
    auto [read, err] = service->Store.History(static_cast<int>(std::min<int64_t>(n, 1 << 30)));
    if (err) return err;
    events = std::move(read);
  }
  if (cmd.GetBool("json")) return cmdutil::PrintJSON(*io.out, events);
  std::string out;
  for (const auto& e : events) out += EventLine(e);
  return io.out->Write(out);
}

}  // namespace

std::string EventLine(const ledger::Event& e) {
  const Civil c = Location::Local().CivilOf(e.Time);
  const std::string at = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month,
                                     c.day, c.hour, c.minute, c.second);
  // The width pads but does not cut, so "recovery warning" pushes the path to the right.
  return i18n::Sprintf("%s  #%d %-9s %s %s\n", at, e.ID, textutil::Escape(e.Action),
                       textutil::Escape(e.Path), textutil::Escape(e.Detail));
}

std::unique_ptr<Command> NewCmd() {
  auto c = std::make_unique<Command>("log");
  c->args = ArgRule::None();
  c->short_text = "Show the audit log of everything Cairnbox did";
  c->IntFlag("lines", 'n', 20, "number of events");
  c->BoolFlag("json", 0, "print JSON");
  c->run = Run;
  return c;
}

}  // namespace yeld::cli::log
