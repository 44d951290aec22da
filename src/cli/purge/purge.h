// `yeld purge` (alias `cremate`): delete graves for good, those whose retention has passed or,
// after a preview and a confirmation, any selected ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/command/command.h"
#include "core/lifecycle/purge/purge.h"
#include "errors/error.h"
#include "i18n/localizer.h"

namespace yeld::cli::purge {

std::unique_ptr<Command> NewCmd();

struct Options {
  bool all = false;
  bool dryRun = false;
  bool json = false;
  bool yes = false;
  bool refs = false;  // references were given
};

// One run of the purge the command makes: a preview (dry run), then the real run limited to the
// burials the preview listed.
using Runner = std::function<lifecycle::PurgeResults(bool dryRun,
                                                     const std::set<int64_t>* previewed)>;

// The command once its service is open: the preview and the question when --all or references
// are given without --dry-run and --yes, then the run and its report.
Error Execute(const Options& opts, const Runner& run, const IO& io);

// The line of one purged, lost or confirmed grave.
std::string ResultLine(const lifecycle::GraveResult& r, const i18n::Localizer& loc, bool dryRun);

// --all together with references is refused before anything is opened.
Error checkArgs(bool all, const std::vector<std::string>& args, const i18n::Localizer& loc);

}  // namespace yeld::cli::purge
