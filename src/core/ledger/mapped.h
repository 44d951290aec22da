// A ledger file read in place, for a reader that only looks at its text once: on Linux the file's
// pages are mapped rather than copied into fresh memory, which costs more than reading them.
// One implementation per target (mapped_posix.cc, mapped_win.cc).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/ledger/store.h"
#include "errors/error.h"

namespace yeld::ledger {

class mappedText {
 public:
  mappedText() = default;
  explicit mappedText(std::string copy) : copy_(std::move(copy)) {}
  mappedText(mappedText&& other) noexcept { *this = std::move(other); }
  mappedText& operator=(mappedText&& other) noexcept;
  mappedText(const mappedText&) = delete;
  mappedText& operator=(const mappedText&) = delete;
  ~mappedText() { release(); }

  std::string_view Text() const {
    return map_ ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view(copy_);
  }

 private:
  friend Result<mappedText> mapData(const Store& s, std::string_view name);
  void release();

  void* map_ = nullptr;
  size_t size_ = 0;
  int fd_ = -1;
  std::string copy_;
};

// The text of the data directory's file `name`, with readData's refusals and errors: mapped
// where the file can be held unchanged while it is read, else read as readData reads it.
Result<mappedText> mapData(const Store& s, std::string_view name);

}  // namespace yeld::ledger
