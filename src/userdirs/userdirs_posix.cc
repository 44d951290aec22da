/*
 * Answers the platform questions on Linux from environment variables and, for the desktop,
 * downloads and pictures folders, from the XDG user-dirs file. KnownFolder starts from HOME, asks
 * UserDir for an entry and falls back to the usual name under the home. The bases are returned
 * without normalisation checks, which the portable code makes afterwards.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "userdirs/paths.h"
#include "userdirs/userdirs.h"

namespace yeld::userdirs::platform {
namespace {

// A relative value counts as unset, so DataBase and UserDir fall back to a place under the home;
// ConfigBase reports an error for one instead.
std::optional<std::string> Absolute(const Env& env, std::string_view name) {
  auto v = env.Lookup(name);
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return v;
}

// One entry of the XDG user-dirs file: XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::optional<std::string> UserDir(const Env& env, std::string_view key, const std::string& home) {
  std::string config = Absolute(env, "XDG_CONFIG_HOME").value_or(JoinPath(home, ".config"));
  std::istringstream in(UserDirsText(JoinPath(config, "user-dirs.dirs")));
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    // The character after the key must be '=', which keeps out longer names with the same
    // beginning. The size is tested before that character is read.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string value = line.substr(key.size() + 1);
    // The size test keeps a single quote mark from counting as both the opening and the closing
    // one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      // Dropping five characters removes $HOME and keeps the slash: with home /home/u,
      // $HOME/Fetched becomes /home/u/Fetched.
      value = home + value.substr(5);
    } else if (value.empty() || value[0] != '/') {
      continue;
    }
    // A user-dirs entry equal to the home itself means the folder is switched off.
    if (CleanPath(value) == CleanPath(home)) continue;
    // The search goes on, so the last usable entry wins; a later line that is passed over leaves
    // an earlier find in place.
    found = CleanPath(value);
  }
  return found;
}

}  // namespace

std::string UserDirsText(const std::string& path) {
  constexpr size_t kLimit = 64 * 1024;
  // O_NONBLOCK lets the open return at once on a FIFO without a writer, and the regular-file test
  // below then skips the reading. O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return "";
  std::string text;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      // Reading ends with the chunk that crosses the limit, so a huge file costs little memory.
      // Exactly 65536 bytes are accepted; 65537 give empty text.
      if (text.size() > kLimit) break;
    }
  }
  close(fd);
  return text.size() > kLimit ? "" : text;
}

Result<std::string> DataBase(const Env& env) {
  if (auto v = Absolute(env, "XDG_DATA_HOME")) return *v;
  auto home = env.Get("HOME");
  if (home.empty()) return Fail(Error("neither $XDG_DATA_HOME nor $HOME are defined"));
  return JoinPath(home, ".local", "share");
}

Result<std::string> ConfigBase(const Env& env) {
  auto v = env.Get("XDG_CONFIG_HOME");
  if (!v.empty()) {
    if (v[0] != '/') return Fail(Error("path in $XDG_CONFIG_HOME is relative"));
    return v;
  }
  auto home = env.Get("HOME");
  if (home.empty()) return Fail(Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return JoinPath(home, ".config");
}

Result<std::string> HomeBase(const Env& env) {
  auto home = env.Get("HOME");
  if (home.empty()) return Fail(Error("$HOME is not defined"));
  return home;
}

Result<std::string> KnownFolder(Known which, const Env& env) {
  auto home = HomeBase(env);
  if (!home) return home;
  switch (which) {
    case Known::Desktop:
      return UserDir(env, "XDG_DESKTOP_DIR", *home).value_or(JoinPath(*home, "Desktop"));
    case Known::Downloads:
      return UserDir(env, "XDG_DOWNLOAD_DIR", *home).value_or(JoinPath(*home, "Downloads"));
    case Known::Pictures:
      return UserDir(env, "XDG_PICTURES_DIR", *home).value_or(JoinPath(*home, "Pictures"));
    case Known::Screenshots:
      // This error is what sends Screenshots on to the pictures folder.
      return Fail(Error("the desktop has no screenshots folder of its own"));
    case Known::Programs: {
      auto base = DataBase(env);
      if (!base) return base;
      return JoinPath(*base, "applications");
    }
  }
  return Fail(Error("unknown folder"));
}

std::string ProgramsUnderHome(std::string_view home) {
  return JoinPath(home, ".local", "share", "applications");
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace yeld::userdirs::platform

namespace yeld::userdirs {
char Separator() { return '/'; }
// ReceiptPath therefore hashes the path with its letter case kept.
bool NamesIgnoreCase() { return false; }
}  // namespace yeld::userdirs

namespace yeld::userdirs::platform {
const char* LocalDataVariable() { return "XDG_DATA_HOME"; }
std::string LocalDataUnderHome(std::string_view home) { return JoinPath(home, ".local", "share"); }
}  // namespace yeld::userdirs::platform
