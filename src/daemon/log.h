// The daemon log yeldd.log: one line per call, each beginning with the local date and time. The
// file is turned over to yeldd.log.1 once it is larger than 1 MiB. Several processes append to
// it; each line is one open-append-close, and a line that cannot be written is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "timeutil/time.h"

namespace yeld::daemon {

inline constexpr int64_t kLogRotateBytes = 1 << 20;

class Log {
 public:
  explicit Log(std::string path, std::function<Time()> now = nullptr);
  // Writes "<yyyy/mm/dd hh:mm:ss> <message>\n"; never fails.
  void Line(std::string_view message);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::function<Time()> now_;
  std::mutex mu_;
};

// The rate-limited reporting of repeated failures: the same text under the same key is logged
// at most once per 600 seconds; clear makes the next failure under the key be logged at once.
class ErrorLog {
 public:
  ErrorLog(Log* log, std::function<Time()> now) : log_(log), now_(std::move(now)) {}
  void Report(const std::string& key, const std::string& text);
  void Clear(const std::string& key);

 private:
  struct Entry {
    std::string text;
    Time at{};
  };
  Log* log_;
  std::function<Time()> now_;
  std::map<std::string, Entry> last_;
};

}  // namespace yeld::daemon
