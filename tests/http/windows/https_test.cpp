// HTTPS on WinHTTP trusts what the system's store trusts and nothing else:
// the channel's test certificate is refused until it is added to the
// user's Root store, and answered once it is there.
#include "http/http.hpp"

#include "support/channel.hpp"
#include "support/support.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

namespace gl::http::https_windows_tests {
namespace {

using test::ChannelServer;
using test::TempDir;

// A PEM certificate in the current user's Root store for one scope,
// removed again at its end.
class TrustedRoot {
   public:
    explicit TrustedRoot(const std::filesystem::path& pem) {
        const std::string text = test::read_text(pem);
        DWORD size = 0;
        if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr)) {
            error_ = "the certificate is no PEM text (" + std::to_string(GetLastError()) + ")";
            return;
        }
        std::string der(size, '\0');
        CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                             reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
        store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        if (!store_) {
            error_ = "the Root store does not open (" + std::to_string(GetLastError()) + ")";
            return;
        }
        if (!CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                              size, CERT_STORE_ADD_REPLACE_EXISTING, &added_))
            error_ = "the certificate is not added (" + std::to_string(GetLastError()) + ")";
    }
    ~TrustedRoot() {
        // CertDeleteCertificateFromStore frees the context it is given.
        if (added_) CertDeleteCertificateFromStore(added_);
        if (store_) CertCloseStore(store_, 0);
    }
    TrustedRoot(const TrustedRoot&) = delete;
    TrustedRoot& operator=(const TrustedRoot&) = delete;

    bool added() const { return added_ != nullptr; }
    const std::string& error() const { return error_; }

   private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT added_ = nullptr;
    std::string error_;
};

TEST(HttpsOnWindows, TrustsTheSystemsStoreAndNothingElse) {
    TempDir certs;
    const test::TestCertificate cert = test::make_test_certificate(certs.path);
    TempDir served;
    const std::string catalog = R"({"generated":"2026-08-01T00:00:00Z","tools":[]})";
    test::write_text(served / "catalog.json", catalog);
    ChannelServer server({.folder = served.path, .cert = cert.cert, .cert_key = cert.key});
    core::ChannelConfig channel = server.config();
    // The certificate names localhost too; wine matches no IP-address name.
    channel.base_url = "https://localhost:" + std::to_string(server.port);
    auto request = channel_request(channel, "/catalog", {});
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
        TrustedRoot root(cert.cert);
        ASSERT_TRUE(root.added()) << root.error();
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
