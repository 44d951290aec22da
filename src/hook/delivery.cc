/*
 * Collects the context lines of one answer and keeps the text that is sent within the byte budget.
 * Lines enter through add, which refuses one that would not fit, or push, which takes it
 * regardless; both rewrite yeld commands first, so sizes are measured on the final wording. The
 * joined text then goes through capContext, which shortens any excess.
 */
#include "hook/delivery.h"

namespace yeld::hook {

namespace {

// The note kMore takes 55 bytes in UTF-8, so 1945 + 55 is exactly 2000; a longer note needs an
// earlier cut.
constexpr std::size_t kCutAt = 1945;
constexpr std::size_t kLineCutAfter = 1000;
constexpr std::string_view kMore = " … (`yeld proposals` and `yeld list` show everything)";

}  // namespace

std::string withProgram(std::string text, std::string_view program) {
  constexpr std::string_view kBare = "`yeld ";
  if (program == "yeld") return text;
  std::string out;
  std::size_t from = 0;
  // The search goes on in the original text after each match, so a program path that itself
  // contains the pattern is not rewritten again.
  for (std::size_t at = text.find(kBare); at != std::string::npos; at = text.find(kBare, from)) {
    out.append(text, from, at - from);
    out += '`';
    out += program;
    out += ' ';
    from = at + kBare.size();
  }
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

std::string delivery::named(std::string line) {
  if (!program || line.find("`yeld ") == std::string::npos) return line;
  if (!program_) {
    program_ = program();
    // An empty answer is stored as the bare name, so program is not asked again.
    if (program_->empty()) program_ = "yeld";
  }
  return withProgram(std::move(line), *program_);
}

void delivery::push(std::string line) { lines.push_back(named(std::move(line))); }

bool delivery::add(std::string line) {
  line = named(std::move(line));
  std::size_t total = line.size();
  for (const std::string& l : lines) total += l.size() + 1;
  if (total > kContextBudget) return false;
  lines.push_back(std::move(line));
  return true;
}

std::string delivery::text() const {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return capContext(joined);
}

void delivery::acknowledge(const std::string& session) const {
  if (record) record(*this, session);
}

void delivery::close() {
  if (!releaseLock) return;
  // The callback is taken out and cleared before it runs, so a second close, even from inside the
  // callback, does nothing.
  auto release = std::move(releaseLock);
  releaseLock = nullptr;
  release();
}

std::string capContext(std::string_view text) {
  if (text.size() <= kContextBudget) return std::string(text);
  std::size_t cut = kCutAt;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t newline = text.rfind('\n', cut == 0 ? 0 : cut - 1);
  if (newline != std::string_view::npos && newline > kLineCutAfter && newline < cut) cut = newline;
  std::string_view kept = text.substr(0, cut);
  while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t' || kept.back() == ',' || kept.back() == ';' ||
                           kept.back() == '\n')) {
    kept.remove_suffix(1);
  }
  return std::string(kept) + std::string(kMore);
}

}  // namespace yeld::hook
