#include "jsonio/value.h"
#include "jsonio/reader.h"
#include "jsonio/written.h"

#include <nlohmann/json.hpp>

#include "errors/quote.h"

namespace yeld::jsonio {

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "bool";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "value";
}

namespace {

// Deep enough for every file the system writes, shallow enough for any thread's stack.
constexpr int kMaxDepth = 1000;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four hex digits after "\u" at s[i]; -1 when they are not there.
int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int d = HexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string DecodeStringLiteral(std::string_view lit) {
  std::string out;
  if (lit.size() < 2) return out;
  std::string_view s = lit.substr(1, lit.size() - 2);
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) break;
    switch (s[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        int32_t u = Hex4(s, i + 1);
        if (u < 0) {
          AppendRune(out, 0xFFFD);
          break;
        }
        i += 4;
        char32_t rune = static_cast<char32_t>(u);
        if (u >= 0xD800 && u < 0xDC00) {
          // A high surrogate counts only when a low one follows at once.
          if (i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
            int32_t lo = Hex4(s, i + 3);
            if (lo >= 0xDC00 && lo < 0xE000) {
              rune = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                     (static_cast<char32_t>(lo) - 0xDC00);
              i += 6;
            } else {
              rune = 0xFFFD;
            }
          } else {
            rune = 0xFFFD;
          }
        } else if (u >= 0xDC00 && u < 0xE000) {
          rune = 0xFFFD;
        }
        AppendRune(out, rune);
        break;
      }
      default:
        out += s[i];
        break;
    }
  }
  return out;
}

std::string Value::AsString() const {
  if (type_ != Type::kString) return std::string();
  return DecodeStringLiteral(raw_);
}

// Builds the tree over text that nlohmann's parser has already accepted, so it only has to find
// where each value begins and ends.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Error Run(Value& root) {
    SkipSpace();
    return ParseValue(root, 0);
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  size_t StringEnd(size_t start) const {
    size_t i = start + 1;
    while (i < s_.size()) {
      if (s_[i] == '\\') {
        i += 2;
      } else if (s_[i] == '"') {
        return i + 1;
      } else {
        ++i;
      }
    }
    return s_.size();
  }

  Error ParseValue(Value& v, int depth) {
    if (depth > kMaxDepth) return Error("exceeded max depth");
    const size_t start = pos_;
    if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
    char c = s_[pos_];
    if (c == '{') {
      v.type_ = Type::kObject;
      ++pos_;
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
      } else {
        while (pos_ < s_.size()) {
          SkipSpace();
          size_t kend = StringEnd(pos_);
          Member m;
          m.key = DecodeStringLiteral(s_.substr(pos_, kend - pos_));
          pos_ = kend;
          SkipSpace();
          ++pos_;  // ':'
          SkipSpace();
          if (Error err = ParseValue(m.value, depth + 1)) return err;
          v.members_.push_back(std::move(m));
          SkipSpace();
          if (pos_ < s_.size() && s_[pos_] == ',') {
            ++pos_;
            continue;
          }
          ++pos_;  // '}'
          break;
        }
      }
    } else if (c == '[') {
      v.type_ = Type::kArray;
      ++pos_;
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
      } else {
        while (pos_ < s_.size()) {
          SkipSpace();
          Value item;
          if (Error err = ParseValue(item, depth + 1)) return err;
          v.items_.push_back(std::move(item));
          SkipSpace();
          if (pos_ < s_.size() && s_[pos_] == ',') {
            ++pos_;
            continue;
          }
          ++pos_;  // ']'
          break;
        }
      }
    } else if (c == '"') {
      v.type_ = Type::kString;
      pos_ = StringEnd(pos_);
    } else if (c == 't' || c == 'f') {
      v.type_ = Type::kBool;
      pos_ += (c == 't') ? 4 : 5;
    } else if (c == 'n') {
      v.type_ = Type::kNull;
      pos_ += 4;
    } else {
      v.type_ = Type::kNumber;
      while (pos_ < s_.size()) {
        char d = s_[pos_];
        if ((d >= '0' && d <= '9') || d == '-' || d == '+' || d == '.' || d == 'e' || d == 'E') {
          ++pos_;
        } else {
          break;
        }
      }
    }
    if (pos_ > s_.size()) pos_ = s_.size();
    v.raw_ = s_.substr(start, pos_ - start);
    return Error();
  }

  std::string_view s_;
  size_t pos_ = 0;
};

namespace {

// nlohmann's description without its "[json.exception.parse_error.101] " tag.
std::string SyntaxMessage(std::string_view text) {
  try {
    nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end());
    (void)parsed;
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    if (!msg.empty() && msg[0] == '[') {
      size_t close = msg.find("] ");
      if (close != std::string::npos) msg.erase(0, close + 2);
    }
    return msg;
  }
  return "invalid JSON";
}

bool libraryTakes(std::string_view text) { return nlohmann::json::accept(text.begin(), text.end()); }

// What the library takes although it is no JSON text, in words, or empty. It skips a byte order
// mark before the value, which our one-pass reader refuses (callers that allow one strip it
// first); and it stops reading at a NUL byte, so that "{}\0anything" would pass for "{}".
std::string beyondTheLibrary(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return "invalid JSON: a byte order mark before the value";
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return "invalid JSON: a NUL byte at offset " + std::to_string(nul);
  }
  return "";
}

}  // namespace

bool Valid(std::string_view text) { return libraryTakes(text) && beyondTheLibrary(text).empty(); }

Result<Value> Parse(std::string_view text) {
  // The one-pass reader refuses every text nlohmann's parser refuses, at a fraction of its cost,
  // so a text it reads to the end is well formed. Only what it refuses (broken texts, and the few
  // corners it leaves to the full parser) is checked again, by nlohmann, for the verdict and its
  // words, then for what nlohmann lets through.
  Reader check(text);
  const bool read = check.Skip() && check.AtEnd();
  if (!read) {
    if (!libraryTakes(text)) return Fail(Error(SyntaxMessage(text)));
    if (std::string beyond = beyondTheLibrary(text); !beyond.empty()) return Fail(Error(std::move(beyond)));
  }
  Value root;
  Parser parser(text);
  if (Error err = parser.Run(root)) return Fail(err);
  return root;
}

Result<Value> ParseWritten(std::string_view text) {
  Value root;
  Parser parser(text);
  if (Error err = parser.Run(root)) return Fail(err);
  return root;
}

}  // namespace yeld::jsonio
