/*
 * Plans the edits that bring the hook entries of a host's settings file in line with a HookConfig.
 * PlanHookConfig reads the file, walks down to the member that holds the events and runs one Merge
 * for each registration; the merged lists become edits that are applied together to the original
 * text. Merge asks HookConfig::owns about each handler, and that check passes through ownsCommand
 * to either the program-plus-arguments test or the command-line test, both of which end in
 * OwnedHookArgs. Decisions are made on parsed JSON, and a problem is returned in the Read's error.
 */
#include "integrate/blocks/hookconfig.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "errors/quote.h"
#include "integrate/blocks/jsonraw.h"
#include "integrate/configedit/configedit.h"
#include "pathutil/pathutil.h"
#include "pathutil/win.h"

namespace yeld::integrate::blocks {
namespace {

// The UTF-8 byte order mark, skipped before a body is tested for blankness or parsed, since trim
// does not count its bytes as whitespace.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// through.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(a, b - a + 1));
}

std::string dotted(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

bool contains(std::span<const std::string> list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Matches a path such as "/mnt/c/tools/yeld". The length test comes first because positions 5 and
// 6 are read; "/mnt/data/x" fails as position 6 is not a slash.
bool wslProgram(std::string_view p) {
  return p.size() >= 7 && p.starts_with("/mnt/") && p[5] >= 'a' && p[5] <= 'z' && p[6] == '/';
}

}  // namespace

// Quoted and unquoted pieces that touch form one word, so a"b c"d gives "ab cd". A backslash is an
// ordinary character, which keeps Windows paths intact.
std::optional<std::vector<std::string>> ShellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"' || c == '\'') {
      size_t close = line.find(c, i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      cur.append(line.substr(i + 1, close - i - 1));
      // Set even when nothing is between the quotes, so "" yields an empty word instead of
      // vanishing.
      inWord = true;
      i = close;
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(cur));
      // cur may have been moved from; clear() puts it back into a known state before the next
      // word.
      cur.clear();
      inWord = false;
      continue;
    }
    if (std::string_view("&|;<>()`$\n\r").find(c) != std::string_view::npos) return std::nullopt;
    cur += c;
    inWord = true;
  }
  if (inWord) words.push_back(std::move(cur));
  return words;
}

// Accepts "hook <host>" alone or followed by exactly one known option. With Stop among the events,
// both "--event Stop" and "--event=Stop" pass, the latter by dropping its first 8 characters. One
// extra or unknown argument makes the hook the user's, so it will be left alone.
bool OwnedHookArgs(std::span<const std::string> args, std::string_view host,
                   std::span<const std::string> events) {
  if (host.empty() || args.size() < 2 || args[0] != "hook" || args[1] != host) return false;
  auto rest = args.subspan(2);
  if (rest.empty()) return true;
  if (rest.size() == 1 && rest[0] == "--notice-only") return host == "claude" || host == "codex";
  if (rest.size() == 2 && rest[0] == "--event") return !rest[1].empty() && contains(events, rest[1]);
  if (rest.size() == 1 && rest[0].starts_with("--event=")) {
    std::string v = rest[0].substr(8);
    return !v.empty() && contains(events, v);
  }
  return false;
}

bool OwnedHookExec(std::string_view program, std::span<const std::string> args,
                   std::string_view host, std::span<const std::string> events, PathRules rules) {
  if (!AbsoluteProgram(program, rules)) return false;
  std::string_view leaf = LastElement(program);
  // Windows ignores case, so "Yeld.EXE" matches there; the other rules want exactly "yeld".
  if (rules == PathRules::kWindows ? lower(leaf) != "yeld.exe" : leaf != "yeld") return false;
  // The explicit length 8 is needed because the set begins with a NUL, which would otherwise end
  // the literal.
  if (program.find_first_of(std::string_view("\0\r\n\"|<>*", 8)) != std::string_view::npos) return false;
  if (program.ends_with('/') || program.ends_with('\\')) return false;
  // The platform's own path check runs only for its own rules; the other system's rules are
  // pure text here.
  if (rules == HostPathRules() && !pathutil::Abs(program)) return false;
  return OwnedHookArgs(args, host, events);
}

