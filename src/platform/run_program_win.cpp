// Windows: programs started with CreateProcess. The command line is built with the quoting
// that the C runtime's argument parser undoes, so each argument arrives as it was given and
// no shell ever reads it.
#include "platform/run_program.hpp"

#include "base/printf.hpp"
#include "platform/text_win.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace mv::platform {
namespace {

// One argument as CommandLineToArgvW and the C runtime read it back: quoted when it is
// empty or holds a blank or a quote; backslashes doubled only before a quote.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

std::wstring CommandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    AppendQuoted(line, Widen(a));
  }
  return line;
}

Error StartError(const std::string& program, DWORD err) { return WinPathError("start", program, err); }

// The null device, inheritable, for the standard streams a program should not use.
Handle NullDevice() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr));
}

// An inheritable copy of this process's standard error when it is a file or a pipe; none
// for a console (whose handles a handle list may not hold on older systems) or nothing.
Handle InheritableStderr() {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  const DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) return {};
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return {};
  return Handle(copy);
}

// Starts `argv` with the inheritable handles `in`, `out` and `err` as its standard streams,
// and with no other handle of this process: the attribute list names the only handles the
// program inherits, where inheritance alone would pass every inheritable one (sockets
// included). Returns the system's error, 0 on success.
DWORD Create(const std::vector<std::string>& argv, HANDLE in, HANDLE out, HANDLE err, DWORD flags,
             PROCESS_INFORMATION& pi) {
  std::vector<HANDLE> handles;
  for (HANDLE h : {in, out, err}) {
    if (std::find(handles.begin(), handles.end(), h) == handles.end()) handles.push_back(h);
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return GetLastError();
  DWORD error = 0;
  if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = list;
    std::wstring line = CommandLine(argv);
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        nullptr, &si.StartupInfo, &pi)) {
      error = GetLastError();
    }
  } else {
    error = GetLastError();
  }
  DeleteProcThreadAttributeList(list);
  return error;
}

// The milliseconds from now to `end`, not stopping short of it.
DWORD MillisecondsUntil(TimePoint end) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}

// The pipe's read end and what came through it, shared with the thread that reads it.
struct Output {
  Handle reader;
  std::string text;
};

Result<ProgramResult> Run(const std::vector<std::string>& argv, bool withStderr, Duration limit) {
  if (argv.empty()) return Fail(Error::Other("no program to run"));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return Fail(StartError(argv[0], GetLastError()));
  auto output = std::make_shared<Output>();
  output->reader = Handle(readEnd);
  Handle writer(writeEnd);
  SetHandleInformation(output->reader.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null = NullDevice();
  Handle stderrCopy = withStderr ? Handle() : InheritableStderr();
  HANDLE err = withStderr ? writer.get() : stderrCopy.valid() ? stderrCopy.get() : null.get();
  // In a job of its own, so that a kill at the limit reaches whatever the program started.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  PROCESS_INFORMATION pi{};
  if (DWORD e = Create(argv, null.get(), writer.get(), err, CREATE_NO_WINDOW | CREATE_SUSPENDED, pi))
    return Fail(StartError(argv[0], e));
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // A system that does not nest jobs refuses when this process is in one already: the kill
  // then reaches the program alone.
  const bool inJob = job.valid() && AssignProcessToJobObject(job.get(), process.get());
  ResumeThread(thread.get());
  writer.Close();  // the pipe ends when the child's copies close
  stderrCopy.Close();
  // Read on a thread of its own, so that this one can keep the limit.
  std::packaged_task<void()> read([output] { ReadAll(output->reader.get(), output->text); });
  auto readDone = read.get_future();
  std::thread reading(std::move(read));
  bool expired = false;
  if (limit <= Duration::zero()) {
    readDone.wait();
    WaitForSingleObject(process.get(), INFINITE);
  } else {
    const TimePoint end = Clock::now() + limit;
    expired = readDone.wait_until(end) == std::future_status::timeout ||
              WaitForSingleObject(process.get(), MillisecondsUntil(end)) == WAIT_TIMEOUT;
  }
  if (expired) {
    if (inJob) {
      TerminateJobObject(job.get(), 1);
    } else {
      TerminateProcess(process.get(), 1);
    }
    WaitForSingleObject(process.get(), INFINITE);
  }
  // Once the job has ended, nothing holds the pipe any more. A program killed alone may have
  // left a process that does: the reading ends with it.
  if (expired && !inJob) {
    reading.detach();
  } else {
    reading.join();
  }
  if (expired) return Fail(Error::Timeout(Sprintf("%s did not end within %v: killed", argv[0], limit)));
  ProgramResult out;
  out.output = std::move(output->text);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  out.exitStatus = static_cast<int>(code);
  return out;
}

}  // namespace

Result<ProgramResult> RunProgram(const std::vector<std::string>& argv, Duration limit) {
  return Run(argv, true, limit);
}
Result<ProgramResult> RunProgramStdout(const std::vector<std::string>& argv, Duration limit) {
  return Run(argv, false, limit);
}

Result<void> StartProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail(Error::Other("no program to run"));
  Handle null = NullDevice();
  PROCESS_INFORMATION pi{};
  if (DWORD e = Create(argv, null.get(), null.get(), null.get(), DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, pi))
    return Fail(StartError(argv[0], e));
  // Nothing to reap on Windows: closing the handles lets the process go on by itself.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace mv::platform
