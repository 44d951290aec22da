/*
 * Finds the user's folders on POSIX systems and supplies the file-system object and path
 * canonicalisation used there. KnownFolders combines two sources: lookups in userdirs, and entries
 * that UserDir picks from the user-dirs.dirs lines, with a default name under the home folder.
 * Folders that cannot be resolved are left out, so callers must not expect a fixed number of
 * entries.
 */
#include <sstream>
#include <string>
#include <vector>

#include "app/open.h"
#include "pathutil/pathutil.h"
#include "posixfs/posixfs.h"
#include "userdirs/userdirs.h"

namespace yeld::app {

namespace {

// The lines of the XDG user-dirs file, read once for all the folders it names.
std::vector<std::string> UserDirLines(const procrun::Env& env) {
  std::vector<std::string> lines;
  auto config = userdirs::platform::ConfigBase(env);
  // Without a configuration folder there are no lines, and UserDir then uses its fallback for each
  // key.
  if (!config) return lines;
  std::istringstream in(userdirs::platform::UserDirsText(pathutil::Join({*config, "user-dirs.dirs"})));
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

// One folder of the XDG user-dirs file ("$HOME/Documents"), or fallback under the home.
std::string UserDir(const std::vector<std::string>& lines, const std::string& home,
                    std::string_view key, std::string_view fallback) {
  for (const std::string& line : lines) {
    // The line must begin with the key, = and a quote, and end with a quote, so comments and
    // indented lines are passed over. A matched prefix also proves the line non-empty before
    // back() is called.
    if (line.rfind(std::string(key) + "=\"", 0) != 0 || line.back() != '"') continue;
    std::string value = line.substr(key.size() + 2, line.size() - key.size() - 3);
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    // Relative values are ignored. An entry equal to the home folder is the XDG way of switching
    // that folder off, and taking it would list the whole home as, say, the music folder. The
    // search then goes on with later lines.
    if (!value.empty() && value[0] == '/' && pathutil::Clean(value) != pathutil::Clean(home)) {
      return pathutil::Clean(value);
    }
  }
  return pathutil::Join({home, fallback});
}

}  // namespace

std::vector<std::pair<KnownFolder, std::string>> KnownFolders(const procrun::Env& env) {
  std::vector<std::pair<KnownFolder, std::string>> out;
  auto home = userdirs::platform::HomeBase(env);
  // Without a home the fallbacks have nothing to stand on, so the list is empty rather than
  // partial.
  if (!home || home->empty()) return out;
  using userdirs::platform::Known;
  // A failed lookup becomes an empty string, which add then drops.
  auto known = [&](Known which) {
    auto p = userdirs::platform::KnownFolder(which, env);
    return p ? *p : std::string();
  };
  auto add = [&](KnownFolder which, const std::string& path) {
    if (!path.empty()) out.emplace_back(which, path);
  };
  const std::vector<std::string> lines = UserDirLines(env);
  add(KnownFolder::kProfile, *home);
  add(KnownFolder::kDesktop, known(Known::Desktop));
  add(KnownFolder::kDocuments, UserDir(lines, *home, "XDG_DOCUMENTS_DIR", "Documents"));
  add(KnownFolder::kDownloads, known(Known::Downloads));
  add(KnownFolder::kPictures, known(Known::Pictures));
  add(KnownFolder::kScreenshots, known(Known::Screenshots));
  add(KnownFolder::kVideos, UserDir(lines, *home, "XDG_VIDEOS_DIR", "Videos"));
  add(KnownFolder::kMusic, UserDir(lines, *home, "XDG_MUSIC_DIR", "Music"));
  if (auto c = userdirs::platform::ConfigBase(env)) add(KnownFolder::kRoamingAppData, *c);
  if (auto d = userdirs::platform::DataBase(env)) add(KnownFolder::kLocalAppData, *d);
  add(KnownFolder::kPublic, UserDir(lines, *home, "XDG_PUBLICSHARE_DIR", "Public"));
  // Linux has no OneDrive folder.
  return out;
}

fs::FS& PlatformFS() {
  // Built on first use and shared from then on, so the returned reference stays valid for callers
  // that keep its address.
  static posixfs::FS fs;
  return fs;
}

Result<std::string> Canonical(const std::string& path) { return PlatformFS().RealPath(path); }

std::vector<Result<std::string>> CanonicalAll(const std::vector<std::string>& paths) {
  return PlatformFS().RealPaths(paths);
}

}  // namespace yeld::app
