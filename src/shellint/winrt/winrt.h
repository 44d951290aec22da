// The small layer through which the shell side talks to COM and the Windows Runtime: interface
// pointers are plain values whose methods are called by their position in the interface's
// function table, failure codes become errors that name the operation, the runtime is
// initialised for the span of one piece of work, and string handles are made and taken apart.
//
// Positions 0 to 2 are QueryInterface, AddRef and Release of every COM interface; runtime
// interfaces have IInspectable's three methods at 3 to 5 and their own from 6 on. Nothing here
// adds a reference: every pointer handed out by a call carries one, which its holder gives back
// with release.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "errors/error.h"

namespace yeld::winrt {

// An interface identifier in the platform's layout.
struct Guid {
  std::uint32_t data1;
  std::uint16_t data2, data3;
  std::uint8_t data4[8];
};

// The highest position the layer calls, plus one.
inline constexpr unsigned kMaxPosition = 32;
// E_INVALIDARG, the answer to a position outside the table the layer addresses.
inline constexpr std::uint64_t kInvalidArgument = 0x80070057u;

// No error when the low 32 bits of raw, read as a signed number, are zero or positive;
// otherwise "<op>: HRESULT 0x<8 lower-case hex digits>".
Error winrtError(std::uint64_t raw, std::string_view op);

class runtimeObject {
 public:
  runtimeObject() = default;
  explicit runtimeObject(void* p) : p_(p) {}
  void* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The out slot a call fills with a new pointer.
  void** out() { return &p_; }

  // The method at position (below kMaxPosition) with this pointer first and the words after it;
  // the raw result. The 64-bit builds have one calling convention for every method.
  template <typename... Words>
  std::uint64_t call(unsigned position, Words... words) const {
    if (position >= kMaxPosition) return kInvalidArgument;
    void** table = *static_cast<void***>(p_);
    auto fn = reinterpret_cast<std::int32_t (*)(void*, AsWord<Words>...)>(table[position]);
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(fn(p_, word(words)...)));
  }
  // Release (position 2); a null pointer is ignored. The value keeps its pointer: holders
  // release once.
  void release() const {
    if (p_ != nullptr) call(2);
  }
  // QueryInterface (position 0): the new pointer (null on failure) beside the error
  // "query WinRT interface: HRESULT ...".
  std::pair<runtimeObject, Error> query(const Guid& iid) const;

 private:
  template <typename T>
  using AsWord = std::uintptr_t;
  template <typename T>
  static std::uintptr_t word(T v) {
    if constexpr (std::is_pointer_v<T>) {
      return reinterpret_cast<std::uintptr_t>(v);
    } else {
      return static_cast<std::uintptr_t>(v);
    }
  }
  void* p_ = nullptr;
};

// A runtime string handle (HSTRING); null is the empty text.
using HString = void*;

// The runtime initialised for the multithreaded apartment on the calling thread around fn, and
// uninitialised once on every way out. A thread that already belongs to a single-threaded
// apartment is left alone: fn then runs on a fresh thread of its own, and its error comes back.
Error withWinRT(const std::function<Error()>& fn);
Error withWinRTOnFreshThread(const std::function<Error()>& fn);
// fn given a handle of text (null for an empty text), deleted on every way out; a text holding
// a NUL character fails before any platform call.
Error withHString(std::string_view text, const std::function<Error(HString)>& fn);
// A new instance of the class (no iid), or its activation factory for iid; the error
// "activate <class>: HRESULT ...".
std::pair<runtimeObject, Error> activate(std::string_view className, const Guid* iid);
// The handle's text (empty for a null handle), decoded from UTF-16 up to its first NUL unit.
std::string hstringToString(HString h);
// As hstringToString, then the handle is deleted.
std::string takeHString(HString h);

// The UTF-16 units of a handle decoded to UTF-8, stopping at the first NUL unit.
std::string decodeUnits(const char16_t* units, std::size_t length);

}  // namespace yeld::winrt
