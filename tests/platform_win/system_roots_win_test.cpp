// The Windows ROOT store's certificates reach an OpenSSL store.
#include "platform/system_roots.hpp"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <memory>

namespace mv::platform {
namespace {

TEST(SystemRootsWin, TheRootStoreFillsAnEmptyStore) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  ASSERT_TRUE(store);
  ASSERT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 0);
  ASSERT_TRUE(LoadSystemRoots(store.get()));
  // Windows (and Wine, from the host's roots) holds dozens; OpenSSL's default paths, none.
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 10);
}

}  // namespace
}  // namespace mv::platform
