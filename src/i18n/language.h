// The four languages of the system's texts and the choice among them: from YELD_LANG, the
// configured ui.language, the locale variables and the user's system setting. Resolution never
// fails; anything it cannot understand ends in English.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace yeld::i18n {

// Integer keys of the native UI texts (native.h); declared here because Language::Text takes one.
enum Key : int;

// A language code. The supported codes are exactly "en", "zh-CN", "zh-TW" and "ja", compared
// byte for byte; a Language may hold any text (IsSupported tells which).
class Language {
 public:
  Language() = default;
  Language(std::string code) : code_(std::move(code)) {}
  Language(std::string_view code) : code_(code) {}
  constexpr Language(const char* code) : code_(code) {}

  const std::string& str() const { return code_; }

  // The native UI text of key in this language (native.h). An unsupported language or a key
  // without a text ends the process.
  std::string Text(Key key) const;

  friend bool operator==(const Language& a, const Language& b) = default;

 private:
  std::string code_;
};

// Made at compile time: no file that includes this builds them at start.
inline constinit const Language English{"en"};
inline constinit const Language SimplifiedChinese{"zh-CN"};
inline constinit const Language TraditionalChinese{"zh-TW"};
inline constinit const Language Japanese{"ja"};

// The supported languages in the order callers that try each of them use.
const std::array<Language, 4>& SupportedLanguages();

// True exactly for the four supported codes.
bool IsSupported(const Language& language);

// True for a configured ui.language value that names a language or "auto"; false for anything
// else, the empty text included.
bool Valid(std::string_view configured);

// Reads one environment variable; an unset variable gives the empty text.
using VariableSource = std::function<std::string(std::string_view name)>;
// Gives the user's preferred language as a name such as en-US, or the empty text.
using SystemLanguageSource = std::function<std::string()>;

// The language to show, from the configured ui.language (empty or "auto" for automatic): with
// YELD_LANG set only that variable counts; otherwise a configured language, else LC_ALL,
// LC_MESSAGES, LANG and the system language. Always one of the four codes. The system source
// may be empty (absent).
Language ResolveWith(std::string_view configured, const VariableSource& variables,
                     const SystemLanguageSource& system);

// ResolveWith over the process environment and SystemLanguage.
Language Resolve(std::string_view configured);

// The user's first preferred user-interface language as a name (en-US, zh-TW), or the empty
// text when there is none or it cannot be read. Windows asks the user's UI language list; Linux
// reads LANGUAGE, then the locale variables.
std::string SystemLanguage();

namespace detail {

// The supported language a language name or locale text stands for, or false when it names none
// (unparseable, a POSIX locale, another language).
bool Match(std::string_view text, Language* out);

// True for the POSIX locales "C", "POSIX" and their "C.<codeset>" forms, in any case.
bool IsPOSIXLocale(std::string_view text);

// The system language as Linux reports it, read through variables.
std::string SystemLanguageFromEnvironment(const VariableSource& variables);

}  // namespace detail

}  // namespace yeld::i18n
