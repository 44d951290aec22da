// The resident pipe on Windows: the named pipe \\.\pipe\velmoria-resident-<SID>-<hash>, named
// per user and by the data directory as the instance mutex names it (every spelling of the folder
// reaches one pipe, and two users never share a name, pipe names being machine-wide). Its owner
// must be the current user before anything is sent; the server's pipe allows the owner alone.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "daemonipc/client.h"
#include "daemonipc/conn.h"
#include "daemonipc/frames.h"
#include "errors/utf16.h"
#include "hashing/sha256.h"
#include "pathutil/instance.h"

namespace yeld::daemonipc {

namespace {

Error winError(std::string_view what, DWORD code) {
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = text != nullptr ? text : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return Errorf("{}: {}", what, message);
}


DWORD millisLeft(const std::optional<Context::Clock::time_point>& deadline) {
  if (!deadline) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<int64_t>(left.count(), 0x7FFFFFFF));
}

class pipeConn final : public Conn {
 public:
  explicit pipeConn(HANDLE h) : h_(h) { event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  // Only closes: what was written stays readable by the other end, whereas a flush would wait,
  // without any deadline, for a client that may never read, and a disconnect would drop it.
  ~pipeConn() override {
    CloseHandle(h_);
    if (event_ != nullptr) CloseHandle(event_);
  }

  Error ready() const {
    if (event_ == nullptr) return winError("pipe event", GetLastError());
    return Error();
  }

  void SetDeadline(Context::Clock::time_point at) override { deadline_ = at; }

  Error WriteAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
      auto n = io(true, const_cast<char*>(bytes.data()), chunk);
      if (!n) return n.error();
      bytes.remove_prefix(*n);
    }
    return Error();
  }

  yeld::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    return io(false, buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20)));
  }

  // A pipe has no half-close, and the frames carry their own ends; closing the handle later is
  // what ends the stream.
  void CloseWrite() override {}

  HANDLE handle() const { return h_; }

 private:
  yeld::Result<std::size_t> io(bool write, char* data, DWORD size) {
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ResetEvent(event_);
    DWORD done = 0;
    const BOOL ok = write ? WriteFile(h_, data, size, &done, &ov) : ReadFile(h_, data, size, &done, &ov);
    if (!ok) {
      const DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) {
        if (!write) return std::size_t{0};
        return Fail(winError("write", code));
      }
      if (code != ERROR_IO_PENDING && code != ERROR_MORE_DATA) {
        return Fail(winError(write ? "write" : "read", code));
      }
      if (code == ERROR_IO_PENDING) {
        if (WaitForSingleObject(event_, millisLeft(deadline_)) != WAIT_OBJECT_0) {
          CancelIoEx(h_, &ov);
          GetOverlappedResult(h_, &ov, &done, TRUE);
          return Fail(ErrDeadlineExceeded);
        }
      }
      if (!GetOverlappedResult(h_, &ov, &done, FALSE)) {
        const DWORD result = GetLastError();
        if (result == ERROR_BROKEN_PIPE && !write) return std::size_t{0};
        if (result != ERROR_MORE_DATA) return Fail(winError(write ? "write" : "read", result));
      }
    }
    return static_cast<std::size_t>(done);
  }

  HANDLE h_;
  HANDLE event_ = nullptr;
  std::optional<Context::Clock::time_point> deadline_;
};

// The SID of the process token's user, in a buffer the caller keeps.
Error currentUser(std::vector<unsigned char>& buffer, PSID& sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return winError("open process token", GetLastError());
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.resize(size);
  const BOOL ok = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  const DWORD code = GetLastError();
  CloseHandle(token);
  if (!ok) return winError("token user", code);
  sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  return Error();
}

// The current user's SID in its string form.
Result<std::string> currentUserText() {
  std::vector<unsigned char> buffer;
  PSID user = nullptr;
  if (Error err = currentUser(buffer, user)) return Fail(err);
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user, &text)) return Fail(winError("user SID", GetLastError()));
  std::string sid = utf16::Narrow(text);
  LocalFree(text);
  return sid;
}

}  // namespace

bool Absent(const std::string&) { return false; }

yeld::Result<std::string> Endpoint(const std::string& home) {
  auto sid = currentUserText();
  if (!sid) return Fail(sid.error());
  return fmt::format("velmoria-resident-{}-{}", *sid,
                     hashing::Sha256Hex(pathutil::InstancePath(home)));
}

