/*
 * Works out what to do with files this program owns whole and with Markdown files in which it owns
 * one marked block. The planners read the current file through ReadIntegrationChange, compare it
 * with what an install would have put there, and fill in the action, new data or deletion flag of
 * the Change they return. Text that fails the ownership test is kept or reported as an error. For
 * Claude's import, the Change from PlanReference is handed on to PlanClaudeReference, which
 * decides whether it becomes a shared registration.
 */
#include <algorithm>

#include <fmt/format.h>

#include "hashing/sha256.h"
#include "integrate/engine/assets.h"

namespace yeld::integrate {
namespace {

constexpr std::string_view kReferenceBegin = "<!-- yeld:reference:begin -->";
constexpr std::string_view kReferenceEnd = "<!-- yeld:reference:end -->";

// A CR is dropped only directly before an LF, so "a\r\nb\r" becomes "a\nb\r". PlanFile compares
// and hashes this form, so a file saved with CRLF line endings still counts as ours.
std::string normalised(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\v' || s[b] == '\f')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\v' ||
                   s[e - 1] == '\f')) {
    --e;
  }
  return std::string(s.substr(b, e - b));
}

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  // Matches do not overlap, as the search moves on by the length of what. An empty what would
  // match at the same place forever.
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

Change planExistingReference(const std::string& text, const std::string& block, const std::string& eol,
                             MarkedRange range, bool removal, Change change) {
  const std::string expected = block.substr(0, block.size() - eol.size());
  const std::string_view found(text.data() + range.start, static_cast<size_t>(range.end - range.start));
  // One changed byte between the markers is enough to keep the block, on removal as well as on
  // install.
  if (found != expected) {
    change.Action = "preserve";
    change.Described(Describe("user-edited Cairnbox reference preserved"));
    return change;
  }
  if (!removal) return change;
  size_t end = static_cast<size_t>(range.end);
  // The range stops at the end marker, so the line break that was written with the block is taken
  // out here. At the end of the text there is none to match and nothing more is cut.
  if (text.compare(end, eol.size(), eol) == 0) end += eol.size();
  std::string rest = text.substr(0, static_cast<size_t>(range.start)) + text.substr(end);
  if (rest.empty()) {
    change.Action = "remove";
    change.del = true;
    return change;
  }
  if (rest != change.orig) {
    change.data = std::move(rest);
    change.Action = "update";
  }
  return change;
}

}  // namespace

Result<MarkedRange> MarkdownMarkedRange(std::string_view text, std::string_view begin, std::string_view end) {
  const size_t b = text.find(begin), e = text.find(end);
  // No marker at all is not an error. PlanReference tells this default range from a found one by
  // testing start >= 0.
  if (b == std::string_view::npos && e == std::string_view::npos) return MarkedRange{};
  if (count(text, begin) != 1 || count(text, end) != 1 || b == std::string_view::npos ||
      e == std::string_view::npos || e < b) {
    return Fail(Error("ambiguous Velmoria markers; repair the block by hand"));
  }
  auto lineEnd = [&](size_t at) {
    return at == text.size() || text[at] == '\n' || (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n');
  };
  // Offset 3 still counts as the first line when a UTF-8 byte order mark fills the three bytes
  // before it.
  const bool beginAlone = (b == 0 || text[b - 1] == '\n' || (b == 3 && text.starts_with("\xEF\xBB\xBF"))) &&
                          b + begin.size() < text.size() && lineEnd(b + begin.size());
  const bool endAlone = (e == 0 || text[e - 1] == '\n') && lineEnd(e + end.size());
  if (!beginAlone || !endAlone) return Fail(Error("markers for Velmoria must be standalone lines"));
  return MarkedRange{static_cast<long>(b), static_cast<long>(e + end.size())};
}

Read PlanFile(const Scope& scope, const std::string& path, const std::string& want,
              const std::vector<std::string>& known, bool removal) {
  Read r = ReadIntegrationChange(scope, path);
  if (r.err) return r;
  Change& c = r.change;
  c.generated = true;
  const std::string current = normalised(c.orig);
  const bool ours = c.existed && (current == normalised(want) ||
                                  std::find(known.begin(), known.end(), hashing::Sha256Hex(current)) != known.end());
  if (removal) {
    if (ours) {
      c.Action = "remove";
      c.del = true;
    }
    return r;
  }
  if (c.existed) {
    if (!ours) {
      r.err = Errorf("{} exists and was not written by Cairnbox; move it away, then run yeld init again", path);
      return r;
    }
    // This compares raw bytes, unlike the ownership test, so a file that differs in its line
    // endings alone is rewritten as want.
    if (c.orig != want) {
      c.Action = "update";
      c.data = want;
      c.Described(Describe("refresh Cairnbox's instructions"));
    }
    return r;
  }
  c.Action = "create";
  c.data = want;
  return r;
}

Read PlanVerifiedRemoval(const Scope& scope, const std::string& path, const std::string& detail) {
  Read r = ReadIntegrationChange(scope, path);
  if (r.err || !r.change.existed) return r;
  r.change.Action = "remove";
  r.change.Detail = detail;
  r.change.del = true;
  r.change.generated = true;
  return r;
}

Read PlanReference(const Scope& scope, const std::string& path, const std::string& importLine, bool removal) {
  Read r = ReadIntegrationChange(scope, path);
  if (r.err) return r;
  // This has to be a copy: r.change is moved into planExistingReference while text is still being
  // read.
  const std::string text = r.change.orig;
  const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string block;
  block.append(kReferenceBegin).append(eol).append(importLine).append(eol).append(kReferenceEnd).append(eol);
  auto range = MarkdownMarkedRange(text, kReferenceBegin, kReferenceEnd);
  if (!range) {
    r.err = range.error();
    return r;
  }
  if (range->start >= 0) {
    r.change = planExistingReference(text, block, eol, *range, removal, std::move(r.change));
    return r;
  }
  if (removal) return r;
  // Without markers, look for the import as a line the user wrote by hand. Surrounding blanks and
  // a trailing CR are ignored, and a match leaves the file alone, so the import is not added
  // twice.
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    if (trimSpace(line) == importLine) return r;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string data = text;
  if (!data.empty() && !data.ends_with('\n')) data.append(eol);
  data.append(block);
  r.change.data = std::move(data);
  r.change.Action = r.change.existed ? "update" : "create";
  return r;
}

Result<Plan> PlanClaudeReference(const Scope& scope, bool removal, const Change& reference) {
  ManagedAsset marker{reference.Path + ".velmoria-reference", "claude-reference", "claude", "1",
                      "Velmoria owns only its marked Claude import\n", false, 0};
  // Unchanged and without our begin marker means the user's own import line was found. It is not
  // ours to own, so no shared registration is made for it and a later removal has no marker to act
  // on.
  if (!removal && reference.Action == "unchanged" &&
      reference.orig.find(kReferenceBegin) == std::string::npos) {
    return Plan{reference};
  }
  return PlanSharedRegistration(scope, removal, marker, {reference}, {"claude"});
}

}  // namespace yeld::integrate
