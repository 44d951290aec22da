#include "core/ledger/internal.h"
#include "core/ledger/mapped.h"

namespace yeld::ledger {

mappedText& mappedText::operator=(mappedText&& other) noexcept {
  copy_ = std::move(other.copy_);
  return *this;
}

void mappedText::release() {}

// The file is read as it always is: a mapping there would keep it from being replaced.
Result<mappedText> mapData(const Store& s, std::string_view name) {
  auto bytes = readData(s, name);
  if (!bytes) return Fail(bytes.error());
  return mappedText(std::move(*bytes));
}

bool mapsHeld() { return false; }

std::optional<mappedText> mapHeld(const Store&, std::string_view) { return std::nullopt; }

bool stillHeld(const mappedText&, const Store&, std::string_view) { return false; }

// Nothing is held here, so nothing found in a held file is remembered.
std::optional<heldSpan> recallSpan(const mappedText&, const Store&, std::string_view) {
  return std::nullopt;
}

void rememberSpan(const mappedText&, const Store&, std::string_view, heldSpan) {}

// Nothing found is remembered here.
std::optional<std::string> recallIndexDigest(const Store&, std::string_view) {
  return std::nullopt;
}

void rememberIndexDigest(const Store&, std::string_view, std::string_view) {}

// Nothing here tells that no one else has a file open.
std::optional<fileio::File> takeUnshared(const dataDir&, const std::string&, const std::string&,
                                         std::string_view, int64_t) {
  return std::nullopt;
}

}  // namespace yeld::ledger
