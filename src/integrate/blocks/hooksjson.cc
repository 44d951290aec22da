/*
 * Plans the edits that install, refresh or remove handlers in a hooks file, and tells whether the
 * delete guard is installed there. PlanHooks reads the file into a Change, edits it as pieces of
 * raw JSON and returns the Change for the caller to apply. GuardHook recognises one guard handler,
 * GuardRMStatus uses it over the text of files already read, and GraveNoticeCommand uses that
 * status to pick the command to register. The file's text as read stays in Change.orig, which both
 * the planning and the status check parse.
 */
#include "integrate/blocks/hooksjson.h"

#include <regex>

#include <fmt/format.h>

#include "integrate/blocks/hookconfig.h"
#include "integrate/blocks/jsonraw.h"

namespace yeld::integrate::blocks {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The result is a view into the argument, so the string behind it must outlive it.
std::string_view withoutBOM(std::string_view s) {
  if (s.starts_with(kBOM)) s.remove_prefix(kBOM.size());
  return s;
}

// A missing matcher and one that is not a string both come back as "", which GuardRMStatus reads
// as matching everything.
std::string matcherOf(const Object& group) {
  const std::string* m = group.get("matcher");
  if (!m) return "";
  return StringValue(*m).value_or("");
}

// GuardRMStatus reports complete only when every name in the host's list is matched, so a name
// added here makes existing installations with narrow matchers incomplete.
std::vector<std::string> shellTools(std::string_view host) {
  if (host == "codex") return {"Bash", "exec_command", "shell_command", "shell", "local_shell"};
  return {"Bash", "PowerShell"};
}

}  // namespace

