// The bidirectional relay that every relay of the program uses.
#pragma once

#include "net/conn.hpp"

namespace mv {

// Relays bytes both ways between `a` and `b` and returns when both directions have ended,
// with both connections closed. Every read and every write must make progress within
// `timeout` (zero: no limit), so a direction that stays idle that long ends the whole relay
// even while the other one is busy. The end of stream in one direction closes both
// connections completely: there is no half-close. A direction holds a buffer
// (`RelayBuffer`) only while it has bytes to move.
awaitable<void> CopyLoopTimeout(ConnPtr a, ConnPtr b, Duration timeout);

// One direction of that relay, from `src` to `dst`, for a caller that handles the other
// direction itself: its end closes `dst`, its failure closes `src` too.
awaitable<void> CopyOneWayTimeout(ConnPtr src, ConnPtr dst, Duration timeout);

}  // namespace mv
