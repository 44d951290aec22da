// The value types beyond the standard ones that records hold; their JSON form is in codec.h.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// An optional value kept behind one pointer, for members that records rarely set: an absent one
// costs a pointer instead of the whole value. Copies are deep; it reads and compares as an
// optional does, and converts to and from std::optional<T>.
template <class T>
class Boxed {
 public:
  using value_type = T;

  Boxed() = default;
  Boxed(std::nullopt_t) {}
  Boxed(const T& v) : p_(std::make_unique<T>(v)) {}
  Boxed(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
  Boxed(const std::optional<T>& v) {
    if (v) p_ = std::make_unique<T>(*v);
  }
  Boxed(std::optional<T>&& v) {
    if (v) p_ = std::make_unique<T>(std::move(*v));
  }
  Boxed(const Boxed& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this == &other) return *this;
    if (!other.p_) {
      p_.reset();
    } else if (p_) {
      *p_ = *other.p_;
    } else {
      p_ = std::make_unique<T>(*other.p_);
    }
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  ~Boxed() = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& value() { return *p_; }
  const T& value() const { return *p_; }
  template <class U>
  T value_or(U&& fallback) const {
    return p_ ? *p_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <class... A>
  T& emplace(A&&... args) {
    p_ = std::make_unique<T>(std::forward<A>(args)...);
    return *p_;
  }
  void reset() { p_.reset(); }
  operator std::optional<T>() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a.p_ == *b.p_);
  }
  friend bool operator==(const Boxed& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a.p_ == *b);
  }
  friend bool operator==(const Boxed& a, std::nullopt_t) { return !a.has_value(); }
  friend bool operator==(const Boxed& a, const T& b) { return a.has_value() && *a.p_ == b; }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace yeld::jsonio
