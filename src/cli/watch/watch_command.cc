/*
 * Sets, removes, lists and clears exclusions of folder policies from one command whose flags
 * choose the action. validateArgs runs on the flags and arguments first, and Run relies on it:
 * args holds exactly two entries when no action flag is given. Run then opens the service and
 * hands over to one helper per action, or sets a policy itself. Each action answers in JSON or in
 * localized text, and a change is stored before its answer is printed. Setting a policy ends with
 * a reconcile pass over the folders.
 */
#include "cli/watch/watch_command.h"

#include <fmt/format.h>

#include "cli/cmdutil/cmdutil.h"
#include "cli/watch/list.h"
#include "config/bytesize.h"
#include "core/lifecycle/watch/watch.h"
#include "i18n/format.h"
#include "pathutil/pathutil.h"
#include "textutil/textutil.h"
#include "userdirs/userdirs.h"
#include "watch/reconcile.h"

namespace yeld::cli::watch {

// Answer of a removal by path; it carries the path after home expansion, not as typed.
struct removedJSON {
  std::string Removed;
};
struct removedIDJSON {
  int64_t RemovedID = 0;
};
// Answer of a cleared exclusion. The exclusion comes first, while ClearWatchExclusion takes the
// policy first, so mind the order when filling it.
struct clearedJSON {
  int64_t ClearedExclusion = 0;
  int64_t PolicyID = 0;
};

}  // namespace yeld::cli::watch

namespace yeld::jsonio {

// These specializations have to be declared before the PrintJSON calls below use them, and in
// their template's own namespace, which is why yeld::cli::watch is closed here and reopened after
// them.
template <>
struct Schema<cli::watch::removedJSON> {
  using T = cli::watch::removedJSON;
  static constexpr auto fields = std::tuple{Field("removed", &T::Removed)};
};
template <>
struct Schema<cli::watch::removedIDJSON> {
  using T = cli::watch::removedIDJSON;
  static constexpr auto fields = std::tuple{Field("removedId", &T::RemovedID)};
};
template <>
struct Schema<cli::watch::clearedJSON> {
  using T = cli::watch::clearedJSON;
  static constexpr auto fields = std::tuple{Field("clearedExclusion", &T::ClearedExclusion),
                                            Field("policyId", &T::PolicyID)};
};

}  // namespace yeld::jsonio

