// Which Git project holds a path and whether Git tracks it, asked just before an automatic item
// is buried. Answers are grouped so that Git is asked once per project and batch; a prepared
// batch also observes each project's index once and gives its answers cheap re-checks against
// the Git files' stamps. Every uncertain answer says tracked, with the reason in Err.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/lifecycle/model/service.h"
#include "errors/context.h"
#include "project/project.h"

namespace yeld::registration {

// The project root holding the path and whether Git tracks it; outside any project an empty root
// and false; a failed lookup gives false with its error.
lifecycle::OwnerAnswer Owner(const std::string& path, const project::Tools& tools = {});

// One answer per path, in order, each with a CurrentRoot check and no Current.
std::vector<lifecycle::Ownership> OwnerBatch(const Context& ctx,
                                             const std::vector<std::string>& paths,
                                             const project::Tools& tools = {});

// Discovers the paths' projects (once per directory), records each project path's root in
// groups, observes each project's index once, and returns the batch function bound to that.
lifecycle::OwnerBatchFunc PrepareOwners(const Context& ctx, const std::vector<std::string>& paths,
                                        std::map<std::string, std::string>& groups,
                                        const project::Tools& tools = {});

// Sets the service's Owner, OwnerBatch and PrepareOwners to the functions above.
void InstallOwners(lifecycle::Service& s, const project::Tools& tools = {});

}  // namespace yeld::registration
