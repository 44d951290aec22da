#include "daemon/log.h"

#include <filesystem>

#include <fmt/format.h>

#include "core/fileio/fileio.h"
#include "pathutil/native.h"
#include "pathutil/pathutil.h"

namespace yeld::daemon {

namespace stdfs = std::filesystem;

Log::Log(std::string path, std::function<Time()> now) : path_(std::move(path)), now_(std::move(now)) {
  if (!now_) now_ = [] { return SystemClock().Now(); };
}

void Log::Line(std::string_view message) {
  const Civil c = Location::Local().CivilOf(now_());
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", c.year, c.month, c.day,
                                 c.hour, c.minute, c.second);
  line.append(message);
  line.push_back('\n');
  std::lock_guard lock(mu_);
  const stdfs::path p = pathutil::NativePath(path_);
  std::error_code ec;
  stdfs::create_directories(p.parent_path(), ec);
  if (ec) return;
  if (stdfs::is_regular_file(stdfs::symlink_status(p, ec))) {
    const auto size = stdfs::file_size(p, ec);
    if (!ec && static_cast<int64_t>(size) > kLogRotateBytes) {
      stdfs::rename(p, pathutil::NativePath(path_ + ".1"), ec);
    }
  }
  // Opened beneath its folder as a regular file only: a link in its place would have the daemon
  // append to whatever it points at, and a FIFO would hold the daemon until a reader came.
  auto folder = fileio::OpenFolder(pathutil::Dir(path_));
  if (!folder) return;
  auto file = folder->Open(pathutil::Base(path_), fileio::OpenMode::kCreateAppend);
  if (!file) return;
  (void)file->WriteAll(line);
}

void ErrorLog::Report(const std::string& key, const std::string& text) {
  const Time now = now_();
  auto it = last_.find(key);
  // An entry from the future (the clock was set back since) silences nothing.
  if (it != last_.end() && it->second.text == text && now >= it->second.at &&
      now - it->second.at < std::chrono::seconds(600)) {
    return;
  }
  last_[key] = Entry{text, now};
  log_->Line(key + ": " + text);
}

void ErrorLog::Clear(const std::string& key) { last_.erase(key); }

}  // namespace yeld::daemon
