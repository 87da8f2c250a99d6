// The channel's certificate and the system's trust: what make-cert writes
// is trusted for localhost while it is in the user's root store, and no
// longer once TrustedCertificate has taken it out again.
#include "support/channel.hpp"
#include "support/support.hpp"
#include "support/windows/trust.hpp"

#include <gtest/gtest.h>

#include <cstddef>

#include <windows.h>
#include <wincrypt.h>

namespace gl::test {
namespace {

// The system's verdict on `der` as a TLS server's certificate for `host`:
// 0 when it would be accepted, else the policy's or the chain's error.
long server_verdict(const std::vector<unsigned char>& der, const wchar_t* host) {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (!cert) return -1;
    // An engine of its own reads the stores as they are now (the default
    // one keeps what it read first).
    // The configuration in its first form, without the exclusive roots of
    // later systems, which wine refuses.
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveRoot);
    HCERTCHAINENGINE engine = nullptr;
    if (!CertCreateCertificateChainEngine(&config, &engine)) {
        CertFreeCertificateContext(cert);
        return -1;
    }
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    long verdict = -1;
    if (CertGetCertificateChain(engine, cert, nullptr, nullptr, &para, 0, nullptr, &chain)) {
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.pwszServerName = const_cast<wchar_t*>(host);
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
            verdict = static_cast<long>(status.dwError);
        CertFreeCertificateChain(chain);
    }
    CertFreeCertificateChainEngine(engine);
    CertFreeCertificateContext(cert);
    return verdict;
}

TEST(ChannelCertificateOnWindows, TrustedForLocalhostOnlyWhileInTheRootStore) {
    TempDir dir;
    const TestCertificate cert = make_test_certificate(dir.path);
    std::vector<unsigned char> der;
    {
        TrustedCertificate trusted(cert.cert);
        der = trusted.der;
        ASSERT_FALSE(der.empty());
        EXPECT_EQ(server_verdict(der, L"localhost"), 0);
        EXPECT_NE(server_verdict(der, L"gearloft.invalid"), 0);
    }
    EXPECT_NE(server_verdict(der, L"localhost"), 0);
}

}  // namespace
}  // namespace gl::test
