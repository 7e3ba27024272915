/*
 * Checks that SOCKS5 requests and replies turn into exact bytes and back, and that bad input is
 * refused with the right error. Encoding tests look at what a MemConn collected, and decoding
 * tests feed it bytes and also check what stays unread. The remaining tests cover the helpers that
 * turn host text and socket addresses into the type, host and port a message carries.
 */
#include "proto/socks5_codec.hpp"
#include "support/loopback.hpp"
#include "support/mem_conn.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

namespace mv {
namespace {

using mvtest::Bytes;
using mvtest::MemConn;

// The longest name that the one-byte length in front of a domain can describe.
const std::string kLongName(255, 'a');

struct Encoding {
  const char* name;
  SocksRequest req;
  std::string wire;
};

std::vector<Encoding> Encodings() {
  return {
      {"ipv4", {1, 1, "192.0.2.1", 80}, Bytes(5, 1, 0, 1, 192, 0, 2, 1, 0, 80)},
      {"domain", {1, 3, "example.com", 443}, Bytes(5, 1, 0, 3, 11) + "example.com" + Bytes(1, 187)},
      {"ipv6",
       {1, 4, "2001:db8::1", 8080},
       Bytes(5, 1, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90)},
      {"ipv4_as_mapped_ipv6",
       {1, ParseHost("192.0.2.1").HostType, "192.0.2.1", 0x1234},
       Bytes(5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1, 0x12, 0x34)},
      {"empty_domain", {1, 3, "", 1}, Bytes(5, 1, 0, 3, 0, 0, 1)},
      {"longest_domain", {1, 3, kLongName, 65535}, Bytes(5, 1, 0, 3, 255) + kLongName + Bytes(255, 255)},
      // The reader leaves the command to the caller.
      {"bind_command", {2, 1, "10.0.0.1", 21}, Bytes(5, 2, 0, 1, 10, 0, 0, 1, 0, 21)},
  };
}

TEST(Socks5Codec, RequestsAndRepliesEncodeAndReadBackExactly) {
  for (const auto& e : Encodings()) {
    SCOPED_TRACE(e.name);
    // A reply is laid out like a request, with its code where the command stands, so the same
    // fields must give the same bytes and each wire string serves for both.
    const SocksReply rep{e.req.Cmd, e.req.HostType, e.req.DstHost, e.req.DstPort};
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      auto out = MemConn::Make(ex, "");
      auto w = co_await WriteSocksRequest(*out, e.req);
      EXPECT_TRUE(w);
      EXPECT_EQ(w.n, e.wire.size());
      w = co_await WriteSocksReply(*out, rep);
      EXPECT_TRUE(w);
      EXPECT_EQ(out->written, e.wire + e.wire);
      EXPECT_EQ(out->writes.size(), 2u);  // one write per message

      // Byte by byte and in one piece; what follows the message stays unread.
      for (std::size_t chunk : {std::size_t{1}, SIZE_MAX}) {
        auto in = MemConn::Make(ex, e.wire + e.wire + "tail", chunk);
        auto req = co_await ReadSocksRequest(*in);
        CO_ASSERT_TRUE(req);
        EXPECT_EQ(*req, e.req);
        auto got = co_await ReadSocksReply(*in);
        CO_ASSERT_TRUE(got);
        EXPECT_EQ(*got, rep);
        EXPECT_EQ(in->rest(), "tail");
      }
    });
  }
}

TEST(Socks5Codec, ReservedByteIsIgnoredWhenRead) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    // The third byte is the reserved one and is deliberately not zero. The port bytes 4, 56 are 4
    // * 256 + 56 = 1080.
    auto in = MemConn::Make(ex, Bytes(5, 0, 0x7f, 1, 127, 0, 0, 1, 4, 56));
    auto rep = co_await ReadSocksReply(*in);
    CO_ASSERT_TRUE(rep);
    EXPECT_EQ(*rep, (SocksReply{0, 1, "127.0.0.1", 1080}));
  });
}

