/*
 * Puts Explorer display names into the text of a desktop.ini and takes them out again, keeping
 * what else is written there. The file's bytes are turned into UTF-8 by decode, unmerge cuts out a
 * block written earlier and returns its receipt, and merge inserts a new block or, with no label
 * to add, leaves the result to clean. The block carries its own undo data: its marker line holds
 * the receipt as JSON in base64, with the exact prefix and label lines, so that unmerge can
 * rebuild the block and compare it byte for byte. No state is kept between calls; the caller hands
 * the receipt on.
 */
#include "shellint/labels/deskini.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "errors/quote.h"
#include "i18n/format.h"
#include "i18n/native.h"
#include "jsonio/value.h"
#include "jsonio/writer.h"

namespace yeld::shellint::labels::ini {

namespace {

// Written in this spelling but recognised in any ASCII case.
constexpr std::string_view kHeader = "[LocalizedFileNames]";
constexpr std::string_view kCRLF = "\r\n";
// A character's position is its six-bit value. The array also has a terminating zero, which is why
// the search in unbase64 stops at 64.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with padding. Three bytes make four characters; a rest of one byte, such as "A",
// gives "QQ==", and a rest of two, such as "AB", gives "QUI=". The result has no line breaks,
// which the marker line needs, since unmerge reads up to the first line end.
std::string base64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for input shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(kB64[(v >> s) & 63]);
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += {kB64[(v >> 18) & 63], kB64[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {kB64[(v >> 18) & 63], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
  }
  return out;
}

// Strict inverse of base64: blanks, line breaks and a length that is not a multiple of four are
// errors. Empty input gives an empty string.
Result<std::string> unbase64(std::string_view in) {
  if (in.size() % 4 != 0) return Fail(Error("illegal base64 data: length"));
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = in[i + j];
      int d;
      // Padding may stand only in the last two places of the last group, and once it has begun
      // nothing else may follow. It counts as zero bits: "QQ==" gives v = 0x410000 with pad 2, so
      // only the byte 0x41 is written.
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        d = 0;
        ++pad;
      } else if (pad > 0) {
        return Fail(Errorf("illegal base64 data at input byte {}", i + j));
      } else {
        const char* at = std::find(kB64, kB64 + 64, c);
        if (at == kB64 + 64) return Fail(Errorf("illegal base64 data at input byte {}", i + j));
        d = static_cast<int>(at - kB64);
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

// The caller must pass a valid code point that is no surrogate; decode has sorted those out
// before. U+00E9, for example, becomes C3 A9.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Returns a copy, so the result may outlive the text it was cut from.
std::string trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Folds ASCII letters only, whatever the locale. Bytes of longer UTF-8 sequences stay as they are,
// so names that differ in the case of an accented letter remain different keys.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Lines split at CR, LF or CR LF, each with the offset just past its line end.
struct Line {
  // A view into the split text, which has to outlive it.
  std::string_view text;
  size_t next;
};
// For "a\r\nb" the result is "a" with next 3 and "b" with next 4. A line end at the very end of
// the text does not add an empty line.
std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) {
      out.push_back({text.substr(at), text.size()});
      break;
    }
    size_t next = end + 1;
    if (text[end] == '\r' && next < text.size() && text[next] == '\n') ++next;
    out.push_back({text.substr(at, end - at), next});
    at = next;
  }
  return out;
}

}  // namespace

// UTF-16 LE is accepted only with its byte order mark; everything else must be valid UTF-8, with
// or without a mark. Zero characters are refused in both forms. The mark is dropped, so offsets in
// the result count from the first real character.
Result<std::string> decode(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    if (bytes.size() % 2 != 0) return Fail(Error("odd UTF-16 desktop.ini length"));
    std::string out;
    for (size_t i = 2; i < bytes.size(); i += 2) {
      uint32_t u = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
      if (u == 0) return Fail(Error("invalid UTF-16 desktop.ini"));
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (i + 3 >= bytes.size()) return Fail(Error("invalid UTF-16 desktop.ini"));
        const uint32_t lo = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
        if (lo < 0xDC00 || lo > 0xDFFF) return Fail(Error("invalid UTF-16 desktop.ini"));
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // extra step of i below skips the second half.
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        return Fail(Error("invalid UTF-16 desktop.ini"));
      }
      appendUTF8(out, u);
    }
    return out;
  }
  if (!jsonio::ValidUTF8(bytes) || bytes.find('\0') != std::string_view::npos) {
    return Fail(Error("desktop.ini needs UTF-8 or BOM-marked UTF-16 LE; encoding not guessed"));
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return std::string(bytes);
}

