/*
 * Checks that ngtcp2's OpenSSL crypto helper initialises and that the library reports its version.
 */
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto_ossl.h>

TEST(Ngtcp2, OpenSslBackEndInitialises) {
  EXPECT_EQ(ngtcp2_crypto_ossl_init(), 0);
  const ngtcp2_info* info = ngtcp2_version(0);
  ASSERT_NE(info, nullptr);
  EXPECT_GT(info->version_num, 0);
}
