// A folder as the names of per-user objects tied to it (the daemon's mutex, events and pipe) hash
// it, so that every spelling of one folder gives one name.
#pragma once

#include <string>

namespace yeld::pathutil {

// Links resolved (the path as given when that fails), cleaned, and upper-cased where names
// ignore case.
std::string InstancePath(const std::string& dir);

}  // namespace yeld::pathutil
