// A registered temporary folder for an agent: made inside the .yeld/tmp folder of the working
// directory's Git project, or outside Git in the system's temporary folder, and registered with
// a lifespan (source "mktemp"), so that it is buried when the lifespan runs out.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/ledger/records.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"
#include "procrun/env.h"
#include "timeutil/time.h"

namespace yeld::mcp {

inline constexpr size_t kMaxTempName = 128;

struct TempOptions {
  const procrun::Env* env = nullptr;
  // The system's temporary folder; the platform's when unset.
  std::function<Result<std::string>()> temp_dir;
};

struct TempFolder {
  // The folder made; empty when the registration failed and the folder was removed again.
  std::string path;
  std::optional<ledger::Item> item;
  // With an item: only audit-log failures.
  Error err;
};

// Refuses, before making anything, a cwd that is not an existing directory, a name longer than
// 128 bytes and a session longer than the metadata limit.
TempFolder MkTemp(const lifecycle::Service& s, Duration lifespan, const std::string& name,
                  const std::string& cwd, const std::string& session, const TempOptions& options);

// The name as a single safe file name: letters, digits, '.', '_' and '-' kept, anything else a
// '-', leading dots and hyphens dropped; "tmp" when nothing is left.
std::string TempBaseName(std::string_view name);

}  // namespace yeld::mcp