TEST(Socks5Codec, IPv6TextIsCanonical) {
  struct Case {
    const char* written;
    const char* read;
  };
  const Case cases[] = {
      {"2001:DB8:0:0:0:0:0:A", "2001:db8::a"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},          // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},    // the first of equal runs
      {"::ffff:192.0.2.1", "192.0.2.1"},                // IPv4-mapped: dotted
      {"::1.2.3.4", "::102:304"},                       // IPv4-compatible: not dotted
      {"fe80::0001:0000", "fe80::1:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      auto conn = MemConn::Make(ex, "");
      const SocksRequest written{1, 4, c.written, 1};
      CO_ASSERT_TRUE(co_await WriteSocksRequest(*conn, written));
      auto back = MemConn::Make(ex, conn->written);
      auto req = co_await ReadSocksRequest(*back);
      CO_ASSERT_TRUE(req);
      EXPECT_EQ(req->DstHost, c.read);
    });
  }
}

// The message depends on where the input stops. Ending between two fields that are read
// separately, as before the domain length or before the port, gives plain "EOF"; ending inside a
// field gives "unexpected EOF". Version and address type are judged from the first four bytes, so
// the short messages with a bad value fail for that value and not for their length.
TEST(Socks5Codec, MalformedMessagesFailWithTheirError) {
  struct Case {
    const char* name;
    std::string wire;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"empty", "", ErrorKind::eof, "EOF"},
      {"short_header", Bytes(5, 1), ErrorKind::eof, "unexpected EOF"},
      {"bad_version", Bytes(4, 1, 0, 1, 1, 2, 3, 4, 0, 80), ErrorKind::other,
       "Unsupported version 0x04"},
      {"socks4_header_only", Bytes(4, 1, 0, 80), ErrorKind::other, "Unsupported version 0x04"},
      {"address_type_5", Bytes(5, 1, 0, 5, 1, 2, 3, 4, 0, 80), ErrorKind::other,
       "Unknown address type 0x05"},
      {"address_type_0", Bytes(5, 1, 0, 0), ErrorKind::other, "Unknown address type 0x00"},
      {"address_type_ff", Bytes(5, 1, 0, 0xff), ErrorKind::other, "Unknown address type 0xff"},
      {"short_ipv4", Bytes(5, 1, 0, 1, 10, 0), ErrorKind::eof, "unexpected EOF"},
      {"ipv4_without_port", Bytes(5, 1, 0, 1, 10, 0, 0, 1), ErrorKind::eof, "EOF"},
      {"short_ipv6", Bytes(5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0), ErrorKind::eof, "unexpected EOF"},
      {"no_domain_length", Bytes(5, 1, 0, 3), ErrorKind::eof, "EOF"},
      {"short_domain", Bytes(5, 1, 0, 3, 10) + "abc", ErrorKind::eof, "unexpected EOF"},
      {"half_port", Bytes(5, 1, 0, 3, 1) + "a" + Bytes(0), ErrorKind::eof, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      for (std::size_t chunk : {std::size_t{1}, SIZE_MAX}) {
        auto in = MemConn::Make(ex, c.wire, chunk);
        auto req = co_await ReadSocksRequest(*in);
        CO_ASSERT_FALSE(req);
        EXPECT_EQ(req.error().kind, c.kind);
        EXPECT_EQ(req.error().message, c.message);
      }
    });
  }
}

// Validation has to finish before the first byte goes out, since a half-written message would
// spoil the stream. The host with a NUL inside is given with explicit lengths; a parser that
// stopped at the NUL would accept it as 192.0.2.1. Cut to one byte, the lengths 256 and 70000
// would become 0 and 112, so the size must be checked before it is narrowed.
TEST(Socks5Codec, HostsTheTypeCannotCarryAreRefusedBeforeWriting) {
  struct Case {
    SocksRequest req;
    std::string message;
  };
  const Case cases[] = {
      {{1, 1, "2001:db8::1", 80}, "Invalid host 2001:db8::1"},
      {{1, 1, "example.com", 80}, "Invalid host example.com"},
      {{1, 1, "", 80}, "Invalid host "},
      {{1, 4, "example.com", 80}, "Invalid host example.com"},
      {{1, 4, "fe80::1%eth0", 80}, "Invalid host fe80::1%eth0"},  // ParseHost drops zones
      {{1, 1, std::string("192.0.2.1\0x", 11), 80}, std::string("Invalid host 192.0.2.1\0x", 24)},
      {{1, 7, "192.0.2.1", 80}, "Unknown address type 0x07"},
      {{1, 3, std::string(256, 'a'), 80}, "Domain name too long: 256 bytes, at most 255"},
      {{1, 3, std::string(70000, 'a'), 80}, "Domain name too long: 70000 bytes, at most 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      auto out = MemConn::Make(ex, "");
      auto w = co_await WriteSocksRequest(*out, c.req);
      CO_ASSERT_FALSE(w);
      EXPECT_EQ(w.err->message, c.message);
      EXPECT_EQ(w.n, 0u);
      EXPECT_TRUE(out->writes.empty());
    });
  }
}

