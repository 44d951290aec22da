// What the replacement commands look up before they let an operand reach the burial engine: the
// kind of an object and its attributes, whether a directory is empty, and a walk of a tree. They
// only read; the engine pins and moves the object itself.
#pragma once

#include <functional>
#include <string>

#include "errors/error.h"

namespace yeld::cli::remove {

enum class ObjectKind { kMissing, kRegular, kDirectory, kLink, kOther };

struct Object {
  ObjectKind kind = ObjectKind::kMissing;
  // Windows file attributes. On Linux: read-only when the owner may not write, hidden for a name
  // that begins with a dot, never system.
  bool readonly = false;
  bool hidden = false;
  bool system = false;
};

// The object at path; follow decides whether a final link is followed. A missing object is
// kMissing, not an error, and so, when following, is a path that leads to no object because a
// folder in it is a file or its links loop; any other failure is a PathError. A link or junction
// is kLink.
Result<Object> LookupObject(const std::string& path, bool follow);

// Whether a failed LookupObject found nothing because a folder on the way is a file, which the
// tools, told to ignore missing operands, ignore as well. Windows reports such a path as missing.
bool ThroughAFile(const Error& lookup);

// Success when the directory has no entry; "Directory not empty" when it has one; the failure
// of opening or reading it otherwise. Reads at most one entry.
Error EmptyDirectory(const std::string& path);

// Calls visit for the object at path and every entry below it, parents first, never following
// links; the first error (of the walk or of visit) ends it.
Error WalkObjects(const std::string& path,
                  const std::function<Error(const std::string& path, const Object& object)>& visit);

}  // namespace yeld::cli::remove
