/*
 * Builds a session for either role and starts its tasks before returning it; Start follows
 * make_shared because it calls shared_from_this, which needs an existing owner.
 */
#include "proto/mux.hpp"

namespace mv::mux {

std::shared_ptr<Client> NewClient(std::shared_ptr<TaskGroup> owner, ConnPtr conn, bool memPipe) {
  auto s = std::make_shared<Session>(std::move(owner), std::move(conn), true, memPipe);
  s->Start();
  return std::make_shared<Client>(std::move(s));
}

std::shared_ptr<Session> NewServer(std::shared_ptr<TaskGroup> owner, ConnPtr conn, bool memPipe) {
  auto s = std::make_shared<Session>(std::move(owner), std::move(conn), false, memPipe);
  s->Start();
  return s;
}

}  // namespace mv::mux
