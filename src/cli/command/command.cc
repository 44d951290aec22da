#include "cli/command/command.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/command/console.h"
#include "errors/quote.h"

namespace yeld::cli {

namespace {

class FileOutput : public Output {
 public:
  explicit FileOutput(std::FILE* file) : file_(file) {}
  Error Write(std::string_view text) override {
    if (text.empty()) return Error();
    if (Error err; detail::WriteToConsole(file_, text, err)) return err;
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) {
      return Error(file_ == stdout ? "write standard output: write failed"
                                   : "write standard error: write failed");
    }
    return Error();
  }

 private:
  std::FILE* file_;
};

class FileInput : public Input {
 public:
  explicit FileInput(std::FILE* file) : file_(file) {}
  Result<std::string> ReadLine() override {
    std::string line;
    bool any = false;
    // An answer is a few words: an input with no line end (a device such as /dev/zero) is cut
    // off rather than read without end.
    constexpr size_t kMaxLine = 4096;
    while (line.size() < kMaxLine) {
      int c = std::fgetc(file_);
      if (c == EOF) break;
      any = true;
      if (c == '\n') break;
      line.push_back(static_cast<char>(c));
    }
    if (!any) return Fail(Error(std::ferror(file_) ? "read error" : "EOF"));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  bool IsTerminal() const override {
    struct stat st {};
    if (fstat(fileno(file_), &st) != 0) return false;
    return (st.st_mode & S_IFMT) == S_IFCHR;
  }

 private:
  std::FILE* file_;
};

}  // namespace

Result<std::string> StringInput::ReadLine() {
  if (pos_ >= text_.size()) return Fail(Error("EOF"));
  size_t end = text_.find('\n', pos_);
  std::string line;
  if (end == std::string::npos) {
    line = text_.substr(pos_);
    pos_ = text_.size();
  } else {
    line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Output& StandardOutput() {
  static FileOutput out(stdout);
  return out;
}

Output& StandardError() {
  static FileOutput err(stderr);
  return err;
}

Input& StandardInput() {
  static FileInput in(stdin);
  return in;
}

IO ProcessIO() {
  IO io;
  io.out = &StandardOutput();
  io.err = &StandardError();
  io.in = &StandardInput();
  io.env = &procrun::ProcessEnv();
  return io;
}

Error UnknownCommand(std::string_view word, std::string_view command_path) {
  return Errorf("unknown command {} for {}", Quote(word), Quote(command_path));
}

Error ExactArgs(int want, int got) {
  return Errorf("accepts {} arg(s), received {}", want, got);
}

Error MaxArgs(int want, int got) {
  return Errorf("accepts at most {} arg(s), received {}", want, got);
}

Error MinArgs(int want, int got) {
  return Errorf("requires at least {} arg(s), only received {}", want, got);
}

std::string Command::Name() const {
  size_t end = use.find(' ');
  return end == std::string::npos ? use : use.substr(0, end);
}

bool Command::HasName(std::string_view name) const {
  if (Name() == name) return true;
  return std::find(aliases.begin(), aliases.end(), name) != aliases.end();
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

Command* Command::Find(std::string_view name) const {
  for (const auto& child : children_) {
    if (child->HasName(name)) return child.get();
  }
  return nullptr;
}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

void Command::SortChildren() {
  if (sorted) return;
  std::stable_sort(children_.begin(), children_.end(),
                   [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
  sorted = true;
}

Flag& Command::BoolFlag(std::string name, char shorthand, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.type = FlagType::kBool;
  f.def = "false";
  f.usage = std::move(usage);
  flags_.push_back(std::move(f));
  return flags_.back();
}

Flag& Command::StringFlag(std::string name, char shorthand, std::string def, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.type = FlagType::kString;
  f.def = std::move(def);
  f.usage = std::move(usage);
  flags_.push_back(std::move(f));
  return flags_.back();
}

Flag& Command::IntFlag(std::string name, char shorthand, int64_t def, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.type = FlagType::kInt;
  f.def = std::to_string(def);
  f.usage = std::move(usage);
  flags_.push_back(std::move(f));
  return flags_.back();
}

Flag& Command::StringListFlag(std::string name, char shorthand, std::vector<std::string> def,
                              std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.type = FlagType::kStringList;
  f.values = def;
  for (size_t i = 0; i < def.size(); ++i) {
    if (i > 0) f.def += ",";
    f.def += def[i];
  }
  f.usage = std::move(usage);
  flags_.push_back(std::move(f));
  return flags_.back();
}

Flag* Command::FindFlag(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const Flag* Command::FindFlag(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const Flag& Command::MustFlag(std::string_view name) const {
  const Flag* f = FindFlag(name);
  if (f == nullptr) {
    std::fprintf(stderr, "flag accessed but not defined: %.*s\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  return *f;
}

bool Command::GetBool(std::string_view name) const {
  const Flag& f = MustFlag(name);
  return (f.changed ? f.value : f.def) == "true";
}

std::string Command::GetString(std::string_view name) const {
  const Flag& f = MustFlag(name);
  return f.changed ? f.value : f.def;
}

int64_t Command::GetInt(std::string_view name) const {
  const Flag& f = MustFlag(name);
  return std::strtoll((f.changed ? f.value : f.def).c_str(), nullptr, 10);
}

std::vector<std::string> Command::GetStringList(std::string_view name) const {
  return MustFlag(name).values;
}

bool Command::Changed(std::string_view name) const { return MustFlag(name).changed; }

Error Command::Help() {
  if (help_) return help_(*this);
  return io().out->Write(HelpText());
}

const IO& Command::io() const {
  const Command* c = this;
  while (c != nullptr) {
    if (c->io_) return *c->io_;
    c = c->parent_;
  }
  static const IO process = ProcessIO();
  return process;
}

}  // namespace yeld::cli
