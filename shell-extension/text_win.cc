// The growable texts and lists of the extension, the DLL's path, and the menu's titles in the
// language resolved at each request.
#include <windows.h>

#include <cstring>
#include <string_view>

#include "shellext_win.h"

namespace yeld::shellext {

namespace {

constexpr std::size_t kMaxPath = 32767;

void* heapGrow(void* old, std::size_t bytes) {
  HANDLE heap = GetProcessHeap();
  return old ? HeapReAlloc(heap, 0, old, bytes) : HeapAlloc(heap, 0, bytes);
}

// ASCII copy of a wide text for the language rules: any other character becomes DEL, which no
// language name holds.
struct narrow {
  char* text = nullptr;
  std::size_t size = 0;
  ~narrow() {
    if (text) HeapFree(GetProcessHeap(), 0, text);
  }
  bool From(std::wstring_view w) {
    text = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, w.size() + 1));
    if (!text) return false;
    for (wchar_t c : w) text[size++] = c < 0x80 ? static_cast<char>(c) : '\x7f';
    return true;
  }
  std::string_view View() const { return {text ? text : "", size}; }
};

// YELD_LANG, or nothing when it is unset or cannot be read whole.
bool readEnv(WideText& out) {
  const DWORD need = GetEnvironmentVariableW(L"YELD_LANG", nullptr, 0);
  if (need == 0) return false;
  wchar_t* room = out.Room(need);
  if (!room) return false;
  const DWORD got = GetEnvironmentVariableW(L"YELD_LANG", room, need);
  if (got == 0 || got >= need) return false;
  out.Grow(got);
  return true;
}

// The menu's Language value, a REG_SZ only, its trailing NULs dropped.
bool readSetting(WideText& out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Cairnbox\\Shell", 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  DWORD type = 0;
  DWORD bytes = 0;
  bool ok = RegQueryValueExW(key, L"Language", nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
            type == REG_SZ && bytes <= 4096;
  if (ok) {
    wchar_t* room = out.Room(bytes / sizeof(wchar_t) + 1);
    DWORD got = bytes;
    ok = room && RegQueryValueExW(key, L"Language", nullptr, &type, reinterpret_cast<BYTE*>(room),
                                  &got) == ERROR_SUCCESS &&
         type == REG_SZ && got <= bytes;
    if (ok) {
      std::size_t n = got / sizeof(wchar_t);
      while (n > 0 && room[n - 1] == L'\0') --n;
      out.Grow(n);
    }
  }
  RegCloseKey(key);
  return ok;
}

// The first of the user's preferred display languages.
bool readPreferred(WideText& out) {
  ULONG count = 0;
  ULONG size = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) {
    return false;
  }
  wchar_t* room = out.Room(size);
  if (!room || !GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, room, &size) || count == 0) {
    return false;
  }
  std::size_t n = 0;
  while (n < size && room[n] != L'\0') ++n;
  out.Grow(n);
  return n > 0;
}

struct titleRow {
  std::wstring_view text[4];
};

// English, Simplified Chinese, Traditional Chinese, Japanese.
constexpr titleRow kTitles[] = {
    {{L"Cairnbox", L"石冢匣子", L"石冢匣子", L"Cairnbox"}},
    {{L"Expire in 1 day", L"设寿命 · 1 天", L"設壽命 · 1 天", L"寿命を設定 · 1 日"}},
    {{L"Expire in 7 days", L"设寿命 · 7 天", L"設壽命 · 7 天", L"寿命を設定 · 7 日"}},
    {{L"Expire in 30 days", L"设寿命 · 30 天", L"設壽命 · 30 天", L"寿命を設定 · 30 日"}},
    {{L"Spare (Keep forever)", L"饶命（永久保留）", L"饒命（永久保留）", L"保護（永久保持）"}},
    {{L"Bury now (recoverable)", L"现在埋掉（可恢复）", L"立即下葬（可還原）", L"今すぐ埋葬（復元可能）"}},
    {{L"Resurrect the most recent burial", L"复活最近下葬的", L"復活最近下葬的項目", L"直前の埋葬を復活"}},
    {{L"Set folder policy", L"设置文件夹策略", L"設定資料夾政策", L"フォルダーポリシーを設定"}},
};

}  // namespace

