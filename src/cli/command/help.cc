// Help texts, the help and completion commands, and the completion protocol that the shell
// scripts call back into.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/command/command.h"
#include "textutil/textutil.h"

namespace yeld::cli {

namespace {

// Works on its own copy, so the caller's text stays as it was. HelpText uses it so that trailing
// newlines in a description or flag table don't add to the blank line between sections.
std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

// A hidden help command still gets its row in the command list, unlike other hidden commands.
bool Visible(const Command& c) { return !c.hidden || c.Name() == "help"; }

// Tests hidden directly instead of calling Visible, so a command whose sole child is a hidden help
// shows no command list.
bool HasVisibleChildren(const Command& c) {
  for (const auto& child : c.children()) {
    if (!child->hidden) return true;
  }
  return false;
}

// A row of the flag table. The name is kept apart from head because head may begin with a
// shorthand, which would spoil the sort.
struct FlagLine {
  std::string name;
  std::string head;
  std::string usage;
};

// Empty for a boolean, which can stand without a value; FlagUsages then adds no placeholder after
// the name.
std::string VarName(FlagType type) {
  switch (type) {
    case FlagType::kBool:
      return "";
    case FlagType::kString:
      return "string";
    case FlagType::kInt:
      return "int";
    case FlagType::kStringList:
      return "strings";
  }
  return "";
}

// A default equal to the type's zero value gets no note. The comparison is on text: an int default
// of "0" gives nothing, while "8" gives " (default 8)".
std::string DefaultNote(const Flag& f) {
  switch (f.type) {
    case FlagType::kBool:
      return f.def == "true" ? " (default true)" : "";
    case FlagType::kString:
      return f.def.empty() ? "" : fmt::format(" (default \"{}\")", f.def);
    case FlagType::kInt:
      return f.def == "0" ? "" : fmt::format(" (default {})", f.def);
    case FlagType::kStringList:
      return f.def.empty() ? "" : fmt::format(" (default [{}])", f.def);
  }
  return "";
}

// The flag table as the flag library prints it: sorted by name, usage texts aligned.
std::string FlagUsages(const Command& cmd) {
  std::vector<FlagLine> lines;
  auto add = [&](const std::string& name, char shorthand, const std::string& var,
                 const std::string& usage) {
    FlagLine line;
    line.name = name;
    // Both forms put six characters before the long name's dashes, so long names line up whether
    // or not there is a shorthand.
    line.head = shorthand != 0 ? fmt::format("  -{}, --{}", shorthand, name)
                               : fmt::format("      --{}", name);
    if (!var.empty()) line.head += " " + var;
    line.usage = usage;
    lines.push_back(std::move(line));
  };
  for (const Flag& f : cmd.flags()) {
    if (f.hidden) continue;
    add(f.name, f.shorthand, VarName(f.type), f.usage + DefaultNote(f));
  }
  // A command that declares its own help flag keeps that one, and a kOwn command gets no built-in
  // row because its arguments are not parsed for it.
  if (cmd.args.kind != ArgRule::Kind::kOwn && cmd.FindFlag("help") == nullptr) {
    add("help", 'h', "", "help for " + cmd.Name());
  }
  if (cmd.parent() == nullptr) add("version", 'v', "", "version for " + cmd.Name());
  std::stable_sort(lines.begin(), lines.end(),
                   [](const FlagLine& a, const FlagLine& b) { return a.name < b.name; });
  // Width is the longest head, so the subtraction below can't go under zero. With "      --name
  // string" (19) and "  -h, --help" (12), the usage texts follow 3 and 10 spaces.
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.head.size());
  std::string out;
  for (const auto& l : lines) {
    out += l.head;
    out.append(width - l.head.size() + 3, ' ');
    out += l.usage;
    out += '\n';
  }
  return out;
}

}  // namespace

std::string Command::UsageLine() const {
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + use : use;
  bool has_flags = args.kind != ArgRule::Kind::kOwn;
  if (has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::HelpText() const {
  std::string out;
  const std::string& desc = long_text.empty() ? short_text : long_text;
  if (!desc.empty()) out += TrimRight(desc) + "\n\n";
  // With nothing to run and nothing to list, the description stands alone, or the result is empty
  // if there is none.
  if (!Runnable() && !HasVisibleChildren(*this)) return out;

  // From here a section brings its own leading blank line and leaves its last line open; the
  // newline at the end closes whichever section came last.
  out += "Usage:";
  if (Runnable()) out += "\n  " + UsageLine();
  if (HasVisibleChildren(*this)) out += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) {
    out += "\n\nAliases:\n  " + Name();
    for (const auto& a : aliases) out += ", " + a;
  }
  if (!example.empty()) out += "\n\nExamples:\n" + example;
  if (HasVisibleChildren(*this)) {
    std::vector<const Command*> listed;
    for (const auto& c : children_) {
      if (Visible(*c)) listed.push_back(c.get());
    }
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    // Names are padded to at least 11 characters, and further if a listed name is longer. "help"
    // gets 7 spaces of padding and then the separating one.
    size_t pad = 11;
    for (const Command* c : listed) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : listed) {
      std::string name = c->Name();
      name.append(pad - name.size(), ' ');
      out += "\n  " + name + " " + c->short_text;
    }
  }
  if (args.kind != ArgRule::Kind::kOwn) {
    out += "\n\nFlags:\n" + TrimRight(FlagUsages(*this));
  }
  if (HasVisibleChildren(*this)) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                       CommandPath());
  }
  out += "\n";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Completion.