TEST(Socks5Codec, WriteErrorsPassThrough) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto out = MemConn::Make(ex, "");
    out->writeBudget = 0;
    const SocksReply rep{0, 1, "127.0.0.1", 1};
    auto w = co_await WriteSocksReply(*out, rep);
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.err->message, "write: broken pipe");
  });
}

TEST(Socks5Codec, ParseHostTypesIPLiteralsAsIPv6AndDropsZones) {
  struct Case {
    std::string in;
    SocksHost want;
  };
  const Case cases[] = {
      {"fe80::1%eth0", {4, "fe80::1"}},
      {"example.com", {3, "example.com"}},
      {"Mail.Example.COM.", {3, "Mail.Example.COM."}},
      {"192.0.2.1", {4, "192.0.2.1"}},
      {"::1", {4, "::1"}},
      {"1.2.3.4%x", {4, "1.2.3.4"}},
      {"%eth0", {3, "%eth0"}},  // a leading "%" is no zone
      {"name%zone", {3, "name"}},
      {"1.2.3", {3, "1.2.3"}},
      {"256.1.1.1", {3, "256.1.1.1"}},
      {"", {3, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHost(c.in), c.want) << c.in;
}

// Unlike ParseHost, this keeps IPv4 as type 1 and turns an IPv4-mapped IPv6 address back into
// IPv4. Text that is not an IP address with a port is kept whole as the host, with type 1 and port
// 0, even when it looks like "example.com:80".
TEST(Socks5Codec, SocketAddressesBecomeSocksAddresses) {
  struct Case {
    Addr in;
    SocksAddr want;
  };
  const Case cases[] = {
      {{"tcp", "127.0.0.1:1080"}, {1, "127.0.0.1", 1080}},
      {{"tcp", "[::1]:443"}, {4, "::1", 443}},
      {{"tcp", "[fe80::1%eth0]:80"}, {4, "fe80::1", 80}},
      {{"tcp", "[::ffff:10.0.0.1]:5"}, {1, "10.0.0.1", 5}},
      {{"udp", "10.1.2.3:53"}, {1, "10.1.2.3", 53}},
      {{"pipe", "pipe"}, {1, "pipe", 0}},
      {{"", ""}, {1, "", 0}},
      {{"tcp", "example.com:80"}, {1, "example.com:80", 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(NetAddrToSocksAddr(c.in), c.want) << c.in.address;

  // What is not a socket address cannot be written as one.
  mvtest::Run([](Executor ex) -> awaitable<void> {
    // Type 1 calls for a dotted address, so the fallback value is turned down by the writer and
    // does not reach the peer.
    auto a = NetAddrToSocksAddr({"pipe", "pipe"});
    auto out = MemConn::Make(ex, "");
    const SocksReply rep{0, a.HostType, a.Host, a.Port};
    auto w = co_await WriteSocksReply(*out, rep);
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.err->message, "Invalid host pipe");
  });
}

// Takes the address from a real socket: joining the converted host and port again must give the
// connection's own address text, and the result must be writable as a reply.
TEST(Socks5Codec, ALiveConnectionsLocalAddressMakesAReply) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [a, b] = co_await mvtest::TcpPair();
    auto addr = NetAddrToSocksAddr(a->LocalAddr());
    EXPECT_EQ(addr.HostType, kSocksAtypIPv4);
    EXPECT_EQ(SockAddrString(addr.Host, addr.Port), a->LocalAddr().String());
    auto out = MemConn::Make(ex, "");
    const SocksReply rep{0, addr.HostType, addr.Host, addr.Port};
    EXPECT_TRUE(co_await WriteSocksReply(*out, rep));
    a->Close();
    b->Close();
  });
}

// The brackets keep the colons of an IPv6 address apart from the one before the port.
TEST(Socks5Codec, SockAddrStringBracketsIPv6) {
  EXPECT_EQ(SockAddrString("example.com", 80), "example.com:80");
  EXPECT_EQ(SockAddrString("::1", 443), "[::1]:443");
  EXPECT_EQ(SockAddrString("192.0.2.1", 0), "192.0.2.1:0");
}

}  // namespace
}  // namespace mv
