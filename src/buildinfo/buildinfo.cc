#include "buildinfo/buildinfo.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace yeld::buildinfo {
namespace {

// The marker is split so that the reader's own copy of it, wherever it is linked, is never
// taken for a stamp: it stands alone, with no fields after it.
constexpr std::string_view kMark = "\x01YELD-BUILD-STAMP\x02";
constexpr char kEnd = '\x03';
constexpr size_t kMaxField = 64;
// A whole stamp: the mark, the field names and separators, the fields and the end.
constexpr size_t kMaxStamp = kMark.size() + 40 + 2 * kMaxField;
constexpr std::int64_t kMaxFile = std::int64_t{1} << 30;

bool releaseChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '+' ||
         c == '~' || c == '-';
}
bool hexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Takes "name=value;" off the front of rest when the value is well formed.
bool field(std::string_view& rest, std::string_view name, bool (*ok)(char), std::string* out) {
  if (!rest.starts_with(name) || rest.substr(name.size()).empty() || rest[name.size()] != '=') return false;
  rest.remove_prefix(name.size() + 1);
  const size_t end = rest.find(';');
  if (end == std::string_view::npos || end > kMaxField) return false;
  const std::string_view value = rest.substr(0, end);
  if (!std::all_of(value.begin(), value.end(), ok)) return false;
  *out = std::string(value);
  rest.remove_prefix(end + 1);
  return true;
}

enum class Parse { kStamp, kInvalid, kIncomplete };

// The stamp whose fields begin at body; incomplete when the bytes end before it can be decided.
Parse parse(std::string_view body, Stamp* out) {
  const size_t end = body.find(kEnd);
  if (end == std::string_view::npos) return body.size() < kMaxStamp ? Parse::kIncomplete : Parse::kInvalid;
  std::string_view rest = body.substr(0, end);
  std::string modified;
  Stamp s;
  if (!field(rest, "release", releaseChar, &s.release) || !field(rest, "revision", hexChar, &s.revision) ||
      !field(rest, "modified", [](char c) { return c == '0' || c == '1'; }, &modified) || modified.size() != 1 ||
      !rest.empty()) {
    return Parse::kInvalid;
  }
  s.modified = modified == "1";
  *out = std::move(s);
  return Parse::kStamp;
}

// The first stamp in bytes; *undecided is set to where a mark begins whose stamp the bytes cut
// off (npos when none).
std::optional<Stamp> scan(std::string_view bytes, size_t* undecided) {
  *undecided = std::string_view::npos;
  size_t at = 0;
  while ((at = bytes.find(kMark, at)) != std::string_view::npos) {
    Stamp s;
    switch (parse(bytes.substr(at + kMark.size()), &s)) {
      case Parse::kStamp:
        return s;
      case Parse::kIncomplete:
        if (*undecided == std::string_view::npos) *undecided = at;
        break;
      case Parse::kInvalid:
        break;
    }
    ++at;
  }
  return std::nullopt;
}

}  // namespace

std::string Encode(const Stamp& s) {
  return fmt::format("{}release={};revision={};modified={};{}", kMark, s.release, s.revision, s.modified ? 1 : 0,
                     kEnd);
}

std::optional<Stamp> Find(std::string_view bytes) {
  size_t undecided = 0;
  return scan(bytes, &undecided);
}

Result<std::optional<Stamp>> Read(const std::string& path) {
  std::optional<Stamp> found;
  std::string window;
  std::int64_t total = 0;
  Error too_large;
  Error err = ReadPieces(path, [&](std::string_view piece) {
    total += static_cast<std::int64_t>(piece.size());
    if (total > kMaxFile) {
      too_large = Errorf("read {}: larger than {} bytes", path, kMaxFile);
      return false;
    }
    window.append(piece);
    size_t undecided = 0;
    found = scan(window, &undecided);
    if (found) return false;
    // Keep only what a stamp cut off at the end may still need: from its mark, or the bytes
    // that could hold the start of a mark.
    size_t keep_from = window.size() > kMark.size() ? window.size() - kMark.size() : 0;
    if (undecided != std::string_view::npos) keep_from = std::min(keep_from, undecided);
    window.erase(0, keep_from);
    return true;
  });
  if (err) return Fail(err);
  if (too_large) return Fail(too_large);
  return found;
}

std::string Version(const Stamp& s) {
  if (!s.release.empty()) return s.release;
  if (!s.revision.empty() && !s.modified) return s.revision;
  return "";
}

std::string BinaryVersion(const std::string& path) {
  auto stamp = Read(path);
  if (!stamp || !*stamp) return "";
  return Version(**stamp);
}

}  // namespace yeld::buildinfo
