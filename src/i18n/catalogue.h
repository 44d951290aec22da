// The message catalogue behind Localizer: the texts compiled into the program from the catalogue
// files at build time, looked up without parsing anything, and catalogues loaded from files (for
// tests and for the checks of the files themselves).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "errors/error.h"
#include "i18n/language.h"
#include "i18n/localizer.h"

namespace yeld::i18n::detail {

// ---------------------------------------------------------------------------------------------
// The compiled tables, generated from messages/*.json by embed_messages.cmake.

// Bytes [offset, offset + size) of kCompiledBytes.
struct CompiledSpan {
  uint32_t offset;
  uint32_t size;
};
// The size of a text a language lacks.
inline constexpr uint32_t kMissingText = UINT32_MAX;
inline constexpr size_t kLanguageCodeSize = 6;

extern const char kCompiledBytes[];
// Every id of any file, sorted as std::string_view compares.
extern const CompiledSpan kCompiledIds[];
extern const size_t kCompiledIdCount;
// The languages of the files, each a NUL-terminated code.
extern const char kCompiledLanguages[][kLanguageCodeSize];
extern const size_t kCompiledLanguageCount;
// Per language in the order of kCompiledLanguages, the text of each id in the order of
// kCompiledIds.
extern const CompiledSpan kCompiledTexts[];

// The catalogue files verbatim, "active.<language>.json" with their bytes. Linked only into the
// programs that ask for them (the catalogue's own tests).
struct EmbeddedFile {
  std::string_view name;  // "active.<language>.json"
  std::string_view content;
};
std::span<const EmbeddedFile> EmbeddedFiles();

// ---------------------------------------------------------------------------------------------

// Texts by language and id.
class Catalogue {
 public:
  // Loads flat JSON objects of id to text, in order; the language of a file is the part of its
  // name between "active." and ".json". The first file that does not parse, or holds a member
  // that is not a text, fails the whole load.
  static Result<Catalogue> Load(std::span<const EmbeddedFile> files);

  // The text of id in language, or nothing.
  std::optional<std::string_view> Find(const Language& language, std::string_view id) const;

 private:
  friend const Catalogue& CompiledCatalogue();
  Catalogue() = default;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Texts = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;
  bool compiled_ = false;
  std::map<std::string, Texts, std::less<>> texts_;
};

// The catalogue compiled into the program.
const Catalogue& CompiledCatalogue();

// The compiled text of id in language (one of kCompiledLanguages), or nothing.
std::optional<std::string_view> CompiledText(std::string_view language, std::string_view id);

// The compiled English default of id, or nothing when the id does not exist.
std::optional<std::string_view> DefaultText(std::string_view id);

// The host-text index: the English text of every "cli.host." message to its id. Built on first
// use.
const std::unordered_map<std::string_view, std::string_view>& HostTextIndex();

// Fills the {{.Name}} fields of text from data. Fails on any other {{ ... }} construct and on a
// field that data does not give.
Result<std::string> FillTemplate(std::string_view text, const Fields& data);

// Writes message and a line end on standard error and ends the process.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace yeld::i18n::detail
