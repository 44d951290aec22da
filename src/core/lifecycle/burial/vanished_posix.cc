// Linux has no look-up by file ID, so an object sent to the freedesktop.org Trash is recognised
// by the Trash's own record: a ".trashinfo" whose Path names the item's path, beside an entry in
// "files" that still has the item's identity (a move into the Trash of the same file system keeps
// it). The Trashes searched are those a move could have used: the home Trash and the item's
// volume's ".Trash/$uid" and ".Trash-$uid".
#include <unistd.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/burial/vanished.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"
#include "procrun/env.h"

namespace yeld::lifecycle {

using namespace internal;

namespace {

namespace stdfs = std::filesystem;

stdfs::path native(const std::string& utf8) {
  return stdfs::path(std::u8string(utf8.begin(), utf8.end()));
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexDigit(text[i + 1]);
      int lo = hexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The original path a ".trashinfo" records, made absolute against the Trash's top folder.
std::string recordedPath(const std::string& info, const std::string& top) {
  std::ifstream in(native(info), std::ios::binary);
  std::string line;
  bool section = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "[Trash Info]") {
      section = true;
      continue;
    }
    if (section && line.starts_with("Path=")) {
      std::string path = unescape(std::string_view(line).substr(5));
      if (!path.empty() && path.front() != '/') path = pathutil::Join({top, path});
      return pathutil::Clean(path);
    }
  }
  return std::string();
}

struct TrashDir {
  std::string dir;
  std::string top;  // what relative Path keys are relative to
};

std::vector<TrashDir> trashDirs(const ledger::Item& item) {
  const procrun::Env& env = procrun::ProcessEnv();
  std::vector<TrashDir> dirs;
  std::string data = env.Get("XDG_DATA_HOME");
  if (data.empty() || data.front() != '/') {
    std::string home = env.Get("HOME");
    if (!home.empty() && home.front() == '/') data = pathutil::Join({home, ".local/share"});
  }
  if (!data.empty()) dirs.push_back({pathutil::Join({data, "Trash"}), "/"});
  std::string top = item.Identity->Volume.empty() ? pathutil::VolumeRoot(item.Path)
                                                  : item.Identity->Volume;
  if (!top.empty()) {
    top = pathutil::Clean(top);
    const std::string uid = std::to_string(::geteuid());
    dirs.push_back({pathutil::Join({top, ".Trash", uid}), top});
    dirs.push_back({pathutil::Join({top, ".Trash-" + uid}), top});
  }
  return dirs;
}

// Every entry of one Trash: the original path its ".trashinfo" records, with its object's path.
std::multimap<std::string, std::string> readBin(const TrashDir& trash) {
  std::multimap<std::string, std::string> entries;
  std::error_code ec;
  stdfs::directory_iterator it(native(pathutil::Join({trash.dir, "info"})), ec);
  if (ec) return entries;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::u8string raw = it->path().filename().u8string();
    std::string name(raw.begin(), raw.end());
    constexpr std::string_view kExt = ".trashinfo";
    if (name.size() <= kExt.size() || !name.ends_with(kExt)) continue;
    std::string recorded = recordedPath(pathutil::Join({trash.dir, "info", name}), trash.top);
    if (recorded.empty()) continue;
    std::string entry = name.substr(0, name.size() - kExt.size());
    entries.emplace(std::move(recorded), pathutil::Join({trash.dir, "files", entry}));
  }
  return entries;
}

}  // namespace

bool foundInRecycleBin(const Service& s, const ledger::Item& item, RecycleBinIndex* index) {
  if (!item.Identity) return false;
  RecycleBinIndex once;
  if (!index) index = &once;
  const std::string wanted = pathutil::Clean(item.Path);
  for (const TrashDir& trash : trashDirs(item)) {
    auto bin = index->bins.find(trash.dir);
    if (bin == index->bins.end()) bin = index->bins.emplace(trash.dir, readBin(trash)).first;
    auto [first, last] = bin->second.equal_range(wanted);
    for (auto it = first; it != last; ++it) {
      auto there = s.FS->Identify(it->second);
      if (there && *there == *item.Identity) return true;
    }
  }
  return false;
}

}  // namespace yeld::lifecycle
