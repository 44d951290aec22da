/*
 * Turns a raw title and body into the toast's XML document. Each text is first cut by code points,
 * with invalid bytes replaced, then escaped and set into a fixed template. The order matters:
 * cutting after escaping could split an entity such as &amp;.
 */
#include "notify/toast.h"

#include "errors/quote.h"

namespace yeld::notify {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The next code point of text at i, advancing i; a byte that begins no valid sequence gives
// U+FFFD alone.
char32_t nextCodePoint(std::string_view text, size_t& i) {
  size_t len = 1;
  const char32_t cp = DecodeRune(text, i, &len);
  // Advances at least one byte even for a reported length of 0, so the callers' loops end.
  i += len == 0 ? 1 : len;
  return cp;
}

void appendUTF8(std::string& out, char32_t cp) { AppendRune(out, cp); }

bool allowedInXML(char32_t cp) {
  if (cp == 0x9 || cp == 0xA || cp == 0xD) return true;
  if (cp < 0x20) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  return cp != 0xFFFE && cp != 0xFFFF && cp <= 0x10FFFF;
}

std::string xmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = nextCodePoint(text, i);
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      // U+0001 becomes U+FFFD here, since XML 1.0 forbids it even as a character reference.
      default: appendUTF8(out, allowedInXML(cp) ? cp : kReplacement);
    }
  }
  return out;
}

}  // namespace

std::string ToastText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    // Tested only while text remains, so exactly 400 code points pass unchanged and 401 become 400
    // plus the ellipsis.
    if (count == kToastTextLimit) {
      out += "\u2026";
      break;
    }
    appendUTF8(out, nextCodePoint(text, i));
  }
  return out;
}

std::string ToastXML(std::string_view title, std::string_view body) {
  std::string out = R"(<toast duration="short"><visual><binding template="ToastGeneric"><text>)";
  out += xmlEscaped(ToastText(title));
  out += "</text><text>";
  out += xmlEscaped(ToastText(body));
  out += R"(</text></binding></visual><audio silent="true"/></toast>)";
  return out;
}

}  // namespace yeld::notify
