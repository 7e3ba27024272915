// SOCKS version 5 messages (RFC 1928): the request and the reply, which share one layout, and
// the three address types. Only the no-authentication method and CONNECT are served.
#pragma once

#include "net/conn.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace mv {

inline constexpr std::uint8_t kSocksVersion = 5;
inline constexpr std::uint8_t kSocksAtypIPv4 = 1;
inline constexpr std::uint8_t kSocksAtypDomain = 3;
inline constexpr std::uint8_t kSocksAtypIPv6 = 4;
inline constexpr std::uint8_t kSocksMethodNoAuth = 0x00;
inline constexpr std::uint8_t kSocksMethodNone = 0xFF;  // no acceptable method
inline constexpr std::uint8_t kSocksCmdConnect = 1;
inline constexpr std::uint8_t kSocksRepSucceeded = 0;
inline constexpr std::uint8_t kSocksRepGeneralFailure = 1;
inline constexpr std::uint8_t kSocksRepHostUnreachable = 4;
inline constexpr std::uint8_t kSocksRepConnectionRefused = 5;
inline constexpr std::uint8_t kSocksRepCommandNotSupported = 7;
// VER, CMD, RSV, ATYP, length byte, 255 bytes of name, port.
inline constexpr std::size_t kSocksMaxMessage = 262;

struct SocksRequest {
  std::uint8_t Cmd = 0;
  std::uint8_t HostType = 0;  // kSocksAtyp*
  std::string DstHost;        // dotted IPv4, IPv6 text, or the domain name
  std::uint16_t DstPort = 0;
  bool operator==(const SocksRequest&) const = default;
};

struct SocksReply {
  std::uint8_t Rep = 0;  // any code is read; its meaning is the caller's
  std::uint8_t HostType = 0;
  std::string BndHost;
  std::uint16_t BndPort = 0;
  bool operator==(const SocksReply&) const = default;
};

// Both read exactly the bytes of one message from `r` and nothing after it, so the caller
// can go on reading the stream. A short read fails with the read's own error.
awaitable<Result<SocksRequest>> ReadSocksRequest(Conn& r);
awaitable<Result<SocksReply>> ReadSocksReply(Conn& r);

// Each writes the whole message with one write. A host that the type cannot carry is refused
// before anything is written.
awaitable<WriteResult> WriteSocksRequest(Conn& w, const SocksRequest& req);
// The bytes WriteSocksRequest writes, for a caller that sends more with them in one write.
Result<std::string> EncodeSocksRequest(const SocksRequest& req);
awaitable<WriteResult> WriteSocksReply(Conn& w, const SocksReply& rep);

struct SocksHost {
  std::uint8_t HostType = 0;
  std::string Host;
  bool operator==(const SocksHost&) const = default;
};

// The address type for a host given as text: 4 for any IP literal (so IPv4 travels in its
// IPv4-mapped form), 3 otherwise. An IPv6 zone ("%eth0") is dropped.
SocksHost ParseHost(std::string_view host);

struct SocksAddr {
  std::uint8_t HostType = 0;
  std::string Host;
  std::uint16_t Port = 0;
  bool operator==(const SocksAddr&) const = default;
};

// A TCP or UDP socket address as a SOCKS address: type 1 for IPv4, 4 for IPv6. Any other
// address gives type 1 with a host that is not an IPv4 literal, so writing it fails.
SocksAddr NetAddrToSocksAddr(const Addr& addr);

// "host:port", "[v6]:port".
std::string SockAddrString(std::string_view host, std::uint16_t port);

}  // namespace mv
