/*
 * Starts programs and finds them on Windows. Run starts the child suspended, puts it in a job
 * object and then resumes it, so that what it starts can be ended with it. A separate thread
 * writes standard input while the calling thread polls both output pipes, the context and the
 * process in steps of 2 ms. Once the program has ended or been stopped, wait_delay bounds the wait
 * for pipes that others still hold.
 */
#include <windows.h>

#include <algorithm>
#include <thread>

#include "errors/quote.h"
#include "errors/syserror.h"
#include "errors/unique_handle_win.h"
#include "errors/utf16.h"
#include "procrun/envblock_win.h"
#include "procrun/procrun.h"

namespace yeld::procrun {

using utf16::Narrow;
using utf16::Widen;

constinit const Error::Sentinel kErrNotFound("executable file not found in %PATH%");
const Error ErrNotFound(kErrNotFound);

// Builds the block CreateProcessW expects: entries sorted by name without regard to case, each
// ended by a NUL, with one more NUL at the end. "b=2" and "A=1" give A=1, NUL, b=2, NUL, NUL.
std::wstring EnvBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  for (const auto& e : env) entries.push_back(Widen(e));
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    auto name = [](const std::wstring& s) {
      // A leading equals sign belongs to the name, as in =C:=C:\dir, whose name is =C:, so the
      // search then starts at 1.
      size_t eq = s.find(L'=', s.empty() || s[0] != L'=' ? 0 : 1);
      return s.substr(0, eq);
    };
    return CompareStringOrdinal(name(a).c_str(), -1, name(b).c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

namespace {

using Clock = Context::Clock;

Error LastError(std::string_view what) {
  return Errorf("{}: {}", what, SystemMessage(LastSystemCode()));
}

// Reads what is available without blocking; false once the pipe is closed.
// Beyond limit (when not 0) what is read is dropped, and cut says so.
bool Drain(HANDLE pipe, std::string& into, std::size_t limit, bool& cut) {
  for (;;) {
    DWORD avail = 0;
    // ReadFile on an empty pipe would wait, so the amount is asked for first. The peek fails once
    // the writers are gone and the pipe is empty.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) return false;
    if (avail == 0) return true;
    char buf[65536];
    DWORD got = 0;
    if (!ReadFile(pipe, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr)) return false;
    std::size_t take = got;
    // A limit of 1000 with 900 held and 300 read keeps 100 and sets cut; the inner min keeps the
    // unsigned subtraction from wrapping.
    if (limit > 0) take = std::min(take, limit - std::min(limit, into.size()));
    into.append(buf, take);
    if (take < got) cut = true;
  }
}

class WinRunner : public Runner {
 public:
  Output Run(const Context& parent, const Command& cmd) const override {
    Output res;
    auto [ctx, cancel] = cmd.timeout.count() > 0 ? Context::WithTimeout(parent, cmd.timeout)
                                                 : Context::WithCancel(parent);
    struct CancelAtEnd {
      Context::CancelFunc f;
      ~CancelAtEnd() { f(); }
    } cancel_at_end{cancel};
    if (ctx.Done()) {
      res.error = ctx.Err();
      return res;
    }

    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    UniqueHandle out_r, out_w, err_r, err_w, in_r, in_w;
    if (!CreatePipe(out_r.receive(), out_w.receive(), &sa, 0) ||
        !CreatePipe(err_r.receive(), err_w.receive(), &sa, 0)) {
      res.error = LastError("pipe");
      return res;
    }
    // sa made both ends inheritable; the parent's are taken back out. A process started at the
    // same time from another thread could otherwise hold them open.
    SetHandleInformation(out_r.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r.get(), HANDLE_FLAG_INHERIT, 0);
    if (cmd.input.empty()) {
      in_r.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr));
      if (!in_r) {
        res.error = LastError("open NUL");
        return res;
      }
    } else {
      if (!CreatePipe(in_r.receive(), in_w.receive(), &sa, 0)) {
        res.error = LastError("pipe");
        return res;
      }
      SetHandleInformation(in_w.get(), HANDLE_FLAG_INHERIT, 0);
    }

    // Only the three standard handles are inherited.
    HANDLE inherit[3] = {in_r.get(), out_w.get(), err_w.get()};
    SIZE_T attr_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    // The list keeps a pointer to inherit, not a copy, so the array must live until the list is
    // deleted.
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) ||
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   sizeof(inherit), nullptr, nullptr)) {
      res.error = LastError("process attributes");
      return res;
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = in_r.get();
    si.StartupInfo.hStdOutput = out_w.get();
    si.StartupInfo.hStdError = err_w.get();
    si.lpAttributeList = attrs;

    std::wstring app = Widen(cmd.path);
    // CreateProcessW may write into the command line, so it needs a buffer of its own. Passing app
    // as well keeps a path with spaces from being split.
    std::wstring line = Widen(WindowsCommandLine(cmd.path, cmd.args));
    std::wstring env = EnvBlock(cmd.env);
    std::wstring dir = Widen(cmd.dir);
    PROCESS_INFORMATION pi{};
    // Closing the job's handle, at the latest when Run returns, kills whatever is still in it,
    // including processes the program left behind. Without a job the run goes on and a stop
    // reaches just the program itself.
    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (job) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                              sizeof(limits));
    }
    BOOL ok = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                                 EXTENDED_STARTUPINFO_PRESENT,
                             env.data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
    DeleteProcThreadAttributeList(attrs);
    if (!ok) {
      res.error = LastError(fmt::format("exec: {}", Quote(cmd.path)));
      return res;
    }
    res.started = true;
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    // The program has run nothing yet, so it cannot have started a process outside the job.
    if (job) AssignProcessToJobObject(job.get(), process.get());
    ResumeThread(thread.get());
    // While the parent held these write ends, Drain would never see the pipes close.
    out_w.reset();
    err_w.reset();
    in_r.reset();

    std::thread writer;
    if (in_w) {
      HANDLE w = in_w.release();
      // The thread owns w and borrows cmd, so Run must join it before returning. A write may block
      // on a full pipe while the main loop keeps emptying the outputs; in one thread both sides
      // could wait for each other.
      writer = std::thread([w, &cmd] {
        DWORD done = 0;
        size_t pos = 0;
        while (pos < cmd.input.size()) {
          DWORD chunk = static_cast<DWORD>(std::min<size_t>(cmd.input.size() - pos, 1 << 20));
          // A child that no longer reads makes the write fail; the rest of the input is dropped
          // without an error.
          if (!WriteFile(w, cmd.input.data() + pos, chunk, &done, nullptr)) break;
          pos += done;
        }
        CloseHandle(w);
      });
    }

    bool stopped = false, exited = false;
    std::optional<Clock::time_point> give_up;
    bool out_open = true, err_open = true;
    while (out_open || err_open || !exited) {
      if (!stopped && ctx.Done()) {
        stopped = true;
        if (job) TerminateJobObject(job.get(), 1);
        TerminateProcess(process.get(), 1);
        give_up = Clock::now() + cmd.wait_delay;
      }
      if (give_up && Clock::now() >= *give_up) break;
      if (out_open) out_open = Drain(out_r.get(), res.out, cmd.max_output, res.out_cut);
      if (err_open) err_open = Drain(err_r.get(), res.err, cmd.max_output, res.err_cut);
      if (!exited) {
        exited = WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
        // What the program wrote is in the pipes by now; a process it left behind (Wine starts
        // its services from whichever program needs them first) may hold them open for good.
        if (exited && !give_up) give_up = Clock::now() + cmd.wait_delay;
      }
      if (out_open || err_open || !exited) Sleep(2);
    }
    // The program may have written between the last Drain and its end, and with a wait_delay of 0
    // the loop breaks before reading again.
    if (exited && !stopped) {
      Drain(out_r.get(), res.out, cmd.max_output, res.out_cut);
      Drain(err_r.get(), res.err, cmd.max_output, res.err_cut);
    }
    out_r.reset();
    err_r.reset();
    if (!exited) {
      if (!stopped && job) TerminateJobObject(job.get(), 1);
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), INFINITE);
    }
    if (writer.joinable()) writer.join();
    // The context's error outranks the exit code, even if the program ended by itself while its
    // pipes were still being waited for.
    if (stopped) {
      res.error = ctx.Err();
      return res;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    // Codes above the int range turn negative: 0xC0000005, an access violation, becomes
    // -1073741819. Such a crash is therefore reported as an ExitError.
    res.exit_code = static_cast<int>(code);
    if (code != 0) res.error = Error::Typed(ExitError{res.exit_code, res.err});
    return res;
  }
};

