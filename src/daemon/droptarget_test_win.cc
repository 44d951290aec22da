// The drop target as Explorer uses it: references counted and the release signalled once, the
// factory handing out its one target, the effects a source is told, the selection's paths read
// from a real shell data object (or the error of an item without a path), one selection per run;
// and the server registered as a class object that COM finds and a drop reaches.
#include "daemon/droptarget_win.h"

#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "errors/utf16.h"
#include "support/temp_dir.h"

namespace yeld::daemon::contextmenu {
namespace {

using namespace std::chrono_literals;

struct com {
  com() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~com() { CoUninitialize(); }
};

// A shell data object of the named entries of one folder, as Explorer hands a selection over.
IDataObject* dataObject(const std::string& folder, const std::vector<std::string>& names) {
  IShellFolder* desktop = nullptr;
  if (FAILED(SHGetDesktopFolder(&desktop))) return nullptr;
  IShellFolder* parent = desktop;
  PIDLIST_RELATIVE folder_pidl = nullptr;
  if (!folder.empty()) {
    std::wstring w = utf16::Widen(folder);
    if (FAILED(desktop->ParseDisplayName(nullptr, nullptr, w.data(), nullptr, &folder_pidl, nullptr)) ||
        FAILED(desktop->BindToObject(folder_pidl, nullptr, IID_PPV_ARGS(&parent)))) {
      desktop->Release();
      return nullptr;
    }
  }
  std::vector<PITEMID_CHILD> children;
  for (const auto& n : names) {
    std::wstring w = utf16::Widen(n);
    PIDLIST_RELATIVE child = nullptr;
    if (FAILED(parent->ParseDisplayName(nullptr, nullptr, w.data(), nullptr, &child, nullptr))) break;
    children.push_back(static_cast<PITEMID_CHILD>(child));
  }
  IDataObject* data = nullptr;
  if (children.size() == names.size()) {
    parent->GetUIObjectOf(nullptr, static_cast<UINT>(children.size()), const_cast<PCUITEMID_CHILD_ARRAY>(children.data()),
                          IID_IDataObject, nullptr, reinterpret_cast<void**>(&data));
  }
  for (auto c : children) CoTaskMemFree(c);
  if (folder_pidl != nullptr) CoTaskMemFree(folder_pidl);
  if (parent != desktop) parent->Release();
  desktop->Release();
  return data;
}

struct files {
  yeld::testing::TempDir tmp;
  std::vector<std::string> names{"first.txt", "second file.txt", "caf\xc3\xa9.txt"};
  files() {
    for (const auto& n : names) std::ofstream(std::filesystem::path(utf16::Widen(tmp.str() + "\\" + n))) << n;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(tmp.str() + "\\" + n);
    return out;
  }
};

TEST(DropTargetTest, ReferencesAndTheFactory) {
  auto* target = new DropTarget();
  DropFactory factory(target);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(target->QueryInterface(IID_IDataObject, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory.AddRef(), 2u);
  EXPECT_EQ(factory.AddRef(), 2u);
  EXPECT_EQ(factory.Release(), 1u);
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory.CreateInstance(reinterpret_cast<IUnknown*>(target), IID_IDropTarget, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(factory.CreateInstance(nullptr, IID_IDropTarget, &first), S_OK);
  ASSERT_EQ(factory.CreateInstance(nullptr, IID_IUnknown, &second), S_OK);
  EXPECT_EQ(first, static_cast<IDropTarget*>(target));
  EXPECT_EQ(second, first);
  EXPECT_EQ(target->refs(), 2);
  IClassFactory* asked = nullptr;
  EXPECT_EQ(factory.QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&asked)), S_OK);
  EXPECT_EQ(asked, &factory);
  // The signal comes when the count goes from one to none, and only once.
  target->Release();
  EXPECT_EQ(WaitForSingleObject(target->released(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  target->Release();
  EXPECT_EQ(WaitForSingleObject(target->released(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
  target->Release();  // a stray one
  EXPECT_EQ(target->refs(), -1);
  delete target;
}

TEST(DropTargetTest, EffectsAndOneSelectionPerRun) {
  com c;
  DropTarget target;
  const struct {
    DWORD offered, told;
  } effects[] = {{DROPEFFECT_COPY | DROPEFFECT_MOVE, DROPEFFECT_COPY}, {DROPEFFECT_MOVE, DROPEFFECT_NONE},
                 {DROPEFFECT_COPY | DROPEFFECT_LINK, DROPEFFECT_COPY}};
  for (const auto& e : effects) {
    DWORD effect = e.offered;
    EXPECT_EQ(target.DragEnter(nullptr, 0, {}, &effect), S_OK);
    EXPECT_EQ(effect, e.told);
    effect = e.offered;
    EXPECT_EQ(target.DragOver(0, {}, &effect), S_OK);
    EXPECT_EQ(effect, e.told);
  }
  EXPECT_EQ(target.DragLeave(), S_OK);
  files f;
  IDataObject* data = dataObject(f.tmp.str(), f.names);
  if (data == nullptr) GTEST_SKIP() << "the shell here makes no data object of files";
  DWORD effect = DROPEFFECT_COPY;
  EXPECT_EQ(target.Drop(data, 0, {}, &effect), S_OK);
  EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_NONE));
  ASSERT_EQ(WaitForSingleObject(target.arrived(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_FALSE(target.selection().err) << target.selection().err.Message();
  EXPECT_EQ(target.selection().paths, f.paths());
  IDataObject* other = dataObject(f.tmp.str(), {f.names[0]});
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(target.Drop(other, 0, {}, &effect), E_UNEXPECTED);
  EXPECT_EQ(target.selection().paths, f.paths()) << "the first selection stays";
  other->Release();
  data->Release();
}

TEST(DropTargetTest, AnItemWithoutAPathFailsTheSelection) {
  com c;
  // "This PC" is a folder of the desktop with no file-system path.
  IDataObject* data = dataObject("", {"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}"});
  if (data == nullptr) GTEST_SKIP() << "the shell here makes no data object of a virtual folder";
  auto paths = selectionPaths(data);
  data->Release();
  ASSERT_FALSE(paths);
  EXPECT_TRUE(paths.error().Message().starts_with("read selected path: HRESULT 0x")) << paths.error().Message();
  EXPECT_FALSE(selectionPaths(nullptr));
}

TEST(DropServerTest, COMFindsTheServedClassAndADropReachesIt) {
  com c;
  files f;
  IDataObject* data = dataObject(f.tmp.str(), f.names);
  if (data == nullptr) GTEST_SKIP() << "the shell here makes no data object of files";
  const std::string cls = dropTargetClass("7d");
  std::vector<std::string> handed;
  Error served;
  std::thread server([&] {
    served = serveDropTargetFor(cls, [&](const DropSelection& s) {
      handed = s.paths;
      return s.err;
    }, 20s);
  });
  CLSID clsid;
  std::wstring wide = utf16::Widen(cls);
  ASSERT_EQ(CLSIDFromString(wide.c_str(), &clsid), S_OK);
  IClassFactory* factory = nullptr;
  for (int i = 0; i < 200 && factory == nullptr; ++i) {
    if (FAILED(CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_PPV_ARGS(&factory)))) {
      factory = nullptr;
      std::this_thread::sleep_for(25ms);
    }
  }
  ASSERT_NE(factory, nullptr) << "the class was never registered";
  IDropTarget* target = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&target)), S_OK);
  factory->Release();
  DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
  EXPECT_EQ(target->DragEnter(data, 0, {}, &effect), S_OK);
  EXPECT_EQ(target->Drop(data, 0, {}, &effect), S_OK);
  target->Release();
  server.join();
  data->Release();
  EXPECT_FALSE(served) << served.Message();
  EXPECT_EQ(handed, f.paths());
}

TEST(DropServerTest, AServerNobodyCallsGivesUp) {
  com c;
  Error served = serveDropTargetFor(dropTargetClass("bury"), [](const DropSelection&) { return Error("called"); }, 300ms);
  EXPECT_EQ(served.Message(), "explorer did not deliver a selection");
  EXPECT_EQ(serveDropTargetFor("not a class", [](const DropSelection&) { return Error(); }, 300ms).Message().substr(0, 29),
            "parse class id: HRESULT 0x800");
}

}  // namespace
}  // namespace yeld::daemon::contextmenu