std::optional<std::vector<std::string>> OwnedHookCommandArgs(std::string_view line,
                                                            std::string_view host,
                                                            std::span<const std::string> events,
                                                            PathRules rules) {
  // These characters are refused anywhere, even inside quotes, where ShellWords would let them
  // through. The test runs before trimming, so a trailing newline is enough to refuse the line.
  if (line.find_first_of(std::string_view("`$\0\n\r", 5)) != std::string_view::npos) return std::nullopt;
  std::string s = trim(line);
  // PowerShell's call operator goes before splitting, because ShellWords refuses an unquoted "&".
  // The line & "C:\My Apps\yeld.exe" hook claude thus splits into the path, "hook" and "claude",
  // the minimum of three words.
  if (s.starts_with("& ")) s = trim(s.substr(2));
  auto words = ShellWords(s);
  if (!words || words->size() < 3) return std::nullopt;
  std::vector<std::string> rest(words->begin() + 1, words->end());
  if (!OwnedHookArgs(rest, host, events)) return std::nullopt;
  std::string program = (*words)[0];
  // The leaf and absolute-path tests then see a single kind of separator. The returned words were
  // copied before this and keep their text.
  std::replace(program.begin(), program.end(), '\\', '/');
  if (!YeldName(LastElement(program))) return std::nullopt;
  bool absolute = rules == PathRules::kPOSIX ? program.starts_with('/')
                                             : pathutil::win::IsAbs(program) || wslProgram(program);
  if (!absolute) return std::nullopt;
  return rest;
}

bool OwnedHookCommand(std::string_view line, std::string_view host,
                      std::span<const std::string> events, PathRules rules) {
  return OwnedHookCommandArgs(line, host, events, rules).has_value();
}

// An explicit Container wins over Shape, even when it is an empty list, which like "root" places
// the events at the top level.
std::vector<std::string> HookConfig::containerPath() const {
  if (Container) return *Container;
  if (Shape == "root") return {};
  return {"hooks"};
}

std::vector<std::string> HookConfig::commandFields() const {
  return CommandFields.empty() ? std::vector<std::string>{"command"} : CommandFields;
}

// hasArgs tells an empty args array from a missing one. With args, command is the program's path
// alone; without, it is a whole command line. An empty array therefore is not ours, since "hook"
// and the host are missing.
bool HookConfig::ownsCommand(std::string_view command, std::span<const std::string> args,
                             bool hasArgs) const {
  if (hasArgs) return OwnedHookExec(command, args, Host, Events, Rules);
  return OwnedHookCommand(command, Host, Events, Rules);
}

bool HookConfig::owns(std::string_view handler) const {
  // The callback can only add to what is owned: when it says no, the checks below still decide.
  if (Owns && Owns(handler)) return true;
  auto obj = ParseObject(handler);
  if (!obj || JSONKind(handler) != '{') return false;
  const std::string* args = obj->get("args");
  if (const std::string* type = obj->get("type")) {
    auto t = StringValue(*type);
    // A missing type is accepted, but "process" needs the separate argument array.
    if (!t || !(*t == "command" || (*t == "process" && args))) return false;
  }
  std::vector<std::string> argv;
  if (args) {
    auto words = StringArray(*args);
    if (!words || JSONKind(*args) != '[') return false;
    argv = std::move(*words);
  }
  const auto fields = commandFields();
  for (const auto& key : obj->keys()) {
    std::string l = lower(key);
    // The lookups above use exact names, so a member spelled "Args" or "TYPE" has not been
    // examined. The handler then counts as the user's.
    if ((l == "args" || l == "type") && key != l) return false;
    if (l == "command" || l == "commandwindows" || l == "bash" || l == "powershell") {
      // A command member outside the configured fields, or one in another spelling, would not be
      // checked below. With the default fields, a handler that also has "powershell" is not ours.
      if (!contains(fields, key)) return false;
    }
  }
  if (args) {
    if (const std::string* shell = obj->get("shell"); shell && trim(*shell) != "false") return false;
  }
  // Each non-empty command field must run our program, and at least one must exist. One field of
  // ours next to a user's "bash" command leaves the whole handler to the user.
  bool any = false;
  for (const auto& field : fields) {
    const std::string* raw = obj->get(field);
    if (!raw) continue;
    auto cmd = StringValue(*raw);
    if (!cmd) return false;
    if (cmd->empty()) continue;
    if (!ownsCommand(*cmd, argv, args != nullptr)) return false;
    any = true;
  }
  return any;
}

namespace {

// Serves a single event. placed carries over from one entry to the next, so at most one copy of
// our handler survives in the whole list; changed tells the caller that an edit is needed. config
// and reg are references and must outlive the object.
struct Merge {
  const HookConfig& config;
  const HookRegistration& reg;
  bool uninstall;
  bool placed = false, changed = false, moved = false;

  // The handlers of one list with ours refreshed, moved or removed.
  std::vector<std::string> handlers(const std::vector<std::string>& in, std::string_view matcher,
                                    bool grouped, bool* touched) {
    std::vector<std::string> out;
    for (const auto& h : in) {
      if (!config.owns(h)) {
        out.push_back(h);
        continue;
      }
      // A handler of ours in a group with another matcher is taken out here, and run() appends it
      // under the right matcher unless a copy was already placed. Uninstall skips this test, since
      // it removes ours under any matcher.
      if (grouped && !uninstall && matcher != reg.Matcher) {
        moved = true;
        *touched = true;
        continue;
      }
      // After the first copy is placed, further ones are duplicates and are dropped.
      if (uninstall || placed) {
        *touched = true;
        continue;
      }
      placed = true;
      // Equal JSON keeps its existing text, so a difference in formatting alone causes no edit.
      if (!SameJSON(h, reg.Handler)) {
        out.push_back(reg.Handler);
        *touched = true;
      } else {
        out.push_back(h);
      }
    }
    return out;
  }

