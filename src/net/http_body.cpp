/*
 * Implements the whole-body helpers on top of the virtual Read, and a reader over bytes in memory.
 * ReadAll and Drain loop until Read fails, and take an error of kind eof as the normal end.
 * Readers made from one shared string each keep their own position in it.
 */
#include "net/http_body.hpp"

#include <array>

namespace mv::http {

awaitable<Result<std::string>> BodyReader::ReadAll(std::size_t limit) {
  std::string out;
  std::array<char, 32 * 1024> buf;
  for (;;) {
    auto n = co_await Read(asio::buffer(buf));
    if (!n) {
      if (n.error().Is(ErrorKind::eof)) co_return out;
      co_return Fail(n.error());
    }
    // The text held never exceeds the limit, so the subtraction cannot wrap. With limit 10 and 8
    // bytes held, a read of 3 fails because 3 > 2.
    if (*n > limit - out.size()) {
      Close();
      co_return Fail(ErrorKind::other, "http: body too large");
    }
    out.append(buf.data(), *n);
  }
}

awaitable<Result<void>> BodyReader::Drain() {
  std::array<char, 32 * 1024> buf;
  for (;;) {
    auto n = co_await Read(asio::buffer(buf));
    if (!n) {
      Close();
      if (n.error().Is(ErrorKind::eof)) co_return Result<void>{};
      co_return Fail(n.error());
    }
  }
}

namespace {

class BytesReader final : public BodyReader {
 public:
  explicit BytesReader(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}

  awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override {
    if (closed_) co_return Fail(Error::Closed("http: read on closed body"));
    // A null string, as EmptyBody passes, counts as nothing left.
    std::size_t left = bytes_ ? bytes_->size() - pos_ : 0;
    if (left == 0) co_return Fail(Error::Eof());
    std::size_t n = std::min(left, b.size());
    // An empty buffer gets 0 rather than eof while bytes remain.
    if (n == 0) co_return 0;
    std::memcpy(b.data(), bytes_->data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  void Close() override { closed_ = true; }

 private:
  std::shared_ptr<const std::string> bytes_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

BodyPtr BytesBody(std::shared_ptr<const std::string> bytes) {
  return std::make_shared<BytesReader>(std::move(bytes));
}
BodyPtr BytesBody(std::string bytes) {
  return BytesBody(std::make_shared<const std::string>(std::move(bytes)));
}
BodyPtr EmptyBody() { return std::make_shared<BytesReader>(nullptr); }

}  // namespace mv::http
