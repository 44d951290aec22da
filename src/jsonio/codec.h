// Records and their JSON form. A record declares its fields once, in a Schema specialisation:
//
//   template <> struct jsonio::Schema<Item> {
//     static constexpr auto fields = std::tuple{
//         jsonio::Field("kind", &Item::Kind, jsonio::kOmitEmpty),
//         jsonio::Field("id", &Item::ID),
//     };
//   };
//
// Encoding writes the fields in that order, leaving out a field marked kOmitEmpty whose value
// is empty (an empty text, 0, false, an absent optional, a list or map without entries, the
// zero time; a record value is never empty). Decoding follows the same table: keys match
// exactly, else ignoring ASCII letter case; unknown keys are ignored unless the decoder is
// strict; null leaves a text, number, flag, time or record unchanged and clears an optional,
// list or map. Records may inherit from one another and name the base's members.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "jsonio/reader.h"
#include "jsonio/timefmt.h"
#include "jsonio/types.h"
#include "jsonio/value.h"
#include "jsonio/writer.h"
#include "timeutil/time.h"

namespace yeld::jsonio {

// ---------------------------------------------------------------------------------------------
// Field tables.

enum FieldFlags : unsigned {
  kAlways = 0,
  kOmitEmpty = 1,
  // The same rule for times, named as the formats name it.
  kOmitZero = 1,
};

template <class C, class M>
struct FieldDef {
  std::string_view key;
  M C::*member;
  unsigned flags;
  using MemberType = M;
};

template <class C, class M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member, unsigned flags = kAlways) {
  return FieldDef<C, M>{key, member, flags};
}

// Specialise with `static constexpr auto fields = std::tuple{Field(...), ...};`.
template <class T>
struct Schema;

template <class T>
concept Record = requires {
  Schema<T>::fields;
};

// ---------------------------------------------------------------------------------------------
// Decoding context.

struct DecodeOptions {
  // Refuse keys that no field declares (at every level).
  bool strict = false;
  // Threads for long arrays in the one-pass reading (StreamInto), or null for one thread.
  const Parallel* parallel = nullptr;
};

class Decoder {
 public:
  explicit Decoder(DecodeOptions options = {}) : options_(options) {}

  bool strict() const { return options_.strict; }
  Error TypeError(const Value& v, std::string_view want) const;
  Error UnknownField(std::string_view key) const;
  void Push(std::string_view key) { path_.push_back(key); }
  void Pop() { path_.pop_back(); }

 private:
  std::string Path() const;

  DecodeOptions options_;
  std::vector<std::string_view> path_;
};

// ---------------------------------------------------------------------------------------------
// Codecs: static bool Empty(const T&), void Write(Writer&, const T&),
// Error Read(Decoder&, const Value&, T&), the type's name for messages, and
// bool Stream(Reader&, T&): the same decoding as Read straight from the text, which only tells
// whether it succeeded (a failure is then decoded again through Read for its error).

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static constexpr std::string_view kName = "string";
  static bool Empty(const std::string& v) { return v.empty(); }
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static Error Read(Decoder& d, const Value& j, std::string& v) {
    if (j.IsNull()) return Error();
    if (j.type() != Type::kString) return d.TypeError(j, kName);
    v = j.AsString();
    return Error();
  }
  static bool Stream(Reader& r, std::string& v) { return r.TryNull() || r.String(&v); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view kName = "bool";
  static bool Empty(bool v) { return !v; }
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static Error Read(Decoder& d, const Value& j, bool& v) {
    if (j.IsNull()) return Error();
    if (j.type() != Type::kBool) return d.TypeError(j, kName);
    v = j.AsBool();
    return Error();
  }
  static bool Stream(Reader& r, bool& v) { return r.TryNull() || r.Bool(&v); }
};

