// The bridge to CLI11. Each run builds a CLI11 application mirroring the command tree, with every
// value kept as text, so that conversions, unknown words and argument rules are judged here and
// reported in the program's own forms. CLI11 reports through exceptions; none leaves this file.
//
// Two GNU rules CLI11 does not keep are kept here before it sees the words: "--" ends the flags
// wherever it stands (CLI11 lets it end a subcommand and hands the rest to the parent), and the
// empty text after "--name=" is the flag's value (CLI11 takes the next word instead).
// CLI11 includes <iostream>, whose namespace-scope initialiser builds the standard streams and
// the classic locale at the start of every run of every program that links this file, though
// only a parse could need them and a host's hook call never parses. The streams are declared
// here instead and built by the first parse (Execute).
#define _GLIBCXX_IOSTREAM 1
#include <istream>
#include <ostream>
namespace std {
extern istream cin;
extern ostream cout, cerr, clog;
}  // namespace std
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "cli/command/command.h"
#include "errors/quote.h"

namespace yeld::cli {

namespace {

// One flag's place in the CLI11 application.
struct Slot {
  Flag* flag = nullptr;  // null for the built-in help and version flags
  std::string text;
  std::vector<std::string> list;
  CLI::Option* option = nullptr;
};

struct Node {
  Command* cmd = nullptr;
  CLI::App* app = nullptr;
  std::vector<std::string> positionals;
  std::deque<Slot> slots;
  Slot* help = nullptr;
  Slot* version = nullptr;
};

std::string OptionNames(char shorthand, const std::string& name) {
  if (shorthand != 0) return fmt::format("-{},--{}", shorthand, name);
  return "--" + name;
}

// Whether a command can be reached by these words: only a word that is its name or an alias
// selects it.
bool Named(const Command& cmd, const std::unordered_set<std::string_view>& words) {
  if (words.contains(cmd.Name())) return true;
  for (const auto& alias : cmd.aliases) {
    if (words.contains(alias)) return true;
  }
  return false;
}

void CollectNames(const Command& cmd, std::unordered_set<std::string>& names) {
  names.insert(cmd.Name());
  names.insert(cmd.aliases.begin(), cmd.aliases.end());
  for (const auto& child : cmd.children()) CollectNames(*child, names);
}

// The words that name some command of the tree: only they can select one, and a list of ten
// thousand paths is not worth hashing whole.
std::unordered_set<std::string_view> CommandWords(const Command& root,
                                                  const std::vector<std::string>& args) {
  std::unordered_set<std::string> names;
  CollectNames(root, names);
  std::unordered_set<std::string_view> words;
  for (const std::string& arg : args) {
    if (names.contains(arg)) words.insert(arg);
  }
  return words;
}

// Mirrors cmd, and the commands below it that the words can reach, into app.
void Mirror(Command& cmd, CLI::App* app, std::deque<Node>& nodes, bool is_root,
            const std::unordered_set<std::string_view>& words) {
  nodes.emplace_back();
  Node& node = nodes.back();
  node.cmd = &cmd;
  node.app = app;
  app->set_help_flag();
  app->allow_extras();
  // Flags take only the GNU forms: CLI11's Windows default of reading "/name" as a flag would
  // take a rooted path ("/work/x", "//server/share") for an unknown option.
  app->allow_windows_style_options(false);
  if (!cmd.children().empty()) app->require_subcommand(0, 1);
  for (const auto& alias : cmd.aliases) app->alias(alias);

  if (cmd.args.kind == ArgRule::Kind::kOwn) {
    // Everything after the command name is the command's own.
    app->prefix_command();
    return;
  }
  if (cmd.args.kind != ArgRule::Kind::kNone) {
    app->add_option("args", node.positionals);
  }
  for (Flag& flag : cmd.flags()) {
    node.slots.emplace_back();
    Slot& slot = node.slots.back();
    slot.flag = &flag;
    const std::string names = OptionNames(flag.shorthand, flag.name);
    switch (flag.type) {
      case FlagType::kBool:
        slot.option = app->add_flag(names, slot.text);
        break;
      case FlagType::kString:
      case FlagType::kInt:
        slot.option = app->add_option(names, slot.text)
                          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        break;
      case FlagType::kStringList:
        slot.option = app->add_option(names, slot.list)->allow_extra_args(false);
        break;
    }
  }
  node.slots.emplace_back();
  node.help = &node.slots.back();
  node.help->option = app->add_flag(cmd.FindFlag("help") ? "--yeld-help-unused" : "-h,--help",
                                    node.help->text);
  if (is_root) {
    node.slots.emplace_back();
    node.version = &node.slots.back();
    node.version->option = app->add_flag("-v,--version", node.version->text);
  }
  for (const auto& child : cmd.children()) {
    if (!Named(*child, words)) continue;
    CLI::App* sub = app->add_subcommand(child->Name(), child->short_text);
    Mirror(*child, sub, nodes, false, words);
  }
}

// Stands for the empty value of "--name=" on its way through CLI11, which reads an empty value as
// none. No process argument can hold a NUL, so no real value is mistaken for it.
const std::string kEmptyValue(1, '\0');

std::string Unmarked(const std::string& value) {
  return value == kEmptyValue ? std::string() : value;
}

// The words split where the flags end: those CLI11 parses, and the operands that follow a "--"
// or the name of a command that parses its own arguments, kept as they are.
struct Words {
  std::vector<std::string> parsed;
  // The leaf command's positional words, in order, when they were kept from CLI11 (see Split).
  std::vector<std::string> positional;
  std::vector<std::string> operands;
};

// A command's positional words past this many are taken by Split itself: CLI11 takes each word
// through its whole search of names and options, which for ten thousand paths costs more than
// most commands' own work.
constexpr size_t kSplitPositionals = 64;

const Flag* ShorthandFlag(const Command& cmd, char shorthand) {
  for (const Flag& f : cmd.flags()) {
    if (f.shorthand == shorthand) return &f;
  }
  return nullptr;
}

// Walks the words as CLI11 will, following the subcommands and stepping over flag values, so
// that a "--" given as a flag's value is not taken for the end of the flags.
Words Split(Command& root, const std::vector<std::string>& args) {
  Words words;
  Command* cmd = &root;
  // The places in parsed of the plain words met once the command reached takes positional words
  // and has no subcommands, and whether every other word there is a flag of that command (with
  // its value): CLI11 then gives those words, in their order, to the command as its positionals.
  std::vector<size_t> plain;
  bool onlyFlags = true;
  auto atLeaf = [&] {
    return cmd->children().empty() && cmd->args.kind != ArgRule::Kind::kNone;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (cmd->args.kind == ArgRule::Kind::kOwn) {
      words.operands.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return words;
    }
    if (word == "--") {
      words.operands.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return words;
    }
    bool takes_next = false;
    if (word.rfind("--", 0) == 0) {
      const size_t eq = word.find('=');
      const Flag* flag =
          cmd->FindFlag(std::string_view(word).substr(2, eq == std::string::npos ? eq : eq - 2));
      if (flag == nullptr) onlyFlags = false;
      if (eq == std::string::npos) {
        takes_next = flag != nullptr && flag->type != FlagType::kBool;
        words.parsed.push_back(word);
      } else {
        words.parsed.push_back(eq + 1 == word.size() ? word + kEmptyValue : word);
      }
    } else if (word.size() > 1 && word[0] == '-') {
      // A run of shorthands: the first that takes a value takes the rest of the word, or the
      // next word when it ends the run.
      bool known = true;
      for (size_t j = 1; j < word.size(); ++j) {
        const Flag* flag = ShorthandFlag(*cmd, word[j]);
        if (flag == nullptr) {
          known = false;
          break;
        }
        if (flag->type != FlagType::kBool) {
          takes_next = j + 1 == word.size();
          break;
        }
      }
      if (!known) onlyFlags = false;
      words.parsed.push_back(word);
    } else {
      if (atLeaf()) plain.push_back(words.parsed.size());
      words.parsed.push_back(word);
      if (Command* child = cmd->Find(word)) cmd = child;
    }
    if (takes_next) {
      if (i + 1 < args.size()) {
        words.parsed.push_back(args[++i]);
      } else {
        onlyFlags = false;
      }
    }
  }
  if (!onlyFlags || plain.size() <= kSplitPositionals || !atLeaf()) return words;
  // Every word after the command's own name is now one of its flags, a flag's value, or one of
  // its positionals: the positionals go to the command as they are, the rest to CLI11.
  std::vector<std::string> rest;
  rest.reserve(words.parsed.size() - plain.size());
  words.positional.reserve(plain.size());
  size_t next = 0;
  for (size_t k = 0; k < words.parsed.size(); ++k) {
    if (next < plain.size() && plain[next] == k) {
      words.positional.push_back(std::move(words.parsed[k]));
      ++next;
    } else {
      rest.push_back(std::move(words.parsed[k]));
    }
  }
  words.parsed = std::move(rest);
  return words;
}

Node* NodeOf(std::deque<Node>& nodes, const CLI::App* app) {
  for (auto& n : nodes) {
    if (n.app == app) return &n;
  }
  return nullptr;
}

// pflag's boolean words.
bool ParseBool(const std::string& text, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) {
      *out = true;
      return true;
    }
  }
  for (const char* f : kFalse) {
    if (text == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

std::string FlagDisplay(const Flag& flag) {
  if (flag.shorthand != 0) return fmt::format("-{}, --{}", flag.shorthand, flag.name);
  return "--" + flag.name;
}

Error InvalidValue(const Flag& flag, const std::string& value, std::string_view why) {
  InvalidValueError e;
  e.flag = flag.name;
  e.value = value;
  e.text = fmt::format("invalid argument {} for {} flag: {}", Quote(value),
                       Quote(FlagDisplay(flag)), why);
  return Error::Typed(std::move(e));
}

// Splits a list value the way a comma-separated flag reads it: commas separate, double quotes
// may enclose a value holding commas.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        cur.push_back('"');
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == ',' && !quoted) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(std::move(cur));
  return out;
}

// Copies the parsed values of one node into its command's flags.
Error Collect(Node& node) {
  for (Slot& slot : node.slots) {
    if (slot.flag == nullptr || slot.option == nullptr) continue;
    Flag& flag = *slot.flag;
    if (slot.option->count() == 0) continue;
    flag.changed = true;
    const std::string text = Unmarked(slot.text);
    switch (flag.type) {
      case FlagType::kBool: {
        bool v = false;
        if (!ParseBool(text, &v)) {
          return InvalidValue(flag, text,
                              fmt::format("strconv.ParseBool: parsing {}: invalid syntax",
                                          Quote(text)));
        }
        flag.value = v ? "true" : "false";
        break;
      }
      case FlagType::kString:
        flag.value = text;
        break;
      case FlagType::kInt: {
        const std::string& t = text;
        size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
        bool ok = i < t.size();
        for (size_t j = i; j < t.size(); ++j) ok = ok && t[j] >= '0' && t[j] <= '9';
        if (!ok) {
          return InvalidValue(flag, t,
                              fmt::format("strconv.ParseInt: parsing {}: invalid syntax", Quote(t)));
        }
        // Digits too many for the flag's 64 bits are a number, only a number too large.
        errno = 0;
        (void)std::strtoll(t.c_str(), nullptr, 10);
        if (errno != 0) {
          return InvalidValue(flag, t, fmt::format("strconv.ParseInt: parsing {}: value out of range",
                                                   Quote(t)));
        }
        flag.value = t;
        break;
      }
      case FlagType::kStringList: {
        flag.values.clear();
        for (const auto& v : slot.list) {
          for (auto& part : SplitList(Unmarked(v))) flag.values.push_back(std::move(part));
        }
        break;
      }
    }
  }
  return Error();
}

Error UnknownFlag(const std::string& word) {
  UnknownFlagError e;
  if (word.rfind("--", 0) == 0) {
    std::string name = word.substr(2);
    if (size_t eq = name.find('='); eq != std::string::npos) name.resize(eq);
    e.name = name;
    e.text = "unknown flag: --" + name;
  } else {
    e.name = word.substr(1, 1);
    e.text = fmt::format("unknown shorthand flag: {} in {}", QuoteRune(static_cast<unsigned char>(word[1])), word);
  }
  return Error::Typed(std::move(e));
}

// The flag that lacked its value: the last argument, as CLI11 only runs out of arguments at the
// end of the line.
Error MissingValue(const std::vector<std::string>& args) {
  MissingValueError e;
  const std::string last = args.empty() ? std::string() : args.back();
  if (last.rfind("--", 0) == 0) {
    e.name = last.substr(2);
    e.text = "flag needs an argument: " + last;
  } else if (last.size() >= 2 && last[0] == '-') {
    e.name = last.substr(last.size() - 1);
    e.text = fmt::format("flag needs an argument: {} in {}",
                         QuoteRune(static_cast<unsigned char>(last.back())), last);
  } else {
    e.name = last;
    e.text = "flag needs an argument: " + last;
  }
  return Error::Typed(std::move(e));
}

Error CheckArgs(Command& cmd, const std::vector<std::string>& args) {
  if (cmd.validate_args) return cmd.validate_args(cmd, args);
  const int n = static_cast<int>(args.size());
  switch (cmd.args.kind) {
    case ArgRule::Kind::kAny:
    case ArgRule::Kind::kOwn:
      return Error();
    case ArgRule::Kind::kNone:
      if (n > 0) return UnknownCommand(args[0], cmd.CommandPath());
      return Error();
    case ArgRule::Kind::kAtLeast:
      if (n < cmd.args.n) return MinArgs(cmd.args.n, n);
      return Error();
    case ArgRule::Kind::kExactly:
      if (n != cmd.args.n) return ExactArgs(cmd.args.n, n);
      return Error();
    case ArgRule::Kind::kAtMost:
      if (n > cmd.args.n) return MaxArgs(cmd.args.n, n);
      return Error();
  }
  return Error();
}

Error CheckRequired(const Command& cmd) {
  std::string names;
  for (const Flag& f : cmd.flags()) {
    if (!f.required || f.changed) continue;
    if (!names.empty()) names += ", ";
    names += Quote(f.name);
  }
  if (names.empty()) return Error();
  return Errorf("required flag(s) {} not set", names);
}

void ResetFlags(Command& cmd) {
  for (Flag& f : cmd.flags()) {
    f.changed = false;
    f.value.clear();
    if (f.type == FlagType::kStringList) f.values = SplitList(f.def);
  }
  for (const auto& child : cmd.children()) ResetFlags(*child);
}

}  // namespace

