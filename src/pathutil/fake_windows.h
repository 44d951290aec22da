// Test doubles of GetFullPathNameW and GetLongPathNameW that behave like Windows (before
// Windows 11 for device names), so that the Windows path rules can be tested on every target.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pathutil/win.h"

namespace yeld::pathutil::testing {

// Answers the two Windows path calls from in-memory tables instead of a real system. FullPath
// works on text alone, using the current directories, while LongPath walks a path against the
// recorded objects and short names. Ops binds both to this object by pointer, so it must outlive
// the returned Ops, and tables changed later still take effect. Look-ups of objects and aliases go
// through Upper, so keys written directly into those tables must be upper-case.
class FakeWindows {
 public:
  // The current directory, and the current directories of other drives (by upper-case letter).
  std::string cwd = R"(C:\work)";
  std::map<char, std::string> drive_dirs;
  // Existing objects by their long paths, and short names: "C:\PROGRA~1" -> "Program Files".
  std::set<std::string> existing;
  std::map<std::string, std::string> short_names;
  // A long-path failure to report for a path (exact spelling), beyond not-found.
  std::map<std::string, win::SystemError> long_path_failures;

  void AddExisting(const std::string& long_path) {
    // Records the path and each ancestor, since LongPath checks every level: `C:\a\b` adds
    // `C:\A\B`, `C:\A` and `C:\`. The path must be absolute, with backslashes and no trailing one.
    std::string p = long_path;
    while (p.size() > 3) {
      existing.insert(Upper(p));
      p = p.substr(0, p.rfind('\\'));
      if (p.size() == 2) p += '\\';
    }
    existing.insert(Upper(p));
  }

  win::Ops Ops() const {
    return {[this](const std::string& p) { return FullPath(p); },
            [this](const std::string& p) { return LongPath(p); }};
  }

  Result<std::string> FullPath(const std::string& path) const {
    // A verbatim path skips all normalization, even the slash conversion.
    if (path.starts_with(R"(\\?\)")) return path;
    std::string q = path;
    std::replace(q.begin(), q.end(), '/', '\\');
    if (q.starts_with(R"(\\.\)") || q.starts_with(R"(\??\)")) return q;
    std::string root, rest;
    if (q.starts_with(R"(\\)")) {
      size_t host_end = q.find('\\', 2);
      size_t share_end = host_end == std::string::npos ? std::string::npos : q.find('\\', host_end + 1);
      // Host and share together form the root, so `..` cannot climb out of the share.
      root = q.substr(0, share_end);
      rest = share_end == std::string::npos ? "" : q.substr(share_end);
    } else if (q.size() >= 2 && q[1] == ':') {
      const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(q[0])));
      if (q.size() > 2 && q[2] == '\\') {
        root = q.substr(0, 2);
        rest = q.substr(2);
      } else {
        // `D:x` is relative to that drive's own directory: with `D:\src` recorded it becomes
        // `D:\src\x`, otherwise `D:\x`.
        std::string base = DriveDir(drive);
        root = base.substr(0, 2);
        rest = base.substr(2) + "\\" + q.substr(2);
      }
    } else if (q.starts_with('\\')) {
      root = cwd.substr(0, 2);
      rest = q;
    } else {
      root = cwd.substr(0, 2);
      rest = cwd.substr(2) + "\\" + q;
    }
    const bool trailing = q.ends_with('\\') && !rest.empty();
    std::vector<std::string> parts;
    for (size_t i = 0; i <= rest.size();) {
      size_t j = rest.find('\\', i);
      if (j == std::string::npos) j = rest.size();
      std::string part = rest.substr(i, j - i);
      i = j + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
      // A component made up of dots and spaces alone, such as `...`, is empty by now and vanishes.
      // The `..` test has to come before the stripping, which would erase it.
      if (!part.empty()) parts.push_back(part);
    }
    // A trailing separator turns the device reading off. Otherwise the directory is dropped and
    // the leaf cut at its first dot or colon, so a reserved `NUL .txt` gives `\\.\NUL`.
    if (!trailing && !parts.empty() && win::IsReservedLeaf(parts.back())) {
      std::string device = parts.back().substr(0, parts.back().find_first_of(".:"));
      while (device.back() == ' ') device.pop_back();
      return R"(\\.\)" + device;
    }
    std::string out = root + "\\";
    for (size_t k = 0; k < parts.size(); ++k) {
      if (k > 0) out += '\\';
      out += parts[k];
    }
    if (trailing && !parts.empty()) out += '\\';
    return out;
  }

  Result<std::string> LongPath(const std::string& path) const {
    // Looked up by the path as passed, before the prefix is removed or case folded.
    if (auto it = long_path_failures.find(path); it != long_path_failures.end()) {
      return Fail(Error::Typed(it->second));
    }
    std::string prefix;
    std::string p = path;
    if (p.starts_with(R"(\\?\)")) {
      prefix = R"(\\?\)";
      p = p.substr(4);
    }
    std::vector<std::string> parts;
    for (size_t i = 0; i <= p.size();) {
      size_t j = p.find('\\', i);
      if (j == std::string::npos) j = p.size();
      parts.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    std::string out = parts[0];
    if (!existing.contains(Upper(out + "\\"))) {
      return Fail(Error::Typed(
          win::SystemError{win::kErrorPathNotFound, "The system cannot find the path specified."}));
    }
    for (size_t k = 1; k < parts.size(); ++k) {
      if (parts[k].empty()) continue;
      std::string name = parts[k];
      const std::string here = out.size() == 2 ? out + "\\" : out;
      // The parent part of the key is already expanded, so a nested alias is keyed under long
      // names: `C:\PROGRAM FILES\MICROS~1`, not `C:\PROGRA~1\MICROS~1`.
      const std::string key = Upper(Join(here, name));
      if (auto alias = short_names.find(key); alias != short_names.end()) name = alias->second;
      std::string next = Join(here, name);
      if (!existing.contains(Upper(next))) {
        // A missing final name reports file-not-found and a missing folder before it
        // path-not-found. For `C:\a\b\` the parts end in an empty string, so `b` at index 2 of 4
        // still counts as last.
        const bool last = k + 1 == parts.size() || (k + 2 == parts.size() && parts.back().empty());
        return Fail(Error::Typed(win::SystemError{
            last ? win::kErrorFileNotFound : win::kErrorPathNotFound,
            last ? "The system cannot find the file specified."
                 : "The system cannot find the path specified."}));
      }
      out = next;
    }
    if (out.size() == 2) out += '\\';
    return prefix + out;
  }

 private:
  static std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  static std::string Join(const std::string& dir, const std::string& name) {
    return dir.ends_with('\\') ? dir + name : dir + "\\" + name;
  }
  std::string DriveDir(char drive) const {
    // The drive of cwd takes precedence over an entry for the same letter in drive_dirs.
    if (std::toupper(static_cast<unsigned char>(cwd[0])) == drive) return cwd;
    if (auto it = drive_dirs.find(drive); it != drive_dirs.end()) return it->second;
    return std::string(1, drive) + ":\\";
  }
};

}  // namespace yeld::pathutil::testing
