#include "model/state.hpp"

#include <fmt/format.h>

namespace mv {

std::string to_string(State s) {
  switch (s) {
    case State::STOPPED: return "STOPPED";
    case State::STARTING: return "STARTING";
    case State::START_FAILED: return "START_FAILED";
    case State::CONNECTING: return "CONNECTING";
    case State::CONNECT_FAILED: return "CONNECT_FAILED";
    case State::CONNECTED: return "CONNECTED";
  }
  return fmt::format("State({})", static_cast<int>(s));
}

std::string_view to_string(ProxyConnResult r) {
  switch (r) {
    case ProxyConnResult::connfail: return "connfail";
    case ProxyConnResult::tunsucc: return "tunsucc";
    case ProxyConnResult::tunfail: return "tunfail";
    case ProxyConnResult::tunestd: return "tunestd";
  }
  return "";
}

}  // namespace mv
