#include "platform/signals.hpp"

#include <csignal>

namespace mv::platform {

void AddExitSignals(boost::asio::signal_set& set) {
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) set.add(s);
}

bool IsHangup(int signo) { return signo == SIGHUP; }

std::string SignalName(int signo) {
  switch (signo) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
  }
  return "signal " + std::to_string(signo);
}

}  // namespace mv::platform