namespace {

// These numbers are part of the completion output: CompleteWords writes them after a colon on the
// last line, and RunComplete reads them back.
enum Directive {
  kDirectiveDefault = 0,
  kDirectiveNoFileComp = 4,
};

// Values other than kDirectiveNoFileComp are reported as the default.
std::string DirectiveName(int directive) {
  if (directive == kDirectiveNoFileComp) return "ShellCompDirectiveNoFileComp";
  return "ShellCompDirectiveDefault";
}

bool TakesValue(const Flag& f) { return f.type != FlagType::kBool; }

// Finds the flag whose value may be the following word. "--name=x" gives null because the value is
// already in the word, and so does a run such as "-ab", as shorthands are matched in two-character
// words alone.
const Flag* FlagByWord(const Command& cmd, const std::string& word) {
  if (word.rfind("--", 0) == 0) {
    std::string name = word.substr(2);
    if (name.find('=') != std::string::npos) return nullptr;
    return cmd.FindFlag(name);
  }
  if (word.size() == 2 && word[0] == '-') {
    for (const Flag& f : cmd.flags()) {
      if (f.shorthand == word[1]) return &f;
    }
  }
  return nullptr;
}

}  // namespace

// The last word is the one being completed; those before it select the command and the kind of
// candidate. With the default completion command, {"completion", "b"} and descriptions on give
// "bash", a tab, its short text, and then ":4" on a line of its own.
std::string CompleteWords(Command& root, const std::vector<std::string>& words, bool descriptions) {
  Command* cmd = &root;
  std::string to_complete = words.empty() ? std::string() : words.back();
  bool after_value_flag = false;
  bool positional_seen = false;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    // Cleared for each finished word, so it stays set just when the word right before the one
    // being completed is a flag awaiting its value.
    after_value_flag = false;
    if (w.size() > 1 && w[0] == '-') {
      const Flag* f = FlagByWord(*cmd, w);
      if (f != nullptr && TakesValue(*f)) {
        // The value is skipped if it is a finished word, so it can't be taken for a subcommand.
        // For {"--out", "f"} with a string flag, "f" is still being typed and the flag is marked;
        // for {"--out", "f", ""} it is stepped over.
        if (i + 2 < words.size()) {
          ++i;
        } else {
          after_value_flag = true;
        }
      }
      continue;
    }
    // After a plain word that names no child, later words are positionals even if they match a
    // command name. Flags don't count here, so a subcommand may follow them.
    if (!positional_seen) {
      if (Command* child = cmd->Find(w)) {
        cmd = child;
        continue;
      }
    }
    positional_seen = true;
  }

  std::vector<std::pair<std::string, std::string>> out;
  // File names are held back unless a branch below finds that the word may be a flag value or a
  // positional argument.
  int directive = kDirectiveNoFileComp;
  if (after_value_flag) {
    directive = kDirectiveDefault;
  } else if (!to_complete.empty() && to_complete[0] == '-') {
    // Long names are the candidates: "-" matches them all, while "-h" matches none and leaves just
    // the directive line.
    std::vector<std::pair<std::string, std::string>> flags;
    for (const Flag& f : cmd->flags()) {
      if (!f.hidden) flags.emplace_back("--" + f.name, f.usage);
    }
    if (cmd->args.kind != ArgRule::Kind::kOwn) flags.emplace_back("--help", "help for " + cmd->Name());
    if (cmd == &root) flags.emplace_back("--version", "version for " + root.Name());
    std::sort(flags.begin(), flags.end());
    for (auto& f : flags) {
      if (f.first.rfind(to_complete, 0) == 0) out.push_back(std::move(f));
    }
  } else if (!positional_seen && HasVisibleChildren(*cmd)) {
    // Sorted through borrowed pointers, leaving the tree's own order alone. Hidden commands are
    // dropped here, a hidden help included.
    std::vector<const Command*> children;
    for (const auto& c : cmd->children()) children.push_back(c.get());
    std::sort(children.begin(), children.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    for (const Command* c : children) {
      if (c->hidden) continue;
      if (c->Name().rfind(to_complete, 0) == 0) out.emplace_back(c->Name(), c->short_text);
    }
  } else if (cmd->args.kind != ArgRule::Kind::kNone) {
    // The command accepts words of its own that can't be listed here, so the choice is left to the
    // shell's default.
    directive = kDirectiveDefault;
  }

  std::string text;
  for (const auto& [word, desc] : out) {
    text += word;
    if (descriptions && !desc.empty()) {
      // A candidate takes one line, so a description is cut at its first newline; without one,
      // find gives npos and substr keeps the whole text.
      std::string first = desc.substr(0, desc.find('\n'));
      text += "\t" + first;
    }
    text += "\n";
  }
  // Written even when there are no candidates; RunComplete relies on finding this colon.
  text += fmt::format(":{}\n", directive);
  return text;
}

