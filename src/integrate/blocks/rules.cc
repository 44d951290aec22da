#include "integrate/blocks/rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "errors/quote.h"
#include "integrate/blocks/mcp.h"
#include "pathutil/pathutil.h"
#include "userdirs/sha256.h"

namespace yeld::integrate::blocks {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
const Error kAmbiguous("ambiguous Velmoria markers; repair the block by hand");
const Error kStandalone("markers for Velmoria must be standalone lines");

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t r = DecodeRune(s, i, &n);
    if (r == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

std::string lineEnd(std::string_view text) { return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n"; }

std::string withEnds(std::string_view text, std::string_view end) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += end;
    } else {
      out += c;
    }
  }
  return out;
}

std::string blockOf(std::string_view body, std::string_view end) {
  return withEnds(fmt::format("{}\n{}\n{}", kRuleBegin, body, kRuleEnd), end);
}

struct Spliced {
  std::string text;
  bool found = false;
};

// The text with the block put in or taken out; found tells whether one was there.
Result<Spliced> splice(std::string_view current, std::string_view block, std::string_view begin,
                       std::string_view end, std::string_view eol, bool uninstall) {
  auto range = MarkdownMarkedRange(current, begin, end);
  if (!range) return Fail(range.error());
  Spliced out;
  if (range->start < 0) {
    if (uninstall) return Spliced{std::string(current), false};
    out.text = std::string(current);
    if (!out.text.empty() && out.text != kBOM && !out.text.ends_with('\n')) out.text += eol;
    out.text += block;
    out.text += eol;
    return out;
  }
  out.found = true;
  auto s = static_cast<size_t>(range->start), e = static_cast<size_t>(range->stop);
  if (!uninstall) {
    out.text = fmt::format("{}{}{}", current.substr(0, s), block, current.substr(e));
    return out;
  }
  if (current.substr(e).starts_with("\r\n")) {
    e += 2;
  } else if (current.substr(e).starts_with("\n")) {
    e += 1;
  }
  out.text = fmt::format("{}{}", current.substr(0, s), current.substr(e));
  return out;
}

Read planMarked(const Scope& scope, const std::string& path, std::string_view body, bool uninstall,
                bool checked) {
  Read r = ReadIntegrationChange(scope, path);
  if (r.err) return r;
  Change& c = r.change;
  if (checked && (!validUTF8(c.orig) || c.orig.find('\0') != std::string::npos)) {
    return {c, Errorf("{}: rules must be UTF-8 text", path)};
  }
  std::string eol = lineEnd(c.orig);
  std::string_view trimmed = body;
  while (!trimmed.empty() && (trimmed.back() == '\n' || (!checked && trimmed.back() == '\r'))) {
    trimmed.remove_suffix(1);
  }
  auto spliced = splice(c.orig, blockOf(trimmed, eol), kRuleBegin, kRuleEnd, eol, uninstall);
  if (!spliced) return {c, Error(fmt::format("{}: {}", path, spliced.error().Message()), {spliced.error()})};
  if (uninstall && spliced->found) {
    std::string_view rest = spliced->text;
    bool gone;
    if (checked) {
      if (rest.starts_with(kBOM)) rest.remove_prefix(kBOM.size());
      gone = rest.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
    } else {
      gone = rest.empty();
    }
    if (gone) {
      c.Action = "remove";
      c.del = true;
      if (!checked) c.Detail = "only held Cairnbox's block";
      return r;
    }
  }
  SetIntegrationData(c, std::move(spliced->text));
  return r;
}

}  // namespace

Error Manual(std::string steps) { return Error::Typed(ManualSteps{std::move(steps)}); }
const ManualSteps* AsManual(const Error& err) { return As<ManualSteps>(err); }

Result<MarkedRange> MarkdownMarkedRange(std::string_view text, std::string_view begin,
                                        std::string_view end) {
  size_t nb = count(text, begin), ne = count(text, end);
  if (nb >= 2 || ne >= 2) return Fail(kAmbiguous);
  if (nb == 0 && ne == 0) return MarkedRange{};
  if (nb != ne) return Fail(kAmbiguous);
  size_t b = text.find(begin), e = text.find(end);
  if (e < b) return Fail(kAmbiguous);
  bool beginStarts = b == 0 || (b == 3 && text.starts_with(kBOM)) || text[b - 1] == '\n';
  std::string_view afterBegin = text.substr(b + begin.size());
  bool beginEnds = afterBegin.starts_with("\n") || afterBegin.starts_with("\r\n");
  std::string_view afterEnd = text.substr(e + end.size());
  bool endStands = e > 0 && text[e - 1] == '\n' &&
                   (afterEnd.empty() || afterEnd.starts_with("\n") || afterEnd.starts_with("\r\n"));
  if (!beginStarts || !beginEnds || !endStands) return Fail(kStandalone);
  return MarkedRange{static_cast<long>(b), static_cast<long>(e + end.size())};
}