bool IsExecutableFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// "Git.EXE" counts, "tool.v2" does not, so LookPath tries tool.v2.exe and then tool.v2.com.
bool HasRunnableExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".exe" || ext == ".com";
}

}  // namespace

const Runner& RealRunner() {
  static const WinRunner runner;
  return runner;
}

Result<std::string> LookPath(std::string_view name, const Env& env) {
  std::string n(name);
  std::vector<std::string> names;
  if (HasRunnableExtension(n)) {
    names.push_back(n);
  } else {
    names.push_back(n + ".exe");
    names.push_back(n + ".com");
  }
  if (n.find_first_of("\\/:") != std::string::npos) {
    for (const auto& candidate : names) {
      if (IsExecutableFile(Widen(candidate))) return candidate;
    }
    return Fail(Wrap(ErrNotFound, fmt::format("exec: {}", Quote(n))));
  }
  std::string path = env.Get("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // A quoted entry such as "C:\a b" loses its quotes; the size test keeps a lone quote from
    // counting as both.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    // "C:bin" and "\bin" depend on the current directory or drive and are skipped; "C:\" and
    // network paths pass.
    bool absolute = (dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) ||
                    dir.starts_with("\\\\");
    if (!absolute) continue;
    if (dir.back() != '\\' && dir.back() != '/') dir.push_back('\\');
    for (const auto& candidate : names) {
      if (IsExecutableFile(Widen(dir + candidate))) return dir + candidate;
    }
  }
  return Fail(Wrap(ErrNotFound, fmt::format("exec: {}", Quote(n))));
}

}  // namespace yeld::procrun

namespace yeld::procrun {
Result<std::string> SelfExecutable() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0) return Fail(LastError("GetModuleFileNameW"));
  // n leaves out the terminating NUL, so resizing trims the buffer to the path alone.
  buf.resize(n);
  return Narrow(buf);
}
}  // namespace yeld::procrun
