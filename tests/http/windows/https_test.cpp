// HTTPS on WinHTTP trusts what the system's store trusts and nothing else:
// the channel's test certificate is refused until it is added to the
// user's Root store, and answered once it is there.
#include "http/http.hpp"

#include "support/channel.hpp"
#include "support/support.hpp"
#include "support/windows/trust.hpp"

#include <gtest/gtest.h>

namespace gl::http::https_windows_tests {
namespace {

using test::ChannelServer;
using test::TempDir;

TEST(HttpsOnWindows, TrustsTheSystemsStoreAndNothingElse) {
    TempDir certs;
    const test::TestCertificate cert = test::make_test_certificate(certs.path);
    TempDir served;
    const std::string catalog = R"({"generated":"2026-08-01T00:00:00Z","tools":[]})";
    test::write_text(served / "catalog.json", catalog);
    ChannelServer server({.folder = served.path, .cert = cert.cert, .cert_key = cert.key});
    // Its address names localhost, which the certificate names too (wine
    // matches no IP-address name).
    ASSERT_TRUE(server.base_url.starts_with("https://localhost:")) << server.base_url;
    auto request = channel_request(server.config(), "/catalog", {});
    ASSERT_TRUE(request.has_value());

    // A CA file is no way around the store.
    ASSERT_FALSE(request->ca_file.empty());
    auto refused = get_text(*request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Failure::Kind::Transport);
    EXPECT_TRUE(refused.error().text.starts_with("The secure connection to the update channel failed ("))
        << refused.error().text;
    EXPECT_TRUE(refused.error().explained);
    EXPECT_FALSE(refused.error().transient);
    EXPECT_EQ(server.request_count(), 0);

    {
        test::TrustedCertificate trusted(cert.cert);
        auto answered = get_text(*request);
        ASSERT_TRUE(answered.has_value()) << answered.error().text;
        EXPECT_EQ(answered->body, catalog);
        EXPECT_EQ(server.request_count(), 1);
    }
    // Taken out of the store again: refused again.
    auto again = get_text(*request);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, Failure::Kind::Transport);
}

}  // namespace
}  // namespace gl::http::https_windows_tests