namespace {

std::wstring pipePath(const std::string& name) { return L"\\\\.\\pipe\\" + utf16::Widen(name); }

Error verifyPipeOwner(const pipeConn& conn) {
  if (conn.handle() == nullptr || conn.handle() == INVALID_HANDLE_VALUE) {
    return Error("resident pipe handle unavailable");
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD code = GetSecurityInfo(conn.handle(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION,
                                     &owner, nullptr, nullptr, nullptr, &sd);
  if (code != ERROR_SUCCESS) return winError("resident pipe owner", code);
  std::vector<unsigned char> buffer;
  PSID user = nullptr;
  Error err = currentUser(buffer, user);
  const bool same = !err && owner != nullptr && EqualSid(owner, user);
  LocalFree(sd);
  if (err) return err;
  if (!same) return Error("resident pipe owner differs from current user");
  return Error();
}

// Keeps one instance of the pipe waiting at all times, so that a client never finds the name
// missing between two connections.
class pipeListener final : public Listener {
 public:
  pipeListener(std::wstring name, std::wstring sddl) : name_(std::move(name)), sddl_(std::move(sddl)) {
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~pipeListener() override {
    Close();
    if (next_ != INVALID_HANDLE_VALUE) CloseHandle(next_);
    if (stop_ != nullptr) CloseHandle(stop_);
  }

  Error Open() {
    if (stop_ == nullptr) return winError("pipe stop event", GetLastError());
    return create(true);
  }

  // Waits for the next client. A client that failed before it was accepted (it connected and
  // hung up, or the instance broke) is skipped: only Close ends the wait.
  yeld::Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      for (;;) {
        if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return Fail(Error("listener closed"));
        if (next_ == INVALID_HANDLE_VALUE) {
          if (create(false)) {
            // Out of instances or resources for now: try again shortly, still listening for Close.
            WaitForSingleObject(stop_, 100);
            continue;
          }
        }
        const DWORD code = connect(next_);
        if (code == ERROR_SUCCESS) break;
        if (code == ERROR_OPERATION_ABORTED) continue;
        // The client connected and hung up before it was accepted: the instance waits again.
        if (code == ERROR_NO_DATA && DisconnectNamedPipe(next_)) continue;
        // Any other failure of the instance: a fresh one is made.
        DisconnectNamedPipe(next_);
        CloseHandle(next_);
        next_ = INVALID_HANDLE_VALUE;
      }
      HANDLE h = next_;
      next_ = INVALID_HANDLE_VALUE;
      (void)create(false);
      auto conn = std::make_unique<pipeConn>(h);
      if (!conn->ready()) return std::unique_ptr<Conn>(std::move(conn));
      // No event for this client's waits for now: it is hung up on, and the next one served.
      conn.reset();
      WaitForSingleObject(stop_, 100);
    }
  }

  void Close() override {
    if (stop_ != nullptr) SetEvent(stop_);
  }

 private:
  // Connects the waiting instance: ERROR_SUCCESS once a client is there, ERROR_OPERATION_ABORTED
  // when Close interrupted the wait, else the failure.
  DWORD connect(HANDLE h) {
    HANDLE connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (connected == nullptr) {
      WaitForSingleObject(stop_, 100);
      return ERROR_OPERATION_ABORTED;
    }
    OVERLAPPED ov{};
    ov.hEvent = connected;
    DWORD result = ERROR_SUCCESS;
    if (!ConnectNamedPipe(h, &ov)) {
      const DWORD code = GetLastError();
      if (code == ERROR_IO_PENDING) {
        HANDLE both[2] = {connected, stop_};
        const DWORD which = WaitForMultipleObjects(2, both, FALSE, INFINITE);
        DWORD ignored = 0;
        if (which == WAIT_OBJECT_0) {
          if (!GetOverlappedResult(h, &ov, &ignored, FALSE)) result = GetLastError();
        } else {
          CancelIoEx(h, &ov);
          GetOverlappedResult(h, &ov, &ignored, TRUE);
          result = ERROR_OPERATION_ABORTED;
        }
      } else if (code != ERROR_PIPE_CONNECTED) {
        result = code;
      }
    }
    CloseHandle(connected);
    return result;
  }

  Error create(bool first) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl_.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
      return winError("pipe security", GetLastError());
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    next_ = CreateNamedPipeW(name_.c_str(),
                             PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                                 (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                             PIPE_UNLIMITED_INSTANCES, 64 << 10, 64 << 10, 0, &sa);
    const DWORD code = GetLastError();
    LocalFree(sd);
    if (next_ == INVALID_HANDLE_VALUE) return winError("create pipe", code);
    return Error();
  }

  std::wstring name_;
  std::wstring sddl_;
  HANDLE stop_;
  HANDLE next_ = INVALID_HANDLE_VALUE;
};

}  // namespace

yeld::Result<std::unique_ptr<Conn>> dial(const Context& ctx, const std::string& home) {
  auto pipe = Endpoint(home);
  if (!pipe) return Fail(pipe.error());
  const std::wstring name = pipePath(*pipe);
  for (;;) {
    if (Error err = ctx.Err()) return Fail(err);
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      auto conn = std::make_unique<pipeConn>(h);
      if (Error err = conn->ready()) return Fail(err);
      if (Error err = verifyPipeOwner(*conn)) return Fail(err);
      if (auto deadline = ctx.Deadline()) conn->SetDeadline(*deadline);
      return std::unique_ptr<Conn>(std::move(conn));
    }
    const DWORD code = GetLastError();
    if (code != ERROR_PIPE_BUSY) return Fail(winError("connect " + *pipe, code));
    const DWORD wait = std::min<DWORD>(millisLeft(ctx.Deadline()), 250);
    if (wait == 0 || !WaitNamedPipeW(name.c_str(), wait)) {
      if (ctx.Deadline() && millisLeft(ctx.Deadline()) == 0) return Fail(ErrDeadlineExceeded);
    }
  }
}

yeld::Result<std::unique_ptr<Listener>> Listen(const std::string& home) {
  auto sid = currentUserText();
  if (!sid) return Fail(sid.error());
  auto pipe = Endpoint(home);
  if (!pipe) return Fail(pipe.error());
  const std::wstring user = utf16::Widen(*sid);
  auto listener = std::make_unique<pipeListener>(pipePath(*pipe),
                                                 L"O:" + user + L"D:P(A;;GA;;;" + user + L")");
  if (Error err = listener->Open()) return Fail(err);
  return std::unique_ptr<Listener>(std::move(listener));
}

}  // namespace yeld::daemonipc
