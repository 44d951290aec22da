// The delete guard's log, delete-guard.jsonl in the data directory: one JSON object per line for
// every command the guard denied and, with hook auditing on, every command it let through. The
// statistics read it back as totals. The log holds agents' commands in clear, so it is created
// owner-only (on Windows with the data directory's access) and turned over to its name plus ".1"
// past 4 MiB, under its lock file, as hook.log is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "errors/error.h"
#include "jsonio/codec.h"
#include "timeutil/time.h"

namespace yeld::hook {

inline constexpr std::string_view kGuardLog = "delete-guard.jsonl";
inline constexpr std::int64_t kGuardLogTurnover = 4 << 20;
// The longest command or equivalent kept whole.
inline constexpr std::size_t kMaxRecordText = 8192;
// The longest line the reader collects, its line feed included.
inline constexpr std::size_t kMaxGuardLine = 8u << 20;

struct AuditEvent {
  Time At;           // set by Record
  std::string Kind;  // "denied", "skipped" (and, from other writers, "buried")
  std::string Command, Equivalent, Reason;
  std::int64_t Count = 0;  // items buried, for kind "buried"
};

// Appends one record stamped with the current time; a command or equivalent past 8192 bytes is
// cut at a character boundary and marked " [truncated]".
Error Record(const std::string& home, AuditEvent event);

struct Counts {
  std::int64_t Denied = 0;
  std::int64_t Buried = 0;     // the counts of "buried" records
  std::int64_t Oversized = 0;  // lines over 8 MiB, skipped
  // Lines that are no record (one torn by a crash in mid-append), skipped.
  std::int64_t Unreadable = 0;
};

// The totals of the log and of its turned-over part. Missing files count nothing; a file that
// cannot be read is an error naming it.
yeld::Result<Counts> ReadCounts(const std::string& home);

}  // namespace yeld::hook

namespace yeld::jsonio {

template <>
struct Schema<hook::AuditEvent> {
  using T = hook::AuditEvent;
  static constexpr auto fields = std::tuple{
      Field("at", &T::At),
      Field("kind", &T::Kind),
      Field("command", &T::Command, kOmitEmpty),
      Field("equivalent", &T::Equivalent, kOmitEmpty),
      Field("reason", &T::Reason, kOmitEmpty),
      Field("count", &T::Count, kOmitEmpty),
  };
};

template <>
struct Schema<hook::Counts> {
  using T = hook::Counts;
  static constexpr auto fields = std::tuple{
      Field("denied", &T::Denied),
      Field("buried", &T::Buried),
      Field("oversized", &T::Oversized),
      Field("unreadable", &T::Unreadable, kOmitEmpty),
  };
};

}  // namespace yeld::jsonio