namespace detail {

// The integer a number's text names, as std::from_chars reads it. Texts of plain digits too
// short to overflow, which is nearly every number a ledger holds, are read here digit by digit.
template <class T>
bool ParseInteger(std::string_view raw, T& out) {
  const bool negative = std::is_signed_v<T> && !raw.empty() && raw.front() == '-';
  const std::string_view digits = negative ? raw.substr(1) : raw;
  if (!digits.empty() &&
      digits.size() <= static_cast<size_t>(std::numeric_limits<T>::digits10) + 1) {
    uint64_t value = 0;
    for (const char c : digits) {
      const auto digit = static_cast<unsigned>(c - '0');
      if (digit > 9) return false;
      if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
          __builtin_add_overflow(value, uint64_t{digit}, &value)) {
        return false;
      }
    }
    using U = std::make_unsigned_t<T>;
    const uint64_t limit =
        static_cast<uint64_t>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
    if (value > limit) return false;
    out = static_cast<T>(negative ? static_cast<U>(0 - value) : static_cast<U>(value));
    return true;
  }
  T parsed{};
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), parsed);
  if (ec != std::errc() || end != raw.data() + raw.size()) return false;
  out = parsed;
  return true;
}

}  // namespace detail

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Codec<T> {
  static constexpr std::string_view kName = std::is_signed_v<T> ? "integer" : "unsigned integer";
  static bool Empty(T v) { return v == 0; }
  static void Write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  }
  static Error Read(Decoder& d, const Value& j, T& v) {
    if (j.IsNull()) return Error();
    if (j.type() != Type::kNumber) return d.TypeError(j, kName);
    T parsed{};
    if (!detail::ParseInteger(j.raw(), parsed)) return d.TypeError(j, kName);
    v = parsed;
    return Error();
  }
  static bool Stream(Reader& r, T& v) {
    if (r.TryNull()) return true;
    std::string_view raw;
    uint64_t magnitude = 0;
    bool exact = false;
    if (!r.Number(&raw, &magnitude, &exact)) return false;
    if (!exact) return detail::ParseInteger(raw, v);
    // The reading's own value, bounded as ParseInteger bounds it.
    const bool negative = raw.front() == '-';
    if (negative && !std::is_signed_v<T>) return false;
    const uint64_t limit =
        static_cast<uint64_t>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) return false;
    using U = std::make_unsigned_t<T>;
    v = static_cast<T>(negative ? static_cast<U>(0 - magnitude) : static_cast<U>(magnitude));
    return true;
  }
};

template <>
struct Codec<Time> {
  static constexpr std::string_view kName = "time";
  static bool Empty(Time v) { return IsZero(v); }
  static void Write(Writer& w, Time v) { w.Time(v); }
  static Error Read(Decoder& d, const Value& j, Time& v) {
    if (j.IsNull()) return Error();
    if (j.type() != Type::kString) return d.TypeError(j, kName);
    auto t = ParseTime(j.AsString());
    if (!t) return t.error();
    v = *t;
    return Error();
  }
  static bool Stream(Reader& r, Time& v) {
    if (r.TryNull()) return true;
    std::string scratch;
    std::string_view text;
    if (!r.StringView(&text, &scratch)) return false;
    auto t = ParseTime(text);
    if (!t) return false;
    v = *t;
    return true;
  }
};

// A duration is a count of nanoseconds.
template <>
struct Codec<Duration> {
  static constexpr std::string_view kName = "duration";
  static bool Empty(Duration v) { return v.count() == 0; }
  static void Write(Writer& w, Duration v) { w.Int(v.count()); }
  static Error Read(Decoder& d, const Value& j, Duration& v) {
    int64_t n = v.count();
    if (Error err = Codec<int64_t>::Read(d, j, n)) return err;
    v = Duration(n);
    return Error();
  }
  static bool Stream(Reader& r, Duration& v) {
    int64_t n = v.count();
    if (!Codec<int64_t>::Stream(r, n)) return false;
    v = Duration(n);
    return true;
  }
};

