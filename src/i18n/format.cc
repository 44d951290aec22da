#include "i18n/format.h"

#include <fmt/format.h>

#include "errors/quote.h"

namespace yeld::i18n {

namespace {

// One printf directive: its flags, width, precision and verb.
struct Directive {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool sharp = false;
  int width = -1;
  int precision = -1;
  char32_t verb = 0;
};

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    DecodeRune(s, i, &len);
    i += len;
    ++n;
  }
  return n;
}

std::string TruncateRunes(std::string_view s, size_t runes) {
  size_t i = 0;
  for (size_t n = 0; n < runes && i < s.size(); ++n) {
    size_t len = 1;
    DecodeRune(s, i, &len);
    i += len;
  }
  return std::string(s.substr(0, i));
}

std::string TypeName(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kString:
      return "string";
    case FormatArg::Kind::kInt:
      return "int";
    case FormatArg::Kind::kUint:
      return "uint";
    case FormatArg::Kind::kBool:
      return "bool";
    case FormatArg::Kind::kFloat:
      return "float64";
    case FormatArg::Kind::kError:
      return "error";
  }
  return "?";
}

std::string PlainValue(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kString:
    case FormatArg::Kind::kError:
      return a.text();
    case FormatArg::Kind::kInt:
      return std::to_string(a.int_value());
    case FormatArg::Kind::kUint:
      return std::to_string(a.uint_value());
    case FormatArg::Kind::kBool:
      return a.bool_value() ? "true" : "false";
    case FormatArg::Kind::kFloat:
      return fmt::format("{}", a.float_value());
  }
  return "";
}

void Pad(std::string& out, const std::string& body, const Directive& directive, bool numeric) {
  const size_t n = RuneCount(body);
  if (directive.width < 0 || n >= static_cast<size_t>(directive.width)) {
    out += body;
    return;
  }
  const size_t fill = static_cast<size_t>(directive.width) - n;
  if (directive.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (directive.zero) {
    // Zeros go after a sign.
    size_t sign = numeric && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ');
    out.append(body, 0, sign);
    out.append(fill, '0');
    out.append(body, sign, std::string::npos);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string VerbText(char32_t verb) {
  std::string v;
  AppendRune(v, verb);
  return v;
}

void BadVerb(std::string& out, const Directive& directive, const FormatArg& a) {
  out += "%!" + VerbText(directive.verb) + "(" + TypeName(a) + "=" + PlainValue(a) + ")";
}

std::string Signed(const FormatArg& a, const Directive& directive, int base, bool upper) {
  bool negative = false;
  uint64_t magnitude = 0;
  if (a.kind() == FormatArg::Kind::kInt) {
    negative = a.int_value() < 0;
    magnitude = negative ? uint64_t(0) - static_cast<uint64_t>(a.int_value())
                         : static_cast<uint64_t>(a.int_value());
  } else {
    magnitude = a.uint_value();
  }
  std::string digits =
      base == 16 ? (upper ? fmt::format("{:X}", magnitude) : fmt::format("{:x}", magnitude))
                 : fmt::format("{}", magnitude);
  if (directive.precision >= 0 && digits.size() < static_cast<size_t>(directive.precision)) {
    digits.insert(0, static_cast<size_t>(directive.precision) - digits.size(), '0');
  }
  if (base == 16 && directive.sharp) digits.insert(0, upper ? "0X" : "0x");
  if (negative) return "-" + digits;
  if (directive.plus) return "+" + digits;
  if (directive.space) return " " + digits;
  return digits;
}

void FormatOne(std::string& out, const Directive& directive, const FormatArg& a) {
  const bool integer = a.kind() == FormatArg::Kind::kInt || a.kind() == FormatArg::Kind::kUint;
  switch (directive.verb) {
    case 'v':
    case 'w':
      if (integer) {
        Pad(out, Signed(a, directive, 10, false), directive, true);
      } else {
        std::string body = PlainValue(a);
        if (directive.precision >= 0 && a.kind() != FormatArg::Kind::kFloat) {
          body = TruncateRunes(body, static_cast<size_t>(directive.precision));
        }
        Pad(out, body, directive, a.kind() == FormatArg::Kind::kFloat);
      }
      return;
    case 's':
      if (a.kind() == FormatArg::Kind::kString || a.kind() == FormatArg::Kind::kError) {
        std::string body = a.text();
        if (directive.precision >= 0) {
          body = TruncateRunes(body, static_cast<size_t>(directive.precision));
        }
        Pad(out, body, directive, false);
        return;
      }
      break;
    case 'q':
      if (a.kind() == FormatArg::Kind::kString || a.kind() == FormatArg::Kind::kError) {
        Pad(out, Quote(a.text()), directive, false);
        return;
      }
      if (integer) {
        const uint64_t r = a.kind() == FormatArg::Kind::kInt ? static_cast<uint64_t>(a.int_value())
                                                             : a.uint_value();
        Pad(out, QuoteRune(r > 0x10FFFF ? char32_t{0xFFFD} : static_cast<char32_t>(r)), directive,
            false);
        return;
      }
      break;
    case 'd':
      if (integer) {
        Pad(out, Signed(a, directive, 10, false), directive, true);
        return;
      }
      break;
    case 'x':
    case 'X':
      if (integer) {
        Pad(out, Signed(a, directive, 16, directive.verb == 'X'), directive, true);
        return;
      }
      if (a.kind() == FormatArg::Kind::kString) {
        std::string hex;
        for (unsigned char c : a.text()) {
          hex += directive.verb == 'X' ? fmt::format("{:02X}", c) : fmt::format("{:02x}", c);
        }
        Pad(out, hex, directive, false);
        return;
      }
      break;
    case 'c':
      if (integer) {
        std::string body;
        AppendRune(body, static_cast<char32_t>(a.kind() == FormatArg::Kind::kInt
                                                   ? static_cast<uint64_t>(a.int_value())
                                                   : a.uint_value()));
        Pad(out, body, directive, false);
        return;
      }
      break;
    case 't':
      if (a.kind() == FormatArg::Kind::kBool) {
        Pad(out, a.bool_value() ? "true" : "false", directive, false);
        return;
      }
      break;
    default:
      break;
  }
  BadVerb(out, directive, a);
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    Directive directive;
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-') {
        directive.minus = true;
      } else if (f == '+') {
        directive.plus = true;
      } else if (f == ' ') {
        directive.space = true;
      } else if (f == '0') {
        directive.zero = !directive.minus;
      } else if (f == '#') {
        directive.sharp = true;
      } else {
        break;
      }
    }
    auto number = [&](int* into) {
      int n = 0;
      bool any = false;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9' && n < 1000000) {
        n = n * 10 + (format[i] - '0');
        ++i;
        any = true;
      }
      if (any) *into = n;
      return any;
    };
    number(&directive.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (!number(&directive.precision)) directive.precision = 0;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t len = 1;
    directive.verb = DecodeRune(format, i, &len);
    i += len;
    if (directive.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!" + VerbText(directive.verb) + "(MISSING)";
      continue;
    }
    FormatOne(out, directive, args[next++]);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += TypeName(args[k]) + "=" + PlainValue(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace yeld::i18n
