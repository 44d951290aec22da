// One kernel handle, closed when its owner goes away. Windows only: included from _win.cc files,
// never from a portable header.
#pragma once

#include <windows.h>

namespace yeld {

// `Closer` is the call that ends this kind of handle: searches and change notifications have
// closers of their own.
template <class Closer>
class BasicUniqueHandle {
 public:
  BasicUniqueHandle() = default;
  explicit BasicUniqueHandle(HANDLE h) : h_(h) {}
  BasicUniqueHandle(BasicUniqueHandle&& other) noexcept : h_(other.release()) {}
  BasicUniqueHandle& operator=(BasicUniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  BasicUniqueHandle(const BasicUniqueHandle&) = delete;
  BasicUniqueHandle& operator=(const BasicUniqueHandle&) = delete;
  ~BasicUniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  // Both null and INVALID_HANDLE_VALUE mean no handle: the system's calls return either.
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  // Gives the handle up without closing it.
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  // Closes the handle held, if any, ignoring a failure, then holds h.
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (*this) Closer{}(h_);
    h_ = h;
  }
  // Closes the handle held, if any, and gives the place for a new one, for the calls that hand a
  // handle back through a pointer (CreatePipe, DuplicateHandle): `CreatePipe(r.receive(), ...)`.
  HANDLE* receive() {
    reset();
    return &h_;
  }
  // Closes the handle held, if any; false when closing failed (GetLastError tells why).
  bool close() {
    HANDLE h = release();
    return h == nullptr || h == INVALID_HANDLE_VALUE || Closer{}(h) != 0;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

struct CloseKernelHandle {
  BOOL operator()(HANDLE h) const { return CloseHandle(h); }
};
struct CloseFind {
  BOOL operator()(HANDLE h) const { return FindClose(h); }
};
struct CloseChangeNotification {
  BOOL operator()(HANDLE h) const { return FindCloseChangeNotification(h); }
};

using UniqueHandle = BasicUniqueHandle<CloseKernelHandle>;
using FindHandle = BasicUniqueHandle<CloseFind>;
using ChangeNotificationHandle = BasicUniqueHandle<CloseChangeNotification>;

}  // namespace yeld
