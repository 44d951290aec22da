// Several hosts' plans for one file made into one plan in which every file is written at most
// once. Plans of one owned file (a managed asset, a shared registration) are merged into one
// owners plan and planned again; changes of one configuration file are combined member by
// member, refused unless the result means exactly the file as read plus every host's edits and
// keeps its byte-order mark and every comment; Markdown instruction files combine the hosts'
// marked blocks as text edits. Composition reads and writes no file and refuses the whole plan
// on any conflict, naming the file.
#pragma once

#include <string>
#include <vector>

#include "integrate/engine/engine.h"

namespace yeld::integrate {

// The concatenated plans of several hosts, composed; the input is left as it is.
Result<Plan> ComposeAgentChanges(const Plan& changes);

// The one text edit that turns old into new (longest common prefix, then suffix).
ComposeTextEdit ComposeTextDiff(std::string_view old_text, std::string_view new_text);
// The edits applied to text, sorted by start (equal starts in the order given); overlapping
// edits fail ("TOML text edits overlap; use independent blocks").
Result<std::string> ComposeTOMLText(std::string_view text, std::vector<ComposeTextEdit> edits);
// Every comment of a text in the given format ("jsonc", "yaml", "toml"), trimmed, with its count;
// the begin and end lines of the system's own TOML blocks are not counted.
Result<std::map<std::string, int>> ComposeComments(std::string_view text, const std::string& format);

}  // namespace yeld::integrate
