#include "texttable/texttable.h"

#include <algorithm>
#include <vector>

#include "errors/quote.h"
#include "unicode/width.h"

namespace yeld::texttable {

namespace {

constexpr int kPadding = 2;

int Runes(std::string_view text) {
  int n = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    DecodeRune(text, i, &len);
    i += len;
    ++n;
  }
  return n;
}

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
// have a cell in it.
class TabWriter : public Writer {
 public:
  explicit TabWriter(std::string* out) : out_(out) {}
  void Write(std::string_view text) override { buffer_.append(text); }

  Error Flush() override {
    std::string text = std::move(buffer_);
    buffer_.clear();
    const bool final_newline = !text.empty() && text.back() == '\n';
    if (final_newline) text.pop_back();
    if (text.empty() && !final_newline) return Error();
    lines_.clear();
    for (auto& line : SplitOn(text, '\n')) {
      std::vector<Cell> cells;
      for (auto& part : SplitOn(line, '\t')) cells.push_back(Cell{part, Runes(part)});
      lines_.push_back(std::move(cells));
    }
    widths_.clear();
    Format(0, lines_.size());
    for (size_t i = 0; i < rendered_.size(); ++i) {
      out_->append(rendered_[i]);
      if (i + 1 < rendered_.size() || final_newline) out_->push_back('\n');
    }
    rendered_.clear();
    return Error();
  }

 private:
  struct Cell {
    std::string text;
    int width;
  };

  void WriteLines(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      std::string line;
      const auto& cells = lines_[i];
      for (size_t j = 0; j < cells.size(); ++j) {
        line += cells[j].text;
        if (j < widths_.size()) line.append(static_cast<size_t>(widths_[j] - cells[j].width), ' ');
      }
      rendered_.push_back(std::move(line));
    }
  }

  void Format(size_t line0, size_t line1) {
    const size_t column = widths_.size();
    for (size_t cur = line0; cur < line1; ++cur) {
      if (column + 1 >= lines_[cur].size()) continue;
      WriteLines(line0, cur);
      line0 = cur;
      int width = 0;
      for (; cur < line1; ++cur) {
        if (column + 1 >= lines_[cur].size()) break;
        width = std::max(width, lines_[cur][column].width + kPadding);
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
  std::vector<std::vector<Cell>> lines_;
  std::vector<int> widths_;
  std::vector<std::string> rendered_;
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
  out.reserve(json.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (j < json.size() && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
        out.append(json.substr(i, j - i + 1));
        i = j;
        break;
      }
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        if (i + 1 < json.size() && json[i + 1] == close) {
          out.push_back(c);
          out.push_back(close);
          ++i;
          break;
        }
        out.push_back(c);
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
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