namespace {

// The candidates go to out and the closing note to err, so the note doesn't mix with what is read
// as choices. A failed first write ends the run before the note.
Error RunComplete(Command& cmd, const std::vector<std::string>& args, bool descriptions) {
  Command& root = cmd.Root();
  std::string text = CompleteWords(root, args, descriptions);
  if (Error err = cmd.io().out->Write(text)) return err;
  // Searched from the end because descriptions may hold colons too; atoi then stops at the newline
  // after the number.
  size_t colon = text.rfind(':');
  int directive = std::atoi(text.c_str() + colon + 1);
  return cmd.io().err->Write("Completion ended with directive: " + DirectiveName(directive) + "\n");
}

std::unique_ptr<Command> ShellCommand(const std::string& shell, const std::string& shown) {
  auto c = std::make_unique<Command>(shell);
  c->short_text = "Generate the autocompletion script for " + shown;
  c->long_text = fmt::format(
      "Generate the autocompletion script for the {} shell.\n\n"
      "To load completions in your current shell session, run this command's output through\n"
      "your shell (for example by sourcing it).",
      shown);
  c->args = ArgRule::None();
  c->BoolFlag("no-descriptions", 0, "disable completion descriptions");
  // The shell name is captured by copy, as the command outlives this call and its reference
  // parameters.
  c->run = [shell](Command& self, const std::vector<std::string>&) {
    auto script = CompletionScript(shell, self.Root().Name());
    std::string text = *script;
    if (self.GetBool("no-descriptions")) {
      size_t at = 0;
      // The trailing space is part of the match, so "__completeNoDesc" isn't matched itself. The
      // match is 11 characters and its replacement 17, and the search resumes past the
      // replacement.
      while ((at = text.find("__complete ", at)) != std::string::npos) {
        text.replace(at, 11, "__completeNoDesc ");
        at += 17;
      }
    }
    return self.io().out->Write(text);
  };
  return c;
}

}  // namespace

// Execute calls this at the start of each run, so a command is added just when its name isn't
// found. That keeps repeated runs on one root from adding duplicates and lets a program supply its
// own.
void AddDefaultCommands(Command& root) {
  if (root.Find("help") == nullptr) {
    auto help = std::make_unique<Command>("help [command]");
    help->short_text = "Help about any command";
    help->long_text = fmt::format(
        "Help provides help for any command in the application.\n"
        "Simply type {} help [path to command] for full details.",
        root.Name());
    help->run = [](Command& self, const std::vector<std::string>& args) {
      // Walks down from the root one word at a time: "help completion bash" ends at the bash
      // command, and no words at all leave the root as the target.
      Command* target = &self.Root();
      for (const auto& a : args) {
        Command* next = target->Find(a);
        if (next == nullptr) {
          if (Error err = self.io().out->Write(
                  fmt::format("Unknown help topic [`{}`]\n", textutil::Escape(a)))) {
            return err;
          }
          // The root's help follows without its description, from "Usage:" on. The result is that
          // of the write, so an unknown topic is not itself an error.
          Command& root_cmd = self.Root();
          return self.io().out->Write(root_cmd.HelpText().substr(
              root_cmd.HelpText().find("Usage:")));
        }
        target = next;
      }
      return target->Help();
    };
    root.AddCommand(std::move(help));
  }
  if (root.Find("completion") == nullptr) {
    auto completion = std::make_unique<Command>("completion");
    completion->short_text = "Generate the autocompletion script for the specified shell";
    completion->long_text = fmt::format(
        "Generate the autocompletion script for {} for the specified shell.\n"
        "See each sub-command's help for details on how to use the generated script.",
        root.Name());
    completion->args = ArgRule::None();
    completion->AddCommand(ShellCommand("bash", "bash"));
    completion->AddCommand(ShellCommand("fish", "fish"));
    completion->AddCommand(ShellCommand("powershell", "powershell"));
    completion->AddCommand(ShellCommand("zsh", "zsh"));
    root.AddCommand(std::move(completion));
  }
  for (const char* name : {"__complete", "__completeNoDesc"}) {
    if (root.Find(name) != nullptr) continue;
    auto c = std::make_unique<Command>(name);
    c->hidden = true;
    // The words to complete may be flags, even half-typed ones such as "--he"; with this rule they
    // reach run as plain arguments instead of being parsed as flags of this command.
    c->args = ArgRule::Own();
    // Compared as a string_view because == on two char pointers would compare addresses, not text.
    const bool descriptions = std::string_view(name) == "__complete";
    c->short_text = "Request shell completion choices for the specified command-line";
    c->run = [descriptions](Command& self, const std::vector<std::string>& args) {
      return RunComplete(self, args, descriptions);
    };
    root.AddCommand(std::move(c));
  }
}

}  // namespace yeld::cli