template <>
struct Codec<Raw> {
  static constexpr std::string_view kName = "JSON";
  static bool Empty(const Raw& v) { return v.empty(); }
  static void Write(Writer& w, const Raw& v) {
    if (v.empty()) {
      w.Null();
    } else {
      w.Raw(v.bytes);
    }
  }
  static Error Read(Decoder&, const Value& j, Raw& v) {
    v.bytes.assign(j.raw());
    return Error();
  }
  static bool Stream(Reader& r, Raw& v) {
    std::string_view raw;
    if (!r.Skip(&raw)) return false;
    v.bytes.assign(raw);
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view kName = Codec<T>::kName;
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
  static void Write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::Write(w, *v);
    } else {
      w.Null();
    }
  }
  static Error Read(Decoder& d, const Value& j, std::optional<T>& v) {
    if (j.IsNull()) {
      v.reset();
      return Error();
    }
    if (!v) v.emplace();
    return Codec<T>::Read(d, j, *v);
  }
  static bool Stream(Reader& r, std::optional<T>& v) {
    if (r.TryNull()) {
      v.reset();
      return true;
    }
    if (!v) v.emplace();
    return Codec<T>::Stream(r, *v);
  }
};

// Read and written exactly as a std::string is.
template <>
struct Codec<BoxedString> {
  static constexpr std::string_view kName = Codec<std::string>::kName;
  static bool Empty(const BoxedString& v) { return v.empty(); }
  static void Write(Writer& w, const BoxedString& v) { w.String(v.str()); }
  static Error Read(Decoder& d, const Value& j, BoxedString& v) {
    std::string s = v.str();
    if (Error err = Codec<std::string>::Read(d, j, s)) return err;
    v = std::move(s);
    return Error();
  }
  static bool Stream(Reader& r, BoxedString& v) {
    if (r.TryNull()) return true;
    std::string s;
    if (!r.String(&s)) return false;
    v = std::move(s);
    return true;
  }
};

template <class T>
struct Codec<Boxed<T>> {
  static constexpr std::string_view kName = Codec<T>::kName;
  static bool Empty(const Boxed<T>& v) { return !v.has_value(); }
  static void Write(Writer& w, const Boxed<T>& v) {
    if (v) {
      Codec<T>::Write(w, *v);
    } else {
      w.Null();
    }
  }
  static Error Read(Decoder& d, const Value& j, Boxed<T>& v) {
    if (j.IsNull()) {
      v.reset();
      return Error();
    }
    if (!v) v.emplace();
    return Codec<T>::Read(d, j, *v);
  }
  static bool Stream(Reader& r, Boxed<T>& v) {
    if (r.TryNull()) {
      v.reset();
      return true;
    }
    if (!v) v.emplace();
    return Codec<T>::Stream(r, *v);
  }
};

