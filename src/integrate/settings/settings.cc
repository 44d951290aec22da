/*
 * Plans edits of single configuration values without writing the file: a planner returns a Read
 * that holds either an error or the change to apply. readConfig() loads the file and refuses one
 * that does not parse; finish() edits the text through SetConfigValue(), parses the result and
 * only then stores it in the change. PlanConfigValue() runs the two in a row, while the size
 * planner calls them itself so that it can normalise the size in between.
 */
#include "integrate/settings/settings.h"

#include <fmt/format.h>

#include "config/bytesize.h"
#include "config/config.h"
#include "errors/quote.h"
#include "integrate/toml/toml.h"

namespace yeld::integrate {
namespace {

// config.toml is read only up to this size (as the configuration's own reader does).
constexpr size_t kMaxConfig = 1 << 20;

Read readConfig(const std::string& path) {
  Read r = ReadIntegrationChange(Scope{}, path);
  if (r.err) return r;
  // A file of exactly 1048576 bytes still passes. The text is already in memory here, so the limit
  // bounds what is parsed and edited.
  if (r.change.orig.size() > kMaxConfig) {
    r.err = Errorf("{} is larger than {} bytes; left untouched", path, kMaxConfig);
    return r;
  }
  // Parsing before the edit reports a file that was already broken as such, instead of blaming the
  // new value.
  config::Loaded parsed = config::Parse(r.change.orig, path);
  if (parsed.err) r.err = parsed.err;
  return r;
}

Read finish(Read r, std::string_view table, std::string_view key, std::string_view literal,
            std::string detail) {
  // Both branches give a temporary string that the reference keeps alive, so later changes to
  // r.change do not touch text.
  const std::string& text = r.change.existed ? r.change.orig : std::string(config::Template());
  auto edited = SetConfigValue(text, table, key, literal);
  if (!edited) {
    r.err = edited.error();
    return r;
  }
  // A literal can be good TOML and still wrong for its key, such as a string for retention_days.
  // Returning here leaves the change without new data.
  config::Loaded parsed = config::Parse(*edited, r.change.Path);
  if (parsed.err) {
    r.err = parsed.err;
    return r;
  }
  r.change.Detail = std::move(detail);
  SetIntegrationData(r.change, std::move(*edited));
  return r;
}

std::string basicString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  out.append(s);
  out.push_back('"');
  return out;
}

}  // namespace

Read PlanConfigValue(const std::string& path, std::string_view table, std::string_view key,
                     std::string_view literal) {
  Read r = readConfig(path);
  if (r.err) return r;
  return finish(std::move(r), table, key, literal,
                fmt::format("{}.{}={}", table, key, literal));
}

Read PlanGraveyardMaxSizeConfig(const std::string& path, std::string_view size) {
  Read r = readConfig(path);
  if (r.err) return r;
  // Normalising makes equal sizes equal text: "5gb" becomes 5GB, so a file that already says "5GB"
  // is planned as unchanged.
  auto normal = config::NormalizeByteSize(size);
  if (!normal) {
    r.err = normal.error();
    return r;
  }
  // Normalised sizes hold only digits, a point and a unit: no escapes are needed.
  return finish(std::move(r), "graveyard", "max_size", basicString(normal->text),
                fmt::format("graveyard.max_size={}", Quote(normal->text)));
}

Read PlanLanguageConfig(const std::string& path, std::string_view language) {
  // The match is exact, case included: "JA" is refused before the path is read, and the returned
  // change has an empty Path.
  for (std::string_view ok : {"auto", "zh-CN", "zh-TW", "ja", "en"}) {
    if (language == ok) return PlanConfigValue(path, "ui", "language", basicString(language));
  }
  return {Change{}, Errorf("ui.language must be {}, {}, {}, {} or {}", Quote("auto"),
                           Quote("zh-CN"), Quote("zh-TW"), Quote("ja"), Quote("en"))};
}

Read PlanTelemetryConfig(const std::string& path, bool enabled) {
  return PlanConfigValue(path, "telemetry", "enabled", enabled ? "true" : "false");
}

Read PlanProposalsModeConfig(const std::string& path, std::string_view mode) {
  return PlanConfigValue(path, "proposals", "mode", basicString(mode));
}

}  // namespace yeld::integrate