  std::vector<std::string> run(const std::vector<std::string>& entries) {
    bool flat = config.Shape == "flat";
    std::vector<std::string> out;
    for (const auto& entry : entries) {
      if (JSONKind(entry) != '{') {
        out.push_back(entry);
        continue;
      }
      bool touched = false;
      if (flat) {
        // In the flat shape the entry is itself the handler, so it goes through as a list of one.
        auto kept = handlers({entry}, "", false, &touched);
        if (touched) changed = true;
        for (auto& k : kept) out.push_back(std::move(k));
        continue;
      }
      auto group = ParseObject(entry);
      const std::string* hooks = group ? group->get("hooks") : nullptr;
      // The empty error only fills the result when there is no hooks member, so that this case and
      // a value that is not an array both leave the entry as it was.
      auto list = hooks ? ArrayElements(*hooks) : Result<std::vector<std::string>>(Fail(Error("")));
      if (!group || !hooks || !list) {
        out.push_back(entry);
        continue;
      }
      std::string matcher;
      // A missing matcher is treated as empty, and one that is not a string is compared by its raw
      // JSON text.
      if (const std::string* m = group->get("matcher")) matcher = StringValue(*m).value_or(*m);
      auto kept = handlers(*list, matcher, true, &touched);
      if (!touched) {
        out.push_back(entry);
        continue;
      }
      changed = true;
      if (kept.empty()) {
        // An emptied group is dropped only if it held nothing but hooks and matcher. With other
        // members it stays, with an empty hooks list, so the user's data is not lost.
        bool onlyOurs = std::all_of(group->keys().begin(), group->keys().end(), [](const std::string& k) {
          return k == "hooks" || k == "matcher";
        });
        if (onlyOurs) continue;
      }
      group->set("hooks", ArrayOf(kept));
      out.push_back(group->MarshalJSON());
    }
    // An optional registration is normally not added, but one just taken out of a group with the
    // wrong matcher has to go back in, or the move would delete it.
    if (!uninstall && !placed && (!reg.Optional || moved)) {
      changed = true;
      if (flat) {
        out.push_back(reg.Handler);
      } else {
        Object group;
        if (!reg.Matcher.empty()) group.set("matcher", EncodeString(reg.Matcher));
        group.set("hooks", ArrayOf({reg.Handler}));
        out.push_back(group.MarshalJSON());
      }
    }
    return out;
  }
};

// Equal paths count as prefixes of each other, and an empty path is a prefix of every path.
bool isPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

Read PlanHookConfig(const Scope& scope, const std::string& path, const HookConfig& config,
                    bool uninstall) {
  Read r = ReadIntegrationChange(scope, path);
  if (r.err) return r;
  // c refers into r, so changes made through it are part of the r returned below.
  Change& c = r.change;
  auto fail = [&](Error err) { return Read{c, std::move(err)}; };
  std::vector<std::string> container = config.containerPath();
  if (config.Container && c.existed) {
    std::string_view body = c.orig;
    if (body.starts_with(kBOM)) body.remove_prefix(kBOM.size());
    // With an explicit Container, an existing file that is blank or holds only a byte order mark
    // is refused, while a missing file may still be created.
    if (trim(body).empty()) return fail(Errorf("{} is empty; left untouched", path));
  }
  std::string format = config.Format.empty() ? "json" : config.Format;
  if (config.Shape != "grouped" && config.Shape != "flat" && config.Shape != "root") {
    return fail(Errorf("unknown hook shape {}", Quote(config.Shape)));
  }
  auto plain = ConfigJSON(c.orig, format);
  if (!plain) return fail(Error(fmt::format("{}: {}", path, plain.error().Message()), {plain.error()}));
  auto root = ParseObject(*plain);
  if (!root) return fail(Error(fmt::format("{}: {}", path, root.error().Message()), {root.error()}));
  // holder descends to the object that maps events to lists, while root stays at the top level for
  // the defaults check further down.
  Object holder = *root;
  for (size_t i = 0; i < container.size(); ++i) {
    if (container[i].empty()) return fail(Error("empty hook container member"));
    const std::string* member = holder.get(container[i]);
    if (!member) {
      // A missing level counts as an empty object. The loop goes on so that the remaining names
      // are still checked for being empty.
      holder = Object();
      continue;
    }
    auto inner = ParseObject(*member);
    if (!inner || JSONKind(*member) != '{') {
      Error cause = inner ? Error("not a JSON object") : inner.error();
      std::vector<std::string> upto(container.begin(), container.begin() + static_cast<long>(i) + 1);
      return fail(Error(fmt::format("{}: {} must be an object: {}", path, dotted(upto), cause.Message()), {cause}));
    }
    holder = std::move(*inner);
  }
  std::vector<ConfigEdit> edits;
  std::set<std::string> seen;
  for (const auto& reg : config.Registrations) {
    // A handler that owns() rejects could not be recognised on the next run, which would add
    // another copy, so it is refused before installing. Uninstall never writes the handler and
    // skips that test.
    if (reg.Event.empty() || seen.contains(reg.Event) || (!uninstall && !config.owns(reg.Handler))) {
      return fail(Errorf("invalid or duplicate {} hook registration for {}", reg.Event, config.Host));
    }
    seen.insert(reg.Event);
    std::vector<std::string> entries;
    if (const std::string* value = holder.get(reg.Event)) {
      auto list = ArrayElements(*value);
      if (!list) return fail(Errorf("{}: event {} must be an array", path, reg.Event));
      entries = std::move(*list);
    }
    Merge merge{config, reg, uninstall};
    auto merged = merge.run(entries);
    if (!merge.changed) continue;
    ConfigEdit edit;
    edit.Path = container;
    edit.Path.push_back(reg.Event);
    if (merged.empty()) {
      edit.Remove = true;
      // holder is kept in step with the edits, because whether it ends up empty decides below if
      // the container itself goes.
      holder.remove(reg.Event);
    } else {
      edit.Value = ArrayOf(merged);
      holder.set(reg.Event, edit.Value);
    }
    edits.push_back(std::move(edit));
  }
  // When the last event is gone, one edit that drops the container replaces the separate ones.
  // Uninstalling from {"hooks":{"Stop":[ours]}} thus removes "hooks" instead of leaving it empty.
  // An empty path means the top level, which has no member to drop.
  if (!edits.empty() && !container.empty() && holder.empty()) {
    ConfigEdit drop;
    drop.Path = container;
    drop.Remove = true;
    edits = {drop};
  }
  if (!uninstall) {
    bool required = std::any_of(config.Registrations.begin(), config.Registrations.end(),
                                [](const HookRegistration& h) { return !h.Optional; });
    if (!config.EnableMember.empty() && required) {
      // One edit must not write inside or over what another edits. With container "hooks", an
      // enable member hooks.enabled is refused, while one under a different top-level name is
      // fine.
      if (container.empty() || isPrefix(container, config.EnableMember) ||
          isPrefix(config.EnableMember, container)) {
        return fail(Error("hook enable member overlaps event container"));
      }
      ConfigEdit enable;
      enable.Path = config.EnableMember;
      enable.Value = "true";
      edits.push_back(std::move(enable));
    }
    if (!config.Defaults.empty()) {
      auto defaults = ParseObject(config.Defaults);
      if (!defaults || JSONKind(config.Defaults) != '{') return fail(Error("hook defaults must be a JSON object"));
      for (const auto& key : defaults->keys()) {
        // Tested before looking at the file, so a default that clashes with the events fails
        // whatever the file contains.
        bool overlap = container.empty() ? seen.contains(key) : key == container[0];
        if (overlap) return fail(Errorf("hook defaults overlap event container {}", key));
        // A value already in the file wins over the default.
        if (root->get(key)) continue;
        ConfigEdit add;
        add.Path = {key};
        add.Value = *defaults->get(key);
        edits.push_back(std::move(add));
      }
    }
  }
  if (edits.empty()) return r;
  auto edited = EditConfig(c.orig, format, edits);
  if (!edited) return fail(Error(fmt::format("{}: {}", path, edited.error().Message()), {edited.error()}));
  // The enable edit is queued without looking at the present value, so the text can come out the
  // same; then no change is recorded.
  if (*edited == c.orig) return r;
  // A plain JSON file left as an empty object by uninstall is marked for removal. Other formats
  // keep their file, as does JSON with any member left.
  if (uninstall && format == "json") {
    std::string_view rest = *edited;
    if (rest.starts_with(kBOM)) rest.remove_prefix(kBOM.size());
    auto after = ParseObject(rest);
    if (after && after->empty()) {
      c.Action = "remove";
      c.del = true;
      c.Detail = fmt::format("Cairnbox hooks: {}", config.Host);
      return r;
    }
  }
  // Moving the text out is fine only here, after the comparison and the views into it are done.
  SetIntegrationData(c, std::move(*edited));
  c.Detail = fmt::format("Cairnbox hooks: {}", config.Host);
  return r;
}

}  // namespace yeld::integrate::blocks