namespace detail {

template <class V, class T>
Error ReadArray(Decoder& d, const Value& j, V& v) {
  if (j.type() != Type::kArray) return d.TypeError(j, "array");
  V out;
  out.reserve(j.items().size());
  for (const Value& item : j.items()) {
    T elem{};
    if (Error err = Codec<T>::Read(d, item, elem)) return err;
    out.push_back(std::move(elem));
  }
  v = std::move(out);
  return Error();
}

// Reads a long array in parts on several threads, straight into its place in the lists: each
// block of elements is the text between two of the elements' commas, read as elements and commas
// to its very end. Where every block reads so, the whole is an array of exactly those elements, as
// a reading on one thread would find them; where a block fails, the whole fails. *tried tells
// whether it read at all; where it did not, *count is the scan's guess of the number of elements.
//
// The threads take the blocks in order, each as it is free, so a thread held up elsewhere holds up
// only its own block. The records are made a block at a time by the thread that takes it, its
// memory faulted in first: making and faulting in a long list beforehand on one thread was the
// larger part of the time the others waited.
template <class Lists>
bool StreamArrayInParts(Reader& r, Lists& out, bool* tried, size_t* count) {
  const Parallel& parallel = *r.parallel();
  std::vector<size_t> starts;
  size_t close = 0;
  const bool scanned = r.ScanElements(&starts, &close);
  const size_t n = starts.size();
  *count = n;
  const size_t parts = parallel.parts;
  if (!scanned || n < 2 * parts || close - starts[0] < parallel.min_bytes) return false;
  *tried = true;
  out.reserve(n);
  if (parallel.reserved) out.reserved(parallel);
  constexpr size_t kBlocksPerPart = 8;
  const size_t blocks = std::min(n, parts * kBlocksPerPart);
  std::mutex mu;
  size_t next = 0;  // the block taken next, under mu
  size_t made = 0;  // the records made so far, under mu
  bool failed = false;  // under mu
  parallel.run(parts, [&](size_t) {
    for (;;) {
      size_t block = 0;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (failed || next == blocks) return;
        block = next++;
      }
      const size_t first = n * block / blocks;
      const size_t last = n * (block + 1) / blocks;
      if (parallel.prefault) out.prefault(parallel, first, last);
      {
        // The records are made in order: the one that takes a later block first also makes the
        // records of the blocks before it.
        std::lock_guard<std::mutex> lock(mu);
        if (made < last) {
          out.grow(last);
          made = last;
        }
      }
      // A block ends at the comma before the next block's first element, or at the bracket.
      const size_t end = last < n ? starts[last] - 1 : close;
      bool ok = false;
      Reader pr = r.Part(starts[first], end, &ok);
      for (size_t k = first; ok && k < last; ++k) {
        if (k > first && !pr.Separator()) ok = false;
        if (ok) ok = out.stream(pr, k);
      }
      if (!ok || !pr.AtEnd()) {
        std::lock_guard<std::mutex> lock(mu);
        failed = true;
        return;
      }
    }
  });
  if (failed || made != n) return false;
  return r.SkipArrayTo(close);
}

// The elements of the array at r (its '[' already seen) into the lists: in parts where the reader
// shares long arrays among threads, else one after another.
template <class Lists>
bool StreamIntoLists(Reader& r, Lists& out) {
  const Parallel* parallel = r.parallel();
  if (parallel && parallel->parts > 1 && r.Left() >= parallel->min_bytes) {
    bool tried = false;
    size_t count = 0;
    const bool ok = StreamArrayInParts(r, out, &tried, &count);
    if (tried) return ok;
    if constexpr (Lists::kCounted) out.reserve(count);
  } else {
    if constexpr (Lists::kCounted) out.reserve(r.CountElements());
  }
  return r.Array([&] { return out.append(r); });
}

// One list of records T, as the array readers fill it.
template <class V, class T>
struct OneList {
  // A vector of large records that grew as it filled would move each of them again and, while
  // growing, hold up to twice the list's memory: counting first costs one light scan.
  static constexpr bool kCounted = sizeof(T) > 128;
  V& out;
  // Room for the few records a command then appends (one registration, one burial).
  void reserve(size_t n) { out.reserve(n + 16); }
  void reserved(const Parallel& parallel) {
    parallel.reserved(out.data(), out.capacity() * sizeof(T));
  }
  void prefault(const Parallel& parallel, size_t first, size_t last) {
    parallel.prefault(out.data() + first, (last - first) * sizeof(T));
  }
  // Makes the records up to n within the room reserved: the records already made stay where they
  // are, so other threads may go on reading into them.
  void grow(size_t n) { out.resize(n); }
  bool stream(Reader& r, size_t k) { return Codec<T>::Stream(r, out.data()[k]); }
  bool append(Reader& r) {
    out.emplace_back();
    return Codec<T>::Stream(r, out.back());
  }
};

template <class V, class T>
bool StreamArray(Reader& r, V& v) {
  if (r.Peek() != '[') return false;
  V out;
  OneList<V, T> lists{out};
  if (!StreamIntoLists(r, lists)) return false;
  v = std::move(out);
  return true;
}

