/*
 * Builds the rules, trust and untrust commands, each of which opens a registration engine when it
 * runs. The rules file comes from the root of the current Git work tree, or for trust and untrust
 * from an argument, and its state (untrusted, changed, absent and so on) steers what is printed.
 * Checking and applying share one path from the engine's decisions to text or JSON and differ in
 * whether the run is dry. Trusting prints the escaped content first, asks second, and then passes
 * the engine the hash that belongs to the printed content. Failures go back to the caller as Error
 * or Result values.
 */
#include "cli/rules/rules_command.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/cmdutil/cmdutil.h"
#include "core/lifespan/lifespan.h"
#include "i18n/format.h"
#include "pathutil/pathutil.h"
#include "project/project.h"
#include "registration/schema.h"
#include "textutil/textutil.h"

namespace yeld::cli::rules {

namespace {

namespace rulesfile = ::yeld::rules;

// The error_code overload reports a failure, such as a working directory that was removed, as a
// value instead of an exception.
Result<std::string> WorkingDirectory() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(Errorf("working directory: {}", ec.message()));
  // Copied by iterator because u8string() yields char8_t text from C++20 on, which does not
  // convert to std::string.
  auto u8 = cwd.u8string();
  return std::string(u8.begin(), u8.end());
}

// The Git work tree of the working directory.
Result<std::string> CurrentProject(const IO& io, bool json) {
  auto cwd = WorkingDirectory();
  if (!cwd) return Fail(cwd.error());
  project::Tools tools;
  tools.env = io.env;
  auto found = project::FindContext(io.ctx, *cwd, tools);
  if (!found) return Fail(found.error());
  // A lookup that worked but found no work tree is kept apart from one that failed: the failure
  // above carries its own error, this case a localised message.
  if (!found->found) {
    return Fail(Error(
        cmdutil::OutputLocalizer(*io.env, json).Text("cli.rules.not_inside_a_git_work_tree")));
  }
  return found->Project.Root;
}

// The rules file trust and untrust act on: the argument, else the current project's.
Result<std::string> RulesFile(const IO& io, const std::vector<std::string>& args) {
  // A named file needs no project, so the lookup below is skipped and the working directory may
  // lie outside a Git work tree.
  if (!args.empty()) return pathutil::Abs(args[0]);
  auto root = CurrentProject(io, false);
  if (!root) return Fail(root.error());
  return pathutil::Join({*root, ".yeldrules"});
}

// Both the engine's tools and its trust part are pointed at the command's own environment. They
// borrow io.env, so it must outlive the returned engine.
Result<registration::Engine> OpenEngine(const IO& io) {
  auto service = cmdutil::Open(io);
  if (!service) return Fail(service.error());
  registration::Engine engine = registration::Engine::For(*service);
  engine.Tools.env = io.env;
  engine.Trust.env = io.env;
  return engine;
}

// The engine is opened before the project is looked up, so a failure to open is what gets reported
// even outside a work tree.
Error RunRules(Command& cmd, const std::vector<std::string>&) {
  const IO& io = cmd.io();
  const bool json = cmd.GetBool("json");
  auto engine = OpenEngine(io);
  if (!engine) return engine.error();
  auto root = CurrentProject(io, json);
  if (!root) return root.error();
  auto set = engine->RuleSet(*root);
  if (!set) return set.error();
  if (json) {
    nlohmann::ordered_json j;
    j["file"] = rulesfile::FileStateJSON(set->State);
    j["project"] = *root;
    // Set before the loop so that an empty rule set prints as an empty array; without it the key
    // would be missing.
    j["rules"] = nlohmann::ordered_json::array();
    for (const auto& r : set->Set.Rules) j["rules"].push_back(rulesfile::RuleJSON(r));
    // A path that is not UTF-8 is shown with U+FFFD rather than ending the program.
    const std::string compact =
        j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return io.out->Write(cmdutil::Indent(compact) + "\n");
  }
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  std::string out = i18n::Sprintf(loc.Text("cli.rules.project_rules"), textutil::Escape(*root),
                                  textutil::Escape(pathutil::Join({*root, ".yeldrules"})),
                                  loc.Label(set->State.Status));
  if (!set->State.Warning.empty()) out += textutil::Escape(set->State.Warning) + "\n";
  for (const auto& r : set->Set.Rules) {
    const std::string lifespan =
        r.Negate ? loc.Text("cli.rules.off") : lifespan::FormatRemaining(r.Lifespan);
    // The columns pad but never cut: `keep/` fills 24 places, `off` fills 6, and a longer pattern
    // pushes the rest of its line to the right.
    out += i18n::Sprintf("  %-24s %-6s %s:%d\n", textutil::Escape(r.Pattern), lifespan,
                         textutil::Escape(r.Source), r.Line);
  }
  // A file never reviewed and one edited since its review both leave the project's rules out of
  // force, so both get the notice; other states print none.
  if (set->State.Status == "untrusted" || set->State.Status == "changed") {
    out += loc.Text("cli.rules.the_project_s_rules_are_not_applied");
  }
  return io.out->Write(out);
}

// With check set, the engine runs dry and reports paths as would-register. No decision then counts
// as registered, so a check never asks for the daemon.
Error RunApply(Command& cmd, const std::vector<std::string>& args, bool check) {
  const IO& io = cmd.io();
  const bool json = cmd.GetBool("json");
  auto engine = OpenEngine(io);
  if (!engine) return engine.error();
  registration::Options options;
  options.Session = cmd.GetString("session");
  options.DryRun = check;
  registration::Decisions got = engine->Apply(args, options);
  const bool registered =
      std::any_of(got.decisions.begin(), got.decisions.end(),
                  [](const registration::Decision& d) {
                    return d.Action == registration::kRegistered;
                  });
  // This comes before got.err is examined, so paths registered ahead of a failure still get a
  // daemon. The result is dropped on purpose: the registration stands even if the daemon does not
  // start.
  if (registered) (void)cmdutil::EnsureDaemon(engine->Svc.Store.Home, json, io);
  if (Error err = cmdutil::Committed(got.err, io)) return err;
  if (json) return cmdutil::PrintJSON(*io.out, got.decisions);
  return io.out->Write(DecisionLines(got.decisions, cmdutil::Localizer(*io.env)));
}

std::unique_ptr<Command> NewApplyCmd(const std::string& name, const std::string& short_text,
                                     bool check) {
  auto c = std::make_unique<Command>(name + " <path>...");
  c->short_text = short_text;
  c->args = ArgRule::AtLeast(1);
  c->BoolFlag("json", 0, "print JSON");
  c->StringFlag("session", 0, "", "agent session the paths came from");
  // check is captured by value because the closure runs long after this function has returned.
  c->run = [check](Command& self, const std::vector<std::string>& args) {
    return RunApply(self, args, check);
  };
  return c;
}

// The rules file's content as the review shows it: control characters escaped line by line, so
// nothing in the file can hide part of it from the reader.
std::string Review(const std::string& path, const std::string& content) {
  const std::string rule(60, '-');
  std::string shown;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    // A last line without a newline ends at the content's end, and start then passes the size and
    // stops the loop. A final newline adds no blank line: "a\nb\n" shows two lines, as "a\nb"
    // does.
    if (end == std::string::npos) end = content.size();
    shown += textutil::Escape(std::string_view(content).substr(start, end - start)) + "\n";
    start = end + 1;
  }
  if (shown.empty()) shown = "\n";
  return textutil::Escape(path) + "\n" + rule + "\n" + shown + rule + "\n";
}

