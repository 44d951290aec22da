// The agent coverage document of `yeld init --show --format markdown`: a generated Markdown page
// (fixed Chinese text) with one table per integration method listing each host's support of
// five capabilities and the target each support applies to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "hook/hook.h"
#include "i18n/localizer.h"

namespace yeld::setup {

// The document for the named agents that the host table holds, in the table's order; names it
// does not hold and repeated names add nothing.
std::string CoverageMarkdown(const std::vector<std::string>& agents);

// One support cell: the level word, then the escaped detail and target text, joined by "<br>".
std::string CoverageSupport(const hook::Support& support, const hook::Target& fallback);

// The text escaped for HTML and then for a Markdown table cell (\\, \|, line breaks as <br>).
std::string MarkdownCell(std::string_view text);

// --format must be "text" or "markdown", and given explicitly only with --show.
Error ValidateShowFormat(const i18n::Localizer& loc, bool format_given, const std::string& format, bool show);

}  // namespace yeld::setup
