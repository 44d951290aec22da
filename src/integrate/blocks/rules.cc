/*
 * Plans edits to Markdown instruction files and returns them as changes to be applied later.
 * PlanAgentRule and PlanBlock both go through planMarked, which reads the file, splices the marked
 * block in or out and turns an emptied file into a removal. PlanSharedAgentRules joins that change
 * to an owners receipt, and asks LegacyCodexRulesOwners who else may own a block that has no
 * receipt. Steps left to the user travel as a typed error, which AsManual recognises.
 */
#include "integrate/blocks/rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "errors/quote.h"
#include "hashing/sha256.h"
#include "integrate/blocks/hookconfig.h"
#include "integrate/blocks/jsonraw.h"
#include "integrate/blocks/mcp.h"
#include "pathutil/pathutil.h"

namespace yeld::integrate::blocks {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t r = DecodeRune(s, i, &n);
    // A real U+FFFD takes three bytes in UTF-8, so only the width of 1 tells a broken sequence
    // from that character.
    if (r == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

// A single CRLF anywhere in the file makes the whole block CRLF; an empty file gets `\n`.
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
    // The begin marker must start a line, so an unfinished last line is closed first: `notes`
    // becomes `notes\n` and then the block. A file holding only a BOM needs no such line end, as
    // the marker may follow the BOM directly.
    if (!out.text.empty() && out.text != kBOM && !out.text.ends_with('\n')) out.text += eol;
    out.text += block;
    out.text += eol;
    return out;
  }
  out.found = true;
  auto s = static_cast<size_t>(range->start), e = static_cast<size_t>(range->end);
  if (!uninstall) {
    // The range ends before the line end that follows the end marker, so a refresh keeps that line
    // end as it was.
    out.text = fmt::format("{}{}{}", current.substr(0, s), block, current.substr(e));
    return out;
  }
  // Install added one line end after the block, so removal takes one away with it; otherwise an
  // empty line would stay behind.
  if (current.substr(e).starts_with("\r\n")) {
    e += 2;
  } else if (current.substr(e).starts_with("\n")) {
    e += 1;
  }
  out.text = fmt::format("{}{}", current.substr(0, s), current.substr(e));
  return out;
}

// With checked set, the file must be UTF-8 without NUL bytes, and a remainder of white space
// counts as empty. Without it the bytes are taken as they are and only a remainder of zero bytes
// counts.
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
  // blockOf puts its own line end before the end marker, so trailing ones in the body would show
  // up as empty lines.
  while (!trimmed.empty() && (trimmed.back() == '\n' || (!checked && trimmed.back() == '\r'))) {
    trimmed.remove_suffix(1);
  }
  auto spliced = splice(c.orig, blockOf(trimmed, eol), kRuleBegin, kRuleEnd, eol, uninstall);
  if (!spliced) return {c, Error(fmt::format("{}: {}", path, spliced.error().Message()), {spliced.error()})};
  // Without a block found, a file that was already empty or blank is the user's and is not
  // deleted.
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
  // A refresh that yields the same bytes comes out as "unchanged".
  SetIntegrationData(c, std::move(spliced->text));
  return r;
}

}  // namespace

Error Manual(std::string steps) {
  ManualStepsError e;
  // Copied here because the next line moves the string away.
  e.steps.Steps = steps;
  e.steps.display = Describe(std::move(steps));
  return Error::Typed(std::move(e));
}

const ManualSteps* AsManual(const Error& err) {
  const ManualStepsError* e = As<ManualStepsError>(err);
  return e ? &e->steps : nullptr;
}

Read PlanAgentRule(const Scope& scope, const std::string& path, std::string_view text,
                   bool uninstall) {
  return planMarked(scope, path, text, uninstall, true);
}

Read PlanBlock(const Scope& scope, const std::string& path, std::string_view body, bool uninstall) {
  return planMarked(scope, path, body, uninstall, false);
}