std::string VersionLine(std::string_view name, std::string_view version) {
  std::string line;
  line.reserve(name.size() + version.size() + 10);
  line.append(name).append(" version ").append(version).push_back('\n');
  return line;
}

Outcome Execute(Command& root, const std::vector<std::string>& args, const IO& io,
                const RootOptions& options) {
  static const std::ios_base::Init streams;
  AddDefaultCommands(root);
  root.set_io(io);
  ResetFlags(root);

  CLI::App app("", root.Name());
  std::deque<Node> nodes;
  // Mirroring the whole tree costs more than most commands' own work.
  const std::unordered_set<std::string_view> named = CommandWords(root, args);
  Mirror(root, &app, nodes, true, named);

  Outcome outcome;
  outcome.command = &root;

  Words words = Split(root, args);
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(words.parsed.rbegin(), words.parsed.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch&) {
    outcome.err = MissingValue(words.parsed);
  } catch (const CLI::Error& e) {
    outcome.err = Error(e.what());
  }

  // The deepest command that was reached.
  std::vector<Node*> path;
  const CLI::App* current = &app;
  for (;;) {
    Node* node = NodeOf(nodes, current);
    if (node == nullptr) break;
    path.push_back(node);
    auto subs = current->get_subcommands();
    if (subs.empty()) break;
    current = subs.front();
  }
  Node& leaf = *path.back();
  outcome.command = leaf.cmd;
  if (outcome.err) return outcome;

  for (Node* node : path) {
    if (node->cmd->args.kind == ArgRule::Kind::kOwn) continue;
    for (const std::string& word : node->app->remaining()) {
      if (word.size() > 1 && word[0] == '-') {
        outcome.command = node->cmd;
        outcome.err = UnknownFlag(word);
        return outcome;
      }
      outcome.command = node->cmd;
      outcome.err = UnknownCommand(word, node->cmd->CommandPath());
      return outcome;
    }
    if (Error err = Collect(*node)) {
      outcome.command = node->cmd;
      outcome.err = err;
      return outcome;
    }
  }

  Command& cmd = *leaf.cmd;
  std::vector<std::string> positionals;
  if (cmd.args.kind == ArgRule::Kind::kOwn) {
    positionals = leaf.app->remaining();
  } else {
    positionals.assign(leaf.positionals.begin(), leaf.positionals.end());
  }
  positionals.insert(positionals.end(), std::make_move_iterator(words.positional.begin()),
                     std::make_move_iterator(words.positional.end()));
  positionals.insert(positionals.end(), words.operands.begin(), words.operands.end());

  if (leaf.help != nullptr && leaf.help->option != nullptr && leaf.help->option->count() > 0) {
    bool on = true;
    if (ParseBool(leaf.help->text, &on) && on) {
      outcome.err = cmd.Help();
      return outcome;
    }
  }
  if (&cmd == &root && leaf.version != nullptr && leaf.version->option->count() > 0) {
    bool on = true;
    if (ParseBool(leaf.version->text, &on) && on) {
      outcome.err = io.out->Write(VersionLine(root.Name(), options.version));
      return outcome;
    }
  }

  if (!cmd.Runnable()) {
    if (Error err = CheckArgs(cmd, positionals)) {
      outcome.err = err;
      return outcome;
    }
    outcome.err = cmd.Help();
    return outcome;
  }
  if (Error err = CheckArgs(cmd, positionals)) {
    outcome.err = err;
    return outcome;
  }
  if (Error err = CheckRequired(cmd)) {
    outcome.err = err;
    return outcome;
  }
  outcome.err = cmd.run(cmd, positionals);
  if (!outcome.err && root.post_run) root.post_run(cmd);
  return outcome;
}

}  // namespace yeld::cli