template <class V, class T>
void WriteArray(Writer& w, const V& v) {
  w.BeginArray();
  for (const T& elem : v) Codec<T>::Write(w, elem);
  w.EndArray();
}

}  // namespace detail

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view kName = "array";
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static void Write(Writer& w, const std::vector<T>& v) {
    detail::WriteArray<std::vector<T>, T>(w, v);
  }
  static Error Read(Decoder& d, const Value& j, std::vector<T>& v) {
    if (j.IsNull()) {
      v.clear();
      return Error();
    }
    return detail::ReadArray<std::vector<T>, T>(d, j, v);
  }
  static bool Stream(Reader& r, std::vector<T>& v) {
    if (r.TryNull()) {
      v.clear();
      return true;
    }
    return detail::StreamArray<std::vector<T>, T>(r, v);
  }
};

// Read and written exactly as a std::vector is.
template <class T>
struct Codec<BoxedVector<T>> {
  static constexpr std::string_view kName = Codec<std::vector<T>>::kName;
  static bool Empty(const BoxedVector<T>& v) { return v.empty(); }
  static void Write(Writer& w, const BoxedVector<T>& v) { Codec<std::vector<T>>::Write(w, v.list()); }
  static Error Read(Decoder& d, const Value& j, BoxedVector<T>& v) {
    std::vector<T> list;
    if (Error err = Codec<std::vector<T>>::Read(d, j, list)) return err;
    v = std::move(list);
    return Error();
  }
  static bool Stream(Reader& r, BoxedVector<T>& v) {
    std::vector<T> list;
    if (!Codec<std::vector<T>>::Stream(r, list)) return false;
    v = std::move(list);
    return true;
  }
};

template <class T>
struct Codec<List<T>> {
  static constexpr std::string_view kName = "array";
  static bool Empty(const List<T>& v) { return v.empty(); }
  static void Write(Writer& w, const List<T>& v) {
    if (v.IsNull()) {
      w.Null();
    } else {
      detail::WriteArray<List<T>, T>(w, v);
    }
  }
  static Error Read(Decoder& d, const Value& j, List<T>& v) {
    if (j.IsNull()) {
      v.SetNull();
      return Error();
    }
    if (Error err = detail::ReadArray<List<T>, T>(d, j, v)) return err;
    v.SetPresent();
    return Error();
  }
  static bool Stream(Reader& r, List<T>& v) {
    if (r.TryNull()) {
      v.SetNull();
      return true;
    }
    if (!detail::StreamArray<List<T>, T>(r, v)) return false;
    v.SetPresent();
    return true;
  }
};

// Maps are written with their keys in byte order (the order of std::map).
template <class V>
struct Codec<std::map<std::string, V>> {
  static constexpr std::string_view kName = "object";
  static bool Empty(const std::map<std::string, V>& v) { return v.empty(); }
  static void Write(Writer& w, const std::map<std::string, V>& v) {
    w.BeginObject();
    for (const auto& [key, value] : v) {
      w.Key(key);
      Codec<V>::Write(w, value);
    }
    w.EndObject();
  }
  static Error Read(Decoder& d, const Value& j, std::map<std::string, V>& v) {
    if (j.IsNull()) {
      v.clear();
      return Error();
    }
    if (j.type() != Type::kObject) return d.TypeError(j, kName);
    std::map<std::string, V> out = v;
    for (const Member& m : j.members()) {
      V elem{};
      if (Error err = Codec<V>::Read(d, m.value, elem)) return err;
      out[m.key] = std::move(elem);
    }
    v = std::move(out);
    return Error();
  }
  static bool Stream(Reader& r, std::map<std::string, V>& v) {
    if (r.TryNull()) {
      v.clear();
      return true;
    }
    if (r.Peek() != '{') return false;
    std::map<std::string, V> out = v;
    bool ok = r.Object([&](std::string_view key) {
      V elem{};
      if (!Codec<V>::Stream(r, elem)) return false;
      out[std::string(key)] = std::move(elem);
      return true;
    });
    if (!ok) return false;
    v = std::move(out);
    return true;
  }
};

