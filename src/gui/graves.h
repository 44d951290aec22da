// The graveyard page's rows, their order and the opaque cursor of the next page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/lifecycle/view/graveyard_view.h"
#include "errors/error.h"
#include "gui/replies.h"

namespace yeld::gui {

inline constexpr int64_t kMaxGravePage = 200;

// One row per recorded burial, then one per pending grave, those whose text holds the filter
// (ignoring letter case), newest first.
std::vector<GraveRow> graveRows(const lifecycle::GraveyardView& view, std::string_view filter);
// The later time first, then the higher number, then the manifest in byte order.
int compareGraves(const GraveCursor& a, const GraveCursor& b);
GraveCursor rowKey(const GraveRow& row, const std::string& filter);

// The cursor's text: its JSON in URL-safe Base64 without padding.
Result<std::string> EncodeCursor(const GraveCursor& cursor);
// The cursor of a text that EncodeCursor made, or an error.
Result<GraveCursor> DecodeCursor(std::string_view text);

// Page size and cursor of a query, or the query's error.
struct GraveBounds {
  int64_t size = kMaxGravePage;
  std::optional<GraveCursor> after;
};
Result<GraveBounds> graveBounds(const GraveyardQuery& query);

}  // namespace yeld::gui