// Also lowers the case, so answers compare simply: " YES \n" has its first letter at 1 and its
// last at 3, giving three characters and then "yes". Text of blanks alone returns early, since
// there is no position to cut from.
std::string Trimmed(std::string s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  s = s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

// The review is written before the question and before the terminal test, so it appears with --yes
// too, and a run without a terminal still leaves the text for someone to read.
Error RunTrust(Command& cmd, const std::vector<std::string>& args) {
  const IO& io = cmd.io();
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  auto file = RulesFile(io, args);
  if (!file) return file.error();
  auto engine = OpenEngine(io);
  if (!engine) return engine.error();
  rulesfile::Checked checked = engine->Trust.Check(*file);
  if (checked.err) return checked.err;
  const rulesfile::FileState& state = checked.State;
  if (state.Status == "absent") {
    const std::string& missing = state.Path.empty() ? *file : state.Path;
    return Error(i18n::Sprintf(loc.Text("cli.trust.does_not_exist"), missing));
  }
  std::string out;
  if (!state.Warning.empty()) out += textutil::Escape(state.Warning) + "\n";
  out += Review(state.Path.empty() ? *file : state.Path, state.Content());
  // If the review could not be written, the command stops here and nothing is trusted.
  if (Error err = io.out->Write(out)) return err;
  if (!cmd.GetBool("yes")) {
    if (!io.in->IsTerminal()) {
      return Error(loc.Text("cli.trust.not_a_terminal_review_the_rules_above"));
    }
    if (Error err = io.out->Write(loc.Text("cli.trust.confirm"))) return err;
    auto answer = io.in->ReadLine();
    // End of input counts as an empty answer, which is a refusal. Only the first 4096 bytes of a
    // longer line are considered.
    const std::string said = answer ? Trimmed(answer->substr(0, 4096)) : "";
    if (said != "y" && said != "yes") return Error(loc.Text("cli.trust.not_trusted"));
  }
  // The hash comes from the same state as the content printed above, which ties the approval to
  // the text that was shown rather than to a later reading of the file.
  rulesfile::Checked trusted = engine->Trust.Trust(*file, state.SHA256);
  if (trusted.err) return trusted.err;
  return io.out->Write(loc.Text("cli.trust.trusted_sha256") + state.SHA256.substr(0, 12) +
                       "\u2026)\n");
}

Error RunUntrust(Command& cmd, const std::vector<std::string>& args) {
  const IO& io = cmd.io();
  auto file = RulesFile(io, args);
  if (!file) return file.error();
  auto engine = OpenEngine(io);
  if (!engine) return engine.error();
  auto removed = engine->Trust.Untrust(*file);
  if (!removed) return removed.error();
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  // Withdrawing trust that was never given is not an error; only the message differs.
  const std::string said =
      loc.Text(*removed ? "cli.untrust.no_longer_trusted" : "cli.untrust.was_not_trusted");
  return io.out->Write(said + " " + textutil::Escape(*file) + "\n");
}

}  // namespace

