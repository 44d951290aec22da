// Errors are values. An Error is either empty (success) or holds a message, the causes it
// wraps and, for a typed error, the record it was made from. Sentinels are ordinary Errors
// compared by identity: every copy of one shares its representation.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace yeld {

class [[nodiscard]] Error {
 public:
  // What a sentinel is made of, with no code run at start: a text, or a function that builds
  // the error (its text from others, its causes). It is built once, the first time the text or
  // the causes of an Error made from it are asked for, and kept for the life of the program.
  // Define it constinit at namespace scope; every Error made from it is one error value.
  class Sentinel {
   public:
    using Make = Error (*)();
    constexpr explicit Sentinel(const char* text) : text_(text) {}
    constexpr explicit Sentinel(Make make) : make_(make) {}
    Sentinel(const Sentinel&) = delete;
    Sentinel& operator=(const Sentinel&) = delete;

   private:
    friend class Error;
    const Error& built() const;
    const char* text_ = nullptr;
    Make make_ = nullptr;
    mutable std::atomic<const Error*> built_{nullptr};
  };

  Error() = default;
  explicit Error(std::string message);
  Error(std::string message, std::vector<Error> causes);
  // The sentinel's error. Made at compile time: a namespace-scope `const Error` made this way
  // needs no code at start.
  constexpr explicit Error(const Sentinel& sentinel) : sentinel_(&sentinel) {}
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  // A moved-from Error is empty, whatever it was made from.
  Error(Error&& other) noexcept
      : rep_(std::move(other.rep_)), sentinel_(std::exchange(other.sentinel_, nullptr)) {}
  Error& operator=(Error&& other) noexcept {
    rep_ = std::move(other.rep_);
    sentinel_ = std::exchange(other.sentinel_, nullptr);
    return *this;
  }
  ~Error() = default;

  // A typed error. T must provide `std::string Message() const`; it may provide
  // `std::vector<Error> Causes() const` for the errors it wraps.
  template <class T>
  static Error Typed(T value);

  explicit operator bool() const { return rep_ != nullptr || sentinel_ != nullptr; }
  bool ok() const { return !static_cast<bool>(*this); }

  // The full text ("" for success).
  const std::string& Message() const;
  // The errors this one wraps directly.
  const std::vector<Error>& Causes() const;
  // True when both are the same error value (copies of one Error), as sentinels are compared.
  bool SameAs(const Error& other) const {
    if (sentinel_ != nullptr) return sentinel_ == other.sentinel_;
    return rep_ != nullptr && rep_ == other.rep_;
  }

  // The typed record when this very error (not its causes) was made by Typed<T>.
  template <class T>
  const T* Get() const {
    const Rep* rep = held();
    if (!rep || !rep->type || *rep->type != typeid(T)) return nullptr;
    return static_cast<const T*>(rep->typed.get());
  }

 private:
  struct Rep {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const void> typed;
    const std::type_info* type = nullptr;
  };
  // The representation, built from the sentinel for an Error made from one.
  const Rep* held() const { return sentinel_ ? sentinel_->built().held() : rep_.get(); }

  std::shared_ptr<const Rep> rep_;
  // Set, and rep_ empty, for an Error made from a sentinel: the sentinel is its identity.
  const Sentinel* sentinel_ = nullptr;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for the failing side of a Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

namespace error_detail {
template <class T>
concept HasCauses = requires(const T& t) {
  { t.Causes() } -> std::convertible_to<std::vector<Error>>;
};
}  // namespace error_detail

template <class T>
Error Error::Typed(T value) {
  Error err;
  auto rep = std::make_shared<Rep>();
  rep->message = value.Message();
  if constexpr (error_detail::HasCauses<T>) {
    for (auto& c : value.Causes()) {
      if (c) rep->causes.push_back(c);
    }
  }
  rep->typed = std::make_shared<const T>(std::move(value));
  rep->type = &typeid(T);
  err.rep_ = std::move(rep);
  return err;
}

// A new error with a formatted message.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// "context: cause", wrapping cause. An empty cause gives an empty result.
Error Wrap(const Error& cause, std::string_view context);

// Wrap with a formatted context.
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// True when err is target, or wraps it at any depth.
bool Is(const Error& err, const Error& target);

// The first typed record of type T found in err or its causes, depth first; nullptr if none.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const T* t = err.Get<T>()) return t;
  for (const auto& c : err.Causes()) {
    if (const T* t = As<T>(c)) return t;
  }
  return nullptr;
}

// Joins the non-empty errors of one batch: their texts one per line; each stays testable.
// No error at all gives an empty result.
Error Join(std::vector<Error> errs);
// Join, leaving out an error whose text an earlier one already gave: steps that read the same
// broken file fail alike, and the reader is told once.
Error JoinDistinct(std::vector<Error> errs);

}  // namespace yeld
