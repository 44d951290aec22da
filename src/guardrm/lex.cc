#include "guardrm/lex.h"

#include <algorithm>

#include "errors/quote.h"
#include "guardrm/detect.h"
#include "guardrm/internal.h"
#include "shell/parse.h"

namespace yeld::guardrm {
namespace {

constexpr std::string_view kExpansion = "shell expansion or command substitution";
constexpr std::string_view kCompound = "redirection, expansion or compound command";
constexpr std::string_view kOnlyAnd = "only &&, ; and newline may precede deletion";

// ---------------------------------------------------------------------------------------------
// PowerShell.

struct PowerShellLexer {
  std::string_view cmd;
  std::size_t i = 0;

  bool At(std::size_t p, std::string_view s) const { return cmd.substr(p, s.size()) == s; }

  std::string ReadWord(Word& w) {
    w.start = i;
    w.literal = true;
    char quote = 0;
    for (; i < cmd.size(); ++i) {
      const char c = cmd[i];
      if (quote == 0 && i > w.start && (cmd[i - 1] == '\'' || cmd[i - 1] == '"') &&
          (c == '#' || At(i, "<#"))) {
        break;
      }
      if (c == '`') return "backticks are unsupported";
      if (quote == '\'') {
        if (c == '\'' && i + 1 < cmd.size() && cmd[i + 1] == '\'') {
          w.value += '\'';
          w.doubledQuote = true;
          ++i;
        } else if (c == '\'') {
          quote = 0;
        } else if (c == ',') {
          return "literal commas in PowerShell paths are unsupported";
        } else {
          w.value += c;
        }
        continue;
      }
      if (c == '$' || (quote == '"' && c == ',')) return "dynamic PowerShell argument or literal comma";
      if (quote == '"') {
        if (c == '"' && i + 1 < cmd.size() && cmd[i + 1] == '"') {
          w.value += '"';
          w.doubledQuote = true;
          ++i;
        } else if (c == '"') {
          quote = 0;
        } else {
          w.value += c;
        }
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '&' || c == '|') break;
      if (c == '<' || c == '>' || c == '(' || c == ')' || c == '{' || c == '}' || c == '@') {
        return std::string(kCompound);
      }
      if (c == '\'' || c == '"') {
        quote = c;
        w.literal = false;
        continue;
      }
      if (c == '*' || c == '?' || c == '[') w.literal = false;
      w.value += c;
    }
    if (quote != 0) return "unfinished quote";
    w.end = i;
    return {};
  }

