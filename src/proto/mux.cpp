#include "proto/mux.hpp"

namespace mv {

std::shared_ptr<Client> NewClient(ConnPtr conn, bool memPipe) {
  auto s = std::make_shared<Session>(std::move(conn), true, memPipe);
  s->Start();
  return std::make_shared<Client>(std::move(s));
}

std::shared_ptr<Session> NewServer(ConnPtr conn, bool memPipe) {
  auto s = std::make_shared<Session>(std::move(conn), false, memPipe);
  s->Start();
  return s;
}

}  // namespace mv
