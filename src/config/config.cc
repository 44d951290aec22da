/*
 * Finds, reads, decodes, checks and creates the settings file config.toml. Load gets the location
 * from Path and hands the bytes to Parse, which bounds the key depth, runs the TOML reader, copies
 * values through the Schema table and ends in Validate. Schema also feeds KnownKeys, from which
 * NearestKey takes its hints for misspelt keys. A thread-local pointer to the innermost ReadOnce
 * lets Load reuse an earlier result, and Create drops the entry for the path it is about to write.
 * ParseDuration serves both Validate and Watch::Stability, so the two accept the same texts.
 */
#include "config/config.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <toml++/toml.h>

#include "config/bytesize.h"
#include "config/platform_file.h"
#include "errors/quote.h"
#include "i18n/language.h"
#include "userdirs/paths.h"
#include "userdirs/text.h"
#include "userdirs/userdirs.h"

namespace yeld::config {
namespace {

constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

enum class Kind { Text, Bool, Int };

struct Field {
  const char* name;
  Kind kind;
  // Where the value goes in a Config.
  std::function<void(Config&, const toml::node&)> set;
};

struct Table {
  const char* name;
  std::vector<Field> fields;
};

// Builds a setter from an accessor that returns a reference to a Config member. The optional from
// value<>() is dereferenced unchecked, so HasKind must have accepted the node first; the same
// holds for Bool and Int below.
template <class M>
std::function<void(Config&, const toml::node&)> Text(M member) {
  return [member](Config& c, const toml::node& n) { member(c) = *n.value<std::string>(); };
}
template <class M>
std::function<void(Config&, const toml::node&)> Bool(M member) {
  return [member](Config& c, const toml::node& n) { member(c) = *n.value<bool>(); };
}
template <class M>
std::function<void(Config&, const toml::node&)> Int(M member) {
  return [member](Config& c, const toml::node& n) { member(c) = *n.value<int64_t>(); };
}

// The schema in declaration order: the tables, then the two top-level keys.
const std::vector<Table>& Schema() {
  // Built on first use and not changed afterwards, so the iterators Parse takes into it stay
  // valid. A key added here is decoded, type-checked and offered as a hint, but a limit on its
  // values has to be added to Validate. The order carries over to KnownKeys and settles ties
  // between hints.
  static const std::vector<Table> schema = {
      {"graveyard",
       {{"mode", Kind::Text, Text([](Config& c) -> auto& { return c.Graveyard.Mode; })},
        {"retention_days", Kind::Int, Int([](Config& c) -> auto& { return c.Graveyard.RetentionDays; })},
        {"max_size", Kind::Text, Text([](Config& c) -> auto& { return c.Graveyard.MaxSize; })}}},
      {"explorer",
       {{"enabled", Kind::Bool, Bool([](Config& c) -> auto& { return c.Explorer.Enabled; })},
        {"in_git", Kind::Bool, Bool([](Config& c) -> auto& { return c.Explorer.InGit; })},
        {"everywhere", Kind::Bool, Bool([](Config& c) -> auto& { return c.Explorer.Everywhere; })}}},
      {"watch",
       {{"stable_window", Kind::Text, Text([](Config& c) -> auto& { return c.Watch.StableWindow; })},
        {"file_expiry", Kind::Text, Text([](Config& c) -> auto& { return c.Watch.FileExpiry; })}}},
      {"ui",
       {{"language", Kind::Text, Text([](Config& c) -> auto& { return c.UI.Language; })},
        {"tray", Kind::Bool, Bool([](Config& c) -> auto& { return c.UI.Tray; })},
        {"taskbar", Kind::Bool, Bool([](Config& c) -> auto& { return c.UI.Taskbar; })}}},
      {"hooks",
       {{"session_summary", Kind::Bool, Bool([](Config& c) -> auto& { return c.Hooks.SessionSummary; })},
        {"session_cleanup", Kind::Bool, Bool([](Config& c) -> auto& { return c.Hooks.SessionCleanup; })}}},
      {"proposals", {{"mode", Kind::Text, Text([](Config& c) -> auto& { return c.Proposals.Mode; })}}},
      {"update", {{"check", Kind::Bool, Bool([](Config& c) -> auto& { return c.Update.Check; })}}},
      {"telemetry",
       {{"enabled", Kind::Bool, Bool([](Config& c) -> auto& { return c.Telemetry.Enabled; })},
        {"endpoint", Kind::Text, Text([](Config& c) -> auto& { return c.Telemetry.Endpoint; })}}},
      {"notifications",
       {{"enabled", Kind::Bool, Bool([](Config& c) -> auto& { return c.Notifications.Enabled; })},
        {"upcoming_digest", Kind::Bool, Bool([](Config& c) -> auto& { return c.Notifications.UpcomingDigest; })},
        {"attention_alerts", Kind::Bool, Bool([](Config& c) -> auto& { return c.Notifications.AttentionAlerts; })},
        {"space_milestones", Kind::Bool, Bool([](Config& c) -> auto& { return c.Notifications.SpaceMilestones; })},
        {"space_milestone_mb", Kind::Int, Int([](Config& c) -> auto& { return c.Notifications.SpaceMilestoneMB; })}}},
  };
  return schema;
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Text: return "a string";
    case Kind::Bool: return "a boolean";
    case Kind::Int: return "an integer";
  }
  return "";
}

// A strict match without conversion: where an integer is wanted, 7.0 is refused and so is "7" in
// quotes.
bool HasKind(const toml::node& n, Kind k) {
  switch (k) {
    case Kind::Text: return n.is_string();
    case Kind::Bool: return n.is_boolean();
    case Kind::Int: return n.is_integer();
  }
  return false;
}

struct Unknown {
  uint32_t line = 0, column = 0;
  std::string key;
};

// Every key at and below an undeclared key; Parse puts them in the order the file has them.
// Nothing is declared below the schema's two levels, so the walk stops kUnknownDepth levels below
// the undeclared key: dotted keys nested a hundred thousand deep would otherwise cost a message
// per level, each as long as its whole path, and a stack frame per level.
constexpr size_t kUnknownDepth = 8;

// Adds the key itself and then what lies under it, with a stack on the heap instead of recursion.
// The key and node pointers lead into the parsed table, which has to outlive the call.
void CollectUnknown(const std::string& dotted, const toml::key& key, const toml::node& node,
                    std::vector<Unknown>& out) {
  struct Pending {
    std::string dotted;
    const toml::key* key;
    const toml::node* node;
    size_t depth;
  };
  std::vector<Pending> pending{{dotted, &key, &node, 0}};
  while (!pending.empty()) {
    Pending cur = std::move(pending.back());
    pending.pop_back();
    out.push_back({cur.key->source().begin.line, cur.key->source().begin.column, cur.dotted});
    // A key at depth 8 has just been reported, but its children are not. A single chain a.a.a…
    // therefore yields at most nine names, the last one with nine parts.
    if (cur.depth >= kUnknownDepth) continue;
    std::vector<Pending> below;
    auto walk = [&](const toml::table& t) {
      for (const auto& [k, v] : t)
        below.push_back({cur.dotted + "." + std::string(k.str()), &k, &v, cur.depth + 1});
    };
    if (const auto* t = cur.node->as_table()) walk(*t);
    // Tables held directly in an array are entered too: [[x]] with y = 1 reports x and x.y.
    if (const auto* a = cur.node->as_array()) {
      for (const auto& el : *a) {
        if (const auto* t = el.as_table()) walk(*t);
      }
    }
    // Taken from the back: the first key below comes out next, as in a walk in file order.
    pending.insert(pending.end(), std::make_move_iterator(below.rbegin()),
                   std::make_move_iterator(below.rend()));
  }
}

Error TypeError(std::string_view path, const toml::node& node, const std::string& key,
                std::string_view want) {
  return Errorf("{}: line {}: {} must be {}", path, node.source().begin.line, key, want);
}

// A set Error means the name was refused, so callers branch on the bad case. They write their own
// message, and the text "bad" is not shown. Empty text is refused as well.
Error ValidShell(std::string_view v) {
  return (v == "bash" || v == "powershell") ? Error() : Error("bad");
}

// Stops at the first failing check, so the order here decides which message the user sees. The
// defaults in Config pass each check, which is what lets an absent key through; a changed default
// must still pass.
Error Validate(const Config& c, std::string_view path) {
  const auto& ui = c.UI.Language;
  if (ui != "auto" && ui != "en" && ui != "ja" && ui != "zh-CN" && ui != "zh-TW")
    return Errorf("{}: ui.language must be {}, {}, {}, {} or {}", path, Quote("auto"), Quote("zh-CN"),
                  Quote("zh-TW"), Quote("ja"), Quote("en"));
  if (!c.CodexWindowsShell.empty() && ValidShell(c.CodexWindowsShell))
    return Errorf("{}: codex_windows_shell must be {} or {}, or unset", path, Quote("bash"),
                  Quote("powershell"));
  for (const auto& [k, v] : c.AgentShells) {
    if (ValidShell(v))
      return Errorf("{}: agent_shells.{} must be {} or {}", path, k, Quote("bash"), Quote("powershell"));
  }
  // Both settings can name the shell for codex, and WindowsShell would quietly prefer the
  // agent_shells entry. Two different values are therefore refused, while equal ones pass.
  auto codex = c.AgentShells.find("codex");
  if (codex != c.AgentShells.end() && !codex->second.empty() && !c.CodexWindowsShell.empty() &&
      codex->second != c.CodexWindowsShell)
    return Errorf("{}: agent_shells.codex conflicts with codex_windows_shell", path);
  // ParseDuration accepts "0s" and "-5m", so being positive is checked separately.
  auto window = ParseDuration(c.Watch.StableWindow);
  if (!window || window->count() <= 0)
    return Errorf("{}: watch.stable_window must be a positive duration (for example 10m)", path);
  if (c.Watch.FileExpiry != "quiet" && c.Watch.FileExpiry != "propose")
    return Errorf("{}: watch.file_expiry must be quiet or propose", path);
  const auto& pm = c.Proposals.Mode;
  if (pm != "off" && pm != "tiered" && pm != "auto" && pm != "ask")
    return Errorf("{}: proposals.mode must be {}, {}, {} or {}, not {}", path, Quote("off"),
                  Quote("tiered"), Quote("auto"), Quote("ask"), Quote(pm));
  const auto& gm = c.Graveyard.Mode;
  if (gm != "graveyard" && gm != "recycle")
    return Errorf("{}: graveyard.mode must be {} or {}, not {}", path, Quote("graveyard"),
                  Quote("recycle"), Quote(gm));
  if (c.Graveyard.RetentionDays < 1 || c.Graveyard.RetentionDays > 3650)
    return Errorf("{}: graveyard.retention_days must be between 1 and 3650", path);
  if (auto size = ParseByteSize(c.Graveyard.MaxSize); !size)
    return Wrapf(size.error(), "{}: graveyard.max_size", path);
  if (c.Notifications.SpaceMilestoneMB < 1 || c.Notifications.SpaceMilestoneMB > 1048576)
    return Errorf("{}: notifications.space_milestone_mb must be between 1 and {}", path, 1048576);
  return {};
}

// The TOML reader walks a dotted key's tables recursively, so keys some hundred thousand levels
// deep (`a.a.a…` fits that many into the file's size bound) run it out of stack. Nothing here is
// declared deeper than two levels: a key or header with more than kMaxKeyDepth parts is refused
// before the reader sees it. The scan follows TOML's strings and comments, so dots inside them
// do not count; a run of key parts ends at any character that cannot continue a dotted key.
constexpr size_t kMaxKeyDepth = 64;

Error CheckKeyDepth(std::string_view data, std::string_view path) {
  size_t dots = 0;
  uint32_t line = 1;
  auto bare = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  };
  // Skips the string that opens at data[i] (one quote or three) and gives the index past it.
  auto skip_string = [&](size_t i) {
    char q = data[i];
    bool multi = data.substr(i, 3) == std::string(3, q);
    i += multi ? 3 : 1;
    while (i < data.size()) {
      char c = data[i];
      if (c == '\n') {
        if (!multi) return i;  // the reader fails here
        ++line;
      } else if (c == '\\' && q == '"') {
        // Escapes exist only in double-quoted strings. The backslash and the character after it
        // are passed together, so \" does not end the string, whereas the quote after the
        // backslash in 'C:\' does. An escaped line end still counts as a line.
        if (i + 1 < data.size() && data[i + 1] == '\n') ++line;
        i += 2;
        continue;
      } else if (c == q && (!multi || data.substr(i, 3) == std::string(3, q))) {
        i += multi ? 3 : 1;
        // Up to two more quotes still belong to a multi-line string's content.
        for (int extra = 0; multi && extra < 2 && i < data.size() && data[i] == q; ++extra) ++i;
        return i;
      }
      ++i;
    }
    return i;
  };
  for (size_t i = 0; i < data.size();) {
    char c = data[i];
    if (c == '"' || c == '\'') {
      // The dot count is left alone, so a quoted part belongs to its run: "{"."{".b has two dots,
      // and the braces inside the quotes do not reset them.
      i = skip_string(i);
      continue;
    }
    if (c == '.') {
      // 64 parts are joined by 63 dots, so the 64th dot announces part 65 and is refused.
      if (++dots >= kMaxKeyDepth)
        return Errorf("{}: line {}: keys nested more than {} levels deep", path, line, kMaxKeyDepth);
    } else if (c == '#') {
      while (i < data.size() && data[i] != '\n') ++i;
      continue;
    } else if (!bare(c) && c != ' ' && c != '\t') {
      // Blanks may stand around the dots of a key and so keep the run going, while characters such
      // as =, [, { or a newline end it.
      dots = 0;
      if (c == '\n') ++line;
    }
    ++i;
  }
  return {};
}

}  // namespace

