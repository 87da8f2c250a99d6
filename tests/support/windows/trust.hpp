#pragma once
// A test certificate trusted by the system for one scope: added to the
// current user's root store, removed again at the end. Windows' HTTP stack
// takes no CA file, so its HTTPS tests trust the channel's certificate this
// way (in the test's own wine prefix).
//
//   auto cert = test::make_test_certificate(dir);
//   test::TrustedCertificate trusted(cert.cert);
//   ... requests to https://localhost:<port> ...
#include <filesystem>
#include <vector>

namespace gl::test {

struct TrustedCertificate {
    // Adds the PEM certificate at `pem`; throws std::runtime_error when it
    // cannot be read or added.
    explicit TrustedCertificate(const std::filesystem::path& pem);
    // Removes it from the store again.
    ~TrustedCertificate();
    TrustedCertificate(const TrustedCertificate&) = delete;
    TrustedCertificate& operator=(const TrustedCertificate&) = delete;

    std::vector<unsigned char> der;  // the certificate as the store holds it
};

}  // namespace gl::test
