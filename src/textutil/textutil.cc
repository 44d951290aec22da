#include "textutil/textutil.h"

#include <cstring>

#include <fmt/format.h>

#include "core/lifespan/lifespan.h"
#include "errors/quote.h"

namespace yeld::textutil {

std::string Count(std::int64_t n, std::string_view singular) {
  if (n == 1) return fmt::format("{} {}", n, singular);
  return fmt::format("{} {}s", n, singular);
}

std::string Count(std::int64_t n, std::string_view singular, std::string_view plural) {
  return fmt::format("{} {}", n, n == 1 ? singular : plural);
}

std::string Bytes(std::int64_t n) {
  constexpr std::int64_t kUnit = 1024;
  if (n < kUnit) return fmt::format("{} B", n);
  // The unit is fixed before rounding, so 1048575 stays in KiB as 1024.0.
  std::int64_t div = kUnit;
  int exp = 0;
  for (std::int64_t q = n / kUnit; q >= kUnit; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}

std::string DueIn(Duration remaining) {
  if (remaining <= Duration::zero()) return "due";
  return "in " + lifespan::FormatRemaining(remaining);
}

namespace {

// The invisible marks that reorder the text after them on a terminal that lays out both
// directions, and the separators that begin a line of their own: a name holding one could make a
// line read as something else.
bool Reorders(char32_t rune) {
  return rune == 0x061C || rune == 0x200E || rune == 0x200F || rune == 0x2028 || rune == 0x2029 ||
         (rune >= 0x202A && rune <= 0x202E) || (rune >= 0x2066 && rune <= 0x2069);
}

}  // namespace

bool Printable(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  size_t i = 0;
  // Eight at a time: a byte at or above 0x80, one that 0x7F becomes by adding one, or one below
  // 0x20; a carry or borrow between bytes only ever starts at a byte that is flagged itself.
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (((w | (w + kOnes) | ((w - kOnes * 0x20) & ~w)) & kHighs) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte >= 0x7F) return false;
  }
  return true;
}

std::string Escape(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

void AppendEscaped(std::string& out, std::string_view text) {
  if (Printable(text)) {
    out.append(text);
    return;
  }
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      out.push_back(text[i++]);
      continue;
    }
    size_t len = 1;
    const char32_t rune = byte < 0x80 ? byte : DecodeRune(text, i, &len);
    if (rune == 0xFFFD && len == 1) {
      out += fmt::format("\\x{:02x}", byte);
    } else if ((rune >= 0x80 && rune < 0xA0) || Reorders(rune)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
    } else if (rune >= 0x80) {
      out.append(text.substr(i, len));
    } else {
      switch (rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\v': out += "\\v"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: out += fmt::format("\\x{:02x}", byte); break;
      }
    }
    i += len;
  }
}

std::string EscapeMessage(const Error& err) {
  const std::string& message = err.Message();
  const std::vector<Error>& causes = err.Causes();
  if (causes.size() > 1) {
    std::string joined;
    for (const Error& c : causes) {
      if (!joined.empty()) joined += '\n';
      joined += c.Message();
    }
    if (joined == message) {
      std::string out;
      for (const Error& c : causes) {
        if (!out.empty()) out += '\n';
        out += EscapeMessage(c);
      }
      return out;
    }
  }
  // A context put in front of a joined error ("commit: a\nb"), or none: a join of one joined
  // error, or an error that only carries one (the daemon's tick errors).
  if (causes.size() == 1 && causes[0].Message().find('\n') != std::string::npos &&
      message.ends_with(causes[0].Message())) {
    const size_t context = message.size() - causes[0].Message().size();
    return Escape(std::string_view(message).substr(0, context)) + EscapeMessage(causes[0]);
  }
  return Escape(message);
}

}  // namespace yeld::textutil
