/*
 * Implements rm and rmdir by burying the operands. Run parses the arguments and opens the service,
 * then RemovePaths gives the burial engine a callback that judges each operand through
 * CheckRemovePath and notes a message for it. Once the engine is done, messages and results are
 * matched by position and printed in the style of the tools. Problems with single operands are
 * written to the error stream as they are met, and the command then returns ErrItemsFailed.
 */
#include "cli/remove/remove.h"

#include <vector>

#include "cli/cmdutil/cmdutil.h"
#include "cli/remove/objects.h"
#include "pathutil/pathutil.h"
#include "textutil/textutil.h"

namespace yeld::cli::remove {
namespace {

// A marker passed in place of a message: the operand is not buried, nothing is printed and the
// command does not fail for it.
constexpr std::string_view kSkip = "skip";

constexpr std::string_view kRmOptions =
    "Options:\n"
    "  -r, -R, --recursive  accept directories whatever their content\n"
    "  -f, --force          skip missing operands silently; allow folders that hold a .git\n"
    "                       repository\n"
    "  -d, --dir            accept empty directories\n"
    "  -v, --verbose        print one line per operand handled\n"
    "      --preserve-root  accepted; has no effect\n"
    "      --help           show this help\n"
    "  --                   end the options; later arguments are operands\n"
    "\n"
    "With POSIXLY_CORRECT set, options end at the first operand.";

constexpr std::string_view kRmdirOptions =
    "Options:\n"
    "  -v, --verbose  print one line per directory handled\n"
    "      --help     show this help\n"
    "  --             end the options; later arguments are operands\n"
    "\n"
    "Only empty directories are accepted. With POSIXLY_CORRECT set, options end at the first\n"
    "operand.";

std::string CannotRemove(const std::string& name, const std::string& operand,
                         std::string_view why) {
  return name + ": cannot remove '" + textutil::Escape(operand) + "': " + textutil::Escape(why) + "\n";
}

// A directory that holds an MSYS installation's root: removing it recursively is the same as
// removing "/" in that shell.
Result<bool> IsMSYSRoot(const std::string& dir) {
  auto bin = LookupObject(pathutil::Join({dir, "usr", "bin"}), true);
  if (!bin) return Fail(bin.error());
  if (bin->kind != ObjectKind::kDirectory) return false;
  // The order matters, since the first regular file found decides. The DLL is proof by itself,
  // whereas bash.exe also occurs elsewhere and counts only together with an etc folder.
  for (const char* candidate : {"msys-2.0.dll", "bash.exe"}) {
    auto found = LookupObject(pathutil::Join({dir, "usr", "bin", candidate}), true);
    if (!found) return Fail(found.error());
    if (found->kind != ObjectKind::kRegular) continue;
    if (std::string_view(candidate) == "msys-2.0.dll") return true;
    auto etc = LookupObject(pathutil::Join({dir, "etc"}), true);
    if (!etc) return Fail(etc.error());
    return etc->kind == ObjectKind::kDirectory;
  }
  return false;
}

// Returns an empty string to let the operand through, kSkip to pass over it silently, or the
// finished error line to print. The checks only read, and they run in the order in which their
// messages should win.
std::string CheckRemovePath(const std::string& operand, const std::string& name, bool rmdir,
                            const guardrm::RemoveOptions& o) {
  auto deletion = DeletionPath(operand);
  if (!deletion) return CannotRemove(name, operand, deletion.error().Message());
  if (deletion->second) return CannotRemove(name, operand, deletion->second.Message());
  // An operand that is an empty string is not looked up and keeps the kind kMissing, so it is
  // treated like a path that does not exist.
  Result<Object> object = Object{};
  if (!operand.empty()) object = LookupObject(deletion->first, false);
  if (object && object->kind == ObjectKind::kMissing) {
    return o.Force ? std::string(kSkip) : CannotRemove(name, operand, "No such file or directory");
  }
  if (!object) {
    // With --force, a path that runs through a file is ignored just like a missing one; other
    // lookup failures are still reported.
    if (o.Force && ThroughAFile(object.error())) return std::string(kSkip);
    return CannotRemove(name, operand, object.error().Message());
  }
  const bool dir = object->kind == ObjectKind::kDirectory;
  // Comes before the options are considered, so --recursive cannot let such a root through.
  if (dir) {
    auto msys = IsMSYSRoot(deletion->first);
    if (!msys) return CannotRemove(name, operand, msys.error().Message());
    if (*msys) {
      return name + ": it is dangerous to operate recursively on '" + textutil::Escape(operand) +
             "' (same as '/')\n";
    }
  }
  if (rmdir && !dir) return CannotRemove(name, operand, "Not a directory");
  // Files and links need no more checks, and with --recursive the content of a folder does not
  // matter. A link to a folder ends here for rm, but rmdir has already refused it above.
  if (!dir || o.Recursive) return {};
  // A folder gets past this line only with the Dir option, and that holds for rmdir too; it must
  // then be empty.
  if (!o.Dir) return CannotRemove(name, operand, "Is a directory");
  if (Error err = EmptyDirectory(deletion->first)) return CannotRemove(name, operand, err.Message());
  return {};
}

// A burial whose recovery is pending counts as buried, so it also leads to the daemon being
// started.
bool Buried(const lifecycle::GraveResult& r) {
  return r.Action == "buried" || r.Action == "recovery pending";
}

struct Reported {
  bool buried = false;
  bool failed = false;
};

// A message from the checks settles the operand, and the engine's result is then not looked at.
// Otherwise a quota overflow is printed in preference to the general error, and the verbose line
// appears only without either. An operand can be both buried and failed.
Reported ReportRemoveResult(const std::string& name, const std::string& message,
                            const lifecycle::GraveResult& r, bool verbose, const IO& io,
                            const i18n::Localizer& loc) {
  Reported out;
  if (message == kSkip) return out;
  if (!message.empty()) {
    (void)io.err->Write(message);
    out.failed = true;
    return out;
  }
  out.buried = Buried(r);
  if (r.QuotaOverflow) {
    (void)io.err->Write(cmdutil::FormatQuotaOverflow(loc, *r.QuotaOverflow, false) + "\n");
    out.failed = true;
  } else if (!r.Error.empty()) {
    (void)io.err->Write(CannotRemove(name, r.Ref, r.Error));
    out.failed = true;
  } else if (verbose && !r.Action.empty()) {
    std::string line = name + ": " + r.Action + " '" + textutil::Escape(r.Ref) + "'";
    if (r.Action == "recycled") line += " (sent to the system Recycle Bin; restore from the Recycle Bin)";
    (void)io.out->Write(line + "\n");
  }
  // Printed even after a failure above, as other graves may have been evicted all the same.
  if (r.QuotaEviction) (void)cmdutil::PrintQuotaEviction(*io.err, loc, r.QuotaEviction, false);
  return out;
}

Error Run(Command& cmd, const std::vector<std::string>& args, bool rmdir) {
  const IO& io = cmd.io();
  const std::string name = rmdir ? "rmdir" : "rm";
  auto options = guardrm::ParseRemove(args, rmdir, *io.env, guardrm::TargetPathRules());
  if (!options) {
    (void)io.err->Write(name + ": " + textutil::Escape(options.error().Message()) + "\n");
    return cmdutil::ErrItemsFailed;
  }
  // Help is answered before the service is opened, so it works without one.
  if (options->Help) return cmd.Help();
  auto service = cmdutil::Open(io);
  if (!service) {
    (void)io.err->Write(name + ": " + textutil::EscapeMessage(service.error()) + "\n");
    return cmdutil::ErrItemsFailed;
  }
  return RemovePaths(*service, *options, name, rmdir, io);
}

}  // namespace

// Judges and buries all operands in one engine call and reports afterwards, so the output follows
// the order of the operands. One failed operand does not keep the rest from being reported.
Error RemovePaths(const lifecycle::Service& service, const guardrm::RemoveOptions& options,
                  const std::string& name, bool rmdir, const IO& io,
                  const OperandCheck& before) {
  auto scoped = cmdutil::BeginBurial(service, *io.env);
  if (!scoped) return scoped.error();
  const std::vector<std::string>& paths = options.Paths;
  // One slot for each operand, filled by counting the calls of the callback. The slots match only
  // if the engine asks once per operand and in order.
  std::vector<std::string> messages(paths.size());
  std::size_t checks = 0;
  lifecycle::Service::BuryResults buried = scoped->BuryDeletionChecked(
      paths, options.Force, name, [&](const std::string& path) {
        // The caller's own check goes first, and its message, if there is one, replaces the normal
        // checks.
        std::string message = before ? before(path) : std::string();
        if (message.empty()) message = CheckRemovePath(path, name, rmdir, options);
        const bool through = message.empty();
        if (checks < messages.size()) messages[checks] = std::move(message);
        ++checks;
        // A refusal is passed as false with no error, which keeps it apart from a failure of the
        // check itself.
        return std::pair<bool, Error>{through, Error()};
      });

  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  bool any_buried = false, failed = false;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    lifecycle::GraveResult missing;
    missing.Ref = paths[i];
    // The engine may return fewer results than there were operands; the rest get an empty result
    // that carries only the name.
    const lifecycle::GraveResult& r = i < buried.results.size() ? buried.results[i] : missing;
    const Reported rep = ReportRemoveResult(name, messages[i], r, options.Verbose, io, loc);
    any_buried = any_buried || rep.buried;
    failed = failed || rep.failed;
  }
  if (Error err = cmdutil::Committed(buried.err, io)) {
    // The run's error belongs to no result, so the operand checked last is named: after two checks
    // that is paths[1]. If none was checked, the first operand is used.
    const std::string operand =
        checks > 0 && checks <= paths.size() ? paths[checks - 1] : (paths.empty() ? "" : paths[0]);
    (void)io.err->Write(CannotRemove(name, operand, err.Message()));
    failed = true;
  }
  // Needed only when something was buried. Its outcome is ignored, so a daemon that does not start
  // cannot make a finished removal fail.
  if (any_buried) (void)cmdutil::EnsureDaemon(service.Store.Home, true, io);
  return failed ? cmdutil::ErrItemsFailed : Error();
}

std::unique_ptr<Command> NewCmd(bool rmdir) {
  auto c = std::make_unique<Command>(std::string(rmdir ? "rmdir" : "rm") + " [options] <path>...");
  c->short_text = "Bury paths instead of deleting them permanently";
  // The command parser leaves the arguments alone, so that ParseRemove can apply the rules of rm
  // and rmdir to them.
  c->args = ArgRule::Own();
  // Captured by value, because the command outlives this function.
  c->run = [rmdir](Command& cmd, const std::vector<std::string>& args) {
    return Run(cmd, args, rmdir);
  };
  // The burial summary comes first, then the options, which the parser does not list for a
  // command that reads its own arguments.
  cmdutil::SetLocalizedHelp(*c, [rmdir](const i18n::Localizer&, Command& cmd) {
    cmd.long_text = cmd.short_text + "\n\n" + std::string(rmdir ? kRmdirOptions : kRmOptions);
  });
  cmdutil::SetBurialHelp(*c);
  return c;
}

}  // namespace yeld::cli::remove
