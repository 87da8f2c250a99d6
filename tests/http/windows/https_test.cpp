// HTTPS on WinHTTP trusts what the system's store trusts and nothing else:
// a channel whose certificate is in the user's Root store is answered, one
// whose certificate is not is refused.
#include "http/http.hpp"

#include "support/channel.hpp"
#include "support/support.hpp"
#include "support/windows/trust.hpp"

#include <gtest/gtest.h>

namespace gl::http::https_windows_tests {
namespace {

using test::ChannelServer;
using test::TempDir;

// Two channels with certificates of their own, one of them in the store.
// The certificate is added before the process checks any: wine's chain
// engine reads the Root store once, at its first check.
TEST(HttpsOnWindows, TrustsTheSystemsStoreAndNothingElse) {
    TempDir trusted_dir, untrusted_dir, served;
    const test::TestCertificate trusted_cert = test::make_test_certificate(trusted_dir.path);
    const test::TestCertificate untrusted_cert = test::make_test_certificate(untrusted_dir.path);
    const std::string catalog = R"({"generated":"2026-08-01T00:00:00Z","tools":[]})";
    test::write_text(served / "catalog.json", catalog);
    test::TrustedCertificate in_store(trusted_cert.cert);
    ChannelServer trusted({.folder = served.path, .cert = trusted_cert.cert, .cert_key = trusted_cert.key});
    ChannelServer untrusted({.folder = served.path, .cert = untrusted_cert.cert, .cert_key = untrusted_cert.key});
    // Their addresses name localhost, which the certificates name too (wine
    // matches no IP-address name).
    ASSERT_TRUE(trusted.base_url.starts_with("https://localhost:")) << trusted.base_url;

    auto asked = channel_request(trusted.config(), "/catalog", {});
    ASSERT_TRUE(asked.has_value());
    auto answered = get_text(*asked);
    ASSERT_TRUE(answered.has_value()) << answered.error().text;
    EXPECT_EQ(answered->body, catalog);
    EXPECT_EQ(trusted.request_count(), 1);

    // Its own certificate as the CA file is no way around the store.
    auto refused_request = channel_request(untrusted.config(), "/catalog", {});
    ASSERT_TRUE(refused_request.has_value());
    ASSERT_EQ(refused_request->ca_file, untrusted_cert.cert.string());
    auto refused = get_text(*refused_request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Failure::Kind::Transport);
    EXPECT_TRUE(refused.error().text.starts_with("The secure connection to the update channel failed ("))
        << refused.error().text;
    EXPECT_TRUE(refused.error().explained);
    EXPECT_FALSE(refused.error().transient);
    EXPECT_EQ(untrusted.request_count(), 0);
}

}  // namespace
}  // namespace gl::http::https_windows_tests