// ---------------------------------------------------------------------------------------------
// Records.

namespace detail {

bool EqualFoldASCII(std::string_view a, std::string_view b);

template <class T>
constexpr auto FieldKeys() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      Schema<T>::fields);
}

template <size_t N>
size_t FindField(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return i;
  }
  for (size_t i = 0; i < N; ++i) {
    if (EqualFoldASCII(keys[i], key)) return i;
  }
  return N;
}

// Keys that a literal holds as they stand: no quote, backslash, control or non-ASCII byte.
template <size_t N>
constexpr bool PlainKeys(const std::array<std::string_view, N>& keys) {
  for (std::string_view key : keys) {
    if (key.empty()) return false;
    for (char c : key) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') return false;
    }
  }
  return true;
}

template <size_t N>
constexpr bool DistinctKeys(const std::array<std::string_view, N>& keys) {
  for (size_t i = 0; i < N; ++i) {
    for (size_t j = i + 1; j < N; ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  return true;
}

// As FindField, trying first the field after the one found last, where the next key of a text
// written from the same table stands.
template <size_t N>
size_t FindFieldFrom(const std::array<std::string_view, N>& keys, std::string_view key,
                     size_t& hint) {
  for (size_t k = 0; k < N; ++k) {
    const size_t i = (hint + k) % N;
    if (keys[i] == key) {
      hint = i + 1;
      return i;
    }
  }
  for (size_t i = 0; i < N; ++i) {
    if (EqualFoldASCII(keys[i], key)) return i;
  }
  return N;
}

// Streams field `index` of a table of v's members.
template <class T, class Fields, size_t... I>
bool StreamTableFieldAt(Reader& r, T& v, const Fields& fields, size_t index,
                        std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I ? (ok =
                            [&] {
                              const auto& f = std::get<I>(fields);
                              using M = typename std::remove_cvref_t<decltype(f)>::MemberType;
                              return Codec<M>::Stream(r, v.*(f.member));
                            }(),
                        true)
                     : false) ||
         ...);
  return ok;
}

// An object of the keys given, read field by field: field(index, reader) reads the value of
// keys[index]. Keys match as FindFieldFrom finds them, starting after the key found last, where
// the next key of a text written from the same table stands; an unknown key is skipped unless the
// reader is strict; null leaves everything as it was.
template <const auto& keys, class Field>
bool StreamObject(Reader& r, const Field& field) {
  if (r.TryNull()) return true;
  if (r.Peek() != '{') return false;
  // Where two fields shared a key, the field found would depend on where the search began.
  static_assert(DistinctKeys(keys));
  constexpr size_t n = keys.size();
  size_t hint = 0;
  // The key expected next is the one FindFieldFrom would try first, and the one it would find
  // when the literal is exactly that key.
  auto expected = [&] {
    if constexpr (n > 0 && PlainKeys(keys)) {
      return keys[hint % n];
    } else {
      return std::string_view();
    }
  };
  return r.ObjectExpecting(expected, [&](std::string_view key, bool hit) {
    size_t index = n;
    if (hit) {
      index = hint % n;
      hint = index + 1;
    } else {
      index = FindFieldFrom(keys, key, hint);
    }
    if (index == n) return !r.strict() && r.Skip();
    return field(index);
  });
}

// The keys of two tables, the first's then the second's.
template <class First, class Second>
constexpr auto JoinedKeys(const First& first, const Second& second) {
  return std::apply(
      [&](const auto&... f) {
        return std::apply(
            [&](const auto&... g) {
              return std::array<std::string_view, sizeof...(f) + sizeof...(g)>{f.key..., g.key...};
            },
            second);
      },
      first);
}

