// The language-bound source of the system's texts. Every user-facing text comes from one message
// catalogue, addressed by dotted ids such as "cli.bury.buried", in English, Simplified Chinese,
// Traditional Chinese and Japanese; a translation missing in one language falls back to English.
//
// Texts are plain, or templates with named fields written {{.Name}} (filled by Text from a
// Fields value), or format strings with positional verbs (%s, %d, %q, %v, %t, %w, with widths
// such as %-9s) that the caller fills afterwards with Sprintf (format.h).
//
// Programming errors end the process with a message on standard error: an id that the catalogue
// does not define ("missing default message: <id>"), an unsupported language ("invalid localizer
// language: <text>") and a template that cannot be filled.
//
// Localizers are small immutable values, cheap to make and safe to share between threads.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "i18n/language.h"

namespace yeld::i18n {

namespace detail {
class Catalogue;
}

// The value of one template field, in its plain text form (numbers in decimal).
class FieldValue {
 public:
  FieldValue(std::string_view s) : text_(s) {}
  FieldValue(const char* s) : text_(s) {}
  FieldValue(const std::string& s) : text_(s) {}
  FieldValue(bool b) : text_(b ? "true" : "false") {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) FieldValue(T n)
      : text_(std::to_string(n)) {}

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Template data: field names (without the leading dot) and their values.
class Fields {
 public:
  Fields() = default;
  Fields(std::initializer_list<std::pair<std::string_view, FieldValue>> fields);

  Fields& Set(std::string_view name, FieldValue value);
  // The value of a field, or nullptr when it was not given.
  const std::string* Find(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

class Localizer {
 public:
  // The text of id in this localizer's language with its template fields filled from data; the
  // English text when this language lacks the id. In protocol mode, the eight ids that keep a
  // fixed bilingual machine wording give that wording unchanged.
  std::string Text(std::string_view id, const Fields& data = {}) const;

  // The display form of a short status word produced in English (action words, check levels,
  // proposal kinds): the word itself in English, else the text of "cli.label." + the word in
  // lower case with blanks and hyphens as underscores, or the word unchanged when there is no
  // such id. Never fails.
  std::string Label(std::string_view word) const;

  // The phrase for n things: the id + ".one" text when n is exactly 1, else the id + ".other"
  // text, formatted with n.
  std::string Count(std::string_view id, long long n) const;

  // The translation of an English agent-host text (before its arguments are filled in), or the
  // text unchanged when it has none or the language is English. Never fails.
  std::string HostText(std::string_view text) const;

  ::yeld::i18n::Language Language() const { return language_; }
  bool protocol() const { return protocol_; }

 private:
  friend Localizer NewLocalizer(const ::yeld::i18n::Language& language);
  friend Localizer NewProtocolLocalizer();
  friend Localizer NewLocalizerWith(const detail::Catalogue* catalogue,
                                    const ::yeld::i18n::Language& language, bool protocol);

  Localizer(const detail::Catalogue* catalogue, ::yeld::i18n::Language language, bool protocol)
      : protocol_(protocol), language_(std::move(language)), catalogue_(catalogue) {}

  bool protocol_ = false;
  ::yeld::i18n::Language language_;
  const detail::Catalogue* catalogue_ = nullptr;
};

// A localizer for one of the four supported languages over the catalogue compiled into the
// program; any other text ends the process.
Localizer NewLocalizer(const Language& language);

// The English localizer of machine-readable (--json) output.
Localizer NewProtocolLocalizer();

// HostText on a localizer that may be absent: without one the text stays English.
std::string HostText(const Localizer* localizer, std::string_view text);

// For tests: a localizer over another catalogue.
Localizer NewLocalizerWith(const detail::Catalogue* catalogue, const Language& language,
                           bool protocol);

}  // namespace yeld::i18n
