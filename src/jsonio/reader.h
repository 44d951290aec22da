// A pull reader over one JSON text that validates as it goes, for decoding records in a single
// pass without building a tree. It refuses everything the full parser (Parse) refuses and, in a
// few corners (a byte-order mark, nesting near the depth limit), some texts that Parse accepts;
// it says only that it failed, never why. Callers that need the reason, or that must accept
// exactly what Parse accepts, take the full parser's way once the reader has failed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace yeld::jsonio {

// Work that a decoder may share among threads: run(n, work) calls work(0) ... work(n - 1), each
// once, possibly at the same time, and returns when all have run. Arrays whose text is shorter
// than min_bytes are read on the calling thread alone.
struct Parallel {
  std::function<void(size_t n, const std::function<void(size_t)>& work)> run;
  // Where set, called by each part with the memory its records are about to be built in.
  std::function<void(void* p, size_t n)> prefault;
  // Where set, called once with the whole memory a long list's records are to be built in, as
  // soon as it is had and before any part faults its share in.
  std::function<void(void* p, size_t n)> reserved;
  size_t parts = 4;
  // The parts that fault memory in, where fewer than `parts`: faults of one mapping on many
  // threads at once wait for each other.
  size_t prefault_parts = 0;
  size_t min_bytes = size_t{1} << 20;

  size_t PrefaultParts() const { return prefault_parts ? std::min(prefault_parts, parts) : parts; }
};

class Reader {
 public:
  explicit Reader(std::string_view text, bool strict = false, const Parallel* parallel = nullptr)
      : s_(text), strict_(strict), parallel_(parallel) {}

  // How the elements of a long array may be shared among threads, or null.
  const Parallel* parallel() const { return parallel_; }

  // Refuse keys that no field declares.
  bool strict() const { return strict_; }

  // The first character of the next value after white space ('{', '[', '"', 't', 'f', 'n', a
  // digit or '-'), or 0 at the end of the text.
  char Peek() {
    SkipSpace();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  // Consumes a null when one comes next.
  bool TryNull();
  // Reads true or false.
  bool Bool(bool* out);
  // Reads a number and gives its text.
  bool Number(std::string_view* raw);
  // As Number, with the magnitude of a plain integer (no fraction or exponent) that fits in 64
  // bits worked out as it is read: *exact tells whether *magnitude holds it.
  bool Number(std::string_view* raw, uint64_t* magnitude, bool* exact);
  // Reads a string and decodes it into *out.
  bool String(std::string* out);
  // Reads a string: *out is a view of the text when it holds no escape, else of *scratch, where
  // it is decoded.
  bool StringView(std::string_view* out, std::string* scratch);
  // Reads any value and gives its exact text.
  bool Skip(std::string_view* raw = nullptr);

  // Reads an object, calling member(key) with the reader at each member's value; member must
  // read the value. A key without escapes is a view into the text, valid until the next call.
  template <class F>
  bool Object(F&& member) {
    if (!Enter('{')) return false;
    if (Peek() == '}') {
      ++pos_;
      return Leave();
    }
    for (;;) {
      std::string_view key;
      if (!Key(&key) || !member(key)) return false;
      const char c = Peek();
      ++pos_;
      if (c == '}') return Leave();
      if (c != ',') return false;
    }
  }

  // As Object, for keys that are mostly known in advance: before each member, expected() names
  // the key that likely comes next (plain ASCII, no quote or backslash), and member(key, hit)
  // learns whether it was that one, found without scanning the key as a string.
  template <class E, class F>
  bool ObjectExpecting(E&& expected, F&& member) {
    if (!Enter('{')) return false;
    if (Peek() == '}') {
      ++pos_;
      return Leave();
    }
    for (;;) {
      std::string_view key = expected();
      const bool hit = MatchLiteral(key);
      if (hit) {
        if (Peek() != ':') return false;
        ++pos_;
      } else if (!Key(&key)) {
        return false;
      }
      if (!member(key, hit)) return false;
      const char c = Peek();
      ++pos_;
      if (c == '}') return Leave();
      if (c != ',') return false;
    }
  }

  // Reads an array, calling element() with the reader at each element.
  template <class F>
  bool Array(F&& element) {
    if (!Enter('[')) return false;
    if (Peek() == ']') {
      ++pos_;
      return Leave();
    }
    for (;;) {
      if (!element()) return false;
      const char c = Peek();
      ++pos_;
      if (c == ']') return Leave();
      if (c != ',') return false;
    }
  }

  // The number of elements of the array that comes next, found by a light scan that leaves
  // the reader where it is; a guess only, for reserving room (0 when the text is not an array).
  size_t CountElements();

  // For reading the array that comes next in parts: where each of its elements begins (just after
  // the opening bracket or a comma between elements) and where its closing bracket stands, found
  // by a light scan that leaves the reader where it is. False when the scan finds no such array,
  // or no elements. On a text that is not valid JSON the positions are only a guess; reading the
  // parts checks them.
  bool ScanElements(std::vector<size_t>* starts, size_t* close);
  // A reader of the text from begin to end (positions of this text), as deep as the elements of
  // the array that comes next, for one part of it; false in *ok when the array would nest too
  // deep. Its elements are read one after the other, with Separator between them and AtEnd after.
  Reader Part(size_t begin, size_t end, bool* ok) const;
  // Consumes the comma between two elements.
  bool Separator() {
    if (Peek() != ',') return false;
    ++pos_;
    return true;
  }
  // Moves past the array that comes next, whose closing bracket stands at close, once its parts
  // have been read.
  bool SkipArrayTo(size_t close);
  // How much of the text is left from here.
  size_t Left() const { return s_.size() - pos_; }

  // Whether nothing but white space is left.
  bool AtEnd() {
    SkipSpace();
    return pos_ == s_.size();
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }
  bool Enter(char open);
  bool Leave() {
    --depth_;
    return true;
  }
  bool Key(std::string_view* key);
  // Moves past the string literal that comes next when it is exactly "plain": a literal of those
  // bytes and a closing quote, which ScanString would take as it stands.
  bool MatchLiteral(std::string_view plain) {
    SkipSpace();
    const size_t n = plain.size();
    if (n == 0 || s_.size() - pos_ < n + 2 || s_[pos_] != '"' || s_[pos_ + n + 1] != '"') {
      return false;
    }
    // Keys are short: a loop here costs less than a call to memcmp.
    const char* at = s_.data() + pos_ + 1;
    for (size_t i = 0; i < n; ++i) {
      if (at[i] != plain[i]) return false;
    }
    pos_ += n + 2;
    return true;
  }
  // Checks the string literal at pos_ and moves past it; *escaped tells whether it holds a
  // backslash escape.
  bool ScanString(bool* escaped);

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool strict_ = false;
  const Parallel* parallel_ = nullptr;
  std::string key_;
};

}  // namespace yeld::jsonio