template <class T, class F>
void WriteField(Writer& w, const T& v, const F& f) {
  using M = typename F::MemberType;
  const M& value = v.*(f.member);
  if ((f.flags & kOmitEmpty) && Codec<M>::Empty(value)) return;
  w.Key(f.key);
  Codec<M>::Write(w, value);
}

template <class T, size_t... I>
Error ReadFieldAt(Decoder& d, const Value& j, T& v, size_t index, std::index_sequence<I...>) {
  Error err;
  (void)((index == I ? (
                           err =
                               [&] {
                                 const auto& f = std::get<I>(Schema<T>::fields);
                                 using M = typename std::remove_cvref_t<decltype(f)>::MemberType;
                                 return Codec<M>::Read(d, j, v.*(f.member));
                               }(),
                           true)
                     : false) ||
         ...);
  return err;
}

}  // namespace detail

// Writes the fields of a table (a tuple of Field) of v, without the braces.
template <class T, class Fields>
void WriteFieldList(Writer& w, const T& v, const Fields& fields) {
  std::apply([&](const auto&... f) { (detail::WriteField(w, v, f), ...); }, fields);
}

// Writes the fields of a record (without the braces), for records with a form of their own.
template <Record T>
void WriteFields(Writer& w, const T& v) {
  std::apply([&](const auto&... f) { (detail::WriteField(w, v, f), ...); }, Schema<T>::fields);
}

template <Record T>
struct Codec<T> {
  static constexpr std::string_view kName = "object";
  static constexpr auto kKeys = detail::FieldKeys<T>();
  static bool Empty(const T&) { return false; }
  static void Write(Writer& w, const T& v) {
    w.BeginObject();
    WriteFields(w, v);
    w.EndObject();
  }
  static Error Read(Decoder& d, const Value& j, T& v) {
    if (j.IsNull()) return Error();
    if (j.type() != Type::kObject) return d.TypeError(j, kName);
    constexpr const auto& keys = kKeys;
    constexpr size_t n = keys.size();
    for (const Member& m : j.members()) {
      size_t index = detail::FindField(keys, m.key);
      if (index == n) {
        if (d.strict()) return d.UnknownField(m.key);
        continue;
      }
      d.Push(keys[index]);
      Error err = detail::ReadFieldAt(d, m.value, v, index, std::make_index_sequence<n>{});
      d.Pop();
      if (err) return err;
    }
    return Error();
  }
  static bool Stream(Reader& r, T& v) {
    return detail::StreamObject<kKeys>(r, [&](size_t index) {
      return detail::StreamTableFieldAt(r, v, Schema<T>::fields, index,
                                        std::make_index_sequence<kKeys.size()>{});
    });
  }
};

namespace detail {
template <const auto& First, const auto& Second>
inline constexpr auto kJoinedKeys = JoinedKeys(First, Second);
}  // namespace detail

// One object whose keys are those of the table First followed by those of Second, read into
// two records at once: a key of First goes to a, one of Second to b. It reads exactly as
// Codec<T>::Stream reads a record T whose table joins the two (null included).
template <const auto& First, const auto& Second, class A, class B>
bool StreamSplitObject(Reader& r, A& a, B& b) {
  constexpr size_t split = std::tuple_size_v<std::remove_cvref_t<decltype(First)>>;
  constexpr size_t n = detail::kJoinedKeys<First, Second>.size();
  return detail::StreamObject<detail::kJoinedKeys<First, Second>>(r, [&](size_t index) {
    if (index < split) {
      return detail::StreamTableFieldAt(r, a, First, index, std::make_index_sequence<split>{});
    }
    return detail::StreamTableFieldAt(r, b, Second, index - split,
                                      std::make_index_sequence<n - split>{});
  });
}

