/*
 * Supplies the commented TOML text that documents the configuration keys and shows their defaults.
 * It is one constant, handed out as a view without parsing or allocation.
 */
#include "config/config.h"

namespace yeld::config {

// The view points at static storage, so it stays valid for the whole run and callers need not copy
// it. Its length counts bytes, not characters: the four Chinese characters in the first line take
// twelve bytes in UTF-8.
std::string_view Template() {
  // A raw literal, so quotes and backslashes stand as they are, but a closing parenthesis directly
  // followed by a double quote would end it early. The text starts right after the opening
  // parenthesis, which avoids a blank first line. codex_windows_shell has to stay above the first
  // table header: in TOML a key after a header belongs to that table, so below [graveyard] it
  // would be read as a graveyard key. The text promises to show the defaults, so a default changed
  // in the program has to be changed here as well.
  static constexpr std::string_view kTemplate = R"(# Cairnbox (石冢匣子) configuration.
# Every key is optional; this file shows the defaults.
# Documentation: https://cairnbox.dev/docs/configuration

# The shell in which the Codex host runs commands on this Windows machine: bash or powershell.
# Unset means ambiguous Windows shell commands pass through the delete guard.
# codex_windows_shell = "powershell"

[graveyard]
# What happens when a lifespan runs out: graveyard moves the object into the graveyard,
# recycle hands it to the system Recycle Bin.
mode = "graveyard"
# Days a burial stays restorable before it is purged (1 to 3650).
retention_days = 7
# Largest total size of the graveyard before the oldest burials are purged first, for example
# 500MB, 5GB, 10GiB or 1024M. Empty, 0 or unlimited means no limit.
max_size = ""

[agent_shells]
# Declares that an agent host executes locally on this machine in the given shell: bash or
# powershell. The keys are the agent names the hook command uses; read by codex, codebuddy,
# codebuddy-ide and minimax-code. Agents left out pass ambiguous commands through and remote
# payloads stay skipped. Codex accepts either this table or codex_windows_shell; a conflict
# between the two is an error.
# codex = "powershell"
# codebuddy = "bash"
# codebuddy-ide = "powershell"
# minimax-code = "powershell"

[hooks]
# At session start also tell the agent what expires within 24 hours and what was buried lately.
session_summary = false
# Once per session, before the agent stops, list the files it created that have no lifespan and
# are not tracked by Git, and ask it to give scratch files a lifespan or bury them.
session_cleanup = true

[proposals]
# Automatic registration.
#   off:    only what an agent or you register gets a lifespan.
#   tiered: files the agent created in the session and containers it started get one directly
#           and you are told afterwards; anything else waits for your approval.
#   auto:   everything found gets a lifespan directly.
#   ask:    everything waits for your approval.
# In every mode Git-tracked files, dependencies, build output and caches are never registered.
mode = "off"

[update]
# Reads public release metadata at most once a day; no usage data is sent. Manual checks stay
# possible when this is off.
check = true

[telemetry]
enabled = true

[watch]
# Quiet interval before a folder-policy child is moved.
stable_window = "10m"
file_expiry = "quiet" # quiet or propose

[explorer]
# Show burial dates as Explorer labels without renaming files.
enabled = true
# Label tracked items in all other locations too.
everywhere = false
# Label inside Git work trees too.
in_git = false

[ui]
# auto, zh-CN, zh-TW, ja or en. auto follows YELD_LANG, the locale environment variables and
# the system's user-interface language.
language = "auto"
tray = true
taskbar = true

[notifications]
enabled = true
upcoming_digest = true
attention_alerts = true
space_milestones = true
space_milestone_mb = 500
)";
  return kTemplate;
}

}  // namespace yeld::config
