/*
 * Turns a message id and field values into finished text. Label, Count and HostText each derive an
 * id and hand it to Text, which answers from the protocol table or goes through Render to the
 * catalogue and the template filler. The filler reports failure as a Result, and Render makes that
 * fatal, so callers get a complete string or the process ends. A localizer holds only a pointer to
 * its catalogue.
 */
#include "i18n/localizer.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "errors/quote.h"
#include "i18n/catalogue.h"
#include "i18n/format.h"

namespace yeld::i18n {

namespace detail {

// The message is written by length because a string_view need not end in a null byte. The flush
// comes before abort, which need not flush streams itself.
void Fatal(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

namespace {

// The cast matters for UTF-8 text: a negative char passed to isalpha is undefined behaviour.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdent(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

// With Ref "#3" and Text "x", "{{.Ref}}: {{ .Text }}" gives "#3: x". Values are appended without
// being scanned again, so braces inside a value stay literal.
Result<std::string> FillTemplate(std::string_view text, const Fields& data) {
  std::string out;
  size_t i = 0;
  while (true) {
    size_t open = text.find("{{", i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      return out;
    }
    out.append(text.substr(i, open - i));
    size_t p = open + 2;
    while (p < text.size() && text[p] == ' ') ++p;
    // Both bounds are tested before the character they guard is read. "{{if .Label}}" stops here
    // because 'i' is not a dot.
    if (p >= text.size() || text[p] != '.' || p + 1 >= text.size() || !IsIdentStart(text[p + 1])) {
      return Fail(Errorf("template: unsupported action at offset {} in {}", open, Quote(text)));
    }
    size_t start = ++p;
    while (p < text.size() && IsIdent(text[p])) ++p;
    const std::string_view name = text.substr(start, p - start);
    while (p < text.size() && text[p] == ' ') ++p;
    // Near the end substr yields fewer than two characters, which compares unequal, so an unclosed
    // field is an error.
    if (text.substr(p, 2) != "}}") {
      return Fail(Errorf("template: unsupported action at offset {} in {}", open, Quote(text)));
    }
    const std::string* value = data.Find(name);
    // A field set to an empty string still has a pointer and fills in as nothing; only an absent
    // field fails.
    if (!value) return Fail(Errorf("template: no value for field {} in {}", name, Quote(text)));
    out += *value;
    i = p + 2;
  }
}

}  // namespace detail

namespace {

struct ProtocolText {
  std::string_view id;
  std::string_view text;
};

// Machine-readable output keeps these ids in a fixed bilingual wording that its readers match.
constexpr ProtocolText kProtocolTexts[] = {
    {"cli.doctor.additional_agents", "另有 %d 家 agent 可接入：yeld init --show 查看"},
    {"cli.init.installer_not_available", "安装尚未提供 (installer not available)"},
    {"cli.init.scope_unavailable",
     "安装尚未提供 (no automatic configuration target for this scope)"},
    {"cli.init.integration_current", "已安装 (integration is current)"},
    {"cli.init.integration_missing", "未安装 (integration is missing)"},
    {"cli.init.integration_outdated", "需要刷新 (integration is outdated or incomplete)"},
    {"cli.init.manual_missing",
     "未安装；接入需要手动步骤 (not installed; manual setup required): "},
    {"cli.init.manual_steps", "需要手动步骤 (manual steps required): "},
};

std::string Render(const detail::Catalogue& catalogue, const Language& language,
                   std::string_view id, const Fields& data) {
  // The compiled default is required first, so an id known only to the loaded catalogue still ends
  // the process.
  const std::optional<std::string_view> fallback = detail::DefaultText(id);
  if (!fallback) detail::Fatal("missing default message: " + std::string(id));
  if (const std::optional<std::string_view> text = catalogue.Find(language, id)) {
    auto filled = detail::FillTemplate(*text, data);
    // A broken translation is fatal here; English replaces a missing text, not one that fails to
    // fill.
    if (!filled)
      detail::Fatal(fmt::format("{} ({}): {}", id, language.str(), filled.error().Message()));
    return std::move(*filled);
  }
  const std::optional<std::string_view> english = catalogue.Find(English, id);
  auto filled = detail::FillTemplate(english ? *english : *fallback, data);
  if (!filled) detail::Fatal(fmt::format("{} (en): {}", id, filled.error().Message()));
  return std::move(*filled);
}

}  // namespace

Fields::Fields(std::initializer_list<std::pair<std::string_view, FieldValue>> fields) {
  for (const auto& [name, value] : fields) Set(name, value);
}

// A repeated name overwrites the earlier value, so the last one in an initializer list wins.
Fields& Fields::Set(std::string_view name, FieldValue value) {
  for (auto& [n, v] : values_) {
    if (n == name) {
      v = value.text();
      return *this;
    }
  }
  values_.emplace_back(std::string(name), value.text());
  return *this;
}

// The pointer refers into values_, so a later Set may invalidate it or change what it points to.
const std::string* Fields::Find(std::string_view name) const {
  for (const auto& [n, v] : values_) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::string Localizer::Text(std::string_view id, const Fields& data) const {
  // Protocol wordings skip the template filler, ignore data and keep verbs such as %d for the
  // caller.
  if (protocol_) {
    for (const auto& p : kProtocolTexts) {
      if (p.id == id) return std::string(p.text);
    }
  }
  return Render(*catalogue_, language_, id, data);
}

std::string Localizer::Label(std::string_view word) const {
  if (language_ == English) return std::string(word);
  std::string id = "cli.label.";
  for (char c : word) {
    if (c == ' ' || c == '-') {
      id += '_';
    } else {
      id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  // Text would abort on an unknown id, so the default is checked first. "retry-requested" becomes
  // "cli.label.retry_requested"; without such an id the word returns in its original case.
  if (!detail::DefaultText(id)) return std::string(word);
  return Text(id);
}

std::string Localizer::Count(std::string_view id, long long n) const {
  std::string full(id);
  // 0 and -1 take ".other", in every language.
  full += n == 1 ? ".one" : ".other";
  return Sprintf(Text(full), n);
}

std::string Localizer::HostText(std::string_view text) const {
  if (language_ == English) return std::string(text);
  const auto& ids = detail::HostTextIndex();
  // The match is on the unformatted text: "add %s" can be found, "add hooks.json" cannot.
  auto it = ids.find(text);
  if (it == ids.end()) return std::string(text);
  return Text(it->second);
}

std::string HostText(const Localizer* localizer, std::string_view text) {
  if (!localizer) return std::string(text);
  return localizer->HostText(text);
}

// The catalogue is not copied and must outlive the localizer.
Localizer NewLocalizerWith(const detail::Catalogue* catalogue, const Language& language,
                           bool protocol) {
  if (!IsSupported(language)) detail::Fatal("invalid localizer language: " + language.str());
  return Localizer(catalogue, language, protocol);
}

Localizer NewLocalizer(const Language& language) {
  if (!IsSupported(language)) detail::Fatal("invalid localizer language: " + language.str());
  return Localizer(&detail::CompiledCatalogue(), language, false);
}

// The language is English, so Label and HostText return their input unchanged on this localizer.
Localizer NewProtocolLocalizer() { return Localizer(&detail::CompiledCatalogue(), English, true); }

}  // namespace yeld::i18n
