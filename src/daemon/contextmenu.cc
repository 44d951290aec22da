/*
 * Turns a file-manager action into runs of yeld and reports the outcome in a toast. The three
 * entry points differ in where the paths come from; standard input and the drop server build the
 * same argument list as the command line and end in Run. Run checks the list with menuCommand,
 * then either starts yeld once for the whole selection or once per path, in which case the details
 * also go to the result file. Everything outside the process is reached through Deps, which
 * ProcessDeps fills in.
 */
#include "daemon/contextmenu.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "config/config.h"
#include "core/fileio/fileio.h"
#include "errors/quote.h"
#include "i18n/format.h"
#include "i18n/native.h"
#include "jsonio/writer.h"
#include "notify/toast.h"
#include "pathutil/pathutil.h"
#include "procrun/env.h"
#include "procrun/procrun.h"
#include "userdirs/userdirs.h"

namespace yeld::daemon::contextmenu {

namespace {

// The one-hour verb is accepted by menuCommand but is not in this list, so it cannot arrive
// through standard input.
constexpr std::string_view kStdinVerbs[] = {"1d", "7d", "30d", "spare", "bury", "resurrect", "policy"};
constexpr std::string_view kResultFolder = "context-menu";
constexpr std::string_view kResultFile = "last-result.txt";

bool isLifespanVerb(std::string_view v) { return v == "1h" || v == "1d" || v == "7d" || v == "30d"; }

std::string trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Any verb not tested here gets the 30-day name, so callers must have dealt with the other verbs
// first.
i18n::Key lifespanName(std::string_view verb) {
  if (verb == "1h") return i18n::MenuLifespan1Hour;
  if (verb == "1d") return i18n::MenuLifespan1Day;
  if (verb == "7d") return i18n::MenuLifespan7Days;
  return i18n::MenuLifespan30Days;
}

// Writes the result file under its lock; its path, and the error of the write.
std::pair<std::string, Error> saveSelectionResult(const Deps& deps, std::string_view text) {
  auto data = deps.data_dir();
  if (!data) return {"", data.error()};
  const std::string folder = pathutil::Join({*data, std::string(kResultFolder)});
  std::error_code ec;
  if (std::filesystem::create_directories(folder, ec); ec) {
    return {"", Errorf("create {}: {}", folder, ec.message())};
  }
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  const std::string path = pathutil::Join({folder, std::string(kResultFile)});
  // The lock is a separate file beside the result, so receivers running at the same time write one
  // after the other. It is released whether or not the write succeeded.
  auto release = fileio::LockFile(path + ".lock", /*exclusive=*/true);
  if (!release) return {path, release.error()};
  Error err = fileio::WriteDurably(path, text);
  (*release)();
  return {path, err};
}

// Starts yeld once for each path, so a failing path is recorded and the rest still run. Only a
// command that cannot be built ends the loop early, without a result file or toast.
Error runSelection(const std::string& yeld, std::string_view verb, const std::vector<std::string>& paths,
                   const Deps& deps) {
  const i18n::Language lang = deps.language();
  std::string details;
  std::vector<Error> errs;
  int ok = 0;
  for (const std::string& path : paths) {
    auto args = menuCommand({yeld, std::string(verb), path});
    if (!args) return args.error();
    auto [out, err] = deps.run(yeld, *args);
    details += path + "\n" + trimmed(out) + "\n";
    if (err) {
      details += err.Message() + "\n";
      errs.push_back(Errorf("{}: {}", path, err.Message()));
    } else {
      ++ok;
    }
  }
  // The failures are counted before the result file is saved. A failed save therefore changes the
  // title and the returned error, but not the number of failed paths in the summary.
  const std::string summary = selectionSummary(lang, verb, ok, static_cast<int>(errs.size()));
  auto [file, save_err] = saveSelectionResult(deps, summary + "\n\n" + details);
  std::string body = summary + "\n";
  if (save_err) {
    body += save_err.Message();
    errs.push_back(save_err);
  } else {
    body += i18n::Sprintf(lang.Text(i18n::SummaryDetails), file);
  }
  const std::string title = lang.Text(errs.empty() ? i18n::ToastCompleted : i18n::ToastNotCompleted);
  // The toast's own result joins the list after the title was chosen, so it can affect only the
  // returned error.
  errs.push_back(deps.notify(title, body));
  return Join(std::move(errs));
}

}  // namespace

// A lifespan goes after the paths: {yeld, "7d", "/a"} becomes mark -- /a 7d. The "--"
// conventionally ends the options, so a path beginning with a dash is still taken as a path.
Result<std::vector<std::string>> menuCommand(const std::vector<std::string>& args) {
  if (args.size() < 3) return std::unexpected(Error("context menu requires an executable, action and path"));
  if (!IsYeldProgram(args[0])) return std::unexpected(Error(std::string(YeldProgramRequirement())));
  const std::string& verb = args[1];
  std::vector<std::string> out;
  if (isLifespanVerb(verb)) {
    out = {"mark", "--"};
  } else if (verb == "bury") {
    out = {"bury", "--"};
  } else if (verb == "spare" || verb == "policy" || verb == "resurrect") {
    out = {"context-menu", verb, "--"};
  } else {
    return std::unexpected(Errorf("unknown context menu action {}", Quote(verb)));
  }
  out.insert(out.end(), args.begin() + 2, args.end());
  if (isLifespanVerb(verb)) out.push_back(verb);
  return out;
}

std::string selectionSummary(const i18n::Language& lang, std::string_view verb, int ok, int failed) {
  if (verb == "bury") return i18n::Sprintf(lang.Text(i18n::SummaryBuried), ok, failed);
  if (verb == "spare") {
    if (failed > 0) return i18n::Sprintf(lang.Text(i18n::SummarySpared), ok, failed);
    return i18n::Sprintf(lang.Text(i18n::SummarySparedAll), ok);
  }
  // Bury and spare have returned by now, so the verb is taken as a lifespan.
  return i18n::Sprintf(lang.Text(i18n::SummaryAdded), ok, lang.Text(lifespanName(verb)), failed);
}

// Resurrect and policy pass all paths to a single run, whose output becomes the toast text. For
// the other verbs the command built here serves only as a check, since runSelection builds one per
// path.
Error Run(const std::vector<std::string>& args, const Deps& deps) {
  auto command = menuCommand(args);
  if (!command) return command.error();
  const std::string& verb = args[1];
  if (verb != "resurrect" && verb != "policy") {
    return runSelection(args[0], verb, std::vector<std::string>(args.begin() + 2, args.end()), deps);
  }
  auto [out, err] = deps.run(args[0], *command);
  const i18n::Language lang = deps.language();
  std::string body = trimmed(out);
  // With no output, the error explains a failure and a stock text confirms success.
  if (body.empty()) body = err ? err.Message() : lang.Text(i18n::OperationCompleted);
  Error shown = deps.notify(lang.Text(err ? i18n::ToastNotCompleted : i18n::ToastCompleted), body);
  return Join({err, shown});
}

Result<std::vector<std::string>> readStdinPaths(const Deps& deps) {
  // Reading one byte past the limit tells a selection of exactly 67108864 bytes, which is
  // accepted, from a longer one.
  auto data = deps.read_stdin(kStdinLimit + 1);
  if (!data) return std::unexpected(Wrapf(data.error(), "read context menu stdin"));
  if (data->size() > kStdinLimit) {
    return std::unexpected(Errorf("context menu stdin selection exceeds {} bytes", kStdinLimit));
  }
  std::vector<std::string> paths;
  std::string_view rest = *data;
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    // Without a further NUL, find gives npos and substr takes all that remains, so the last path
    // needs no terminator: "a", NUL, NUL, "b" yields a and b.
    std::string_view piece = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (piece.empty()) continue;
    if (!jsonio::ValidUTF8(piece)) return std::unexpected(Error("context menu stdin contains invalid UTF-8 path"));
    paths.emplace_back(piece);
  }
  return paths;
}

