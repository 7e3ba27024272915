// Reading a control answer's body.
#pragma once

#include "base/json_record.hpp"
#include "net/http_client.hpp"

namespace mv::ctrl {

// The first JSON value of the body as a T (an empty body is an end-of-input error); the
// body is closed either way.
template <class T>
awaitable<Result<T>> DecodeBody(http::Response resp) {
  auto text = co_await resp.body->ReadAll();
  resp.body->Close();
  if (!text) co_return Fail(text.error());
  auto value = DecodeFirstJsonValue<T>(*text);
  if (!value) co_return Fail(value.error());
  co_return std::move(value->value);
}

}  // namespace mv::ctrl