Result<std::pair<std::vector<std::string>, Change>> LegacyCodexRulesOwners(const Scope& scope,
                                                                           const std::string& path) {
  std::string folder = pathutil::Dir(path);
  // In global scope the hooks file sits beside the rules file; in a project it is in the `.codex`
  // folder beside it.
  std::string hooks = scope.Global ? pathutil::Join({folder, "hooks.json"}) : pathutil::Join({folder, ".codex", "hooks.json"});
  Read r = ReadIntegrationChange(scope, hooks);
  if (r.err) return Fail(r.err);
  std::vector<std::string> owners;
  if (!r.change.existed) return std::pair{owners, r.change};
  std::string_view body = r.change.orig;
  if (body.starts_with(kBOM)) body.remove_prefix(kBOM.size());
  auto legacy = [](const Error& cause) { return Error(fmt::format("legacy Codex owner: {}", cause.Message()), {cause}); };
  auto root = ParseObject(body);
  if (!root) return Fail(legacy(root.error()));
  HookConfig codex;
  codex.Host = "codex";
  codex.CommandFields = {"command", "commandWindows"};
  const std::string* h = root->get("hooks");
  if (!h) return std::pair{owners, r.change};
  auto events = ParseObject(*h);
  if (!events) return Fail(legacy(events.error()));
  // A part that does not parse fails the whole lookup, so ownership is not decided from a
  // half-read file. A group without "hooks" is merely skipped.
  for (const auto& event : events->keys()) {
    auto groups = ArrayElements(*events->get(event));
    if (!groups) return Fail(legacy(groups.error()));
    for (const auto& g : *groups) {
      auto group = ParseObject(g);
      if (!group) return Fail(legacy(group.error()));
      const std::string* hs = group->get("hooks");
      if (!hs) continue;
      auto handlers = ArrayElements(*hs);
      if (!handlers) return Fail(legacy(handlers.error()));
      for (const auto& handler : *handlers) {
        // Added once for each matching handler, so the list may name codex more than once.
        if (codex.owns(handler)) owners.push_back("codex");
      }
    }
  }
  return std::pair{owners, r.change};
}

Result<Plan> PlanSharedAgentRules(const Scope& scope, const std::string& path, const std::string& owner,
                                  std::string_view text, bool uninstall) {
  Read rules = PlanAgentRule(scope, path, text, uninstall);
  if (rules.err) return Fail(rules.err);
  ManagedAsset marker{path + ".velmoria-owners", "agent-rules", owner, "1", "Velmoria shared agent instructions\n"};
  Read receipt = ReadSharedReceipt(scope, marker.Path);
  if (receipt.err) return Fail(receipt.err);
  auto range = MarkdownMarkedRange(rules.change.orig, kRuleBegin, kRuleEnd);
  if (!range) return Fail(range.error());
  std::vector<std::string> owners{owner};
  Plan out;
  // The block is in the file but no receipt says who owns it.
  if (range->start >= 0 && !receipt.change.existed) {
    if (uninstall) {
      Change kept = rules.change;
      kept.Action = "preserve";
      // The rules change already carries the planned cut or deletion, so both must be cleared for
      // the file to stay.
      kept.data.clear();
      kept.del = false;
      kept.Detail = "legacy shared rules have no complete owner evidence; preserved";
      return Plan{kept, receipt.change};
    }
    // Stands in for owners that nobody recorded; it goes on the list beside the requesting owner
    // and any codex hooks found.
    owners.push_back("legacy-unverified");
    auto legacy = LegacyCodexRulesOwners(scope, path);
    if (!legacy) return Fail(legacy.error());
    for (auto& o : legacy->first) owners.push_back(std::move(o));
    out.push_back(std::move(legacy->second));
  }
  auto shared = PlanSharedRegistration(scope, uninstall, marker, {rules.change}, owners);
  if (!shared) return Fail(shared.error());
  for (Change& c : *shared) {
    if (c.Path == path) {
      // On removal the rules file goes in phase 0 and the other shared changes move back by 40; on
      // install the rules file gets phase 2.
      c.phase = uninstall ? 0 : 2;
    } else if (uninstall) {
      c.phase += 40;
    }
    out.push_back(std::move(c));
  }
  return out;
}

Result<Scope> BoundedAgentScope(const Scope& scope, const std::string& root) {
  if (!pathutil::IsAbs(root)) return Fail(Error("agent installation requires an absolute scope root"));
  auto abs = pathutil::Abs(root);
  if (!abs) return Fail(abs.error());
  std::string clean = pathutil::Clean(*abs);
  // The cleaned root is both the path checked and the only root it may lie in.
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
  // Encode may refuse the program, as it does `/usr/bin/node`; the caller then gets a plain error
  // that AsManual does not match.
  auto entry = CommandArgsMCP().Encode(executable, std::nullopt);
  if (!entry) return entry.error();
  return Manual(fmt::format(
      "{}: open {}; merge {{\"mcpServers\":{{\"velmoria\":{}}}}} while retaining other servers; no MCP "
      "registration was installed",
      label, location, *entry));
}

}  // namespace yeld::integrate::blocks
