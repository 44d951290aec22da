// The long `docker` commands that stream an archive, on Windows: the child's standard output
// goes to the sink as it arrives and its standard input comes from the source, never held whole
// in memory. The child runs hidden, in a job that ends with it, so a deadline, a cancellation or
// a sink that fails ends the whole tree.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "docker/volume.h"
#include "errors/quote.h"
#include "errors/syserror.h"
#include "errors/unique_handle_win.h"
#include "errors/utf16.h"
#include "procrun/envblock_win.h"
#include "procrun/procrun.h"

namespace yeld::docker {

namespace {

using namespace std::chrono_literals;
using utf16::Widen;

// Starts the child suspended, puts it in a job, resumes it, and then works with two threads. A
// writer thread moves the source into the child's input, while the calling thread polls both
// outputs, the deadline and the child's exit. Either side reports trouble through `fail`, which
// keeps the first error, sets `stopped` and ends the child, and that in turn frees a thread stuck
// on a pipe. The writer is joined before the result is worked out, so `problem` is then read
// without its lock.
constexpr std::size_t kErrCap = 8192;
constexpr DWORD kChunk = 256 * 1024;

Error lastError(std::string_view what) {
  return Errorf("{}: {}", what, SystemMessage(LastSystemCode()));
}

// Carriage returns are trimmed at both ends too: "\r\nno such volume\r\n" leaves "no such volume".
// Both ErrDockerUnavailable and the cause are wrapped, so a caller can test for either.
Error failed(std::string_view sub, const Error& cause, std::string_view stderrText = "") {
  std::string tail(stderrText);
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == ' ' || tail.back() == '\r')) {
    tail.pop_back();
  }
  std::size_t lead = 0;
  while (lead < tail.size() && (tail[lead] == '\n' || tail[lead] == ' ' || tail[lead] == '\r')) {
    ++lead;
  }
  tail.erase(0, lead);
  return Error(fmt::format("docker {}: {}: {}{}{}", sub, ErrDockerUnavailable.Message(),
                           cause.Message(), tail.empty() ? "" : ": ", tail),
               {ErrDockerUnavailable, cause});
}

}  // namespace

