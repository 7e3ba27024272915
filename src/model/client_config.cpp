#include "model/client_config.hpp"

namespace mv {

Result<clientConfig> DecodeClientConfig(std::string_view json) {
  return DecodeJson<clientConfig>(json);
}

}  // namespace mv
