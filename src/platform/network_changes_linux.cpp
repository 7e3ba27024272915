// The kernel's routing netlink socket, subscribed to the groups of links, addresses and
// routes: every change there is a message on it.
#include "platform/network_changes.hpp"

#include <boost/asio/generic/raw_protocol.hpp>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <array>

namespace mv::platform {

namespace {

using Netlink = asio::generic::raw_protocol;

class netlinkChanges final : public NetworkChanges {
 public:
  explicit netlinkChanges(Netlink::socket s) : socket_(std::move(s)) {}

  awaitable<Result<void>> Next() override {
    // What changed is not read: a message is the news. A message larger than the buffer is
    // cut, which a datagram socket allows.
    auto [ec, n] = co_await socket_.async_receive(asio::buffer(buf_), use_tuple);
    (void)n;
    // The kernel's queue overflowed: changes were lost, which is a change all the same.
    if (ec && ec != asio::error::no_buffer_space) co_return Fail(Error::FromCode(ec).Wrap("netlink: "));
    co_return Result<void>{};
  }

  void Discard() override {
    boost::system::error_code ec;
    while (socket_.available(ec) > 0 && !ec) socket_.receive(asio::buffer(buf_), 0, ec);
  }

 private:
  Netlink::socket socket_;
  std::array<char, 8192> buf_{};
};

}  // namespace

Result<std::unique_ptr<NetworkChanges>> WatchNetworkChanges(Executor ex) {
  Netlink protocol(AF_NETLINK, NETLINK_ROUTE);
  // Opened here, close-on-exec from the start, as every socket of this process: Asio's open
  // would leave it to the programs the client starts.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Fail(Error::FromCode(error_code(errno, boost::system::system_category())).Wrap("netlink: "));
  Netlink::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(Error::FromCode(ec).Wrap("netlink: "));
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  socket.bind(Netlink::endpoint(&local, sizeof local, protocol.protocol()), ec);
  if (ec) return Fail(Error::FromCode(ec).Wrap("netlink: "));
  return std::unique_ptr<NetworkChanges>(std::make_unique<netlinkChanges>(std::move(socket)));
}

}  // namespace mv::platform
