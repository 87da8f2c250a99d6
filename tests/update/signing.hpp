#pragma once
// Key pairs and signatures made with the minisign command-line tool, for
// checking the launcher's own verification against real signatures.
#include "support/support.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace gl::test {

struct SigningKey {
    fs::path pub;  // the public key file
    fs::path sec;  // the unencrypted secret key file
};

namespace signing_detail {

inline std::string shell_quote(const fs::path& p) { return "'" + p.string() + "'"; }

inline void run(const std::string& command) {
    int rc = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
    if (rc != 0) throw std::runtime_error("command failed: " + command);
}

}  // namespace signing_detail

inline SigningKey make_signing_key(const fs::path& dir, const std::string& name) {
    SigningKey k{dir / (name + ".pub"), dir / (name + ".key")};
    using namespace signing_detail;
    run("minisign -G -W -p " + shell_quote(k.pub) + " -s " + shell_quote(k.sec));
    return k;
}

inline std::string sign_file(const SigningKey& key, const fs::path& file, bool legacy,
                             const std::string& trusted_comment = "made by the update tests") {
    fs::path sig = file;
    sig += legacy ? ".legacy.minisig" : ".minisig";
    using namespace signing_detail;
    run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " + shell_quote(key.sec) + " -m " + shell_quote(file) +
        " -x " + shell_quote(sig) + " -t " + shell_quote(trusted_comment));
    return read_text(sig);
}

inline std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace gl::test
