// Trust records of rules files: a project's .yeldrules takes effect only after the user has
// reviewed exactly that content. trusted_rules.json in the data directory keeps, per rules file
// (by its real path), the SHA-256 of the trusted bytes and when it was trusted.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "procrun/env.h"
#include "timeutil/time.h"

namespace yeld::rules {

struct FileState {
  std::string Path;     // the real path; for a missing file its revocation path or as asked
  std::string Status;   // trusted, untrusted, changed, env-override, absent, missing-trusted
  std::string SHA256;   // of the content read
  std::string Warning;  // shown beside the status
  std::string content;

  const std::string& Content() const { return content; }
};

// The JSON form: path, status, sha256 and warning (the last two left out when empty).
nlohmann::ordered_json FileStateJSON(const FileState& state);

struct Checked {
  FileState State;
  Error err;
};

class TrustStore {
 public:
  // The trust file's path (the data directory joined with trusted_rules.json). The lock file is
  // that path followed by ".lock".
  std::string Path;
  const procrun::Env* env = &procrun::ProcessEnv();
  const Clock* clock = &SystemClock();

  // The state of one rules file. Takes no lock: the trust file is replaced whole.
  Checked Check(std::string_view rules_path) const;
  // Trusts the file's current content, which must still have the digest shown for review
  // (when given) and must parse. Serialised with every other change by the lock file.
  Checked Trust(std::string_view rules_path, std::string_view reviewed_digest) const;
  // Forgets every record naming the file under any spelling; whether one was removed. The trust
  // file is rewritten also when nothing was removed.
  Result<bool> Untrust(std::string_view rules_path) const;
  // The error of reading the trust file (none when it is readable or missing).
  Error Inspect() const;
};

// The one-line notice that automatic registration paused for a project because of its rules.
std::string PauseDiagnostic(std::string_view root, const Error& err, const FileState& state);

}  // namespace yeld::rules
