// The replies of the settings page's about-and-updates card: the release check as the cache
// holds it, this installation's channel and whether it can be updated from the window, the last
// in-app update, and the progress of a running one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "jsonio/codec.h"
#include "timeutil/time.h"

namespace yeld::gui {

// Filled by API::updateInfo from the record that update::ReadLastApply returns. The target version
// and the log path come from the record's nested result, the rest from the record itself.
struct LastApplyReply {
  std::string TargetVersion;
  std::string LogPath;
  Time At{};
  std::string Version;
  bool Success = false;
  std::string Error;
};

// One reply for both Update and CheckUpdate. The release fields are copied from the cached check,
// the channel and the Apply fields from update::Review, and Enabled from the configuration.
struct UpdateInfo {
  std::string Current;
  std::string Latest;
  bool Newer = false;
  std::string Name;
  std::string Notes;
  std::string URL;
  Time Published{};
  Time CheckedAt{};
  // The cache's own last error, or the message of a cache read or check that just failed. It
  // travels inside a successful reply, so the card can still show the installation.
  std::string Error;
  bool Enabled = false;
  std::string Channel;
  std::string Command;
  // May be false with ApplyBlocked empty: when no newer release is known there is nothing to apply
  // and no reason to give.
  bool CanApply = false;
  std::string ApplyBlocked;
  std::string ApplyDetail;
  // Empty when there is no record of an earlier in-app update. A record that can't be read fails
  // the whole call instead.
  std::optional<LastApplyReply> LastApply;
};

struct ApplyResultReply {
  std::string TargetVersion;
  std::string LogPath;
};

// The updater's progress file as it was read. Total can be negative and is passed on unchanged, so
// a percentage must not be computed from it unchecked.
struct ProgressReply {
  std::string Phase;
  int64_t Done = 0;
  int64_t Total = 0;
  std::string Error;
};

}  // namespace yeld::gui

namespace yeld::jsonio {

template <>
struct Schema<gui::LastApplyReply> {
  using T = gui::LastApplyReply;
  static constexpr auto fields = std::tuple{
      Field("targetVersion", &T::TargetVersion),
      Field("logPath", &T::LogPath),
      Field("at", &T::At),
      Field("version", &T::Version, kOmitEmpty),
      Field("success", &T::Success),
      Field("error", &T::Error, kOmitEmpty),
  };
};

template <>
struct Schema<gui::UpdateInfo> {
  using T = gui::UpdateInfo;
  // The tests compare whole replies as text, so the order here is part of what they check. Members
  // without kOmitEmpty are written even when false or empty.
  static constexpr auto fields = std::tuple{
      Field("current", &T::Current),
      Field("latest", &T::Latest, kOmitEmpty),
      Field("newer", &T::Newer),
      Field("name", &T::Name, kOmitEmpty),
      Field("notes", &T::Notes, kOmitEmpty),
      Field("url", &T::URL, kOmitEmpty),
      Field("published", &T::Published, kOmitEmpty),
      Field("checkedAt", &T::CheckedAt, kOmitEmpty),
      Field("error", &T::Error, kOmitEmpty),
      Field("enabled", &T::Enabled),
      Field("channel", &T::Channel),
      Field("command", &T::Command, kOmitEmpty),
      Field("canApply", &T::CanApply),
      Field("applyBlocked", &T::ApplyBlocked, kOmitEmpty),
      Field("applyDetail", &T::ApplyDetail, kOmitEmpty),
      Field("lastApply", &T::LastApply, kOmitEmpty),
  };
};

template <>
struct Schema<gui::ApplyResultReply> {
  using T = gui::ApplyResultReply;
  static constexpr auto fields = std::tuple{
      Field("targetVersion", &T::TargetVersion),
      Field("logPath", &T::LogPath),
  };
};

template <>
struct Schema<gui::ProgressReply> {
  using T = gui::ProgressReply;
  // Zero counts are left out, so a reply without a progress file is just {"phase":""}, while a
  // total of -1 is still written.
  static constexpr auto fields = std::tuple{
      Field("phase", &T::Phase),
      Field("done", &T::Done, kOmitEmpty),
      Field("total", &T::Total, kOmitEmpty),
      Field("error", &T::Error, kOmitEmpty),
  };
};

}  // namespace yeld::jsonio
