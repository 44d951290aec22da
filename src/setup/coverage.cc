/*
 * Renders the agent coverage page as Markdown and checks the options that ask for it.
 * CoverageMarkdown goes over the host table once per integration method and turns each wanted
 * agent into a row, whose capability cells come from CoverageSupport. Names, details and targets
 * pass through MarkdownCell on the way, so a pipe or a line break in them cannot split a row.
 * Nothing is kept between calls.
 */
#include "setup/coverage.h"

#include <set>

#include <fmt/format.h>

#include "errors/quote.h"
#include "i18n/format.h"
#include "integrate/hosts/registry.h"
#include "setup/inspect.h"

namespace yeld::setup {
namespace {

bool emptyTarget(const hook::Target& t) {
  return t.Host.empty() && t.Distribution.empty() && t.Version.empty() && t.Scope.empty();
}

std::string levelWord(hook::SupportLevel level) {
  switch (level) {
    case hook::SupportLevel::kSupported:
      return "支持";
    case hook::SupportLevel::kLimited:
      return "有限";
    default:
      return "不支持";
  }
}

}  // namespace

std::string MarkdownCell(std::string_view text) {
  std::string html;
  html.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': html += "&amp;"; break;
      case '\'': html += "&#39;"; break;
      case '<': html += "&lt;"; break;
      case '>': html += "&gt;"; break;
      case '"': html += "&#34;"; break;
      default: html += c;
    }
  }
  // The second pass runs on text whose angle brackets are already escaped, so the break tags it
  // adds stay tags. For example, a|b<c is a|b&lt;c after the first pass and a\|b&lt;c after this
  // one.
  std::string out;
  out.reserve(html.size());
  for (size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '|') {
      out += "\\|";
    } else if (c == '\r') {
      // CR LF is one break, so the LF is skipped here; a lone CR still gives a break of its own.
      if (i + 1 < html.size() && html[i + 1] == '\n') ++i;
      out += "<br>";
    } else if (c == '\n') {
      out += "<br>";
    } else {
      out += c;
    }
  }
  return out;
}

std::string CoverageSupport(const hook::Support& support, const hook::Target& fallback) {
  std::vector<std::string> parts{levelWord(support.Level)};
  if (!support.Detail.empty()) parts.push_back(MarkdownCell(support.Detail));
  // The null localizer selects the fixed Chinese labels, in keeping with the rest of the page.
  // With both targets empty the text is empty and the cell gets no trailing break.
  const std::string target = TargetText(nullptr, emptyTarget(support.Target) ? fallback : support.Target);
  if (!target.empty()) parts.push_back(MarkdownCell(target));
  return fmt::format("{}", fmt::join(parts, "<br>"));
}

std::string CoverageMarkdown(const std::vector<std::string>& agents) {
  const std::set<std::string, std::less<>> wanted(agents.begin(), agents.end());
  std::string out =
      "<!-- 由 yeld init --show --format markdown 生成，不要手改。 -->\n\n# Agent 覆盖表\n";
  const std::vector<integrate::hosts::Agent> table = integrate::hosts::Agents();
  for (const auto* method : {&integrate::hosts::kNativeHook, &integrate::hosts::kPlugin,
                             &integrate::hosts::kRulesAndMCP}) {
    // Rows are gathered before the heading is written, so a method that none of the wanted agents
    // uses leaves no empty table behind.
    std::string rows;
    for (const auto& a : table) {
      if (a.Method != *method || !wanted.contains(a.Name)) continue;
      const hook::Capabilities& c = a.Capabilities;
      rows += fmt::format("| {} | {} | {} | {} | {} | {} |\n", MarkdownCell(a.Name),
                          CoverageSupport(c.WriteObservation, c.Target), CoverageSupport(c.Context, c.Target),
                          CoverageSupport(c.DeleteGuard, c.Target), CoverageSupport(c.MCP, c.Target),
                          CoverageSupport(c.Skill, c.Target));
    }
    if (rows.empty()) continue;
    out += fmt::format("\n## {}\n\n| agent | 写文件后登记 | 会话提示 | 删除护栏 | MCP | Skill |\n|---|---|---|---|---|---|\n",
                       *method);
    out += rows;
  }
  return out;
}

Error ValidateShowFormat(const i18n::Localizer& loc, bool format_given, const std::string& format, bool show) {
  if (format != "text" && format != "markdown") {
    return Error(i18n::Sprintf(loc.Text("cli.init.unknown_format_supported_text_markdown"), format));
  }
  // The value alone cannot tell whether the option was typed, so format_given carries that. An
  // unknown format is reported first, even when --show is absent too.
  if (format_given && !show) return Error(loc.Text("cli.init.format_requires_show"));
  return Error();
}

}  // namespace yeld::setup
