// The message catalogue behind Localizer: the catalogue files embedded in the program and the
// compiled default messages generated from the English file at build time.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "errors/error.h"
#include "i18n/language.h"
#include "i18n/localizer.h"

namespace yeld::i18n::detail {

struct EmbeddedFile {
  std::string_view name;  // "active.<language>.json"
  std::string_view content;
};

struct DefaultMessage {
  std::string_view id;
  std::string_view text;
};

// Generated from messages/*.json.
extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;
extern const DefaultMessage kDefaultMessages[];
extern const size_t kDefaultMessageCount;

std::span<const EmbeddedFile> EmbeddedFiles();

// Texts by language and id.
class Catalogue {
 public:
  // Loads flat JSON objects of id to text, in order; the language of a file is the part of its
  // name between "active." and ".json". The first file that does not parse, or holds a member
  // that is not a text, fails the whole load.
  static Result<Catalogue> Load(std::span<const EmbeddedFile> files);

  // The text of id in language, or nullptr.
  const std::string* Find(const Language& language, std::string_view id) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Texts = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;
  std::map<std::string, Texts, std::less<>> texts_;
};

// The catalogue of the embedded files, loaded on first use; a load failure ends the process, on
// that and on every later request.
const Catalogue& SharedCatalogue();

// The compiled English default of id, or nullptr when the id does not exist.
const std::string_view* DefaultText(std::string_view id);

// The host-text index: the English text of every "cli.host." message to its id.
const std::unordered_map<std::string_view, std::string_view>& HostTextIndex();

// Fills the {{.Name}} fields of text from data. Fails on any other {{ ... }} construct and on a
// field that data does not give.
Result<std::string> FillTemplate(std::string_view text, const Fields& data);

// Writes message and a line end on standard error and ends the process.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace yeld::i18n::detail