Read PlanAgentRule(const Scope& scope, const std::string& path, std::string_view text,
                   bool uninstall) {
  return planMarked(scope, path, text, uninstall, true);
}

Read PlanBlock(const Scope& scope, const std::string& path, std::string_view body, bool uninstall) {
  return planMarked(scope, path, body, uninstall, false);
}

Read PlanOwnedFile(const Scope& scope, const std::string& path, std::string_view content,
                   const std::vector<std::string>& earlier, bool uninstall) {
  Read r = ReadIntegrationChange(scope, path);
  if (r.err) return r;
  Change& c = r.change;
  std::string lf;
  for (size_t i = 0; i < c.orig.size(); ++i) {
    if (c.orig[i] == '\r' && i + 1 < c.orig.size() && c.orig[i + 1] == '\n') continue;
    lf += c.orig[i];
  }
  bool owned = c.existed && (lf == content || std::find(earlier.begin(), earlier.end(),
                                                        userdirs::Sha256Hex(c.orig)) != earlier.end());
  if (uninstall) {
    if (owned) {
      c.Action = "remove";
      c.del = true;
    }
    return r;
  }
  if (!c.existed) {
    SetIntegrationData(c, std::string(content));
    return r;
  }
  if (!owned) {
    return {c, Errorf("{} exists and was not written by Cairnbox; move it away, then run yeld init again", path)};
  }
  if (c.orig != content) {
    SetIntegrationData(c, std::string(content));
    c.Detail = "refresh Cairnbox's instructions";
  }
  return r;
}

Read PlanReference(const Scope& scope, const std::string& path, std::string_view importLine,
                   bool uninstall) {
  Read r = ReadIntegrationChange(scope, path);
  if (r.err) return r;
  Change& c = r.change;
  std::string eol = lineEnd(c.orig);
  std::string block = fmt::format("{}{}{}{}{}", kReferenceBegin, eol, importLine, eol, kReferenceEnd);
  auto range = MarkdownMarkedRange(c.orig, kReferenceBegin, kReferenceEnd);
  if (!range) return {c, Error(fmt::format("{}: {}", path, range.error().Message()), {range.error()})};
  if (range->start < 0) {
    if (uninstall) return r;
    // The user's own import line already does the work.
    size_t at = 0;
    std::string_view text = c.orig;
    while (at <= text.size()) {
      size_t nl = text.find('\n', at);
      std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line == importLine) return r;
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
  }
  auto spliced = splice(c.orig, block, kReferenceBegin, kReferenceEnd, eol, uninstall);
  if (!spliced) return {c, Error(fmt::format("{}: {}", path, spliced.error().Message()), {spliced.error()})};
  if (uninstall && spliced->text.empty()) {
    c.Action = "remove";
    c.del = true;
    return r;
  }
  SetIntegrationData(c, std::move(spliced->text));
  return r;
}

Result<Scope> BoundedAgentScope(const Scope& scope, const std::string& root) {
  if (!pathutil::IsAbs(root)) return Fail(Error("agent installation requires an absolute scope root"));
  auto abs = pathutil::Abs(root);
  if (!abs) return Fail(abs.error());
  std::string clean = pathutil::Clean(*abs);
  if (Error err = CheckInside(scope, clean, {clean})) return Fail(err);
  Scope out = scope;
  out.Global = false;
  out.Project = clean;
  return out;
}

Error ManualAgentMCP(std::string_view label, std::string_view location, const std::string& executable,
                     bool uninstall) {
  if (uninstall) {
    return Manual(fmt::format(
        "{}: open {}; remove only mcpServers.velmoria after verifying command is yeld and args are [\"mcp\"]; "
        "automatic removal is unavailable",
        label, location));
  }
  auto entry = CommandArgsMCP().Encode(executable, std::nullopt);
  if (!entry) return entry.error();
  return Manual(fmt::format(
      "{}: open {}; merge {{\"mcpServers\":{{\"velmoria\":{}}}}} while retaining other servers; no MCP "
      "registration was installed",
      label, location, *entry));
}

}  // namespace yeld::integrate::blocks
