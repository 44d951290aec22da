/*
 * Turns the arguments of the add command into paths and one expiry, then registers them as files
 * and folders or as Docker volumes. Parsing comes before the service is opened, so a bad duration
 * or time ends the command without touching the ledger. After the results are reported, the daemon
 * is started if at least one item was added and --no-daemon is absent. Failures of single items
 * travel in the report, while a failure to commit is returned before anything is reported.
 */
#include "cli/add/add.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <optional>

#include "cli/cmdutil/cmdutil.h"
#include "core/fs/kept_helpers.h"
#include "core/lifecycle/extres/volumes.h"
#include "core/lifecycle/tracking/register.h"
#include "core/lifespan/lifespan.h"
#include "pathutil/pathutil.h"

namespace yeld::cli::add {

// The expiry is either the time given by --at, read in the local time zone, or the reference plus
// the last argument. For example, a.log b.log 2h at a reference of 10:00 gives two paths expiring
// at 12:00. With --at the last argument is not examined, so a file named 2h can be added that way.
Result<Parsed> parseExpiry(const std::vector<std::string>& args, const std::string& at,
                           Time reference, bool json, const procrun::Env& env) {
  Parsed p;
  if (!at.empty()) {
    auto expiry = lifespan::ParseAt(at, reference, Location::Local());
    if (!expiry) return Fail(expiry.error());
    p.paths = args;
    p.expiry = *expiry;
    return p;
  }
  // Without --at a single argument cannot be both path and lifespan, so it falls through to the
  // message below.
  if (args.size() >= 2) {
    auto life = lifespan::ParseDuration(args.back());
    if (!life) return Fail(life.error());
    p.paths.assign(args.begin(), args.end() - 1);
    p.expiry = reference + *life;
    return p;
  }
  return Fail(Error(cmdutil::OutputLocalizer(env, json).Text("cli.add.give_a_duration_after_the_paths_for")));
}

namespace {

Error Run(Command& cmd, const std::vector<std::string>& args) {
  const IO& io = cmd.io();
  const bool json = cmd.GetBool("json");
  // Taken before the service is opened, so time spent opening it does not lengthen the lifespan.
  const Time reference = SystemClock().Now();
  auto parsed = parseExpiry(args, cmd.GetString("at"), reference, json, *io.env);
  if (!parsed) return parsed.error();
  auto service = cmdutil::Open(io);
  if (!service) return service.error();
  lifecycle::AddOptions options;
  options.ExpiresAt = parsed->expiry;
  options.Force = cmd.GetBool("force");
  options.Note = cmd.GetString("note");
  if (cmd.GetBool("docker-volume")) {
    auto [results, err] = lifecycle::AddDockerVolume(*service, parsed->paths, options);
    if (Error e = cmdutil::Committed(err, io)) return e;
    Error report = cmdutil::Report(results, json, io, SystemClock().Now());
    // One success is enough to need the daemon, even when other volumes failed.
    const bool any = std::any_of(results.begin(), results.end(),
                                 [](const lifecycle::ItemResult& r) { return r.Error.empty(); });
    // The outcome of starting the daemon is dropped on purpose: the items are already recorded,
    // and the command returns what the report gave.
    if (!cmd.GetBool("no-daemon") && any) (void)cmdutil::EnsureDaemon(service->Store.Home, json, io);
    return report;
  }
  // The receipts are made while the ledger is written and printed once it is; their language is
  // settled here, on the thread that reads the configuration.
  std::optional<i18n::Localizer> loc;
  // For JSON the localizer stays unset and FormatReport receives a null pointer in its place.
  if (!json) loc.emplace(cmdutil::Localizer(*io.env));
  std::optional<cmdutil::ReportText> receipts;
  // Captures locals by reference, so it may run only while this function is active, as it does
  // when called during Add.
  options.WhileCommitting = [&](const std::vector<lifecycle::ItemResult>& results) {
    receipts = cmdutil::FormatReport(results, loc ? &*loc : nullptr, SystemClock().Now());
  };
  lifecycle::AddResults added = lifecycle::Add(*service, parsed->paths, options);
  if (Error err = cmdutil::Committed(added.err, io)) return err;
  // The receipts stay unset if the callback did not run; the report is then made here from the
  // results.
  Error report = receipts ? cmdutil::WriteReport(*receipts, io)
                          : cmdutil::Report(added.results, json, io, SystemClock().Now());
  // Has to be worked out before the results are moved away below.
  const bool any_added =
      std::any_of(added.results.begin(), added.results.end(),
                  [](const lifecycle::ItemResult& r) { return r.Error.empty(); });
  // The results of a long list are freed on a helper while the command ends.
  fs::ReleaseLater(std::move(added.results));
  fs::ReleaseLater(std::move(parsed->paths));
  if (!cmd.GetBool("no-daemon") && any_added) {
    (void)cmdutil::EnsureDaemon(service->Store.Home, json, io);
  }
  return report;
}

}  // namespace

std::unique_ptr<Command> NewCmd() {
  auto c = std::make_unique<Command>("add <path>... <duration> | add <path>... --at <time>");
  c->aliases = {"mark"};
  // One argument is enough for a path with --at; parseExpiry turns down a lone argument without
  // it.
  c->args = ArgRule::AtLeast(1);
  c->short_text = "Give paths a lifespan (re-adding a tracked path resets its expiry)";
  // The --at example is a date of next year, so that it never lies in the past (the UTC year:
  // reading the local time zone would cost every start of the program).
  const auto today = std::chrono::year_month_day(
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
  // The year is computed at each start: during 2030 the example reads 2031-12-01.
  c->example = fmt::format(
      "  yeld add debug.log 2h\n"
      "  yeld add {} 1d12h\n"
      "  yeld add report.zip --at \"{}-12-01 18:00\"",
      pathutil::Join({"output", "shots"}), static_cast<int>(today.year()) + 1);
  c->StringFlag("at", 0, "", "expire at a local time: YYYY-MM-DD HH:MM, YYYY-MM-DD or HH:MM");
  c->BoolFlag("force", 0, "allow folders that contain a .git repository");
  c->StringFlag("note", 0, "", "free-text note shown in the list");
  c->BoolFlag("json", 0, "print JSON");
  c->BoolFlag("no-daemon", 0, "do not start the background daemon");
  c->BoolFlag("docker-volume", 0, "treat operands as Docker volume names");
  c->run = Run;
  return c;
}

}  // namespace yeld::cli::add