namespace detail {

// Two lists filled side by side from split objects, as the array readers fill one.
template <const auto& First, const auto& Second, class A, class B>
struct SplitLists {
  static constexpr bool kCounted = true;
  std::vector<A>& a;
  std::vector<B>& b;
  size_t room;
  void reserve(size_t n) {
    a.reserve(n + room);
    b.reserve(n + room);
  }
  void reserved(const Parallel& parallel) {
    parallel.reserved(a.data(), a.capacity() * sizeof(A));
    parallel.reserved(b.data(), b.capacity() * sizeof(B));
  }
  void prefault(const Parallel& parallel, size_t first, size_t last) {
    parallel.prefault(a.data() + first, (last - first) * sizeof(A));
    parallel.prefault(b.data() + first, (last - first) * sizeof(B));
  }
  void grow(size_t n) {
    a.resize(n);
    b.resize(n);
  }
  bool stream(Reader& r, size_t k) {
    return StreamSplitObject<First, Second>(r, a.data()[k], b.data()[k]);
  }
  bool append(Reader& r) {
    a.emplace_back();
    b.emplace_back();
    return StreamSplitObject<First, Second>(r, a.back(), b.back());
  }
};

}  // namespace detail

// An array of such objects, read into two lists side by side (a[k] and b[k] from element k), as
// Codec<std::vector<T>>::Stream reads an array of records T: in parts on the reader's threads
// where it is long, each list's memory faulted in by the parts beforehand. Each list has room for
// `room` more elements.
template <const auto& First, const auto& Second, class A, class B>
bool StreamSplitArray(Reader& r, std::vector<A>& a, std::vector<B>& b, size_t room = 16) {
  if (r.TryNull()) {
    a.clear();
    b.clear();
    return true;
  }
  if (r.Peek() != '[') return false;
  std::vector<A> out_a;
  std::vector<B> out_b;
  detail::SplitLists<First, Second, A, B> lists{out_a, out_b, room};
  if (!detail::StreamIntoLists(r, lists)) return false;
  a = std::move(out_a);
  b = std::move(out_b);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Entry points.

template <class T>
void WriteValue(Writer& w, const T& v) {
  Codec<T>::Write(w, v);
}

template <class T>
Error ReadValue(Decoder& d, const Value& j, T& v) {
  return Codec<T>::Read(d, j, v);
}

// The compact JSON text of v, without a final line feed.
template <class T>
Result<std::string> Marshal(const T& v) {
  Writer w;
  Codec<T>::Write(w, v);
  if (w.error()) return Fail(w.error());
  return w.Take();
}

// As Marshal, failing (with the text quoted) when a key or text of v is not valid UTF-8, so that
// the result decodes back to exactly v. The writer of every file the system keeps.
template <class T>
Result<std::string> MarshalExact(const T& v) {
  Writer w(WriteOptions{.exact = true});
  Codec<T>::Write(w, v);
  if (w.error()) return Fail(w.error());
  return w.Take();
}

// Decodes a parsed value into out, over what out already holds. On failure out is unchanged.
template <class T>
Error Decode(const Value& j, T& out, DecodeOptions options = {}) {
  Decoder d(options);
  T tmp = out;
  if (Error err = Codec<T>::Read(d, j, tmp)) return err;
  out = std::move(tmp);
  return Error();
}

// Decodes data into out in one pass over the text, over what out already holds; false, with out
// in an unspecified state, when the text does not decode (Unmarshal then tells why).
template <class T>
bool StreamInto(std::string_view data, T& out, DecodeOptions options = {}) {
  Reader r(data, options.strict, options.parallel);
  return Codec<T>::Stream(r, out) && r.AtEnd();
}

// Parses data and decodes it into out, over what out already holds. On failure out is unchanged.
template <class T>
Error Unmarshal(std::string_view data, T& out, DecodeOptions options = {}) {
  {
    T tmp = out;
    if (StreamInto(data, tmp, options)) {
      out = std::move(tmp);
      return Error();
    }
  }
  auto parsed = Parse(data);
  if (!parsed) return parsed.error();
  return Decode(*parsed, out, options);
}

}  // namespace yeld::jsonio
