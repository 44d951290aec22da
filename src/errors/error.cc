/*
 * Builds errors as a message plus a list of causes, which together form a tree. Wrap and the joins
 * add a level that keeps the originals, so Is can still find a sentinel deep inside. An empty
 * Error means success and is dropped or passed through.
 */
#include "errors/error.h"

#include <algorithm>

namespace yeld {

namespace {
// Message and Causes return references, so an empty Error needs lasting objects to refer to.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error::Error(std::string message) : Error(std::move(message), {}) {}

Error::Error(std::string message, std::vector<Error> causes) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  for (auto& c : causes) {
    if (c) rep->causes.push_back(std::move(c));
  }
  rep_ = std::move(rep);
}

const std::string& Error::Message() const {
  const Rep* rep = held();
  return rep ? rep->message : kEmpty;
}

const std::vector<Error>& Error::Causes() const {
  const Rep* rep = held();
  return rep ? rep->causes : kNoCauses;
}

const Error& Error::Sentinel::built() const {
  if (const Error* done = built_.load(std::memory_order_acquire)) return *done;
  auto made = std::make_unique<const Error>(make_ ? make_() : Error(std::string(text_)));
  const Error* expected = nullptr;
  // Two threads may build it at once: the first one kept is the one every caller sees.
  if (built_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
    return *made.release();
  }
  // A failed exchange has put the winner's pointer into expected; the local copy is freed by its
  // unique_ptr.
  return *expected;
}

Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return Error();
  std::string msg(context);
  msg += ": ";
  msg += cause.Message();
  return Error(std::move(msg), {cause});
}

bool Is(const Error& err, const Error& target) {
  // Two empty errors do not match each other.
  if (!err || !target) return false;
  if (err.SameAs(target)) return true;
  for (const auto& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> present;
  std::string msg;
  for (auto& e : errs) {
    if (!e) continue;
    if (!present.empty()) msg += '\n';
    // The text has to be read before the error is moved away below. "a", empty and "b" give
    // "a\nb".
    msg += e.Message();
    present.push_back(std::move(e));
  }
  if (present.empty()) return Error();
  return Error(std::move(msg), std::move(present));
}

Error JoinDistinct(std::vector<Error> errs) {
  std::vector<Error> distinct;
  for (auto& e : errs) {
    if (!e) continue;
    const std::string text = e.Message();
    const bool said = std::any_of(distinct.begin(), distinct.end(),
                                  [&](const Error& seen) { return seen.Message() == text; });
    if (!said) distinct.push_back(std::move(e));
  }
  // A lone survivor is returned as it is, without an extra level: "a" and "a" give the first "a"
  // itself.
  if (distinct.size() == 1) return std::move(distinct.front());
  return Join(std::move(distinct));
}

}  // namespace yeld
