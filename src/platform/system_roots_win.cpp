// Windows: the certificates of the current user's and the machine's ROOT store (the one
// browsers on Windows trust), beside OpenSSL's default paths, which a Windows system does
// not fill.
#include "platform/system_roots.hpp"

#include "base/printf.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace mv::platform {

Result<void> LoadSystemRoots(X509_STORE* store) {
  // SSL_CERT_FILE and SSL_CERT_DIR still count, as elsewhere.
  X509_STORE_set_default_paths(store);
  ERR_clear_error();  // the default paths are usually missing here
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) {
    return Fail(Error::Other(Sprintf("CertOpenSystemStore ROOT: error %d", static_cast<int>(GetLastError()))));
  }
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(roots, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(roots, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (x == nullptr) continue;  // a certificate OpenSSL cannot read is no root of ours
    X509_STORE_add_cert(store, x);  // a duplicate is refused, and harmless
    X509_free(x);
  }
  ERR_clear_error();
  CertCloseStore(roots, 0);
  return {};
}

}  // namespace mv::platform
