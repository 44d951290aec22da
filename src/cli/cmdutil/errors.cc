/*
 * Turns a command-line error into the text the user sees, translated when it is one of the
 * parser's known refusals. CommandError first rules out callers that need the raw message: certain
 * commands, JSON output and English. In between, Recognise maps the error to a catalogue id and a
 * detail, by error type where there is one and otherwise by the exact shape of the message.
 * Whatever fits no shape keeps its own message, so a missed match costs only the translation.
 */
#include <optional>
#include <string_view>

#include "cli/cmdutil/cmdutil.h"
#include "errors/quote.h"

namespace yeld::cli::cmdutil {

constinit const Error::Sentinel kErrItemsFailed("one or more items failed");
const Error ErrItemsFailed(kErrItemsFailed);

namespace {

struct Recognised {
  std::string id;
  std::string detail;
};

// The double-quoted string at the start of text, quotes included; empty when there is none.
std::string LeadingQuoted(std::string_view text) {
  if (text.empty() || text[0] != '"') return {};
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Skips the escaped character, so in "a\"b" the inner quote does not end the string.
      ++i;
    } else if (text[i] == '"') {
      return std::string(text.substr(0, i + 1));
    }
  }
  return {};
}

// Takes word from the front of rest when it is there.
bool Consume(std::string_view& rest, std::string_view word) {
  if (!rest.starts_with(word)) return false;
  rest.remove_prefix(word.size());
  return true;
}

// Takes one or more ASCII digits from the front of rest.
bool ConsumeNumber(std::string_view& rest) {
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  // With no digit n is 0, rest stays as it was and the result is false. The digits are never
  // converted, so a long number cannot overflow.
  rest.remove_prefix(n);
  return n > 0;
}

// The parser's argument-count refusals: "accepts [at most |between ]N[ and M] arg(s), [only
// ]received K" and "requires at least N[ and M] arg(s), [only ]received K".
bool IsArgumentCount(std::string_view rest) {
  // "accepts " is a prefix of the two forms before it and must be tried after them; tried first,
  // it would leave "at most 2..." where a number is expected.
  if (!Consume(rest, "accepts at most ") && !Consume(rest, "accepts between ") &&
      !Consume(rest, "accepts ") && !Consume(rest, "requires at least ")) {
    return false;
  }
  if (!ConsumeNumber(rest)) return false;
  // The second number is optional, but once " and " is taken a number has to follow.
  if (Consume(rest, " and ") && !ConsumeNumber(rest)) return false;
  if (!Consume(rest, " arg(s), ")) return false;
  Consume(rest, "only ");
  if (!Consume(rest, "received ") || !ConsumeNumber(rest)) return false;
  return rest.empty();
}

std::optional<Recognised> Recognise(const Error& err) {
  if (const auto* e = As<UnknownFlagError>(err)) return Recognised{"cli.parser.unknown_flag", e->name};
  if (const auto* e = As<MissingValueError>(err)) {
    return Recognised{"cli.parser.missing_value", e->name};
  }
  if (const auto* e = As<InvalidValueError>(err)) {
    return Recognised{"cli.parser.invalid_value", e->flag + "=" + Quote(e->value)};
  }
  const std::string& text = err.Message();
  constexpr std::string_view kUnknown = "unknown command ";
  if (text.rfind(kUnknown, 0) == 0) {
    std::string quoted = LeadingQuoted(std::string_view(text).substr(kUnknown.size()));
    // The quotes stay in the detail. For unknown command "foo" for "yeld" the prefix is 16 long
    // and the quoted name 5, so " for " is compared at 21.
    if (!quoted.empty() &&
        text.compare(kUnknown.size() + quoted.size(), 5, " for ") == 0) {
      return Recognised{"cli.parser.unknown_command", quoted};
    }
  }
  if (IsArgumentCount(text)) return Recognised{"cli.parser.argument_count", text};
  constexpr std::string_view kRequired = "required flag(s) ";
  constexpr std::string_view kNotSet = " not set";
  // The size test keeps prefix and suffix from overlapping, so the length computed below cannot
  // wrap below zero.
  if (text.rfind(kRequired, 0) == 0 && text.size() >= kRequired.size() + kNotSet.size() &&
      text.compare(text.size() - kNotSet.size(), kNotSet.size(), kNotSet) == 0) {
    return Recognised{"cli.parser.required_flags",
                      text.substr(kRequired.size(), text.size() - kRequired.size() - kNotSet.size())};
  }
  if (text.rfind("invalid argument ", 0) == 0 && text.find(" for ") != std::string::npos) {
    return Recognised{"cli.parser.invalid_argument", text};
  }
  return std::nullopt;
}

}  // namespace

std::string CommandError(const Command* command, const std::vector<std::string>& args,
                         const Error& err, const procrun::Env& env) {
  static const char* const kMachine[] = {"rm",          "mcp",        "hook",
                                         "rmdir",       "git-clean",  "__complete",
                                         "remove-item", "__completeNoDesc"};
  // Walks up through the parents, so a subcommand of a listed command also gets the raw message. A
  // null command skips the walk.
  for (const Command* c = command; c != nullptr; c = c->parent()) {
    for (const char* name : kMachine) {
      if (c->Name() == name) return err.Message();
    }
  }
  for (const auto& a : args) {
    // After "--" a "--json" is an operand, not a flag.
    if (a == "--") break;
    if (a == "--json" || a == "--json=true") return err.Message();
  }
  auto recognised = Recognise(err);
  if (!recognised) return err.Message();
  const i18n::Localizer loc = Localizer(env);
  if (loc.Language() == i18n::English) return err.Message();
  return loc.Text(recognised->id, {{"Detail", recognised->detail}});
}

}  // namespace yeld::cli::cmdutil