Error RunStreaming(const Context& parent, const CLI& bound, std::vector<std::string> args,
                   ByteSource* in, ByteSink* out) {
  // Copied before the target flags are put in front, so messages carry the subcommand.
  const std::string sub = args.empty() ? "" : args.front();
  if (bound.target) {
    if (!bound.target->Context.empty()) {
      args.insert(args.begin(), {"--context", bound.target->Context});
    } else {
      args.insert(args.begin(), {"--host", bound.target->Endpoint});
    }
  }
  const procrun::Env& env = bound.env ? *bound.env : procrun::ProcessEnv();
  auto path = procrun::LookPath(bound.Executable.empty() ? "docker" : bound.Executable, env);
  if (!path) return failed(sub, path.error());
  auto [ctx, cancel] = Context::WithTimeout(parent, 600s);
  struct cancelAtEnd {
    Context::CancelFunc f;
    ~cancelAtEnd() { f(); }
  } atEnd{cancel};
  // A context that has already ended returns here, before a pipe or process is made.
  if (ctx.Done()) return failed(sub, ctx.Err());

  // The pipes are created inheritable at both ends; the calls below take that back for the ends
  // kept here.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  UniqueHandle outR, outW, errR, errW, inR, inW;
  if (!CreatePipe(outR.receive(), outW.receive(), &sa, 0) ||
      !CreatePipe(errR.receive(), errW.receive(), &sa, 0)) {
    return failed(sub, lastError("pipe"));
  }
  SetHandleInformation(outR.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errR.get(), HANDLE_FLAG_INHERIT, 0);
  if (in) {
    if (!CreatePipe(inR.receive(), inW.receive(), &sa, 0)) return failed(sub, lastError("pipe"));
    SetHandleInformation(inW.get(), HANDLE_FLAG_INHERIT, 0);
  } else {
    // With no source the child reads from NUL and meets end of file at once.
    inR.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                          OPEN_EXISTING, 0, nullptr));
    if (!inR) return failed(sub, lastError("open NUL"));
  }

  // Only the three standard handles are inherited.
  HANDLE inherit[3] = {inR.get(), outW.get(), errW.get()};
  SIZE_T attrSize = 0;
  // This first call is expected to fail; it is made for the size it stores in attrSize.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  // The list refers to `inherit` and does not copy it, so the array and attrBuf must both live
  // until CreateProcessW has returned.
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) ||
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 sizeof(inherit), nullptr, nullptr)) {
    return failed(sub, lastError("process attributes"));
  }
  STARTUPINFOEXW si{};
  // The size of the extended structure, to match EXTENDED_STARTUPINFO_PRESENT below.
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = inR.get();
  si.StartupInfo.hStdOutput = outW.get();
  si.StartupInfo.hStdError = errW.get();
  si.lpAttributeList = attrs;

  std::wstring app = Widen(*path);
  // Kept in a writable string because CreateProcessW may modify the command line it is given.
  std::wstring line = Widen(procrun::WindowsCommandLine(*path, args));
  std::wstring block = procrun::EnvBlock(bound.targetEnvironment());
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Closing the last job handle ends whatever still runs in it, even if this process dies first.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  }
  PROCESS_INFORMATION pi{};
  // Suspended, so the child cannot start a process of its own before it is in the job. Handle
  // inheritance must be TRUE for the handle list to take effect.
  const BOOL ok = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                                     EXTENDED_STARTUPINFO_PRESENT,
                                 block.data(), nullptr, &si.StartupInfo, &pi);
  DeleteProcThreadAttributeList(attrs);
  if (!ok) return failed(sub, lastError(fmt::format("start {}", Quote(*path))));
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  if (job) AssignProcessToJobObject(job.get(), process.get());
  ResumeThread(thread.get());
  // Our copies of the child's ends are closed so that its pipes break when the child side lets go
  // of them; until then the peek in `drain` would keep succeeding.
  outW.reset();
  errW.reset();
  inR.reset();

  // Ends the child (and what it started) once; its pipes then close.
  std::once_flag ended;
  auto end = [&] {
    std::call_once(ended, [&] {
      // The job covers the whole tree; the direct call after it covers the child when there is no
      // job.
      if (job) TerminateJobObject(job.get(), 1);
      TerminateProcess(process.get(), 1);
    });
  };
  std::mutex mu;
  Error problem;  // the first failure on our side
  std::atomic<bool> stopped{false};
  // Called from both threads. The error is stored before the child is ended, so failures that
  // follow from the ending do not replace the real cause.
  auto fail = [&](Error err) {
    {
      std::lock_guard lock(mu);
      if (!problem) problem = std::move(err);
    }
    stopped = true;
    end();
  };

  std::thread writer;
  if (inW) {
    // The raw handle passes to the thread, which closes it on every way out of its loop; that
    // close is the child's end of input.
    writer = std::thread([&, w = inW.release()] {
      std::vector<char> chunk(kChunk);
      while (!stopped.load()) {
        auto got = in->Read(chunk.data(), chunk.size());
        if (!got) {
          fail(got.error());
          break;
        }
        if (*got == 0) break;
        std::size_t at = 0;
        bool broken = false;
        // WriteFile may take part of the data, so the rest is offered again from `at`.
        while (at < *got) {
          DWORD done = 0;
          const DWORD n = static_cast<DWORD>(std::min<std::size_t>(*got - at, kChunk));
          if (!WriteFile(w, chunk.data() + at, n, &done, nullptr)) {
            broken = true;  // the child stopped reading: what it says on exit tells why
            break;
          }
          at += done;
        }
        if (broken) break;
      }
      CloseHandle(w);
    });
  }

  // Both outputs are drained as they fill, without blocking, so the deadline is kept and a
  // process the child left holding a pipe cannot keep this one waiting past a second.
  using Clock = std::chrono::steady_clock;
  std::string errText;
  std::vector<char> buf(kChunk);
  bool outOpen = true, errOpen = true, exited = false;
  std::optional<Clock::time_point> giveUp;
  // Moves at most one buffer and tells whether bytes came. It peeks first because ReadFile on an
  // empty pipe would block, and asks for no more than is there. A failed peek or read marks the
  // pipe as closed.
  auto drain = [&](HANDLE pipe, bool& open, bool toSink) {
    DWORD avail = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) {
      open = false;
      return false;
    }
    if (avail == 0) return false;
    DWORD got = 0;
    if (!ReadFile(pipe, buf.data(), std::min<DWORD>(avail, kChunk), &got, nullptr)) {
      open = false;
      return false;
    }
    if (toSink) {
      // After a stop the output is still read but no longer passed to the sink.
      if (out && !stopped.load()) {
        if (Error err = out->Write(std::string_view(buf.data(), got))) fail(err);
      }
    } else {
      const std::size_t room = kErrCap - std::min(kErrCap, errText.size());
      errText.append(buf.data(), std::min<std::size_t>(room, got));
    }
    return got > 0;
  };
  while (outOpen || errOpen || !exited) {
    if (!stopped.load() && ctx.Done()) fail(ctx.Err());
    // Set once, so a stop or an exit leaves one second for the pipes to close, and later passes do
    // not extend it.
    if (stopped.load() && !giveUp) giveUp = Clock::now() + 1s;
    bool moved = false;
    if (outOpen) moved = drain(outR.get(), outOpen, true) || moved;
    // The call stands left of `||`, so standard error is drained even when standard output has
    // just moved.
    if (errOpen) moved = drain(errR.get(), errOpen, false) || moved;
    if (!exited) {
      exited = WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
      if (exited && !giveUp) giveUp = Clock::now() + 1s;
    }
    if (giveUp && Clock::now() >= *giveUp) break;
    // Sleeps when neither pipe gave anything, so a busy stream runs at full speed and a quiet one
    // does not spin.
    if (!moved) Sleep(2);
  }
  // Reached after giving up on a child still running; its exit code and pipes are settled once it
  // is gone.
  if (!exited) {
    end();
    WaitForSingleObject(process.get(), INFINITE);
  }
  outR.reset();
  errR.reset();
  // The thread uses this function's locals by reference, and destroying a joinable std::thread
  // ends the program, so no return may come between its start and this join.
  if (writer.joinable()) writer.join();

  if (problem) {
    if (Is(problem, ErrDeadlineExceeded) || Is(problem, ErrCanceled)) {
      // A deadline or cancellation is reported without the child's standard error.
      return Error(fmt::format("docker {}: {}: {}", sub, ErrDockerUnavailable.Message(),
                               problem.Message()),
                   {ErrDockerUnavailable, problem});
    }
    return failed(sub, problem, errText);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  if (code == 0) return Error();
  return failed(sub, Errorf("exit status {}", code), errText);
}

}  // namespace yeld::docker
