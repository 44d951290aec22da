#include "jsonio/writer.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "errors/quote.h"
#include "jsonio/timefmt.h"
#include "jsonio/value.h"

namespace yeld::jsonio {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// Escapes `<`, `>`, `&` and U+2028/U+2029 in the body of an already valid string literal; every
// other byte is copied.
void AppendLiteralBody(std::string& out, std::string_view body) {
  for (size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '<' || c == '>' || c == '&') {
      AppendUnicodeEscape(out, c);
    } else if (c == 0xE2 && i + 2 < body.size() &&
               static_cast<unsigned char>(body[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(body[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(body[i + 2]) == 0xA9)) {
      AppendUnicodeEscape(out, 0x2000 | static_cast<unsigned char>(body[i + 2]));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Bytes copied as they are inside a string literal.
bool PlainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

bool ValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    if (DecodeRune(text, i, &len) == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Runs of plain bytes go in whole.
    size_t run = i;
    while (run < s.size() && PlainByte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t r = DecodeRune(s, i, &len);
    if (r == 0xFFFD && len == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      AppendUnicodeEscape(out, static_cast<unsigned>(r));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

Error AppendCompact(std::string& out, std::string_view json) {
  if (!Valid(json)) {
    auto parsed = Parse(json);
    return Wrap(parsed ? Error("invalid JSON") : parsed.error(), "invalid raw JSON");
  }
  for (size_t i = 0; i < json.size();) {
    char c = json[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '"') {
      size_t j = i + 1;
      while (j < json.size() && json[j] != '"') j += (json[j] == '\\') ? 2 : 1;
      out += '"';
      AppendLiteralBody(out, json.substr(i + 1, j - i - 1));
      out += '"';
      i = j + 1;
    } else {
      out += c;
      ++i;
    }
  }
  return Error();
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!started_.empty()) {
    if (started_.back()) out_ += ',';
    started_.back() = true;
  }
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  started_.push_back(false);
}

void Writer::EndObject() {
  out_ += '}';
  started_.pop_back();
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  started_.push_back(false);
}

void Writer::EndArray() {
  out_ += ']';
  started_.pop_back();
}

void Writer::CheckText(std::string_view text) {
  if (options_.exact && !error_ && !ValidUTF8(text)) {
    Fail(Errorf("text {} is not valid UTF-8 and cannot be recorded exactly", Quote(text)));
  }
}

void Writer::Key(std::string_view key) {
  if (!started_.empty()) {
    if (started_.back()) out_ += ',';
    started_.back() = true;
  }
  after_key_ = true;
  // The keys of records are plain: they go in as they are, without a check or escape.
  if (std::all_of(key.begin(), key.end(),
                  [](char c) { return PlainByte(static_cast<unsigned char>(c)); })) {
    out_ += '"';
    out_.append(key);
    out_ += "\":";
    return;
  }
  CheckText(key);
  AppendString(out_, key);
  out_ += ':';
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Int(int64_t v) {
  BeforeValue();
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  (void)ec;
  out_.append(digits, end);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  (void)ec;
  out_.append(digits, end);
}

void Writer::String(std::string_view v) {
  CheckText(v);
  BeforeValue();
  AppendString(out_, v);
}

void Writer::Time(yeld::Time t) {
  BeforeValue();
  // A time's text needs no escape.
  out_ += '"';
  AppendTime(out_, t);
  out_ += '"';
}

void Writer::Raw(std::string_view json) {
  BeforeValue();
  if (Error err = AppendCompact(out_, json)) {
    out_ += "null";
    Fail(err);
  }
}

void Writer::Fail(Error err) {
  if (!error_) error_ = std::move(err);
}

}  // namespace yeld::jsonio