namespace yeld::cli::watch {

namespace {

// Zero stands for "not given", so `--remove-id 0` counts as no action and validateArgs goes on to
// ask for two arguments.
bool changeByID(Command& cmd) {
  return cmd.GetInt("remove-id") != 0 || cmd.GetInt("clear-exclusion") != 0;
}

// Joins the names with spaces inside brackets: {"list", "remove"} becomes "[list remove]".
std::string groupNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return "[" + out + "]";
}

// The flag groups, checked before anything is opened.
Error checkFlagGroups(Command& cmd) {
  // Fails when two or more flags of the group were given. It goes by Changed, not by value, so the
  // default of `--age` doesn't clash with `--list`.
  auto exclusive = [&](std::vector<std::string> group) -> Error {
    std::vector<std::string> set;
    for (const auto& name : group) {
      if (cmd.Changed(name)) set.push_back(name);
    }
    if (set.size() <= 1) return Error();
    return Errorf("if any flags in the group {} are set none of the others can be; {} were all set",
                  groupNames(group), groupNames(set));
  };
  if (Error err = exclusive({"list", "remove", "remove-id", "clear-exclusion", "age"})) return err;
  // Each filter forms its own group with the actions. One group for all of them would forbid
  // combining filters, such as `--min-size` with `--max-size`.
  for (const char* filter : {"ignore-ext", "only-ext", "min-size", "max-size"}) {
    if (Error err = exclusive({"list", "remove", "remove-id", "clear-exclusion", filter})) {
      return err;
    }
  }
  // The two flags only make sense together; the message names the one that is absent.
  if (cmd.Changed("policy") != cmd.Changed("clear-exclusion")) {
    return Errorf("if any flags in the group [policy clear-exclusion] are set they must all be set; "
                  "missing [{}]",
                  cmd.Changed("policy") ? "clear-exclusion" : "policy");
  }
  return Error();
}

// The flag groups come first, so a clash between flags is reported before a wrong argument count.
// An action flag allows no positional argument; without one, a folder and a lifespan are required.
Error validateArgs(Command& cmd, const std::vector<std::string>& args) {
  if (Error err = checkFlagGroups(cmd)) return err;
  if (cmd.GetBool("list") || !cmd.GetString("remove").empty() || changeByID(cmd)) {
    if (!args.empty()) return UnknownCommand(args[0], cmd.CommandPath());
    return Error();
  }
  if (args.size() != 2) return ExactArgs(2, static_cast<int>(args.size()));
  return Error();
}

// Cuts each value at its commas and keeps the pieces in order, without trimming them. Empty pieces
// stay: "a,,b" gives "a", "" and "b", and an empty value gives one empty piece, which listChange
// relies on.
std::vector<std::string> splitList(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    size_t start = 0;
    for (;;) {
      size_t comma = v.find(',', start);
      out.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

// Tells three cases apart: no value when the flag wasn't given, an empty list when it was given
// blank, and otherwise the pieces. The first leaves the extensions out of the change; the second
// clears them.
std::optional<std::vector<std::string>> listChange(Command& cmd, const char* flag) {
  if (!cmd.Changed(flag)) return std::nullopt;
  std::vector<std::string> values = splitList(cmd.GetStringList(flag));
  // The outer braces make the optional and the inner ones an empty vector, so the result holds a
  // value. Returning nullopt here would turn a clear into no change.
  if (values.size() == 1 && values[0].find_first_not_of(" \t") == std::string::npos) return {{}};
  return values;
}

// All listings come from one read of the state and one time. Without policies the text form writes
// nothing, while JSON still prints an empty array.
Error printPolicies(const lifecycle::Service& s, const IO& io, bool json) {
  auto state = s.Store.Read();
  if (!state) return state.error();
  auto listings = policyListings(s, *state, lifecycle::now(s));
  if (json) return cmdutil::PrintJSON(*io.out, listings);
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  for (const auto& l : listings) {
    if (Error err = io.out->Write(listingLines(loc, l))) return err;
  }
  return Error();
}

Error changePolicy(Command& cmd, const lifecycle::Service& s, const IO& io, bool json) {
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  // checkFlagGroups refuses `--remove-id` together with `--clear-exclusion`, so testing one first
  // hides nothing; past this branch the exclusion ID is non-zero.
  if (int64_t id = cmd.GetInt("remove-id"); id != 0) {
    if (Error err = lifecycle::RemoveWatchID(s, id)) return err;
    if (json) return cmdutil::PrintJSON(*io.out, removedIDJSON{id});
    return io.out->Write(i18n::Sprintf(loc.Text("cli.watch.folder_policy_removed_changepolicy"), id));
  }
  const int64_t policy = cmd.GetInt("policy");
  const int64_t exclusion = cmd.GetInt("clear-exclusion");
  if (Error err = lifecycle::ClearWatchExclusion(s, policy, exclusion)) return err;
  if (json) return cmdutil::PrintJSON(*io.out, clearedJSON{exclusion, policy});
  return io.out->Write(
      i18n::Sprintf(loc.Text("cli.watch.folder_policy_exclusion_cleared"), policy, exclusion));
}

Error removeByPath(Command& cmd, const lifecycle::Service& s, const IO& io, bool json) {
  auto path = expandHome(cmd.GetString("remove"), *io.env);
  if (!path) return path.error();
  if (Error err = lifecycle::RemoveWatch(s, *path)) return err;
  if (json) return cmdutil::PrintJSON(*io.out, removedJSON{*path});
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  return io.out->Write(loc.Text("cli.watch.folder_policy_removed") + " " +
                       textutil::Escape(*path) + "\n");
}

// Text output for a policy that isn't approved also names its proposal, so the user knows which ID
// to approve: policy 1 may wait on proposal 2. JSON prints the policy alone and doesn't read the
// state.
Error printSetPolicy(const lifecycle::Service& s, const IO& io, bool json,
                     const ledger::WatchPolicy& policy) {
  if (json) return cmdutil::PrintJSON(*io.out, policy);
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  std::string out = policyLines(loc, policy);
  if (policy.Consent != "approved") {
    auto state = s.Store.ReadHot();
    if (!state) return state.error();
    for (const auto& p : state->Proposals) {
      if (p.WatchID == policy.ID) {
        out += i18n::Sprintf(loc.Text("cli.watch.proposed"), p.ID);
        break;
      }
    }
  }
  return io.out->Write(out);
}

// Tests the actions under the same conditions as validateArgs. Keep the two in step: args[0] and
// args[1] are read below without a size check.
Error Run(Command& cmd, const std::vector<std::string>& args) {
  const IO& io = cmd.io();
  const bool json = cmd.GetBool("json");
  auto service = cmdutil::Open(io);
  if (!service) return service.error();
  if (cmd.GetBool("list")) return printPolicies(*service, io, json);
  if (changeByID(cmd)) return changePolicy(cmd, *service, io, json);
  if (!cmd.GetString("remove").empty()) return removeByPath(cmd, *service, io, json);
  auto folder = expandHome(args[0], *io.env);
  if (!folder) return folder.error();
  const std::string age = cmd.GetString("age");
  lifecycle::WatchResult set;
  // Without a filter flag, SetWatch is called with no patch at all. An empty value still counts as
  // given, since that is how a filter is cleared.
  if (cmd.Changed("ignore-ext") || cmd.Changed("only-ext") || cmd.Changed("min-size") ||
      cmd.Changed("max-size")) {
    auto patch = parseFilterPatch(cmd);
    if (!patch) return patch.error();
    set = lifecycle::SetWatchWithFilterPatch(*service, *folder, args[1], age, *patch);
  } else {
    set = lifecycle::SetWatch(*service, *folder, args[1], age);
  }
  if (set.second) {
    // An ID of zero means no policy came back, so the error is final. With an ID, the error goes
    // through cmdutil::Committed, and the command stops only if that returns one.
    if (set.first.ID == 0) return set.second;
    if (Error err = cmdutil::Committed(set.second, io)) return err;
  }
  // The result is dropped on purpose: the policy is already set, so a runner that doesn't start
  // doesn't fail the command.
  if (!cmd.GetBool("no-daemon")) (void)cmdutil::EnsureDaemon(service->Store.Home, json, io);
  if (Error err = printSetPolicy(*service, io, json, set.first)) return err;
  // Comes after the printing, so the user sees the policy even when this pass returns an error.
  return yeld::watch::Reconcile(*service);
}

}  // namespace

Result<std::string> expandHome(const std::string& path, const procrun::Env& env) {
  // Only a bare tilde or one followed by a slash of either kind is expanded. "~user/x" is returned
  // as it is.
  if (path != "~" && !path.starts_with("~/") && !path.starts_with("~\\")) return path;
  userdirs::Dir home = userdirs::Home(env);
  if (home.err) return Fail(home.err);
  // Skips every separator after the tilde, so that "~//x" joins "x" rather than "/x". If nothing
  // is left, as in "~/", the home folder itself is the result.
  size_t rest = 1;
  while (rest < path.size() && (path[rest] == '/' || path[rest] == '\\')) ++rest;
  if (rest >= path.size()) return home.path;
  return pathutil::Join({home.path, path.substr(rest)});
}

// A size is stored in the patch only if its flag was given, and a given "0" is stored as zero,
// which clears that bound. Parse errors are wrapped in a localized message that names the flag.
Result<ledger::WatchFilterPatch> parseFilterPatch(Command& cmd) {
  ledger::WatchFilterPatch patch;
  patch.IgnoreExts = listChange(cmd, "ignore-ext");
  patch.OnlyExts = listChange(cmd, "only-ext");
  const i18n::Localizer loc = cmdutil::Localizer(*cmd.io().env);
  if (cmd.Changed("min-size")) {
    auto size = config::ParseByteSize(cmd.GetString("min-size"));
    if (!size) return Fail(Error(i18n::Sprintf(loc.Text("cli.watch.invalid_min_size"), size.error())));
    patch.MinSizeBytes = *size;
  }
  if (cmd.Changed("max-size")) {
    auto size = config::ParseByteSize(cmd.GetString("max-size"));
    if (!size) return Fail(Error(i18n::Sprintf(loc.Text("cli.watch.invalid_max_size"), size.error())));
    patch.MaxSizeBytes = *size;
  }
  // Runs once both sizes are in, because it compares them: a minimum of 100 with a maximum of 50
  // parses well and fails here.
  if (Error err = patch.Validate()) return Fail(err);
  return patch;
}

// A bound of zero or less counts as absent.
std::string formatSizeFilter(int64_t min, int64_t max) {
  if (min > 0 && max > 0) return textutil::Bytes(min) + " .. " + textutil::Bytes(max);
  if (min > 0) return ">= " + textutil::Bytes(min);
  if (max > 0) return "<= " + textutil::Bytes(max);
  return "";
}

std::unique_ptr<Command> NewCmd() {
  auto c = std::make_unique<Command>(
      "watch <directory> <lifespan> | watch --list | watch --remove <directory>");
  c->short_text = "Give each top-level child of a folder its own lifespan";
  c->BoolFlag("list", 0, "list folder policies");
  c->StringFlag("remove", 0, "", "remove a policy and cancel its registered lifespans");
  c->StringFlag("age", 0, "first-seen", "age basis: first-seen or modified (requires approval)");
  c->StringListFlag("ignore-ext", 0, {},
                    "protect matching extensions from cleanup (repeatable or comma-separated, "
                    "e.g. .pdf,.docx)");
  c->StringListFlag("only-ext", 0, {},
                    "only clean matching extensions; directories are skipped (e.g. .exe,.msi,.zip)");
  c->StringFlag("min-size", 0, "",
                "skip files smaller than this size; directories are skipped while a size filter "
                "is active (e.g. 10MB, 500KB; 0 clears)");
  c->StringFlag("max-size", 0, "",
                "skip files larger than this size; directories are skipped while a size filter "
                "is active (e.g. 500MB, 2GB; 0 clears)");
  c->BoolFlag("json", 0, "print JSON");
  c->BoolFlag("no-daemon", 0, "do not start the background runner");
  c->IntFlag("remove-id", 0, 0, "remove a folder policy by ID, including missing paths");
  c->IntFlag("policy", 0, 0, "policy ID whose exclusion should be cleared");
  c->IntFlag("clear-exclusion", 0, 0, "explicitly clear this exclusion ID (with --policy)");
  c->validate_args = validateArgs;
  // Replaces the usage of the four filter flags with localized text. The text ID comes from the
  // flag name with dashes turned into underscores: "ignore-ext" gives "cli.watch.flag_ignore_ext".
  cmdutil::SetLocalizedHelp(*c, [](const i18n::Localizer& loc, Command& cmd) {
    for (const char* flag : {"ignore-ext", "only-ext", "min-size", "max-size"}) {
      std::string id = fmt::format("cli.watch.flag_{}", flag);
      for (char& ch : id) {
        if (ch == '-') ch = '_';
      }
      if (Flag* f = cmd.FindFlag(flag)) f->usage = loc.Text(id);
    }
  });
  c->run = Run;
  return c;
}

}  // namespace yeld::cli::watch