// Works event by event, and events not listed are left alone, on uninstall too. The owned test
// must accept every ev.Handler: one it rejects would not be found on the next run, and a
// non-optional event would gain another copy each time.
Read PlanHooks(const Scope& scope, const std::string& path, const std::vector<HookEvent>& events,
               const HandlerTest& owned, const HandlerNote& note, bool uninstall) {
  Read r = ReadIntegrationChange(scope, path);
  if (r.err) return r;
  Change& c = r.change;
  std::string fileNote;
  // Each return after this point goes through here, so a note about a foreign handler reaches
  // Detail even when the plan fails or changes nothing.
  auto finish = [&](Error err) {
    if (!fileNote.empty()) c.Detail = c.Detail.empty() ? fileNote : fmt::format("{} {}", c.Detail, fileNote);
    return Read{c, std::move(err)};
  };
  std::string_view body = withoutBOM(c.orig);
  auto root = ParseObject(body);
  if (!root) {
    return finish(Error(fmt::format("{} is not valid JSON (left untouched): {}", path, root.error().Message()),
                        {root.error()}));
  }
  Object hooks;
  if (const std::string* h = root->get("hooks")) {
    auto parsed = ParseObject(*h);
    // The first character is checked as well as the parse, so a value that ParseObject accepts
    // without its being an object is refused rather than overwritten.
    if (!parsed || JSONKind(*h) != '{') {
      Error cause = parsed ? Error("not a JSON object") : parsed.error();
      return finish(Error(fmt::format("{}: \"hooks\" is not an object (left untouched): {}", path, cause.Message()),
                          {cause}));
    }
    hooks = std::move(*parsed);
  }
  std::string descriptions;
  auto describe = [&](std::string text) {
    descriptions = descriptions.empty() ? std::move(text) : fmt::format("{}, {}", descriptions, text);
  };
  bool changed = false;
  for (const HookEvent& ev : events) {
    std::vector<std::string> groups;
    if (const std::string* value = hooks.get(ev.Event)) {
      auto list = ArrayElements(*value);
      if (!list) return finish(Errorf("{}: hooks.{} is not an array (left untouched)", path, ev.Event));
      groups = std::move(*list);
    }
    // A working copy, because finding our handler under the wrong matcher turns an optional event
    // into one that must be added again.
    bool optional = ev.Optional;
    // retained spans all groups of the event. The first owned handler is kept and any later one,
    // even in another group, is dropped as a duplicate.
    bool retained = false, eventChanged = false;
    std::vector<std::string> out;
    for (const auto& g : groups) {
      if (JSONKind(g) != '{') {
        out.push_back(g);
        continue;
      }
      auto group = ParseObject(g);
      const std::string* hs = group ? group->get("hooks") : nullptr;
      auto handlers = hs ? ArrayElements(*hs) : Result<std::vector<std::string>>(Fail(Error("")));
      // A group that cannot be read is passed on as it stands, since nothing in it can be
      // identified as ours.
      if (!group || !hs || !handlers) {
        out.push_back(g);
        continue;
      }
      bool touched = false;
      std::vector<std::string> kept;
      for (const auto& h : *handlers) {
        if (!owned(h)) {
          if (note) {
            // Only the last non-empty note is kept, whatever the number of foreign handlers.
            if (std::string n = note(h); !n.empty()) fileNote = std::move(n);
          }
          kept.push_back(h);
          continue;
        }
        // Only PreToolUse is held to its matcher. With ev.Matcher ".*", an owned handler under
        // "Bash" is dropped here and added below in a group of its own, while an owned
        // SessionStart handler under "startup" stays put.
        if (!uninstall && ev.Event == "PreToolUse" && matcherOf(*group) != ev.Matcher) {
          touched = true;
          optional = false;
          continue;
        }
        if (uninstall || retained) {
          touched = true;
          continue;
        }
        retained = true;
        if (!SameJSON(h, ev.Handler)) {
          kept.push_back(ev.Handler);
          touched = true;
          describe(fmt::format("refresh {}", ev.Event));
        } else {
          kept.push_back(h);
        }
      }
      if (!touched) {
        out.push_back(g);
        continue;
      }
      eventChanged = true;
      // A group emptied by the removal goes entirely, including any other members it had.
      if (kept.empty()) continue;
      group->set("hooks", ArrayOf(kept));
      out.push_back(group->MarshalJSON());
    }
    if (!uninstall && !retained && !optional) {
      Object group;
      if (!ev.Matcher.empty()) group.set("matcher", EncodeString(ev.Matcher));
      group.set("hooks", ArrayOf({ev.Handler}));
      out.push_back(group.MarshalJSON());
      eventChanged = true;
      describe(fmt::format("add {}", ev.Event));
    }
    // An event without changes is not written back, and if no event changed the function returns
    // before the file is reformatted.
    if (!eventChanged) continue;
    changed = true;
    if (out.empty()) {
      hooks.remove(ev.Event);
    } else {
      hooks.set(ev.Event, ArrayOf(out));
    }
  }
  if (!changed) return finish(Error());
  if (hooks.empty()) {
    root->remove("hooks");
  } else {
    root->set("hooks", hooks.MarshalJSON());
  }
  // The file is deleted only if nothing but our hooks was in it. Any other top-level member keeps
  // it.
  if (uninstall && root->empty()) {
    c.Action = "remove";
    c.del = true;
    c.Detail = "only held Cairnbox's hooks";
    return finish(Error());
  }
  std::string text = root->pretty();
  if (SameJSON(text, body)) return finish(Error());
  // The mark was cut off before parsing and is put back here, so a file that began with one still
  // does.
  if (c.orig.starts_with(kBOM)) text = std::string(kBOM) + text;
  SetIntegrationData(c, std::move(text));
  if (c.Action == "unchanged") return finish(Error());
  c.Detail = uninstall ? "remove Cairnbox's hooks" : fmt::format("hooks: {}", descriptions);
  return finish(Error());
}

