// `make-cert`: a self-signed certificate for 127.0.0.1 and its key, for tests
// and the HTTPS demo. The certificate is its own trust anchor.
#include "commands.hpp"

#include "core/util.hpp"
#include "platform/common/owned.hpp"
#include "platform/platform.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace gl::channel {

namespace {

namespace fs = std::filesystem;

using KeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using CertPtr = Owned<X509, X509_free>;

bool add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Subject and issuer are both this certificate, as it signs itself. The "hash" value of the
    // subject key identifier is computed from the subject's public key, so the key must be set
    // before this runs.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    // Position -1 appends. The certificate stores its own copy, so the extension is freed here
    // whether or not adding it worked.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// The key readable by the user alone from the start, the certificate by anyone.
bool write_pem(const fs::path& path, bool key, EVP_PKEY* pkey, X509* cert) {
    FILE* f = platform::open_file_for_writing(path, key ? 0600 : 0644);
    if (!f) return false;
    // A null cipher leaves the key unencrypted, so loading it asks for no passphrase. Only the
    // pointer for the chosen kind is used; the other may be null.
    bool ok = key ? PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1
                  : PEM_write_X509(f, cert) == 1;
    // Closing comes first in the test so that it happens even after a failed write; it also
    // flushes, so a full disk may only show up here.
    return std::fclose(f) == 0 && ok;
}

int cert_fail(const std::string& message) {
    std::fprintf(stderr, "gearloft-channel: %s\n", message.c_str());
    return 1;
}

}  // namespace

int run_make_cert(const Args& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!take_option(args, i, "--out", out)) return cert_fail("unknown option " + args[i]);
    }
    if (out.empty()) return cert_fail("--out is required");
    const fs::path dir = core::path_from_text(out);
    std::error_code ec;
    fs::create_directories(dir, ec);

    KeyPtr pkey(EVP_EC_gen("P-256"));
    if (!pkey) return cert_fail("could not make a key");
    CertPtr cert(X509_new());
    if (!cert) return cert_fail("could not make a certificate");
    // Versions are encoded from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::time(nullptr)));
    // Starting an hour back lets a client whose clock runs slightly behind accept the certificate.
    // With the end 604800 seconds ahead, the whole span is 7 days and 1 hour.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), pkey.get());
    // This points into the certificate, which keeps ownership: the entry below edits the subject
    // in place, and nothing frees it here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    // Copies the subject as it stands, so the CN must already be in it for the two names to match.
    X509_set_issuer_name(cert.get(), name);
    // CA:TRUE and keyCertSign let the certificate act as its own issuer. Clients connecting by
    // address match the IP entry of the alternative name.
    bool ok = add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
              add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") &&
              add_extension(cert.get(), NID_ext_key_usage, "serverAuth") &&
              add_extension(cert.get(), NID_subject_key_identifier, "hash") &&
              add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    if (!ok) return cert_fail("could not add the certificate's extensions");
    // The signature covers every field above, so it comes last. The result is the signature's
    // length, zero on failure.
    if (X509_sign(cert.get(), pkey.get(), EVP_sha256()) == 0) return cert_fail("could not sign the certificate");

    if (!write_pem(dir / "key.pem", true, pkey.get(), nullptr)) return cert_fail("could not write key.pem");
    if (!write_pem(dir / "cert.pem", false, nullptr, cert.get())) return cert_fail("could not write cert.pem");
    std::printf("%s\n%s\n", core::path_text(dir / "cert.pem").c_str(), core::path_text(dir / "key.pem").c_str());
    return 0;
}

}  // namespace gl::channel
