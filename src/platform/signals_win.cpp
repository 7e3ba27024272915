// Windows: the console's control events. The C runtime turns Ctrl+C into SIGINT and
// Ctrl+Break into SIGBREAK; closing the console window, logging off and shutting down are
// turned into SIGTERM here, and the handler then holds the system's ending of the process back
// while the client stops.
#include "platform/signals.hpp"

#include <windows.h>

#include <csignal>

namespace mv::platform {
namespace {

// The system ends the process once the handler returns (and at the latest after 5 s for a
// closed window): room for the client's own stop limit of 3 s.
constexpr DWORD kStopRoomMs = 4000;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      std::raise(SIGTERM);
      Sleep(kStopRoomMs);
      return TRUE;
  }
  return FALSE;  // Ctrl+C and Ctrl+Break go on to the C runtime's handler
}

}  // namespace

void AddExitSignals(boost::asio::signal_set& set) {
  for (int s : {SIGINT, SIGTERM, SIGBREAK}) set.add(s);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool IsHangup(int) { return false; }

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGBREAK: return "break";
  }
  return "signal " + std::to_string(signo);
}

}  // namespace mv::platform
