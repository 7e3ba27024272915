// The signals that end the client, and their names as logged.
#pragma once

#include <boost/asio/signal_set.hpp>

#include <string>

namespace mv::platform {

// Subscribes `set` to hang-up, interrupt, terminate and quit where the system has them,
// which turns off their default effect.
void AddExitSignals(boost::asio::signal_set& set);
bool IsHangup(int signo);
// "interrupt", "terminated", "hangup", "quit".
std::string SignalName(int signo);

}  // namespace mv::platform