WideText::~WideText() {
  if (data_) HeapFree(GetProcessHeap(), 0, data_);
}

bool WideText::Reserve(std::size_t capacity) {
  if (capacity + 1 <= capacity_) return true;
  std::size_t next = capacity_ ? capacity_ : 64;
  while (next < capacity + 1) {
    if (next > (SIZE_MAX / sizeof(wchar_t)) / 2) return false;
    next *= 2;
  }
  void* grown = heapGrow(data_, next * sizeof(wchar_t));
  if (!grown) return false;
  data_ = static_cast<wchar_t*>(grown);
  capacity_ = next;
  return true;
}

bool WideText::Append(std::wstring_view s) {
  if (s.size() > SIZE_MAX / sizeof(wchar_t) - size_ - 1) return false;
  if (!Reserve(size_ + s.size())) return false;
  if (!s.empty()) std::memcpy(data_ + size_, s.data(), s.size() * sizeof(wchar_t));
  size_ += s.size();
  return true;
}

wchar_t* WideText::Room(std::size_t n) {
  if (n > SIZE_MAX / sizeof(wchar_t) - size_ - 1) return nullptr;
  if (!Reserve(size_ + n)) return nullptr;
  return data_ + size_;
}

const wchar_t* WideText::Terminated() {
  if (!Reserve(size_)) return nullptr;
  data_[size_] = L'\0';
  return data_;
}

PathList::~PathList() {
  for (std::size_t i = 0; i < count_; ++i) HeapFree(GetProcessHeap(), 0, items_[i].text);
  if (items_) HeapFree(GetProcessHeap(), 0, items_);
}

bool PathList::Reserve(std::size_t count) {
  if (count <= capacity_) return true;
  if (count > SIZE_MAX / sizeof(entry)) return false;
  void* grown = heapGrow(items_, count * sizeof(entry));
  if (!grown) return false;
  items_ = static_cast<entry*>(grown);
  capacity_ = count;
  return true;
}

bool PathList::Add(std::wstring_view path) {
  if (count_ == capacity_ && !Reserve(capacity_ ? capacity_ * 2 : 8)) return false;
  if (path.size() > SIZE_MAX / sizeof(wchar_t) - 1) return false;
  auto* copy = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, (path.size() + 1) * sizeof(wchar_t)));
  if (!copy) return false;
  if (!path.empty()) std::memcpy(copy, path.data(), path.size() * sizeof(wchar_t));
  copy[path.size()] = L'\0';
  items_[count_++] = {copy, path.size()};
  return true;
}

bool ModulePath(WideText& out) {
  out.Clear();
  for (std::size_t size = MAX_PATH;; size *= 2) {
    if (size > kMaxPath * 2) return false;
    wchar_t* room = out.Room(size);
    if (!room) return false;
    const DWORD got = GetModuleFileNameW(g_module, room, static_cast<DWORD>(size));
    if (got == 0) return false;
    if (got < size) {
      out.Grow(got);
      return true;
    }
    if (size > kMaxPath) return false;
  }
}

HRESULT CoTaskCopy(std::wstring_view text, LPWSTR* out) {
  *out = nullptr;
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (!copy) return E_OUTOFMEMORY;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size() * sizeof(wchar_t));
  copy[text.size()] = L'\0';
  *out = copy;
  return S_OK;
}

MenuLanguage CurrentMenuLanguage() {
  WideText env, setting, preferred;
  narrow envA, settingA, preferredA;
  LanguageSources sources;
  if (readEnv(env) && envA.From(env.View())) sources.env = envA.View();
  if (readSetting(setting) && settingA.From(setting.View())) sources.setting = settingA.View();
  if (readPreferred(preferred) && preferredA.From(preferred.View())) {
    sources.preferred = preferredA.View();
  }
  return ResolveMenuLanguage(sources);
}

std::wstring_view MenuTitle(unsigned index, MenuLanguage language) {
  if (index >= sizeof(kTitles) / sizeof(kTitles[0])) return {};
  return kTitles[index].text[static_cast<int>(language)];
}

}  // namespace yeld::shellext
