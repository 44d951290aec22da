// The space checkup's argument and the suggestion list, as the page sends and reads them.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "checkup/suggest.h"
#include "jsonio/codec.h"

namespace yeld::gui {

struct SpaceRadarOptions {
  bool IncludeTemp = false;
};

struct SuggestedFoldersReply {
  std::vector<checkup::SuggestedFolder> Folders;
  std::string Error;
};

}  // namespace yeld::gui

namespace yeld::jsonio {

template <>
struct Schema<gui::SpaceRadarOptions> {
  using T = gui::SpaceRadarOptions;
  static constexpr auto fields = std::tuple{Field("includeTemp", &T::IncludeTemp)};
};

template <>
struct Schema<gui::SuggestedFoldersReply> {
  using T = gui::SuggestedFoldersReply;
  static constexpr auto fields = std::tuple{
      Field("folders", &T::Folders),
      Field("error", &T::Error, kOmitEmpty),
  };
};

}  // namespace yeld::jsonio
