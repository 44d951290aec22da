// One window per data directory: the first launch claims the instance id and listens for the
// launches after it, which hand over their arguments and end.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "procrun/env.h"

namespace yeld::desktop {

class InstanceServer {
 public:
  virtual ~InstanceServer() = default;
};

// Given the arguments of a later launch (on a thread of the server's own).
using HandOver = std::function<void(std::vector<std::string> args)>;

// Claims the id: the server of the first launch (its hand-over called for each later launch),
// or null after this launch's arguments were handed to the running one.
Result<std::unique_ptr<InstanceServer>> ClaimInstance(const std::string& id,
                                                      const std::string& data_dir,
                                                      const std::vector<std::string>& args,
                                                      const procrun::Env& env,
                                                      HandOver hand_over);

}  // namespace yeld::desktop