// Always writes UTF-16 LE with a byte order mark, whatever encoding the text came from. The lead
// byte alone decides the length of a sequence and nothing is verified, so the input must be valid
// UTF-8, as decode returns it.
std::string encode(std::string_view text) {
  std::string out = "\xFF\xFE";
  const auto unit = [&](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c, n = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, n = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, n = 2;
    } else {
      cp = c & 0x07, n = 3;
    }
    for (size_t k = 1; k <= n && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n + 1;
    if (cp >= 0x10000) {
      // The reverse of the pairing in decode: 0x1F600 leaves 0xF600, which splits into D83D and
      // DE00.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

// The member names are a stored format: decodeReceipt must know each of them, as it refuses a
// receipt with an unknown one.
std::string encodeReceipt(const Receipt& r) {
  jsonio::Writer w;
  w.BeginObject();
  w.Key("directory");
  w.BeginObject();
  w.Key("volume");
  w.String(r.directory.Volume);
  w.Key("serial");
  w.Uint(r.directory.Serial);
  w.Key("fileId");
  w.String(r.directory.FileID);
  w.EndObject();
  w.Key("original");
  // Null and an empty string differ: null means that no original bytes were recorded, an empty
  // string that the original was empty.
  if (r.original) {
    w.String(base64(*r.original));
  } else {
    w.Null();
  }
  w.Key("existed");
  w.Bool(r.existed);
  w.Key("file_attrs");
  w.Uint(r.fileAttrs);
  w.Key("dir_attrs");
  w.Uint(r.dirAttrs);
  w.Key("prefix");
  w.String(r.prefix);
  w.Key("lines");
  w.String(r.lines);
  w.EndObject();
  return w.Take();
}

// Unknown or wrongly typed members of the receipt itself are errors, while inside "directory"
// unknown ones are passed over. A missing member is no error and leaves the field at its default.
Result<Receipt> decodeReceipt(std::string_view json) {
  auto doc = jsonio::Parse(json);
  if (!doc) return Fail(doc.error());
  if (doc->type() != jsonio::Type::kObject) return Fail(Error("label receipt is not a JSON object"));
  Receipt r;
  const auto number = [](const jsonio::Value& v, uint64_t limit, uint64_t* out) -> Error {
    if (v.type() != jsonio::Type::kNumber) return Error("label receipt: a number is expected");
    try {
      const std::string digits(v.raw());
      // Lets through plain digits only, so a sign, a fraction or an exponent is refused. stoull
      // throws for a value beyond 64 bits, and the catch turns that into an error.
      if (digits.find_first_not_of("0123456789") != std::string::npos) return Error("label receipt: bad number");
      *out = std::stoull(digits);
    } catch (...) {
      return Error("label receipt: bad number");
    }
    if (*out > limit) return Error("label receipt: number out of range");
    return Error();
  };
  for (const jsonio::Member& m : doc->members()) {
    const jsonio::Value& v = m.value;
    uint64_t n = 0;
    if (m.key == "directory" && v.type() == jsonio::Type::kObject) {
      for (const jsonio::Member& f : v.members()) {
        if (f.key == "volume" && f.value.type() == jsonio::Type::kString) {
          r.directory.Volume = f.value.AsString();
        } else if (f.key == "fileId" && f.value.type() == jsonio::Type::kString) {
          r.directory.FileID = f.value.AsString();
        } else if (f.key == "serial") {
          if (Error err = number(f.value, UINT64_MAX, &n)) return Fail(err);
          r.directory.Serial = n;
        }
      }
    } else if (m.key == "original") {
      if (v.IsNull()) continue;
      if (v.type() != jsonio::Type::kString) return Fail(Error("label receipt: original must be base64 text"));
      auto bytes = unbase64(v.AsString());
      if (!bytes) return Fail(bytes.error());
      r.original = std::move(*bytes);
    } else if (m.key == "existed" && v.type() == jsonio::Type::kBool) {
      r.existed = v.AsBool();
    } else if (m.key == "file_attrs" || m.key == "dir_attrs") {
      if (Error err = number(v, UINT32_MAX, &n)) return Fail(err);
      (m.key == "file_attrs" ? r.fileAttrs : r.dirAttrs) = static_cast<uint32_t>(n);
    } else if ((m.key == "prefix" || m.key == "lines") && v.type() == jsonio::Type::kString) {
      (m.key == "prefix" ? r.prefix : r.lines) = v.AsString();
    } else {
      return Fail(Errorf("label receipt: unexpected member {}", Quote(m.key)));
    }
  }
  return r;
}

// Collects what merge needs: the offset just past the first matching header line, and the keys the
// user has set. If the section occurs several times, the keys of all of them count. For
// "[LocalizedFileNames]\r\na=b" the offset is 22 and the key is "a".
Section section(std::string_view text) {
  Section out;
  bool inside = false;
  for (const Line& line : splitLines(text)) {
    const std::string t = trim(line.text);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      inside = lower(t) == lower(kHeader);
      if (inside && !out.insert) out.insert = line.next;
      continue;
    }
    if (!inside || t.empty() || t.front() == ';' || t.front() == '#') continue;
    const size_t eq = t.find('=');
    // Lowered here and again in merge, so that names are compared without regard to ASCII case.
    if (eq != std::string::npos) out.userKeys.insert(lower(trim(t.substr(0, eq))));
  }
  return out;
}

// The first line that is not blank decides: a section header means nothing follows in the current
// section, anything else, even a comment, counts as the user's text.
bool sectionHasUserText(std::string_view after) {
  size_t at = 0;
  while (at <= after.size()) {
    size_t end = after.find('\n', at);
    const std::string t = trim(after.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (!t.empty()) return !(t.size() >= 2 && t.front() == '[' && t.back() == ']');
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

// Text without a marker comes back unchanged and without a receipt. Otherwise the block must be
// exactly what its receipt describes, or the call fails and the caller gets no text to write.
Result<Unmerged> unmerge(std::string_view text) {
  const size_t marker = text.find(kMarker);
  if (marker == std::string_view::npos) return Unmerged{std::string(text), std::nullopt};
  if (marker != 0 && text[marker - 1] != '\n') return Fail(Error("misplaced label receipt"));
  const size_t eol = text.find(kCRLF, marker);
  if (eol == std::string_view::npos) return Fail(Error("incomplete label receipt"));
  auto json = unbase64(text.substr(marker + kMarker.size(), eol - marker - kMarker.size()));
  if (!json) return Fail(json.error());
  auto receipt = decodeReceipt(*json);
  if (!receipt) return Fail(receipt.error());
  const std::string_view markerLine = text.substr(marker, eol - marker);
  std::string block = receipt->prefix;
  block.append(markerLine).append(kCRLF).append(receipt->lines).append(kEnd).append(kCRLF);
  const Error changed("owned Explorer labels changed; leaving desktop.ini untouched");
  // Must come before the subtraction, which would wrap around for a prefix longer than the text in
  // front of the marker.
  if (receipt->prefix.size() > marker) return Fail(changed);
  const size_t start = marker - receipt->prefix.size();
  // Any edit inside the block, a cut-off end or a second marker makes this fail. substr shortens
  // itself at the end of the text, so a truncated block simply compares unequal.
  if (text.substr(start, block.size()) != block || text.find(kMarker, marker + 1) != std::string_view::npos) {
    return Fail(changed);
  }
  const std::string_view after = text.substr(start + block.size());
  std::string out(text.substr(0, start));
  // If the block brought the section header and the user has since added lines below it, the
  // header stays; without it those lines would fall into the section before or into none.
  if (receipt->prefix.find(kHeader) != std::string::npos && sectionHasUserText(after)) out += receipt->prefix;
  out.append(after);
  return Unmerged{std::move(out), std::move(*receipt)};
}

// The result without labels. If the text equals the decoded original, the original bytes are
// returned as they were, encoding included, and remove is set when there was no file before. Text
// that differs is the user's work, so it is encoded anew and not marked for removal.
Result<Merged> clean(std::string_view text, const Receipt& receipt) {
  std::string originalText;
  if (receipt.original) {
    auto decoded = decode(*receipt.original);
    if (!decoded) return Fail(Wrapf(decoded.error(), "original desktop.ini"));
    originalText = std::move(*decoded);
  }
  Merged out;
  out.receipt = receipt;
  out.receipt.prefix.clear();
  out.receipt.lines.clear();
  if (text == originalText) {
    out.bytes = receipt.original.value_or("");
    out.remove = !receipt.existed;
    return out;
  }
  out.bytes = encode(text);
  return out;
}

// Expects text from which an earlier block has been removed, since unmerge refuses two markers. A
// name the user has already labelled is left out, so the user's line stands.
Result<Merged> merge(std::string_view text, const std::map<std::string, std::string>& labels, Receipt receipt) {
  const Section sec = section(text);
  receipt.lines.clear();
  for (const auto& [name, label] : labels) {  // std::map: ascending byte order
    if (sec.userKeys.count(lower(name))) continue;
    receipt.lines.append(name).append("=").append(label).append(kCRLF);
  }
  if (receipt.lines.empty()) return clean(text, receipt);
  receipt.prefix.clear();
  size_t insert = text.size();
  if (sec.insert) {
    insert = *sec.insert;
  } else {
    receipt.prefix = std::string(kHeader) + std::string(kCRLF);
  }
  // The block has to begin on a new line. This break is part of the prefix, so that unmerge
  // removes it too: for the text "a=1" the prefix is a line break, the header and another line
  // break, 24 bytes.
  if (insert != 0 && text[insert - 1] != '\n') receipt.prefix.insert(0, kCRLF);
  std::string block = receipt.prefix;
  // Prefix and lines must be final before this point, because the receipt encoded here contains
  // both and is later compared with the block.
  block.append(kMarker).append(base64(encodeReceipt(receipt))).append(kCRLF).append(receipt.lines).append(kEnd).append(kCRLF);
  std::string whole(text.substr(0, insert));
  whole.append(block).append(text.substr(insert));
  Merged out;
  out.bytes = encode(whole);
  // The limit applies to the UTF-16 bytes, where an ASCII character takes two.
  if (out.bytes.size() > kMaxBytes) return Fail(Error("labelled desktop.ini exceeds 1 MiB"));
  out.receipt = std::move(receipt);
  return out;
}

// A name becomes the key of a "name=label" line, so it must survive being read back: "a=b" would
// be read as the key "a", and blanks at either end would be trimmed away by section.
Error checkLabelName(std::string_view name) {
  const auto refuse = [&] { return Errorf("unrepresentable Explorer label name {}", Quote(name)); };
  if (name.empty() || name == "." || name == "..") return refuse();
  if (trim(name) != name) return refuse();
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == '=' || c == '\r' || c == '\n' || c == '\0' || c == '[' ||
        c == ']' || c == '"' || c == ';') {
      return refuse();
    }
  }
  return Error();
}

std::string labelText(const i18n::Language& lang, std::string_view name, bool folder, const Civil& burial) {
  std::string stem(name);
  if (!folder) {
    // Cuts at the last dot only: "report.tar.gz" becomes "report.tar". A leading dot is part of
    // the name, so ".profile" stays whole, and folders keep their dots.
    const size_t dot = stem.rfind('.');
    if (dot != std::string::npos && dot != 0) stem.resize(dot);
  }
  return i18n::Sprintf(lang.Text(i18n::ExplorerLabel), stem, fmt::format("{:02d}-{:02d}", burial.month, burial.day));
}

}  // namespace yeld::shellint::labels::ini
