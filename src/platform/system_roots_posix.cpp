#include "platform/system_roots.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

namespace mv::platform {

Result<void> LoadSystemRoots(X509_STORE* store) {
  if (X509_STORE_set_default_paths(store) != 1) {
    const char* reason = ERR_reason_error_string(ERR_get_error());
    return Fail(Error::Other(reason != nullptr ? reason : "the default paths cannot be read"));
  }
  return {};
}

}  // namespace mv::platform
