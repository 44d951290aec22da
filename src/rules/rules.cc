/*
 * Turns the text of a rules file into Rule values, or into one ParseError giving source, line and
 * kind. Parse checks the encoding of the whole text, cuts it into lines, strips comments and
 * blanks, and passes what remains to ParseLine, which splits the fields, reads the lifespan and
 * compiles the pattern. The first failure ends the parse and discards the rules read so far. A
 * zero lifespan means protection, so `x off` and `!x` give equivalent rules.
 */
#include "rules/rules.h"

#include "core/lifespan/lifespan.h"
#include "errors/quote.h"
#include "config/platform_file.h"
#include "userdirs/text.h"

namespace yeld::rules {
namespace {

constexpr size_t kMaxLine = 65536;

// Wraps the cause in a typed error, so a caller can get the ParseError back and read its line and
// kind.
Error Fails(std::string_view source, int line, std::string kind, Error cause) {
  return Error::Typed(ParseError{std::string(source), line, std::move(kind), std::move(cause)});
}

// The fields are views into s and must not outlive its text. Runs of blanks give no empty fields;
// start is npos while between fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = 0;
    char32_t c = DecodeRune(s, i, &n);
    if (userdirs::IsSpace(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool ValidText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    char32_t c = DecodeRune(text, i, &n);
    // A byte that cannot be decoded gives U+FFFD with length 1. The same character properly
    // written takes three bytes and is accepted.
    if (c == 0 || (c == 0xFFFD && n == 1)) return false;
    i += n;
  }
  return true;
}

Result<Rule> ParseLine(std::string_view line, std::string_view source, int number) {
  auto fields = Fields(line);
  Rule rule;
  rule.Source = std::string(source);
  rule.Line = number;
  // Needs a line with at least one field, which Parse ensures by trimming and skipping empty
  // lines.
  std::string_view pattern = fields[0];
  if (pattern.starts_with('!')) {
    if (fields.size() > 1)
      return Fail(Fails(source, number, "syntax", Error("a negated pattern takes no lifespan")));
    rule.Negate = true;
    pattern.remove_prefix(1);
  } else {
    if (fields.size() != 2)
      return Fail(Fails(source, number, "syntax",
                        Error("want `pattern lifespan` (for example `output/** 7d`)")));
    auto lifespan = RuleLifespan(fields[1]);
    if (!lifespan) return Fail(Fails(source, number, "lifespan", lifespan.error()));
    rule.Lifespan = *lifespan;
    // Zero comes from `off` or `never`; a written `0s` is refused as a duration.
    rule.Negate = lifespan->count() == 0;
  }
  // Catches a lone `!`, whose pattern is empty once the sign is removed.
  if (pattern.empty() || pattern == "/")
    return Fail(Fails(source, number, "pattern", Error("empty pattern")));
  rule.Pattern = std::string(pattern);
  // Pattern keeps the trailing slash as written, while the compiled form goes without it and
  // DirOnly carries its meaning.
  std::string_view body = pattern;
  if (body.ends_with('/')) {
    rule.DirOnly = true;
    body.remove_suffix(1);
  }
  auto compiled = Pattern::Compile(body);
  if (!compiled) return Fail(Fails(source, number, "pattern", compiled.error()));
  rule.Compiled = std::move(*compiled);
  return rule;
}

}  // namespace

std::string ParseError::Message() const {
  return fmt::format("{}:{}: {}", Source, Line, Cause.Message());
}

nlohmann::ordered_json RuleJSON(const Rule& rule) {
  nlohmann::ordered_json j;
  j["source"] = rule.Source;
  j["line"] = rule.Line;
  j["pattern"] = rule.Pattern;
  if (rule.Negate) j["negate"] = true;
  if (rule.DirOnly) j["dirOnly"] = true;
  if (rule.Lifespan.count() != 0) j["lifespan"] = rule.Lifespan.count();
  return j;
}

Result<Duration> RuleLifespan(std::string_view text) {
  std::string lower = userdirs::AsciiLower(text);
  if (lower == "off" || lower == "never") return Duration(0);
  auto d = lifespan::ParseDuration(text);
  if (!d) return Fail(d.error());
  return Duration(*d);
}

Result<std::vector<Rule>> Parse(std::string_view text, std::string_view source) {
  if (!ValidText(text))
    return Fail(Fails(source, 1, "encoding", Error("rules must be UTF-8 (UTF-8 BOM is accepted)")));
  // Left in place, the mark would become part of the first line and hide a leading `#` or `!`.
  if (text.size() >= 3 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<Rule> rules;
  int number = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    size_t taken = end == std::string_view::npos ? text.size() - i : end - i + 1;
    // The count includes the line feed: 65,536 bytes pass with one and 65,535 without, so the text
    // itself may be 65,535 bytes either way. Comments count, as they are stripped later.
    if (taken > kMaxLine || (end == std::string_view::npos && taken >= kMaxLine))
      return Fail(Fails(source, 0, "read", Error("token too long")));
    std::string_view line = text.substr(i, end == std::string_view::npos ? taken : taken - 1);
    i += taken;
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = userdirs::TrimSpace(line);
    // Needs a space before the sign, so `a#b` remains a pattern. After a tab the `#` becomes a
    // further field and ParseLine refuses the line.
    if (size_t hash = line.find(" #"); hash != std::string_view::npos)
      line = userdirs::TrimSpace(line.substr(0, hash));
    if (line.empty() || line.starts_with('#')) continue;
    auto rule = ParseLine(line, source, number);
    if (!rule) return Fail(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

Result<std::optional<std::string>> ReadFile(const std::string& path) {
  return config::ReadRegularFile(path, kMaxFileBytes);
}

}  // namespace yeld::rules