  Lexed Run() {
    Lexed out;
    Statement current;
    char last = 0;
    auto refuse = [&](std::string_view why) {
      Lexed r;
      r.refusal = std::string(why);
      return r;
    };
    while (i < cmd.size()) {
      const char c = cmd[i];
      if (At(i, "<#")) {
        const std::size_t close = cmd.find("#>", i + 2);
        if (close == std::string_view::npos) return refuse("unfinished PowerShell block comment");
        i = close + 2;
        continue;
      }
      if (c == ' ' || c == '\t') {
        ++i;
        continue;
      }
      if (c == '\n' || c == '\r' || c == '&' || c == ';' || c == '|') {
        const bool line = c == '\n' || c == '\r';
        if (line && current.empty()) {
          ++i;
          continue;
        }
        if (current.empty()) return refuse("empty command segment");
        if (c == '|') return refuse(kOnlyAnd);
        if (c == '&') {
          if (!At(i, "&&")) return refuse("background command");
          ++i;
        }
        ++i;
        out.statements.push_back(std::move(current));
        current.clear();
        last = c == '&' ? '&' : ';';
        continue;
      }
      if (c == '#') {
        while (i < cmd.size() && cmd[i] != '\n' && cmd[i] != '\r') ++i;
        continue;
      }
      Word w;
      if (std::string why = ReadWord(w); !why.empty()) return refuse(why);
      current.push_back(std::move(w));
    }
    if (!current.empty() || last != ';') out.statements.push_back(std::move(current));
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Bash.

struct BashLexer {
  std::string_view cmd;

  static bool Opens(char c) { return c == '(' || c == '{' || c == '[' || c == '\'' || c == '"'; }
  char After(std::size_t p) const { return p < cmd.size() ? cmd[p] : '\0'; }

  std::string Literal(const shell::WordPart& part, bool dq, Word& w) const {
    const std::string& t = part.text;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const char c = t[i];
      if (c == '\\') {
        w.literal = false;
        if (i + 1 == t.size()) return "unfinished escape";
        const char next = t[i + 1];
        if (next == '\n') return "residual bash line continuations are unsupported";
        if (dq && next != '$' && next != '`' && next != '"' && next != '\\') w.value += '\\';
        w.value += next;
        ++i;
        continue;
      }
      if (!dq && (c == '<' || c == '>' || c == '(' || c == ')' || c == '{' || c == '}' || c == '@')) {
        return std::string(kCompound);
      }
      if (c == '$') {
        w.expands = true;
        if (i + 1 == t.size() && Opens(After(part.end))) return std::string(kExpansion);
      }
      if (c == '~' && !dq && part.pos + i == w.start) w.expands = true;
      if (!dq && (c == '$' || c == '*' || c == '?' || c == '[')) {
        w.literal = false;
        if (c != '$' && w.value.empty()) w.leadingGlob = true;
      }
      w.value += c;
    }
    return {};
  }

  std::string Parts(const std::vector<shell::WordPart>& parts, bool dq, Word& w) const {
    for (const shell::WordPart& p : parts) {
      switch (p.kind) {
        case shell::PartKind::kParamExp: {
          if (!p.short_form) return std::string(kExpansion);
          const std::string_view raw = cmd.substr(p.pos, p.end - p.pos);
          if (raw.ends_with('$') && Opens(After(p.end))) return std::string(kExpansion);
          if (!dq && raw.find('@') != std::string_view::npos) return std::string(kCompound);
          w.literal = false;
          w.expands = true;
          w.value += raw;
          break;
        }
        case shell::PartKind::kSglQuoted:
          if (p.dollar) return std::string(kExpansion);
          w.literal = false;
          w.value += p.text;
          break;
        case shell::PartKind::kDblQuoted:
          if (p.dollar) return std::string(kExpansion);
          w.literal = false;
          if (std::string why = Parts(p.parts, true, w); !why.empty()) return why;
          break;
        case shell::PartKind::kLit:
          if (std::string why = Literal(p, dq, w); !why.empty()) return why;
          break;
        default:
          return std::string(kExpansion);
      }
    }
    return {};
  }

  std::string ReadWord(const shell::Word& sw, Word& w) const {
    w.literal = true;
    if (!sw.parts.empty()) {
      w.start = sw.parts.front().pos;
      w.end = sw.parts.back().end;
    }
    if (std::string why = Parts(sw.parts, false, w); !why.empty()) return why;
    if (w.end < w.start || w.end > cmd.size() || w.value != cmd.substr(w.start, w.end - w.start)) {
      w.literal = false;
    }
    if (w.start >= 2 && cmd[w.start - 2] == '\\' && cmd[w.start - 1] == '\n') w.literal = false;
    return {};
  }

  std::string ReadStatement(const shell::Stmt& s, std::vector<Statement>& out) const {
    if (s.negated || s.background || !s.redirs.empty() ||
        (s.cmd && s.cmd->kind == shell::CmdKind::kCoproc)) {
      return "redirection, background or compound command";
    }
    if (!s.cmd) return std::string(kCompound);
    const shell::Command& c = *s.cmd;
    if (c.kind == shell::CmdKind::kBinary) {
      if (std::any_of(c.ops.begin(), c.ops.end(),
                      [](shell::BinOp op) { return op != shell::BinOp::kAndIf; })) {
        return std::string(kOnlyAnd);
      }
      for (const shell::Stmt& operand : c.operands) {
        if (std::string why = ReadStatement(operand, out); !why.empty()) return why;
      }
      return {};
    }
    if (c.kind != shell::CmdKind::kCall) return std::string(kCompound);
    if (!c.assigns.empty()) return "environment assignment prefix is unsupported";
    if (c.args.empty()) return std::string(kCompound);
    Statement st;
    for (const shell::Word& sw : c.args) {
      Word w;
      if (std::string why = ReadWord(sw, w); !why.empty()) return why;
      st.push_back(std::move(w));
    }
    out.push_back(std::move(st));
    return {};
  }

  std::string Precheck() const {
    if (cmd.find('`') != std::string_view::npos) return "backticks are unsupported";
    if (cmd.find('\0') != std::string_view::npos) return "NUL bytes are unsupported in bash";
    std::size_t continuations = 0;
    for (std::size_t p = cmd.find("\\\n"); p != std::string_view::npos; p = cmd.find("\\\n", p + 2)) {
      ++continuations;
    }
    if (continuations > 1 || (continuations == 1 && cmd.find('#') != std::string_view::npos)) {
      return "complex bash line continuations are unsupported";
    }
    int depth = 0, deepest = 0;
    for (char c : cmd) {
      if (c == '(' || c == '[' || c == '{') deepest = std::max(deepest, ++depth);
      if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
    }
    if (deepest > kMaxNestingDepth) return "nesting is too deep";
    return {};
  }

  Lexed Run() const {
    Lexed out;
    if (std::string why = Precheck(); !why.empty()) {
      out.refusal = why;
      return out;
    }
    auto file = shell::Parse(cmd);
    if (!file) {
      out.refusal = "invalid bash syntax";
      return out;
    }
    for (const shell::Stmt& s : file->stmts) {
      if (std::string why = ReadStatement(s, out.statements); !why.empty()) {
        Lexed refused;
        refused.refusal = why;
        return refused;
      }
    }
    return out;
  }
};

}  // namespace

bool QuotationMark(char32_t cp) {
  switch (cp) {
    case 0x0022: case 0x0027: case 0x00AB: case 0x00BB: case 0x2018: case 0x2019:
    case 0x201A: case 0x201B: case 0x201C: case 0x201D: case 0x201E: case 0x201F:
    case 0x2039: case 0x203A: case 0x2E42: case 0x300C: case 0x300D: case 0x300E:
    case 0x300F: case 0x301D: case 0x301E: case 0x301F: case 0xFE41: case 0xFE42:
    case 0xFE43: case 0xFE44: case 0xFF02: case 0xFF07: case 0xFF62: case 0xFF63:
      return true;
    default:
      return false;
  }
}

Lexed Lex(std::string_view command, std::string_view shell) {
  if (shell == "bash") return BashLexer{command}.Run();
  return PowerShellLexer{command}.Run();
}

std::string PowerShellSyntax(std::string_view command, const std::vector<Statement>& statements) {
  if (statements.size() != 1) return "PowerShell requires a single statement";
  for (const Word& w : statements[0]) {
    const std::string_view raw = command.substr(w.start, w.end - w.start);
    if (raw.find_first_of(";&|\r\n") != std::string_view::npos ||
        raw.find("--%") != std::string_view::npos) {
      return "PowerShell argument contains unsupported syntax";
    }
    for (std::size_t i = 0; i < raw.size();) {
      std::size_t length = 1;
      const char32_t cp = DecodeRune(raw, i, &length);
      i += length;
      if (cp >= 0x80 && QuotationMark(cp)) return "Unicode quotes are unsupported";
    }
  }
  return {};
}

}  // namespace yeld::guardrm