namespace detail {

// Each table name comes before its own keys, and the two keys that Parse handles by name come
// last. Another key handled that way has to be added here by hand to be offered as a hint.
const std::vector<std::string>& KnownKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& t : Schema()) {
      out.emplace_back(t.name);
      for (const auto& f : t.fields) out.push_back(std::string(t.name) + "." + f.name);
    }
    out.emplace_back("codex_windows_shell");
    out.emplace_back("agent_shells");
    return out;
  }();
  return keys;
}

// Levenshtein distance kept in two rows: prev holds the costs for the first i - 1 characters of a,
// cur those for the first i. "try" to "tray" costs 1, but "tary" to "tray" costs 2, since swapping
// two letters takes two edits.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    // Makes prev the newest row, which is why the result is read from prev. With an empty a the
    // loop does not run and the result is b.size().
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Compares, in lower case, only with known keys of the same table, or with top-level names when
// the key has no dot. Gives "" when nothing is near enough.
std::string NearestKey(std::string_view unknown) {
  std::string key = userdirs::AsciiLower(unknown);
  size_t dot = key.rfind('.');
  std::string prefix = dot == std::string::npos ? "" : key.substr(0, dot + 1);
  std::string best;
  size_t best_distance = std::numeric_limits<size_t>::max();
  for (const auto& candidate : KnownKeys()) {
    if (!candidate.starts_with(prefix)) continue;
    std::string_view last = std::string_view(candidate).substr(prefix.size());
    if (last.find('.') != std::string_view::npos) continue;
    size_t d = EditDistance(key, candidate);
    // The distance must be below half the length of the last part. "ui.try" is 1 away from
    // "ui.tray" and 1 < 4 / 2, so it gets the hint; "ui.lang" is 4 away from "ui.language" and 4 <
    // 8 / 2 fails. On a tie the strict comparison keeps the earlier key.
    if (d < last.size() / 2 && d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace detail

// The largest value Validate lets through, 3650 days, is about 3.2e17 ns and fits in int64.
std::chrono::nanoseconds Graveyard::Retention() const {
  return std::chrono::hours(24) * RetentionDays;
}

int64_t Graveyard::MaxBytes() const { return ParseByteSize(MaxSize).value_or(0); }

std::chrono::nanoseconds Watch::Stability() const {
  return ParseDuration(StableWindow).value_or(std::chrono::nanoseconds(0));
}

std::string Config::WindowsShell(std::string_view agent) const {
  auto it = AgentShells.find(std::string(agent));
  if (it != AgentShells.end() && !it->second.empty()) return it->second;
  if (agent == "codex") return CodexWindowsShell;
  return {};
}

// Problems are reported in stages: key depth, syntax, unknown keys, types, then values. Decoding
// fills a separate record that reaches out only when the first four stages have passed, so until
// then the caller gets the defaults.
Loaded Parse(std::string_view data, std::string_view path) {
  Loaded out;
  if (data.size() > 2 && data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  if (Error e = CheckKeyDepth(data, path)) {
    out.err = e;
    return out;
  }
  toml::table root;
  try {
    root = toml::parse(data, std::string_view(path));
  } catch (const toml::parse_error& e) {
    out.err = Errorf("{}: line {}: {}", path, e.source().begin.line, e.description());
    return out;
  }

  std::vector<Unknown> unknown;
  Config decoded;
  Error type_error;
  // Keeps the first type error met and lets the loop go on, so that unknown keys in the rest of
  // the file are still collected; they take precedence over it.
  auto note_type = [&](Error e) {
    if (!type_error) type_error = std::move(e);
  };
  for (const auto& [k, node] : root) {
    std::string name(k.str());
    auto table = std::find_if(Schema().begin(), Schema().end(),
                              [&](const Table& t) { return name == t.name; });
    if (table != Schema().end()) {
      const auto* t = node.as_table();
      if (!t) {
        note_type(TypeError(path, node, name, "a table"));
        continue;
      }
      for (const auto& [fk, fnode] : *t) {
        std::string fname(fk.str());
        auto field = std::find_if(table->fields.begin(), table->fields.end(),
                                  [&](const Field& f) { return fname == f.name; });
        if (field == table->fields.end()) {
          CollectUnknown(name + "." + fname, fk, fnode, unknown);
          continue;
        }
        if (!HasKind(fnode, field->kind)) {
          note_type(TypeError(path, fnode, name + "." + fname, KindName(field->kind)));
          continue;
        }
        field->set(decoded, fnode);
      }
    } else if (name == "codex_windows_shell") {
      if (!node.is_string()) {
        note_type(TypeError(path, node, name, "a string"));
        continue;
      }
      decoded.CodexWindowsShell = *node.value<std::string>();
    } else if (name == "agent_shells") {
      const auto* t = node.as_table();
      if (!t) {
        note_type(TypeError(path, node, name, "a table"));
        continue;
      }
      for (const auto& [ak, anode] : *t) {
        std::string agent(ak.str());
        if (!anode.is_string()) {
          note_type(TypeError(path, anode, "agent_shells." + agent, "a string"));
          continue;
        }
        decoded.AgentShells[agent] = *anode.value<std::string>();
      }
    } else {
      CollectUnknown(name, k, node, unknown);
    }
  }
  if (!unknown.empty()) {
    // A toml::table is ordered by key name and not by position, so the messages need sorting to
    // follow the file.
    std::stable_sort(unknown.begin(), unknown.end(), [](const Unknown& a, const Unknown& b) {
      return std::tie(a.line, a.column) < std::tie(b.line, b.column);
    });
    std::string message;
    for (const auto& u : unknown) {
      if (!message.empty()) message += "; ";
      message += fmt::format("{}:{}: unknown key {}", path, u.line, Quote(u.key));
      std::string hint = detail::NearestKey(u.key);
      if (!hint.empty()) message += fmt::format(" (did you mean {}?)", Quote(hint));
    }
    out.err = Error(message);
    return out;
  }
  if (type_error) {
    out.err = type_error;
    return out;
  }
  // Assigned before validating, because a failed check still hands back the decoded record.
  out.Config = std::move(decoded);
  out.err = Validate(out.Config, path);
  return out;
}

Result<std::string> Path(const procrun::Env& env) {
  userdirs::Dir dir = userdirs::Config(env);
  if (dir.err) return Fail(dir.err);
  return userdirs::JoinPath(dir.path, "config.toml");
}

namespace {

thread_local ReadOnce* current_read_once = nullptr;

Loaded Read(const std::string& path) {
  auto data = ReadRegularFile(path, kMaxFileBytes);
  if (!data) return Loaded{Config{}, data.error()};
  if (!data->has_value()) return Loaded{};
  return Parse(**data, path);
}

}  // namespace

// A new scope remembers the one it replaces, and its end restores that one. Scopes therefore have
// to end in reverse order on the thread that made them, as local variables do.
ReadOnce::ReadOnce() : outer_(current_read_once) { current_read_once = this; }
ReadOnce::~ReadOnce() { current_read_once = outer_; }

Loaded Load(const procrun::Env& env) {
  auto path = Path(env);
  if (!path) return Loaded{Config{}, path.error()};
  ReadOnce* once = current_read_once;
  if (once == nullptr) return Read(*path);
  auto it = once->read_.find(*path);
  if (it == once->read_.end()) it = once->read_.emplace(*path, Read(*path)).first;
  return it->second;
}

Result<std::string> Create(const procrun::Env& env) {
  auto path = Path(env);
  if (!path) return Fail(path.error());
  // Answers before any directory is made. CreateExclusive below still has to report a file that
  // appears after this check.
  if (PathExists(*path)) return Fail(Errorf("{} already exists", *path));
  if (Error e = MakePrivateDirs(userdirs::ParentPath(*path))) return Fail(e);
  // An earlier Load in this scope may have stored the defaults for the missing file, and they
  // would hide the new one.
  if (current_read_once != nullptr) current_read_once->read_.erase(*path);
  if (Error e = CreateExclusive(*path, Template())) {
    if (Is(e, ErrExists)) return Fail(Errorf("{} already exists", *path));
    return Fail(e);
  }
  return *path;
}

std::string UILanguage(const procrun::Env& env, const LanguageResolver& resolve) {
  Loaded loaded = Load(env);
  // On any error the configured language is dropped, even if ui.language itself was fine: with
  // "ja" and retention_days = 0 the resolver gets "auto".
  std::string configured = loaded.err ? Config{}.UI.Language : loaded.Config.UI.Language;
  return resolve(configured);
}

std::string UILanguage(const procrun::Env& env) {
  return UILanguage(env, [&](std::string_view configured) {
    return i18n::ResolveWith(
               configured, [&](std::string_view name) { return env.Get(name); },
               [] { return i18n::SystemLanguage(); })
        .str();
  });
}

// Adds up pairs of number and unit: "1h30m" is 3600e9 + 30 × 60e9 = 5.4e12 ns. The sum is kept in
// floating point so that fractions such as "1.5h" can be scaled by their unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("time: invalid duration {}", Quote(text))); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already removed, so "-0" and "+0" pass too. Other numbers need a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // Digits on one side of the point are enough: "1.h" and ".5h" are read, ".h" is not.
    if (!digits) return bad();
    // The unit runs up to the next digit or point and keeps blanks, so "5 m" has the unit " m" and
    // is refused.
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3L;
    else if (unit == "ms") scale = 1e6L;
    else if (unit == "s") scale = 1e9L;
    else if (unit == "m") scale = 60e9L;
    else if (unit == "h") scale = 3600e9L;
    else return bad();
    total += value * scale;
    // An int64 holds about 292 years of nanoseconds; a larger total is refused before the
    // conversion below.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return bad();
    s.remove_prefix(u);
  }
  // Drops any part of a nanosecond. The sign is applied afterwards, so negative values are cut
  // toward zero as well.
  auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

}  // namespace yeld::config
