#pragma once

#include <cstddef>
#include <string>

namespace yeld::ledger {

// One large text's memory kept for the next text of store.json, so that the next write's text
// lands in pages this process has already touched rather than in fresh ones (at tens of thousands
// of items a fresh text costs more in first touches than in copying). A text that let go of is
// kept whole, with its capacity, when it is large enough to be worth it and larger than the one
// kept; its contents are never read again.
void keepSpareText(std::string&& text);
// The kept memory, cleared, when it has room for `size` bytes; otherwise an empty string, and
// the kept memory is let go of.
std::string takeSpareText(size_t size);
// Memory for a text of about `size` bytes made ahead and touched, then kept as the spare (unless
// the one kept has room already): for a caller that knows such a text comes next and has time
// on another thread meanwhile, so that the text is not made in fresh pages on the way to its
// write. The room is what a text read or made of that size is given.
void prepareSpareText(size_t size);

}  // namespace yeld::ledger
