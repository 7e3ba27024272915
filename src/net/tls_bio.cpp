#include "net/tls_bio.hpp"

#include <algorithm>
#include <cstring>

namespace mv::detail {

namespace {

TlsBuffers* BuffersOf(BIO* b) { return static_cast<TlsBuffers*>(BIO_get_data(b)); }

int Write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  auto& out = BuffersOf(b)->out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + len);
  return len;
}

int Read(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  auto& in = BuffersOf(b)->in;
  if (in.size() == 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  const std::size_t n = std::min(in.size(), static_cast<std::size_t>(len));
  std::memcpy(data, in.bytes.data() + in.begin, n);
  in.begin += n;
  if (in.begin == in.end) in.begin = in.end = 0;
  return static_cast<int>(n);
}

long Ctrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;  // `out` is flushed by the connection, not here
    case BIO_CTRL_PENDING: return static_cast<long>(BuffersOf(b)->in.size());
    case BIO_CTRL_WPENDING: return static_cast<long>(BuffersOf(b)->out.size());
    default: return 0;
  }
}

int Create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* Method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "conn buffers");
    BIO_meth_set_write(m, Write);
    BIO_meth_set_read(m, Read);
    BIO_meth_set_ctrl(m, Ctrl);
    BIO_meth_set_create(m, Create);
    return m;
  }();
  return method;
}

}  // namespace

BIO* NewTlsBufferBio(TlsBuffers* bufs) {
  BIO* b = BIO_new(Method());
  if (b) BIO_set_data(b, bufs);
  return b;
}

}  // namespace mv::detail
