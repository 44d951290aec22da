// The build metadata stamped into each program: the release version it was built as, or the
// source revision it was built from and whether the tree had local modifications. Another program
// reads it back from the file, so doctor can tell whether the window and the daemon beside it
// come from the same build.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace yeld::buildinfo {

struct Stamp {
  std::string release;   // empty for a development build
  std::string revision;  // the source revision, empty when the build could not tell
  bool modified = false;  // the source tree had changes the revision does not hold
  bool operator==(const Stamp&) const = default;
};

// The bytes a program carries: a marker, the three fields and an end mark. A release holds up to
// 64 of [0-9A-Za-z.+~-], a revision up to 64 lower-case hexadecimal digits.
std::string Encode(const Stamp& stamp);

// The first well-formed stamp in bytes; marks followed by anything else are passed over.
std::optional<Stamp> Find(std::string_view bytes);

// The first stamp in the regular file at path (links followed), read in bounded pieces so that
// a program of hundreds of megabytes is never held whole; nullopt when it carries none. A
// folder, FIFO or device is refused without waiting, as is a file of more than 1 GiB.
Result<std::optional<Stamp>> Read(const std::string& path);

// The version to compare: the release when set; else the revision of a build without local
// modifications; else empty (not comparable).
std::string Version(const Stamp& stamp);
// Version of the file's stamp; empty when the file carries none or cannot be read.
std::string BinaryVersion(const std::string& path);

// ---- Platform layer.

// Calls each with the successive pieces of the regular file at path until it returns false or
// the file ends; the error of opening or reading it. Nothing but a regular file is read.
Error ReadPieces(const std::string& path, const std::function<bool(std::string_view)>& each);

}  // namespace yeld::buildinfo
