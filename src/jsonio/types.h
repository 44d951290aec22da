// The value types beyond the standard ones that records hold; their JSON form is in codec.h.
#pragma once

#include <string>
#include <vector>

namespace yeld::jsonio {

// A list whose absence is kept apart from emptiness: it is null (written as `null`) while it has
// no entries and was never marked present, and `[]` once present and empty. Decoding `[]` marks
// it present; decoding `null` makes it null again.
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;

  bool IsNull() const { return this->empty() && !present_; }
  void SetPresent(bool present = true) { present_ = present; }
  void SetNull() {
    this->clear();
    present_ = false;
  }

  friend bool operator==(const List& a, const List& b) {
    return a.IsNull() == b.IsNull() &&
           static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }

 private:
  bool present_ = false;
};

// A JSON text kept exactly as it was read. Empty means absent; it is written compacted (as every
// JSON text the system writes), and an invalid text fails the encoding.
struct Raw {
  std::string bytes;

  bool empty() const { return bytes.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;
};

}  // namespace yeld::jsonio
