// A quick check of JSON text that the stream reader (jsonio::Reader) would skip, for reads that
// only need to know a long value is well formed, such as the items array of store.json when
// only its notices are wanted. It is conservative: what it accepts the reader accepts, and reads
// to the same end, while some texts the reader accepts (fractions and exponents, long numbers,
// deep nesting) it leaves to the reader, whose verdict then stands.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonio/reader.h"

namespace yeld::ledger {

// The end of the one JSON value that begins at `at` (white space before it aside), or npos when
// the check does not vouch for it.
size_t wellFormedValueEnd(std::string_view text, size_t at);

// For checking a long array in parts: from `at`, just after the array's opening bracket or after
// a comma between two of its elements, the elements and the commas between them up to `stop`.
// True when the part reads as whole elements and ends at `stop` on a comma (last false) or, with
// `last`, on the array's closing bracket, whose position goes to *close.
bool wellFormedElements(std::string_view text, size_t at, size_t stop, bool last, size_t* close);

// Where a long array whose opening bracket stands at `open` might be cut for checking in `parts`
// parts: positions just after commas that likely stand between two elements, in order; the
// first is open + 1. Only a guess: the parts' own checks tell whether each cut was right.
std::vector<size_t> likelyElementCuts(std::string_view text, size_t open, size_t parts);

// Where a text's one items array stands: from its opening bracket to just past its closing one.
struct itemsSpan {
  size_t begin = 0;
  size_t end = 0;
};

// store.json's text with the value of each top-level "items" member replaced by an empty array,
// when the check vouches for the whole text (a long items array checked in parts on `threads`):
// the stream reader's verdict on what is left is then its verdict on the whole text, of which it
// would only have skipped the items. Empty when the check does not vouch for the text or there
// are no items to leave out. Where exactly one array was left out, its place goes to *span.
std::string textWithoutItems(std::string_view text, const jsonio::Parallel& threads,
                             itemsSpan* span = nullptr);

// What textWithoutItems gives for a text it was seen to vouch for, its items at `span`, without
// checking them again: for the very bytes it was seen to vouch for. Empty when `span` cannot be
// the place of an array in `text` (out of its bounds, not at brackets).
std::string textAroundItems(std::string_view text, itemsSpan span);

struct State;
// The proposals, projects and receipts of store.json's text as the notices' read tells them
// (hot.cc); nullopt for a text that is not a current ledger. Without `quick` every item is read
// by the stream reader, as before the check above: for comparing the two. Long texts are checked
// on `threads`, where given, else on the read's own.
std::optional<State> noticesOfText(std::string_view text, bool quick,
                                   const jsonio::Parallel* threads = nullptr);

struct Store;
class mappedText;
// As noticesOfText for the file `text` maps and holds, whose items are checked only when they
// were not found well formed before in this very file (mapped.h's recallSpan); a check that
// vouches for them is remembered for the next read.
std::optional<State> noticesOfHeld(const Store& s, const mappedText& text);

// While one is in scope, store.json's notices are read on a thread of its own, from the moment
// it is made, so that a ReadNotices of the same data directory in this process finds them read:
// it takes them when store.json is then still the very file read, held unchanged throughout
// (mapped.h's stillHeld), and else reads the file as it stands; a read its helper has not begun
// by then is given up and made at once. For a command that is sure to ask for the notices after
// some work of its own: the hook on an agent's critical path. Where the file cannot be mapped and
// held, nothing is read ahead; where no kept helper can be had, it is read as the scope begins.
class NoticesAhead {
 public:
  explicit NoticesAhead(const Store& s);
  ~NoticesAhead();
  NoticesAhead(const NoticesAhead&) = delete;
  NoticesAhead& operator=(const NoticesAhead&) = delete;

  struct read;

 private:
  std::shared_ptr<read> read_;
};

}  // namespace yeld::ledger
