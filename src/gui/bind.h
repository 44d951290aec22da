// The page's calls: `window.yeld.<Object>.<Method>(...)` reaches the method of that name with
// its arguments as a JSON array, decoded by position. Every argument must be present, of its
// type and not null, and no argument may be extra, before the method runs; a refusal and a
// method's error are the call's error (the page's promise is rejected with its text), a reply
// is its JSON.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "gui/api.h"

namespace yeld::gui {

class Bindings {
 public:
  using Handler = std::function<Result<std::string>(const std::vector<jsonio::Value>& args)>;

  // The methods of the API under the object name "API".
  explicit Bindings(API& api);

  // The reply's JSON, or the error that rejects the call.
  Result<std::string> Call(std::string_view object, std::string_view method,
                           std::string_view args_json) const;
  // The bound objects and their method names, in byte order.
  std::map<std::string, std::vector<std::string>> Objects() const;

  void Add(std::string object, std::string method, Handler handler);

 private:
  std::map<std::string, std::map<std::string, Handler, std::less<>>, std::less<>> objects_;
};

}  // namespace yeld::gui
