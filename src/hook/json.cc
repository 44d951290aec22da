/*
 * Builds compact JSON text by hand. Each value is encoded when it is added and kept as text beside
 * its key, in the order of the calls, so a nested object is a snapshot that later changes to it do
 * not reach. Compact escapes the keys and joins the members, and EncodeJSON ends the result with a
 * newline.
 */
#include "hook/json.h"

#include <fmt/format.h>

#include "errors/quote.h"

namespace yeld::hook {

void AppendJSONString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t length = 0;
    const char32_t rune = DecodeRune(text, i, &length);
    // A length of 1 marks a byte that is not valid UTF-8; a genuine U+FFFD takes three bytes and
    // is copied below.
    if (rune == 0xFFFD && length == 1) {
      out += "\\ufffd";
    } else if (rune == 0x2028 || rune == 0x2029) {
      // JSON allows these two line separators in strings, but older JavaScript does not allow them
      // in its literals.
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
}

JSONObject& JSONObject::String(std::string_view key, std::string_view value) {
  std::string encoded;
  AppendJSONString(encoded, value);
  members_.emplace_back(std::string(key), std::move(encoded));
  return *this;
}

JSONObject& JSONObject::Bool(std::string_view key, bool value) {
  members_.emplace_back(std::string(key), value ? "true" : "false");
  return *this;
}

JSONObject& JSONObject::Int(std::string_view key, long long value) {
  members_.emplace_back(std::string(key), fmt::format("{}", value));
  return *this;
}

JSONObject& JSONObject::Objects(std::string_view key, const std::vector<JSONObject>& values) {
  std::string encoded = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) encoded += ',';
    encoded += values[i].Compact();
  }
  encoded += ']';
  members_.emplace_back(std::string(key), std::move(encoded));
  return *this;
}

JSONObject& JSONObject::Object(std::string_view key, const JSONObject& value) {
  members_.emplace_back(std::string(key), value.Compact());
  return *this;
}

std::string JSONObject::Compact() const {
  std::string out = "{";
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) out += ',';
    // Only the key is escaped here; the value is already JSON, and escaping it again would turn it
    // into a string.
    AppendJSONString(out, members_[i].first);
    out += ':';
    out += members_[i].second;
  }
  out += '}';
  return out;
}

std::string EncodeJSON(const JSONObject& object) { return object.Compact() + "\n"; }

}  // namespace yeld::hook
