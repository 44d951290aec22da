/*
 * Works on paths as text, in the dialect that Separator() selects. Cleaning, joining and making
 * absolute are handed to pathutil, while volume roots and relative paths are worked out here.
 * RelPath cleans both sides, requires the same root, then compares them element by element.
 */
#include "userdirs/paths.h"

#include <filesystem>
#include <vector>

#include "errors/quote.h"
#include "pathutil/pathutil.h"

namespace yeld::userdirs {
namespace {

bool Win() { return Separator() == '\\'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only; other bytes, including those of UTF-8 sequences, must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Length of the volume part: "C:", "\\host\share", "\\?\C:", or 0.
size_t VolumeLen(std::string_view p) {
  if (!Win()) return 0;
  // The cast matters: isalpha is undefined for negative values, which bytes of non-ASCII names can
  // be where char is signed.
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  if (p.size() >= 6 && (p.starts_with("\\\\?\\") || p.starts_with("//?/")) && p[5] == ':') return 6;
  if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
    size_t i = 2;
    // For "\\?\UNC\host\share" the host starts at index 8, after the prefix, instead of at 2.
    if (p.size() > 8 && EqualFold(p.substr(2, 6), "?\\unc\\")) i = 8;
    size_t host_end = i;
    while (host_end < p.size() && !IsSeparator(p[host_end])) ++host_end;
    if (host_end >= p.size()) return p.size();
    size_t share_end = host_end + 1;
    while (share_end < p.size() && !IsSeparator(p[share_end])) ++share_end;
    // In "\\host\share\x" the host ends at 6 and the share at 12, so 12 is returned and "\x" is
    // left for the elements.
    return share_end;
  }
  return 0;
}

// The views point into the caller's text, which must outlive them. Runs of separators yield no
// empty elements.
std::vector<std::string_view> Elements(std::string_view rest) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSeparator(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !IsSeparator(rest[j])) ++j;
    if (j > i) out.push_back(rest.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

bool IsSeparator(char c) { return c == '/' || (Win() && c == '\\'); }

bool IsAbsPath(std::string_view path) { return pathutil::IsAbs(path); }

std::string CleanPath(std::string_view path) { return pathutil::Clean(path); }

// An empty side adds no separator, so JoinPath("", "x") stays relative instead of becoming a path
// at the root.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return pathutil::Join({a, b});
}

std::string VolumeRootOf(std::string_view path) {
  size_t v = VolumeLen(path);
  std::string root = CleanPath(path.substr(0, v));
  // Without a volume, whatever cleaning made of the empty text is dropped, leaving the separator
  // alone as root.
  if (v == 0) root.clear();
  root.push_back(Separator());
  return root;
}

std::string ParentPath(std::string_view path) { return pathutil::Parent(path); }

std::string BaseName(std::string_view path) { return pathutil::Base(CleanPath(path)); }

Result<std::string> AbsPath(std::string_view path) {
  auto abs = pathutil::Abs(path);
  if (!abs) return abs;
  return CleanPath(*abs);
}

Error CheckUnchanged(std::string_view path) { return pathutil::Unchanged(path); }

// A path outside base is not an error: from "/a/b" to "/a/c/d" one element is shared, giving
// "../c/d". Callers that need containment must check whether the first element is "..".
Result<std::string> RelPath(std::string_view base, std::string_view path) {
  std::string b = CleanPath(base), p = CleanPath(path);
  // Both tests are needed: on Linux a relative path also gets "/" as its root, so only IsAbsPath
  // tells the two kinds apart.
  if (!EqualFold(VolumeRootOf(b), VolumeRootOf(p)) || IsAbsPath(b) != IsAbsPath(p))
    return Fail(Errorf("Rel: can't make {} relative to {}", p, b));
  auto be = Elements(std::string_view(b).substr(VolumeLen(b)));
  auto pe = Elements(std::string_view(p).substr(VolumeLen(p)));
  size_t i = 0;
  while (i < be.size() && i < pe.size() &&
         (NamesIgnoreCase() ? EqualFold(be[i], pe[i]) : be[i] == pe[i]))
    ++i;
  std::string out;
  for (size_t k = i; k < be.size(); ++k) {
    // Going up from an unmatched ".." would need the name of a folder the text does not give, as
    // with base "../x" and path "y".
    if (be[k] == "..") return Fail(Errorf("Rel: can't make {} relative to {}", p, b));
    if (!out.empty()) out.push_back(Separator());
    out += "..";
  }
  for (size_t k = i; k < pe.size(); ++k) {
    if (!out.empty()) out.push_back(Separator());
    out += pe[k];
  }
  return out.empty() ? std::string(".") : out;
}

}  // namespace yeld::userdirs