Error RunFromStdin(const std::vector<std::string>& args, const Deps& deps) {
  if (args.size() != 2) return Error("context menu stdin requires an executable and action");
  if (!IsYeldProgram(args[0])) return Error(std::string(YeldProgramRequirement()));
  const std::string& verb = args[1];
  // The verb is checked before standard input is read, so a wrong one fails without waiting for
  // the writer.
  if (std::find(std::begin(kStdinVerbs), std::end(kStdinVerbs), verb) == std::end(kStdinVerbs)) {
    return Errorf("unknown context menu action {}", Quote(verb));
  }
  auto paths = readStdinPaths(deps);
  if (!paths) return paths.error();
  if (paths->empty()) {
    if (verb != "resurrect") return Error("context menu selection is empty");
    // Resurrect alone may come without a selection; it then applies to the current directory.
    paths->push_back(".");
  }
  std::vector<std::string> run = {args[0], verb};
  run.insert(run.end(), paths->begin(), paths->end());
  return Run(run, deps);
}

std::string dropTargetClass(std::string_view verb) {
  static constexpr std::pair<std::string_view, std::string_view> kClasses[] = {
      {"1d", "{BF07A7ED-0FE1-468B-A4D7-0E2A145C1001}"},  {"7d", "{BF07A7ED-0FE1-468B-A4D7-0E2A145C1007}"},
      {"30d", "{BF07A7ED-0FE1-468B-A4D7-0E2A145C1030}"}, {"bury", "{BF07A7ED-0FE1-468B-A4D7-0E2A145C1000}"},
      {"spare", "{BF07A7ED-0FE1-468B-A4D7-0E2A145C1002}"},
  };
  for (const auto& [v, id] : kClasses) {
    if (v == verb) return std::string(id);
  }
  return std::string();
}

