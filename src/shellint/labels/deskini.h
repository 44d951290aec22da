// The text layer of Explorer's folder labels: desktop.ini decoded and encoded, the owned block
// of [LocalizedFileNames] entries with the receipt that lets it be taken out again, and the
// label texts. It works on text and bytes only; nothing here reads or writes a file.
//
// The block is a run of CR LF lines right after the first [LocalizedFileNames] header: an
// optional prefix the system added (a line end, the header), the marker line carrying the
// receipt in base64, one "name=label" line per item in byte order, and the end line. The receipt
// holds the folder's identity, the file's bytes and attributes before the first block, and the
// prefix and lines as written, so a block nobody touched can be removed and the original given
// back byte for byte, in its own encoding.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/fs/fs.h"
#include "errors/error.h"
#include "i18n/language.h"
#include "timeutil/time.h"

namespace yeld::shellint::labels::ini {

inline constexpr std::string_view kMarker = "; velmoria-labels:v1:";
inline constexpr std::string_view kEnd = "; velmoria-labels:end";
inline constexpr size_t kMaxBytes = 1 << 20;

struct Receipt {
  fs::Identity directory;
  std::optional<std::string> original;  // the file's bytes before the first block
  bool existed = false;
  uint32_t fileAttrs = 0, dirAttrs = 0;
  std::string prefix, lines;
};

// UTF-16 LE with its byte-order mark, or UTF-8 (a leading byte-order mark dropped); the text as
// UTF-8.
Result<std::string> decode(std::string_view bytes);
// FF FE and the text in UTF-16 LE.
std::string encode(std::string_view text);

std::string encodeReceipt(const Receipt& r);
Result<Receipt> decodeReceipt(std::string_view json);

struct Unmerged {
  std::string text;  // without the block
  std::optional<Receipt> receipt;
};
Result<Unmerged> unmerge(std::string_view text);

struct Section {
  std::optional<size_t> insert;  // just past the first [LocalizedFileNames] header's line end
  std::set<std::string> userKeys;  // lower-cased names the user describes
};
Section section(std::string_view text);
bool sectionHasUserText(std::string_view after);

struct Merged {
  std::string bytes;
  bool remove = false;
  Receipt receipt;
};
// The labels (item name to label text) merged into the text without block; no label left gives
// clean's result.
Result<Merged> merge(std::string_view text, const std::map<std::string, std::string>& labels, Receipt receipt);
// The original bytes when the text is still the original (remove set when there was no file),
// else the text encoded.
Result<Merged> clean(std::string_view text, const Receipt& receipt);

// The label of an item: its stem (a folder's whole name; a file's without its last extension
// unless nothing would remain) and the burial day (local "MM-DD") in the language's text.
// Names the section cannot hold are refused ("unrepresentable Explorer label name %q").
Error checkLabelName(std::string_view name);
std::string labelText(const i18n::Language& lang, std::string_view name, bool folder, const Civil& burial);

}  // namespace yeld::shellint::labels::ini
