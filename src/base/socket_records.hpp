// Giving back the reactor's records of closed sockets.
//
// Asio's reactor keeps a record (about 180 bytes) for every socket it has watched and, once
// the socket closes, keeps the record for the next socket instead of freeing it. After a
// burst of 20,000 connections those records, scattered through the heap among what the
// connections used, keep most of the burst's pages resident long after the connections are
// gone.
#pragma once

#include "base/loop.hpp"

#include <functional>

namespace mv {

// Frees the records of the sockets closed so far on the context `ex` runs on, then calls
// `then` (which gives the freed heap pages back). Both happen in a handler posted to `ex`:
// a record may still wait in the context's queue for an event reported before its socket
// closed, and all that is queued now runs before that handler. A record the kernel can still
// report (its socket closed while another copy of the descriptor lives) stays for reuse and
// a later release, and so do all of them when the kernel's list cannot be read. The context
// must be run by one thread, as the loop is. Called other than from a handler of that context
// (while it is destroyed, say), or without the reactor's records (another platform), only
// `then` is posted.
void ReleaseClosedSocketRecords(const Executor& ex, std::function<void()> then);

}  // namespace mv
