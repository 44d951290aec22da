// Counts, byte sizes, due times and names as user-facing texts print them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::textutil {

// "1 file", "0 files", "-1 files": the singular for exactly one, else the plural (the singular
// with "s" when none is given).
std::string Count(std::int64_t n, std::string_view singular);
std::string Count(std::int64_t n, std::string_view singular, std::string_view plural);

// "1023 B", "1.5 KiB", "1024.0 KiB", "2.0 GiB": binary units with one decimal.
std::string Bytes(std::int64_t n);

// "due", or "in " and the remaining time ("in 2h 5m").
std::string DueIn(Duration remaining);

// A name, note or message as text output shows it: every control character written as an escape
// (\a \b \t \n \v \f \r, else \xNN; C1 controls as \u0080 to \u009f, the direction marks,
// embeddings, overrides and isolates and the line and paragraph separators as \uNNNN) and every
// byte that is not part of valid UTF-8 as \xNN, so that no text can move the cursor, recolour
// the terminal, ring its bell, reorder what follows it or start a line of its own. Everything
// else, backslashes included, stays as it is.
std::string Escape(std::string_view text);
// Whether every byte of text is printable ASCII (0x20 to 0x7E), which Escape keeps as it is.
bool Printable(std::string_view text);
// Escape(text) appended to out; printable ASCII, which nearly every name is, is copied as it is.
void AppendEscaped(std::string& out, std::string_view text);

// An error's message escaped the same way, except for the line breaks between the members of a
// joined error (Join), which prints one failure per line.
std::string EscapeMessage(const Error& err);

}  // namespace yeld::textutil
