/*
 * Finds message texts by language and id in two stores behind one Find: the tables compiled into
 * the program and the maps that Load fills from JSON. A compiled lookup scans for the language,
 * searches the sorted ids by halving and reads one cell of a language-by-id table. An unknown
 * language, an unknown id and a missing translation all end in nullopt, so callers cannot tell
 * them apart. HostTextIndex reads the English cells the other way round, from text to id.
 */
#include "i18n/catalogue.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace yeld::i18n::detail {

namespace {

std::string_view Bytes(CompiledSpan span) { return {kCompiledBytes + span.offset, span.size}; }

// The index of id in kCompiledIds, or kCompiledIdCount.
size_t CompiledIndex(std::string_view id) {
  const CompiledSpan* begin = kCompiledIds;
  const CompiledSpan* end = kCompiledIds + kCompiledIdCount;
  // lower_bound yields the first id not less than the key, which need not be equal to it:
  // "cli.bury.shor" lands on "cli.bury.short". Hence the comparison that follows.
  const CompiledSpan* at = std::lower_bound(
      begin, end, id, [](CompiledSpan span, std::string_view key) { return Bytes(span) < key; });
  if (at == end || Bytes(*at) != id) return kCompiledIdCount;
  return static_cast<size_t>(at - begin);
}

size_t CompiledLanguage(std::string_view language) {
  for (size_t i = 0; i < kCompiledLanguageCount; ++i) {
    if (language == kCompiledLanguages[i]) return i;
  }
  return kCompiledLanguageCount;
}

}  // namespace

std::optional<std::string_view> CompiledText(std::string_view language, std::string_view id) {
  const size_t lang = CompiledLanguage(language);
  if (lang == kCompiledLanguageCount) return std::nullopt;
  const size_t index = CompiledIndex(id);
  if (index == kCompiledIdCount) return std::nullopt;
  // The table is stored language by language. With 994 ids, language 2 and id 5 are at 2 * 994 + 5
  // = 1993.
  const CompiledSpan text = kCompiledTexts[lang * kCompiledIdCount + index];
  // This has to come before Bytes, because the marker is no real length and would give a view far
  // past the table.
  if (text.size == kMissingText) return std::nullopt;
  return Bytes(text);
}

std::optional<std::string_view> DefaultText(std::string_view id) { return CompiledText("en", id); }

const Catalogue& CompiledCatalogue() {
  static const Catalogue compiled = [] {
    Catalogue c;
    c.compiled_ = true;
    return c;
  }();
  return compiled;
}

Result<Catalogue> Catalogue::Load(std::span<const EmbeddedFile> files) {
  Catalogue catalogue;
  for (const auto& file : files) {
    std::string_view name = file.name;
    if (!name.starts_with("active.") || !name.ends_with(".json")) {
      return Fail(Errorf("catalogue file {}: name is not active.<language>.json", name));
    }
    // "active.zh-CN.json" has 17 characters; less 7 and 5 that leaves 5, "zh-CN".
    const std::string language(name.substr(7, name.size() - 7 - 5));
    nlohmann::json parsed = nlohmann::json::parse(file.content, nullptr, false);
    if (parsed.is_discarded()) return Fail(Errorf("catalogue file {}: invalid JSON", name));
    if (!parsed.is_object()) return Fail(Errorf("catalogue file {}: not a JSON object", name));
    auto& texts = catalogue.texts_[language];
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
      if (!it.value().is_string()) {
        return Fail(Errorf("catalogue file {}: message {} is not a text", name, it.key()));
      }
      texts[it.key()] = it.value().get<std::string>();
    }
  }
  return catalogue;
}

std::optional<std::string_view> Catalogue::Find(const Language& language,
                                                std::string_view id) const {
  if (compiled_) return CompiledText(language.str(), id);
  auto lang = texts_.find(language.str());
  if (lang == texts_.end()) return std::nullopt;
  auto it = lang->second.find(id);
  if (it == lang->second.end()) return std::nullopt;
  return it->second;
}

const std::unordered_map<std::string_view, std::string_view>& HostTextIndex() {
  static const std::unordered_map<std::string_view, std::string_view> index = [] {
    std::unordered_map<std::string_view, std::string_view> out;
    const size_t english = CompiledLanguage("en");
    for (size_t i = 0; i < kCompiledIdCount; ++i) {
      const std::string_view id = Bytes(kCompiledIds[i]);
      const CompiledSpan text = kCompiledTexts[english * kCompiledIdCount + i];
      // emplace keeps the first id for a text that occurs twice.
      if (id.starts_with("cli.host.") && text.size != kMissingText) out.emplace(Bytes(text), id);
    }
    return out;
  }();
  return index;
}

}  // namespace yeld::i18n::detail
