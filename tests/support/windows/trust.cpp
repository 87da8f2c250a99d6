/*
 * Puts a certificate into the current user's root store and takes it out again when the object
 * ends. The constructor decodes the PEM text to DER bytes, keeps them in the object and adds them
 * to the store. The destructor uses those bytes to find the same certificate again, so they must
 * stay unchanged in between. Each of the two opens the store for itself and closes it when done.
 */
#include "support/windows/trust.hpp"

#include "core/util.hpp"
#include "support/support.hpp"

#include <stdexcept>
#include <string>

#include <windows.h>
#include <wincrypt.h>

namespace gl::test {

namespace {

// Reads the calling thread's last error, so it must run before another system call can replace
// that value.
std::string last_error(const char* what) { return std::string(what) + " failed (os error " + std::to_string(GetLastError()) + ")"; }

// The current user's root store in the registry, open for changes; closed by
// the caller. (Through the system store, a collection of it and others, wine
// forgets a removal when the store closes.)
HCERTSTORE open_root_store() {
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (!store) throw std::runtime_error(last_error("CertOpenStore"));
    return store;
}

}  // namespace

TrustedCertificate::TrustedCertificate(const std::filesystem::path& pem) {
    const std::string text = read_text(pem);
    DWORD size = 0;
    // With no output buffer the call only reports how many bytes the decoded certificate needs.
    if (text.empty() || !CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                                              nullptr, &size, nullptr, nullptr))
        throw std::runtime_error("not a PEM certificate: " + core::path_text(pem));
    der.resize(size);
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &size, nullptr, nullptr))
        throw std::runtime_error(last_error("CryptStringToBinaryA"));
    // The second call sets size to the bytes it really wrote, so the buffer is cut to exactly the
    // certificate.
    der.resize(size);
    HCERTSTORE store = open_root_store();
    // Replacing lets the call succeed when a copy is already there, for instance from a run that
    // ended before its destructor.
    const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    // The text is made before the store is closed, as closing may change the last error; the throw
    // waits until after, so the handle is not leaked.
    const std::string error = added ? "" : last_error("CertAddEncodedCertificateToStore");
    CertCloseStore(store, 0);
    if (!added) throw std::runtime_error(error);
}

TrustedCertificate::~TrustedCertificate() {
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (!wanted) return;
    HCERTSTORE store = nullptr;
    // An exception leaving a destructor would end the program, so a store that cannot be opened
    // just skips the removal.
    try {
        store = open_root_store();
    } catch (const std::runtime_error&) {
    }
    if (store) {
        // The store's own copy; deleting it frees that context.
        if (PCCERT_CONTEXT held = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted,
                                                             nullptr))
            CertDeleteCertificateFromStore(held);
        CertCloseStore(store, 0);
    }
    CertFreeCertificateContext(wanted);
}

}  // namespace gl::test
