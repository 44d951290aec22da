// Reading the payload, decoding it through the dialect and writing the fallback.
#include <algorithm>
#include <exception>
#include <optional>

#include "hook/hook.h"

namespace yeld::hook {

constinit const Error::Sentinel kErrEventSkipped("hook event skipped");
const Error ErrEventSkipped(kErrEventSkipped);

namespace {

Error tooLarge() { return Errorf("hook input exceeds {} bytes", kMaxInput); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the \uXXXX escape at `at`, or -1.
int escapeAt(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int value = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int d = hexDigit(text[i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

}  // namespace

std::optional<std::string> ReplaceLoneSurrogates(std::string_view payload) {
  // Most payloads have no surrogate escape at all: look before copying anything.
  bool any = false;
  for (std::size_t at = payload.find("\\u"); at != std::string_view::npos && !any;
       at = payload.find("\\u", at + 1)) {
    any = at + 2 < payload.size() && (payload[at + 2] == 'd' || payload[at + 2] == 'D');
  }
  if (!any) return std::nullopt;
  std::string out;
  out.reserve(payload.size());
  bool in_string = false, replaced = false;
  for (std::size_t i = 0; i < payload.size();) {
    const char c = payload[i];
    if (!in_string) {
      in_string = c == '"';
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= payload.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const int u = escapeAt(payload, i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      const int low = escapeAt(payload, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(payload.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      out += "\\ufffd";
      replaced = true;
      i += 6;
      continue;
    }
    // Any other escape: the backslash and the byte it escapes.
    out.append(payload.substr(i, 2));
    i += 2;
  }
  if (!replaced) return std::nullopt;
  return out;
}

yeld::Result<std::string> ReadInput(const Reader& reader) {
  // Read straight into the text, which grows with the payload (a host's event is mostly a few
  // hundred bytes), rather than through a buffer on the stack that a hook's start pays pages for.
  // One byte past the limit is enough to tell that the payload is too large.
  std::string data;
  std::size_t filled = 0;
  while (filled <= kMaxInput) {
    if (filled == data.size()) {
      data.resize(std::min(std::max<std::size_t>(2 * filled, 4096), kMaxInput + 1));
    }
    auto n = reader(data.data() + filled, data.size() - filled);
    if (!n) return Fail(n.error());
    if (*n == 0) {
      data.resize(filled);
      return data;
    }
    filled += *n;
  }
  return Fail(tooLarge());
}

yeld::Result<Event> Decode(const Adapter& adapter, std::string_view payload,
                           const Invocation& inv) {
  if (payload.size() > kMaxInput) return Fail(tooLarge());
  if (payload.size() >= 3 && payload.starts_with("\xEF\xBB\xBF")) payload.remove_prefix(3);
  // JavaScript hosts write a lone UTF-16 surrogate as its escape, which JSON readers refuse; the
  // event is read with U+FFFD in its place rather than not at all, so that a command is still
  // judged.
  if (std::optional<std::string> mended = ReplaceLoneSurrogates(payload)) {
    return adapter.Decode(*mended, inv);
  }
  return adapter.Decode(payload, inv);
}

void WriteFallback(const Adapter& adapter, Output& out, const Event& event) {
  try {
    const std::string bytes = adapter.Fallback(event);
    if (!bytes.empty()) (void)out.Write(bytes);
  } catch (...) {
    // The fallback is the last word; nothing is left to tell.
  }
}

}  // namespace yeld::hook
