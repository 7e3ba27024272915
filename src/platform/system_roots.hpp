// The operating system's trusted root certificates, for TLS clients that trust the system.
#pragma once

#include "base/error.hpp"

#include <openssl/types.h>

namespace mv::platform {

// Adds the system's roots to `store`: OpenSSL's default file and directory (which
// SSL_CERT_FILE and SSL_CERT_DIR override) everywhere, and on Windows, where those are
// empty, the certificates of the system's ROOT store as well.
Result<void> LoadSystemRoots(X509_STORE* store);

}  // namespace mv::platform
