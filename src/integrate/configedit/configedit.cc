/*
 * Reads a configuration file as plain JSON text and applies member edits to it, refusing an edit
 * whose result would not read back as intended. YAML, and JSONC edits that can be made member by
 * member, go to editors that report whether the text changed and kept its meaning; those reports
 * become results or errors here. Other JSONC edits and plain JSON go through a parsed object that
 * is edited, rendered and then read again with ConfigJSON. When nothing changes the caller gets
 * the input bytes back, so a byte-order mark has to be restored only on new text.
 */
#include "integrate/configedit/configedit.h"

#include "errors/quote.h"
#include "integrate/jsonc/jsonc.h"
#include "integrate/yaml/yaml.h"

namespace yeld::integrate {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Gives a view into the caller's bytes, three bytes further on when a mark is there, so it must
// not outlive them.
std::string_view withoutBOM(std::string_view text) {
  if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  return text;
}

}  // namespace

Result<std::string> ConfigJSON(std::string_view bytes, const ConfigFormat& format) {
  std::string_view text = withoutBOM(bytes);
  if (format == "json5") {
    return Fail(Error("JSON5 automatic editing is unsupported; use the host configuration editor"));
  }
  if (format == "json") {
    auto obj = ParseObject(text);
    if (!obj) return Fail(obj.error());
    // ParseObject accepts a repeated name, so names are searched separately: {"a": 1, "a": 2}
    // parses and is refused only here.
    auto dup = FirstDuplicateMember(text, {});
    if (!dup) return Fail(dup.error());
    if (*dup) return Fail(Errorf("duplicate JSON member {} (left untouched)", Quote(**dup)));
    return obj->MarshalJSON();
  }
  if (format == "jsonc") return JSONCJSON(text);
  if (format == "yaml") return YAMLJSON(text);
  return Fail(Errorf("unsupported configuration format {}", Quote(format)));
}

bool SameConfigJSON(std::string_view a, std::string_view b) { return SameJSON(a, b); }

Result<std::string> EditConfig(std::string_view bytes, const ConfigFormat& format,
                               std::span<const ConfigEdit> edits) {
  // Refused before the bytes are looked at, so the edits are spelled out for the user even when
  // the file itself is broken.
  if (format == "json5") {
    return Fail(Error(
        "JSON5 automatic editing is unsupported; manually apply these object-member edits in the "
        "host configuration editor, retaining comments: " +
        ManualConfigEdits(edits)));
  }
  const std::string_view text = withoutBOM(bytes);
  std::string before, after;
  Result<std::string> rendered = std::string();
  if (format == "yaml") {
    // YAML is read once for its meaning and its edit.
    auto edited = EditYAMLMeaning(text, edits);
    if (!edited) return Fail(edited.error());
    // Asked before the two verdicts below, so an edit that does nothing returns the input, mark
    // included, and cannot be refused.
    if (!edited->changed) return std::string(bytes);
    if (edited->meaning) {
      return Fail(Error("configuration edit changes unrelated semantics (left untouched): " +
                            edited->meaning.Message(),
                        {edited->meaning}));
    }
    if (!edited->same) {
      return Fail(Error("configuration edit changes unrelated semantics (left untouched)"));
    }
    if (edited->text == text) return std::string(bytes);
    std::string out = std::move(edited->text);
    if (bytes.starts_with(kBOM)) out.insert(0, kBOM);
    return out;
  } else {
    // JSONC is read once: its checked text is what the patches are applied to.
    Result<std::string> jsonc = format == "jsonc" ? ReadJSONC(text) : Result<std::string>("");
    // For plain JSON this is an empty placeholder that no later step reads; only the JSONC
    // branches use it.
    if (!jsonc) return Fail(jsonc.error());
    if (format == "jsonc") {
      // Where the edits name top-level members, only those are worked out and read again.
      auto edited = EditJSONCMembers(*jsonc, edits);
      if (!edited) return Fail(edited.error());
      // An empty result means the member editor did not take these edits; the whole-object path
      // below then handles them from the same checked text.
      if (*edited) {
        if (!(*edited)->changed) return std::string(bytes);
        if ((*edited)->meaning) {
          return Fail(Error("configuration edit changes unrelated semantics (left untouched): " +
                                (*edited)->meaning.Message(),
                            {(*edited)->meaning}));
        }
        if (!(*edited)->same) {
          return Fail(Error("configuration edit changes unrelated semantics (left untouched)"));
        }
        if ((*edited)->text == text) return std::string(bytes);
        std::string out = std::move((*edited)->text);
        if (bytes.starts_with(kBOM)) out.insert(0, kBOM);
        return out;
      }
    }
    // An unknown format such as "ini" also arrives here and ConfigJSON refuses it, so from here on
    // the format is json or jsonc.
    auto plain = format == "jsonc" ? Standardize(*jsonc, kJSONC) : ConfigJSON(bytes, format);
    if (!plain) return Fail(plain.error());
    auto obj = ParseObject(*plain);
    if (!obj) return Fail(obj.error());
    // Edits apply in order to one parsed object, so a later edit sees the earlier ones. The first
    // failure drops the object and no partly edited text is returned.
    for (const ConfigEdit& e : edits) {
      if (Error err = EditObject(*obj, e.Path, e)) return Fail(err);
    }
    before = std::move(*plain);
    after = obj->MarshalJSON();
    // Plain JSON is rewritten whole, so a change that means nothing must be caught here; the
    // other renderers change nothing for it by themselves, and their result is checked below.
    if (before == after || (format == "json" && SameJSON(before, after))) return std::string(bytes);
    if (format == "json") {
      rendered = obj->pretty();
    } else {
      rendered = PatchJSONC(*jsonc, before, after);
      if (rendered && *rendered == *jsonc) return std::string(bytes);
    }
  }
  if (!rendered) return rendered;
  auto check = ConfigJSON(*rendered, format);
  if (!check) {
    return Fail(Error("configuration edit changes unrelated semantics (left untouched): " +
                          check.error().Message(),
                      {check.error()}));
  }
  // Equal text settles it cheaply; SameJSON then accepts a result that differs only in how the
  // same meaning is written.
  if (*check != after && !SameJSON(*check, after)) {
    return Fail(Error("configuration edit changes unrelated semantics (left untouched)"));
  }
  if (*rendered == text) return std::string(bytes);
  // A renderer's text normally starts without the mark, as it worked on the stripped text; the
  // second test keeps a mark from being added twice.
  if (bytes.starts_with(kBOM) && !rendered->starts_with(kBOM)) rendered->insert(0, kBOM);
  return rendered;
}

}  // namespace yeld::integrate
