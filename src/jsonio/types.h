// The value types beyond the standard ones that records hold; their JSON form is in codec.h.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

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

// A string that records rarely set, kept behind one pointer: an empty one costs a pointer
// instead of a whole string. It reads, compares and is written as a std::string is (an empty one
// is the null pointer, so a copy of an empty one allocates nothing); copies are deep.
class BoxedString {
 public:
  BoxedString() = default;
  BoxedString(const std::string& v) { assign(v); }
  BoxedString(std::string&& v) { assign(std::move(v)); }
  BoxedString(std::string_view v) { assign(std::string(v)); }
  BoxedString(const char* v) { assign(std::string(v)); }
  BoxedString(const BoxedString& other) { assign(other.str()); }
  BoxedString(BoxedString&&) noexcept = default;
  BoxedString& operator=(const BoxedString& other) {
    if (this != &other) assign(other.str());
    return *this;
  }
  BoxedString& operator=(BoxedString&&) noexcept = default;
  BoxedString& operator=(const std::string& v) {
    assign(v);
    return *this;
  }
  BoxedString& operator=(std::string&& v) {
    assign(std::move(v));
    return *this;
  }
  BoxedString& operator=(std::string_view v) {
    assign(std::string(v));
    return *this;
  }
  BoxedString& operator=(const char* v) {
    assign(std::string(v));
    return *this;
  }
  ~BoxedString() = default;

  bool empty() const { return p_ == nullptr; }
  size_t size() const { return p_ ? p_->size() : 0; }
  void clear() { p_.reset(); }
  const std::string& str() const { return p_ ? *p_ : none(); }
  const char* c_str() const { return str().c_str(); }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }

  friend bool operator==(const BoxedString& a, const BoxedString& b) { return a.str() == b.str(); }
  friend bool operator==(const BoxedString& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const BoxedString& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const BoxedString& a, const char* b) { return a.str() == b; }

 private:
  static const std::string& none() {
    static const std::string empty;
    return empty;
  }
  void assign(const std::string& v) {
    if (v.empty()) {
      p_.reset();
    } else if (p_) {
      *p_ = v;
    } else {
      p_ = std::make_unique<std::string>(v);
    }
  }
  void assign(std::string&& v) {
    if (v.empty()) {
      p_.reset();
    } else if (p_) {
      *p_ = std::move(v);
    } else {
      p_ = std::make_unique<std::string>(std::move(v));
    }
  }

  std::unique_ptr<std::string> p_;
};

// A list that records rarely fill, kept behind one pointer: an empty one costs a pointer instead
// of a whole vector. It reads, compares and is written as a std::vector is (null and `[]` both
// read as empty, and an empty one is written as `[]`); copies are deep. Edit() gives the vector
// itself for changes the few members here do not cover.
template <class T>
class BoxedVector {
 public:
  using value_type = T;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;
  using size_type = size_t;

  BoxedVector() = default;
  BoxedVector(const std::vector<T>& v) { assign(std::vector<T>(v)); }
  BoxedVector(std::vector<T>&& v) { assign(std::move(v)); }
  BoxedVector(std::initializer_list<T> v) { assign(std::vector<T>(v)); }
  BoxedVector(const BoxedVector& other) { assign(std::vector<T>(other.list())); }
  BoxedVector(BoxedVector&&) noexcept = default;
  BoxedVector& operator=(const BoxedVector& other) {
    if (this != &other) assign(std::vector<T>(other.list()));
    return *this;
  }
  BoxedVector& operator=(BoxedVector&&) noexcept = default;
  BoxedVector& operator=(const std::vector<T>& v) {
    assign(std::vector<T>(v));
    return *this;
  }
  BoxedVector& operator=(std::vector<T>&& v) {
    assign(std::move(v));
    return *this;
  }
  BoxedVector& operator=(std::initializer_list<T> v) {
    assign(std::vector<T>(v));
    return *this;
  }
  ~BoxedVector() = default;

  bool empty() const { return !p_ || p_->empty(); }
  size_t size() const { return p_ ? p_->size() : 0; }
  const std::vector<T>& list() const { return p_ ? *p_ : none(); }
  operator const std::vector<T>&() const { return list(); }
  const_iterator begin() const { return list().begin(); }
  const_iterator end() const { return list().end(); }
  // An empty list stays without a vector while it is walked.
  iterator begin() { return p_ ? p_->begin() : spare().begin(); }
  iterator end() { return p_ ? p_->end() : spare().end(); }
  const T& operator[](size_t i) const { return (*p_)[i]; }
  T& operator[](size_t i) { return (*p_)[i]; }
  const T& at(size_t i) const { return list().at(i); }
  T& at(size_t i) { return Edit().at(i); }
  const T& front() const { return p_->front(); }
  const T& back() const { return p_->back(); }
  void clear() { p_.reset(); }
  void reserve(size_t n) { Edit().reserve(n); }
  void push_back(const T& v) { Edit().push_back(v); }
  void push_back(T&& v) { Edit().push_back(std::move(v)); }
  template <class... A>
  T& emplace_back(A&&... args) {
    return Edit().emplace_back(std::forward<A>(args)...);
  }

  std::vector<T>& Edit() {
    if (!p_) p_ = std::make_unique<std::vector<T>>();
    return *p_;
  }

  friend bool operator==(const BoxedVector& a, const BoxedVector& b) { return a.list() == b.list(); }
  friend bool operator==(const BoxedVector& a, const std::vector<T>& b) { return a.list() == b; }

 private:
  static const std::vector<T>& none() {
    static const std::vector<T> empty;
    return empty;
  }
  // Never given an element: its iterators only mark an empty range.
  static std::vector<T>& spare() {
    static std::vector<T> empty;
    return empty;
  }
  void assign(std::vector<T>&& v) {
    if (v.empty()) {
      p_.reset();
    } else {
      p_ = std::make_unique<std::vector<T>>(std::move(v));
    }
  }

  std::unique_ptr<std::vector<T>> p_;
};

}  // namespace yeld::jsonio

template <>
struct fmt::formatter<yeld::jsonio::BoxedString> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const yeld::jsonio::BoxedString& v, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(v.str()), ctx);
  }
};

