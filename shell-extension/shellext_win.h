// What the parts of cairnbox-shell.dll share: the module's handle and use count, the two
// classes, heap objects and the growable texts the COM methods build without throwing.
#pragma once

#include <windows.h>
#include <shobjidl.h>

#include <new>
#include <string_view>
#include <utility>

#include "language.h"

namespace yeld::shellext {

// Set once at process attach, before any other call.
extern HMODULE g_module;
extern bool g_attached;

// Living factories, commands, enumerators, server locks and writer threads.
void ModuleAddRef();
void ModuleRelease();
LONG ModuleUses();

// {6E8C4D21-7B3A-4F91-9A52-C3A5D2900001}: the menu on selected files and folders (kind 0).
inline constexpr CLSID kSelectionCommandClass = {
    0x6E8C4D21, 0x7B3A, 0x4F91, {0x9A, 0x52, 0xC3, 0xA5, 0xD2, 0x90, 0x00, 0x01}};
// {6E8C4D21-7B3A-4F91-9A52-C3A5D2900002}: the menu on a folder's background (kind 1).
inline constexpr CLSID kBackgroundCommandClass = {
    0x6E8C4D21, 0x7B3A, 0x4F91, {0x9A, 0x52, 0xC3, 0xA5, 0xD2, 0x90, 0x00, 0x02}};

// Objects live on the process heap; a failed allocation is a null pointer, never a throw.
template <class T, class... Args>
T* HeapNew(Args&&... args) {
  void* p = HeapAlloc(GetProcessHeap(), 0, sizeof(T));
  if (!p) return nullptr;
  return new (p) T(std::forward<Args>(args)...);
}
template <class T>
void HeapDelete(T* p) {
  if (!p) return;
  p->~T();
  HeapFree(GetProcessHeap(), 0, p);
}

// A wide text on the process heap; each growth that fails is a false result.
class WideText {
 public:
  WideText() = default;
  WideText(const WideText&) = delete;
  WideText& operator=(const WideText&) = delete;
  ~WideText();
  bool Reserve(std::size_t capacity);
  bool Append(std::wstring_view s);
  bool Push(wchar_t c) { return Append(std::wstring_view(&c, 1)); }
  void Clear() { size_ = 0; }
  // Room for n characters past the end, to be filled by a system call; Grow(n) keeps them.
  wchar_t* Room(std::size_t n);
  void Grow(std::size_t n) { size_ += n; }
  std::wstring_view View() const { return {data_ ? data_ : L"", size_}; }
  // The text with its terminator (empty text when nothing was appended).
  const wchar_t* Terminated();

 private:
  wchar_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The paths a chosen verb hands over, in order.
class PathList {
 public:
  PathList() = default;
  PathList(const PathList&) = delete;
  PathList& operator=(const PathList&) = delete;
  ~PathList();
  bool Reserve(std::size_t count);
  bool Add(std::wstring_view path);
  std::size_t Count() const { return count_; }
  std::wstring_view At(std::size_t i) const { return {items_[i].text, items_[i].size}; }

 private:
  struct entry {
    wchar_t* text;
    std::size_t size;
  };
  entry* items_ = nullptr;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
};

// The DLL's full path: the buffer starts at 260 characters and doubles while the name fills it,
// up to 32767. False when it cannot be read.
bool ModulePath(WideText& out);

// A copy of the text for the caller, who frees it with CoTaskMemFree.
HRESULT CoTaskCopy(std::wstring_view text, LPWSTR* out);

MenuLanguage CurrentMenuLanguage();
std::wstring_view MenuTitle(unsigned index, MenuLanguage language);

// Makes the root command of the class kind (0 selection, 1 background) and asks it for riid.
HRESULT NewRootCommand(int kind, REFIID riid, void** ppv);

// Starts yeldd beside the DLL with the verb and feeds it the paths.
HRESULT LaunchVerb(std::wstring_view verb, const PathList& paths);

}  // namespace yeld::shellext
