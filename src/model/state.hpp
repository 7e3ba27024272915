// The backend's state, which it publishes at every change, and the outcome of one attempt on
// one proxy server; both cross the whole client through the backend event family.
#pragma once

#include <string>
#include <string_view>

namespace mv {

enum class State : int {
  STOPPED = 0,         // listeners closed (also a backend never started)
  STARTING = 1,        // Start has begun, the listeners are not open yet
  START_FAILED = 2,    // opening a listener failed
  CONNECTING = 3,      // listening, getting the first tunnel
  CONNECT_FAILED = 4,  // no tunnel after both attempts; direct routes still served
  CONNECTED = 5,       // the first tunnel stands and the dispatcher runs
};

// The state's name ("CONNECTED"); a value outside the six gives "State(<number>)".
std::string to_string(State s);

enum class ProxyConnResult {
  connfail,  // the transport connection to the proxy failed
  tunsucc,   // transport made and the credential accepted
  tunfail,   // transport made but the credential exchange failed
  tunestd,   // this proxy won the race and carries the data tunnel
};

// The outcome's fixed text: "connfail", "tunsucc", "tunfail" or "tunestd".
std::string_view to_string(ProxyConnResult r);

}  // namespace mv
