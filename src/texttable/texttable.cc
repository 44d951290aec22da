#include "texttable/texttable.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "errors/quote.h"
#include "jsonio/writer.h"
#include "unicode/width.h"

namespace yeld::texttable {

size_t Runes(std::string_view text) {
  // ASCII, eight bytes at a time, is one per byte.
  size_t i = 0;
  while (i + 8 <= text.size()) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if ((w & 0x8080808080808080ull) != 0) break;
    i += 8;
  }
  size_t n = i;
  for (; i < text.size(); ++n) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = 1;
    DecodeRune(text, i, &len);
    i += len;
  }
  return n;
}

namespace {

constexpr int kPadding = 2;

std::vector<std::string> SplitOn(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The elastic-tab layout: a column's width is decided over each block of consecutive lines that
// have a cell in it. Cells are kept as places in the written text, and lines go straight to the
// output, so that a long table costs little more than its text.
class TabWriter : public Writer {
 public:
  explicit TabWriter(std::string* out) : out_(out) {}
  void Write(std::string_view text) override { buffer_.append(text); }

  Error Flush() override {
    text_ = std::move(buffer_);
    buffer_.clear();
    const bool final_newline = !text_.empty() && text_.back() == '\n';
    if (final_newline) text_.pop_back();
    if (text_.empty() && !final_newline) return Error();
    cells_.clear();
    lines_.clear();
    const std::string_view text(text_);
    for (size_t start = 0;;) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      lines_.push_back(cells_.size());
      for (size_t cell = start;;) {
        size_t tab = text.find('\t', cell);
        if (tab == std::string_view::npos || tab > end) tab = end;
        cells_.push_back(Cell{cell, tab - cell, static_cast<int>(Runes(text.substr(cell, tab - cell)))});
        if (tab == end) break;
        cell = tab + 1;
      }
      if (end == text.size()) break;
      start = end + 1;
    }
    lines_.push_back(cells_.size());
    out_->reserve(out_->size() + text.size() + text.size() / 2);
    widths_.clear();
    written_ = 0;
    Format(0, lines_.size() - 1);
    if (final_newline) out_->push_back('\n');
    text_.clear();
    return Error();
  }

 private:
  struct Cell {
    size_t begin;
    size_t size;
    int width;
  };

  size_t CellCount(size_t line) const { return lines_[line + 1] - lines_[line]; }
  const Cell& CellAt(size_t line, size_t column) const { return cells_[lines_[line] + column]; }

  void WriteLines(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (written_++ > 0) out_->push_back('\n');
      const size_t n = CellCount(i);
      for (size_t j = 0; j < n; ++j) {
        const Cell& cell = CellAt(i, j);
        out_->append(text_, cell.begin, cell.size);
        if (j < widths_.size()) out_->append(static_cast<size_t>(widths_[j] - cell.width), ' ');
      }
    }
  }

  void Format(size_t line0, size_t line1) {
    const size_t column = widths_.size();
    for (size_t cur = line0; cur < line1; ++cur) {
      if (column + 1 >= CellCount(cur)) continue;
      WriteLines(line0, cur);
      line0 = cur;
      int width = 0;
      for (; cur < line1; ++cur) {
        if (column + 1 >= CellCount(cur)) break;
        width = std::max(width, CellAt(cur, column).width + kPadding);
      }
      widths_.push_back(width);
      Format(line0, cur);
      widths_.pop_back();
      line0 = cur;
      if (cur == line1) return;
    }
    WriteLines(line0, line1);
  }

  std::string* out_;
  std::string buffer_;
  std::string text_;
  std::vector<Cell> cells_;
  std::vector<size_t> lines_;  // where each line's cells begin, then the end of the last
  std::vector<int> widths_;
  size_t written_ = 0;
};

// The display-width layout: a column's width is decided over all lines.
class CellTable : public Writer {
 public:
  explicit CellTable(std::string* out) : out_(out) {}
  void Write(std::string_view text) override { buffer_.append(text); }

  Error Flush() override {
    std::string text = std::move(buffer_);
    buffer_.clear();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::vector<std::vector<std::string>> rows;
    for (auto& line : SplitOn(text, '\n')) rows.push_back(SplitOn(line, '\t'));
    std::vector<int> widths;
    for (const auto& parts : rows) {
      for (size_t j = 0; j + 1 < parts.size(); ++j) {
        if (widths.size() <= j) widths.resize(j + 1, 0);
        widths[j] = std::max(widths[j], unicode::DisplayWidth(parts[j]));
      }
    }
    std::string result;
    for (const auto& parts : rows) {
      for (size_t j = 0; j < parts.size(); ++j) {
        result += parts[j];
        if (j + 1 < parts.size()) {
          result.append(static_cast<size_t>(widths[j] - unicode::DisplayWidth(parts[j]) + kPadding),
                        ' ');
        }
      }
      result += '\n';
    }
    out_->append(result);
    return Error();
  }

 private:
  std::string* out_;
  std::string buffer_;
};

}  // namespace

std::unique_ptr<Writer> New(std::string* output, std::string_view language) {
  if (language == "en") return std::make_unique<TabWriter>(output);
  return std::make_unique<CellTable>(output);
}

std::string IndentJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size() + json.size() / 2);
  AppendIndentedJSON(out, json, 0);
  return out;
}

void AppendIndentedJSON(std::string& out, std::string_view json, int depth) {
  jsonio::AppendIndented(out, json, depth);
}

std::string PadWide(std::string_view text, int width, bool left) {
  const int pad = std::max(0, width - unicode::DisplayWidth(text));
  std::string out;
  if (!left) out.append(static_cast<size_t>(pad), ' ');
  out.append(text);
  if (left) out.append(static_cast<size_t>(pad), ' ');
  return out;
}

}  // namespace yeld::texttable
