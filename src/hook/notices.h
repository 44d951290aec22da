// What the dialects and the registry need of grave notices: the paths a tool call names and the
// grave-notice support each host gets. The notices themselves are told by the event handling.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hook/hook.h"
#include "jsonio/value.h"

namespace yeld::hook {

// The grave-notice support a host gets from its other capabilities.
Support graveNoticeSupport(std::string_view host, const Capabilities& declared);

struct FileReferences {
  std::vector<std::string> paths;
  bool writing = false;
};
// The paths a tool's input object names, by the tool's exact name.
FileReferences fileReferences(std::string_view tool, const jsonio::Value& input);

// The last member of an object with exactly this key; null for anything else.
const jsonio::Value* Member(const jsonio::Value& object, std::string_view key);
// The member's text when it is a non-empty string, else empty.
std::string NonEmptyString(const jsonio::Value& object, std::string_view key);

}  // namespace yeld::hook