// Ownership alone is not enough, since an owned command may carry --notice-only. The arguments
// must be exactly hook and the host, so the three words "hook claude --notice-only" fail the
// comparison.
bool GuardHook(std::string_view handler, std::string_view host) {
  HookConfig config;
  config.Host = std::string(host);
  config.CommandFields = host == "codex" ? std::vector<std::string>{"command", "commandWindows"}
                                         : std::vector<std::string>{"command"};
  if (!config.owns(handler)) return false;
  auto obj = ParseObject(handler);
  if (!obj) return false;
  const std::vector<std::string> exact{"hook", std::string(host)};
  // When args is present it decides alone. A value that is not an array of strings yields no list
  // and so compares unequal.
  if (const std::string* args = obj->get("args")) return StringArray(*args) == exact;
  bool any = false;
  for (const auto& field : config.commandFields()) {
    const std::string* raw = obj->get(field);
    if (!raw) continue;
    auto cmd = StringValue(*raw);
    if (!cmd || cmd->empty()) continue;
    auto words = OwnedHookCommandArgs(*cmd, host, {}, config.Rules);
    // Every non-empty command field has to be the guard. A codex handler whose command is the
    // guard but whose commandWindows is a notice is not one.
    if (!words || *words != exact) return false;
    any = true;
  }
  return any;
}

namespace {

// A matcher nested deeper than this covers nothing: compiling it would recurse once per level
// and exhaust the stack.
constexpr int kMaxMatcherNesting = 1000;

bool compilable(std::string_view m) {
  int depth = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] == '\\') {
      // Steps over the escaped character, so an escaped parenthesis does not count as nesting.
      ++i;
    } else if (m[i] == '(' && ++depth > kMaxMatcherNesting) {
      return false;
    } else if (m[i] == ')' && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

GuardStatus GuardRMStatus(const std::vector<Change>& changes, std::string_view host) {
  GuardStatus st;
  const auto tools = shellTools(host);
  // Shared by all files and groups, so several narrow matchers can cover the tools together.
  std::vector<bool> covered(tools.size(), false);
  for (const Change& c : changes) {
    auto root = ParseObject(withoutBOM(c.orig));
    // Files or groups that cannot be read are passed over without an error and simply add no
    // coverage.
    if (!root) continue;
    const std::string* h = root->get("hooks");
    if (!h) continue;
    auto hooks = ParseObject(*h);
    if (!hooks) continue;
    const std::string* pre = hooks->get("PreToolUse");
    if (!pre) continue;
    auto groups = ArrayElements(*pre);
    if (!groups) continue;
    for (const auto& g : *groups) {
      auto group = ParseObject(g);
      if (!group || JSONKind(g) != '{') continue;
      const std::string* hs = group->get("hooks");
      auto handlers = hs ? ArrayElements(*hs) : Result<std::vector<std::string>>(Fail(Error("")));
      if (!hs || !handlers) continue;
      for (const auto& handler : *handlers) {
        if (!GuardHook(handler, host)) continue;
        // Set before the matcher is looked at: a guard under the matcher "(" counts as registered
        // though it covers nothing.
        st.registered = true;
        std::string m = matcherOf(*group);
        if (m.empty() || m == "*") m = ".*";
        if (!compilable(m)) continue;
        try {
          // The breadth-first executor: a matcher such as (.*)*X takes time in proportion to
          // the tool's name, where backtracking would not end.
          std::regex re(m, std::regex::ECMAScript | std::regex_constants::__polynomial);
          for (size_t i = 0; i < tools.size(); ++i) {
            // The search is not anchored. For codex, "shell" covers shell_command, shell and
            // local_shell but neither Bash nor exec_command, so the status stays incomplete.
            if (std::regex_search(tools[i], re)) covered[i] = true;
          }
        } catch (const std::regex_error&) {
          // A matcher the host cannot compile covers nothing.
        }
      }
    }
  }
  st.complete = std::all_of(covered.begin(), covered.end(), [](bool b) { return b; });
  return st;
}

Result<std::string> GraveNoticeCommand(const Scope& scope, const std::string& path,
                                       std::string_view host, const std::string& command) {
  Read r = ReadIntegrationChange(scope, path);
  if (r.err) return Fail(r.err);
  // Being registered is enough, even with incomplete coverage. The file is read first, so a read
  // error is returned even when the guard is asked for.
  if (scope.GuardRM || GuardRMStatus({r.change}, host).registered) return command;
  return command + " --notice-only";
}

}  // namespace yeld::integrate::blocks