Error RunDropServer(const std::vector<std::string>& args, const Deps& deps) {
  if (args.size() < 2 || dropTargetClass(args[1]).empty()) {
    return Error("context menu server requires an executable and action");
  }
  // No path is known before the drop, so a dummy one satisfies menuCommand's count check. This
  // reports a wrong program path before the server starts waiting.
  if (auto checked = menuCommand({args[0], args[1], "placeholder"}); !checked) return checked.error();
  if (!deps.serve_drop) return Error("the context menu drop server is not built into this yeldd");
  // The handler refers to args and deps without copying them, so it may be called only until
  // serve_drop returns.
  return deps.serve_drop(dropTargetClass(args[1]), [&](const DropSelection& selection) -> Error {
    if (selection.err) {
      Error shown = deps.notify(deps.language().Text(i18n::ToastNotCompleted), selection.err.Message());
      return Join({selection.err, shown});
    }
    std::vector<std::string> run = {args[0], args[1]};
    run.insert(run.end(), selection.paths.begin(), selection.paths.end());
    return Run(run, deps);
  });
}

Deps ProcessDeps() {
  Deps d;
  d.run = [](const std::string& program, const std::vector<std::string>& args) -> std::pair<std::string, Error> {
    procrun::Command cmd;
    cmd.path = program;
    cmd.args = args;
    cmd.env = procrun::ProcessEnv().Entries();
    procrun::Output out = procrun::RealRunner().Run(Context::Background(), cmd);
    // Standard output comes first and the error stream after it, so the two are not in the order
    // they were written.
    return {out.out + out.err, out.error};
  };
  d.notify = [](std::string_view title, std::string_view body) { return notify::Toast(title, body); };
  d.language = [] { return i18n::Language(config::UILanguage(procrun::ProcessEnv())); };
  d.data_dir = []() -> Result<std::string> {
    userdirs::Dir dir = userdirs::Data(procrun::ProcessEnv());
    if (dir.err) return std::unexpected(dir.err);
    return dir.path;
  };
  d.read_stdin = [](size_t limit) { return ReadProcessStdin(limit, std::chrono::seconds(60)); };
  d.serve_drop = ServeDropTarget;
  return d;
}

}  // namespace yeld::daemon::contextmenu
