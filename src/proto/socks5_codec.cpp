#include "proto/socks5_codec.hpp"

#include "base/printf.hpp"
#include "net/host_port.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

namespace mv {

namespace {

using IPv4Bytes = std::array<std::uint8_t, 4>;
using IPv6Bytes = std::array<std::uint8_t, 16>;

// The layout that a request and a reply share; Flag is the command or the reply code.
struct socksCommon {
  std::uint8_t Flag = 0;
  std::uint8_t HostType = 0;
  std::string Host;
  std::uint16_t Port = 0;
};

// The system parsers read C strings and accept an IPv6 zone; neither fits an address that
// must travel as bytes.
bool PlainText(std::string_view s) {
  return !s.empty() && s.find('\0') == std::string_view::npos &&
         s.find('%') == std::string_view::npos;
}

// Four decimal parts of 0 to 255 without leading zeros, as inet_pton reads them on Linux.
// Parsed here: the Windows parser behind Asio's also takes the old short forms ("1.2.3").
std::optional<IPv4Bytes> ParseIPv4(std::string_view s) {
  IPv4Bytes out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) {
      if (!s.starts_with('.')) return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < s.size() && digits < 4 && s[digits] >= '0' && s[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && s[0] == '0')) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
    s.remove_prefix(digits);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

// Any IP literal in 16-byte form; IPv4 becomes IPv4-mapped.
std::optional<IPv6Bytes> ParseIP(std::string_view s) {
  if (auto v4 = ParseIPv4(s)) {
    IPv6Bytes b{};
    b[10] = b[11] = 0xFF;
    std::copy(v4->begin(), v4->end(), b.begin() + 12);
    return b;
  }
  if (!PlainText(s)) return std::nullopt;
  error_code ec;
  auto a = asio::ip::make_address_v6(std::string(s).c_str(), ec);
  if (ec) return std::nullopt;
  return a.to_bytes();
}

std::string IPv4Text(const std::uint8_t* b) {
  return Sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

bool IsIPv4Mapped(const std::uint8_t* b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xFF && b[11] == 0xFF;
}

// RFC 5952 text: lower-case groups without leading zeros, the longest run (the first on a
// tie) of two or more zero groups as "::"; an IPv4-mapped address in dotted form.
std::string IPv6Text(const std::uint8_t* b) {
  if (IsIPv4Mapped(b)) return IPv4Text(b + 12);
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += Sprintf("%x", g[i]);
  }
  return out;
}

awaitable<Result<socksCommon>> ReadCommon(Conn& r) {
  auto keep = r.shared_from_this();
  std::array<std::uint8_t, 16> buf;  // the header, then a binary address, then the port
  auto read = [&](void* at, std::size_t n) { return ReadFull(r, asio::buffer(at, n)); };

  if (auto got = co_await read(buf.data(), 4); !got) co_return Fail(got.error());
  if (buf[0] != kSocksVersion)
    co_return Fail(ErrorKind::other, Sprintf("Unsupported version 0x%02x", buf[0]));

  socksCommon m{buf[1], buf[3], {}, 0};
  switch (m.HostType) {
    case kSocksAtypIPv4:
      if (auto got = co_await read(buf.data(), 4); !got) co_return Fail(got.error());
      m.Host = IPv4Text(buf.data());
      break;
    case kSocksAtypIPv6:
      if (auto got = co_await read(buf.data(), 16); !got) co_return Fail(got.error());
      m.Host = IPv6Text(buf.data());
      break;
    case kSocksAtypDomain:
      if (auto got = co_await read(buf.data(), 1); !got) co_return Fail(got.error());
      m.Host.resize(buf[0]);
      if (auto got = co_await read(m.Host.data(), m.Host.size()); !got)
        co_return Fail(got.error());
      break;
    default:
      co_return Fail(ErrorKind::other, Sprintf("Unknown address type 0x%02x", m.HostType));
  }
  if (auto got = co_await read(buf.data(), 2); !got) co_return Fail(got.error());
  m.Port = static_cast<std::uint16_t>((buf[0] << 8) | buf[1]);
  co_return m;
}

// Builds the message in `out`; its length, or why the host cannot be carried.
Result<std::size_t> Encode(const socksCommon& m, std::array<std::uint8_t, kSocksMaxMessage>& out) {
  out[0] = kSocksVersion;
  out[1] = m.Flag;
  out[2] = 0;
  out[3] = m.HostType;
  std::size_t n = 4;
  switch (m.HostType) {
    case kSocksAtypIPv4: {
      auto a = ParseIPv4(m.Host);
      if (!a) return Fail(ErrorKind::other, Sprintf("Invalid host %s", m.Host));
      n = std::copy(a->begin(), a->end(), out.begin() + n) - out.begin();
      break;
    }
    case kSocksAtypIPv6: {
      auto a = ParseIP(m.Host);
      if (!a) return Fail(ErrorKind::other, Sprintf("Invalid host %s", m.Host));
      n = std::copy(a->begin(), a->end(), out.begin() + n) - out.begin();
      break;
    }
    case kSocksAtypDomain:
      // The length travels in one byte.
      if (m.Host.size() > 255)
        return Fail(ErrorKind::other,
                    Sprintf("Domain name too long: %d bytes, at most 255", m.Host.size()));
      out[n++] = static_cast<std::uint8_t>(m.Host.size());
      n = std::copy(m.Host.begin(), m.Host.end(), out.begin() + n) - out.begin();
      break;
    default:
      return Fail(ErrorKind::other, Sprintf("Unknown address type 0x%02x", m.HostType));
  }
  out[n++] = static_cast<std::uint8_t>(m.Port >> 8);
  out[n++] = static_cast<std::uint8_t>(m.Port & 0xFF);
  return n;
}

// `m` by value: the callers' temporaries end before this coroutine runs.
awaitable<WriteResult> WriteCommon(Conn& w, socksCommon m) {
  auto keep = w.shared_from_this();
  std::array<std::uint8_t, kSocksMaxMessage> buf;
  auto n = Encode(m, buf);
  if (!n) co_return WriteResult{0, n.error()};
  co_return co_await w.Write(asio::buffer(buf.data(), *n));
}

}  // namespace

awaitable<Result<SocksRequest>> ReadSocksRequest(Conn& r) {
  auto m = co_await ReadCommon(r);
  if (!m) co_return Fail(m.error());
  co_return SocksRequest{m->Flag, m->HostType, std::move(m->Host), m->Port};
}

awaitable<Result<SocksReply>> ReadSocksReply(Conn& r) {
  auto m = co_await ReadCommon(r);
  if (!m) co_return Fail(m.error());
  co_return SocksReply{m->Flag, m->HostType, std::move(m->Host), m->Port};
}

Result<std::string> EncodeSocksRequest(const SocksRequest& req) {
  std::array<std::uint8_t, kSocksMaxMessage> buf;
  auto n = Encode({req.Cmd, req.HostType, req.DstHost, req.DstPort}, buf);
  if (!n) return Fail(n.error());
  return std::string(reinterpret_cast<const char*>(buf.data()), *n);
}

awaitable<WriteResult> WriteSocksRequest(Conn& w, const SocksRequest& req) {
  return WriteCommon(w, {req.Cmd, req.HostType, req.DstHost, req.DstPort});
}

awaitable<WriteResult> WriteSocksReply(Conn& w, const SocksReply& rep) {
  return WriteCommon(w, {rep.Rep, rep.HostType, rep.BndHost, rep.BndPort});
}

SocksHost ParseHost(std::string_view host) {
  auto zone = host.rfind('%');
  if (zone != std::string_view::npos && zone != 0) host = host.substr(0, zone);
  return {ParseIP(host) ? kSocksAtypIPv6 : kSocksAtypDomain, std::string(host)};
}

SocksAddr NetAddrToSocksAddr(const Addr& addr) {
  const SocksAddr other{kSocksAtypIPv4, addr.address, 0};
  if (!addr.network.starts_with("tcp") && !addr.network.starts_with("udp")) return other;
  auto hp = SplitHostPort(addr.address);
  if (!hp) return other;
  std::uint16_t port = 0;
  const auto* end = hp->port.data() + hp->port.size();
  if (auto [p, ec] = std::from_chars(hp->port.data(), end, port); ec != std::errc{} || p != end)
    return other;
  std::string_view host = hp->host;
  host = host.substr(0, host.find('%'));  // a socket address keeps its zone apart
  if (auto v4 = ParseIPv4(host)) return {kSocksAtypIPv4, IPv4Text(v4->data()), port};
  auto ip = ParseIP(host);
  if (!ip) return other;
  if (IsIPv4Mapped(ip->data())) return {kSocksAtypIPv4, IPv4Text(ip->data() + 12), port};
  return {kSocksAtypIPv6, IPv6Text(ip->data()), port};
}

std::string SockAddrString(std::string_view host, std::uint16_t port) {
  return JoinHostPort(host, std::to_string(port));
}

}  // namespace mv
