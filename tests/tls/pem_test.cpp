#include "tls/pem.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qs {
namespace {

TEST(PemScanner, FindsCertificateBlocksAndIgnoresEverythingElse) {
    const std::string text =
        "# comment\n-----BEGIN CERTIFICATE-----\r\nQUJD\r\n-----END CERTIFICATE-----\r\n"
        "-----BEGIN PRIVATE KEY-----\nnot ours\n-----END PRIVATE KEY-----\n"
        "junk-----BEGIN CERTIFICATE-----QQ==-----END CERTIFICATE-----trailer";
    PemCertificateScanner scanner(text);
    std::string der;
    ASSERT_EQ(scanner.next(der), true);
    EXPECT_EQ(der, "ABC");
    ASSERT_EQ(scanner.next(der), true);
    EXPECT_EQ(der, "A");
    EXPECT_EQ(scanner.next(der), false);
    EXPECT_EQ(scanner.next(der), false);
}

TEST(PemScanner, BlockWithoutEndMarkerFails) {
    PemCertificateScanner scanner(
        "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n"
        "-----BEGIN CERTIFICATE-----\nQUJD\n");
    std::string der;
    ASSERT_EQ(scanner.next(der), true);
    const auto second = scanner.next(der);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), Error::MissingEndCertificateMarker);
}

}  // namespace
}  // namespace qs