// A warning goes on its own line ahead of its decision. Text from paths, rules and reasons is
// escaped, so a newline in a file name cannot forge another line.
std::string DecisionLines(const std::vector<registration::Decision>& decisions,
                          const i18n::Localizer& loc) {
  std::string out;
  for (const registration::Decision& d : decisions) {
    if (!d.Warning.empty()) {
      out += loc.Text("cli.warning_prefix") + " " + textutil::Escape(d.Warning) + "\n";
    }
    if (d.Action == registration::kSkipped) {
      out += i18n::Sprintf(loc.Text("cli.rules.skipped"), textutil::Escape(d.Path),
                           textutil::Escape(d.Reason));
    } else {
      // Names what is registered, which may be more than the path given: scratch/a.txt under the
      // rule `scratch/` shows the scratch directory. The path and the reason stand in where unit
      // or rule is empty.
      out += i18n::Sprintf(loc.Text("cli.rules.by"), cmdutil::ActionLabel(loc, d.Action, 14),
                           textutil::Escape(d.Unit.empty() ? d.Path : d.Unit), d.Lifespan,
                           textutil::Escape(d.Rule.empty() ? d.Reason : d.Rule));
    }
  }
  return out;
}

// Run bare, the command lists the rules; the two subcommands differ in name, help text and the
// final argument, which makes `check` the dry run.
std::unique_ptr<Command> NewCmd() {
  auto c = std::make_unique<Command>("rules");
  c->short_text =
      "Show the rules in force here: built-ins plus the project's .yeldrules once trusted";
  c->args = ArgRule::None();
  c->BoolFlag("json", 0, "print JSON");
  c->run = RunRules;
  c->AddCommand(NewApplyCmd(
      "check", "Show what the rules would register for paths (changes nothing)", true));
  c->AddCommand(NewApplyCmd(
      "apply", "Register paths by rule (tracked files are never registered)", false));
  return c;
}

std::unique_ptr<Command> NewTrustCmd() {
  auto c = std::make_unique<Command>("trust [rules file]");
  c->short_text = "Review and trust the project's .yeldrules (edits need a new review)";
  c->args = ArgRule::AtMost(1);
  c->BoolFlag("yes", 0, "trust without asking (only after reviewing the rules)");
  c->run = RunTrust;
  return c;
}

// Has no --yes flag because RunUntrust never asks: it only takes trust away.
std::unique_ptr<Command> NewUntrustCmd() {
  auto c = std::make_unique<Command>("untrust [rules file]");
  c->short_text = "Stop applying the project's .yeldrules";
  c->args = ArgRule::AtMost(1);
  c->run = RunUntrust;
  return c;
}

}  // namespace yeld::cli::rules
