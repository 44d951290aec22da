// Member edits of YAML configuration files that keep every byte outside the edited members.
// The reader takes the block and flow forms that configuration files use (mappings, sequences,
// plain, quoted and block scalars, comments, anchors, aliases, tags and merge keys) and keeps the
// byte range of every node; an edit is a few splices of the file's text. What it cannot
// reproduce safely it refuses: more than one document, a root that is not a mapping, and
// anchors, aliases or merge keys on the way to an edited member.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "integrate/json/json.h"

namespace yeld::integrate {

// The plain JSON meaning of a YAML document whose root is a mapping (an empty text reads as {}).
Result<std::string> YAMLJSON(std::string_view bytes);
// The edits applied to the file's bytes (without a byte-order mark): whether they change what
// the file means at all, and whether the edited text, read again, means what they ask (or why it
// cannot be read). Only the members the edits can touch are worked out where nothing in the
// file ties members together.
struct YAMLEdit {
  std::string text;
  bool changed = false;
  Error meaning;
  bool same = true;
};
Result<YAMLEdit> EditYAMLMeaning(std::string_view bytes, std::span<const ConfigEdit> edits);
// The edits applied to the file's bytes (without a byte-order mark).
Result<std::string> EditYAML(std::string_view bytes, std::span<const ConfigEdit> edits);

}  // namespace yeld::integrate
