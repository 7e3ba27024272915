// Windows: programs started with CreateProcess. The command line is built with the quoting
// that the C runtime's argument parser undoes, so each argument arrives as it was given and
// no shell ever reads it.
#include "platform/run_program.hpp"

#include "platform/text_win.hpp"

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

Result<ProgramResult> Run(const std::vector<std::string>& argv, bool withStderr) {
  if (argv.empty()) return Fail(Error::Other("no program to run"));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return Fail(StartError(argv[0], GetLastError()));
  Handle reader(readEnd);
  Handle writer(writeEnd);
  // Only the write end goes to the child.
  SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null = NullDevice();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null.get();
  si.hStdOutput = writer.get();
  si.hStdError = withStderr ? writer.get() : GetStdHandle(STD_ERROR_HANDLE);
  std::wstring line = CommandLine(argv);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi)) {
    return Fail(StartError(argv[0], GetLastError()));
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  writer.Close();  // the pipe ends when the child's copy closes
  ProgramResult out;
  ReadAll(reader.get(), out.output);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  out.exitStatus = static_cast<int>(code);
  return out;
}

}  // namespace

Result<ProgramResult> RunProgram(const std::vector<std::string>& argv) { return Run(argv, true); }
Result<ProgramResult> RunProgramStdout(const std::vector<std::string>& argv) { return Run(argv, false); }

Result<void> StartProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail(Error::Other("no program to run"));
  Handle null = NullDevice();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = null.get();
  std::wstring line = CommandLine(argv);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                      nullptr, nullptr, &si, &pi)) {
    return Fail(StartError(argv[0], GetLastError()));
  }
  // Nothing to reap on Windows: closing the handles lets the process go on by itself.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace mv::platform
