#pragma once
// Key pairs and signatures made with the minisign command-line tool, for
// checking the launcher's own verification against real signatures.
#include "core/util.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <optional>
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

// A Windows test program under wine cannot run the Linux minisign. The
// Linux run of the same tests records every key pair it makes and every
// signature, in the order it makes them, into the folder that
// GEARLOFT_TEST_SIGNATURES_RECORD names; a run with GEARLOFT_TEST_SIGNATURES
// naming that folder takes them from there in the same order instead, each
// signature only for the very bytes, form and comment it was made for.
inline std::optional<fs::path> folder_of(const char* variable) {
    auto value = core::env_var(variable);
    if (!value || value->empty()) return std::nullopt;
    return core::path_from_text(*value);
}
inline std::optional<fs::path> replay_folder() { return folder_of("GEARLOFT_TEST_SIGNATURES"); }
inline std::optional<fs::path> record_folder() { return folder_of("GEARLOFT_TEST_SIGNATURES_RECORD"); }

inline std::string numbered(const char* kind, int n) { return std::string(kind) + "-" + std::to_string(n); }

// What a signature was made over: the file's SHA-256, the form and the comment.
inline std::string signed_what(const fs::path& file, bool legacy, const std::string& comment) {
    auto digest = platform::sha256(read_text(file));
    if (!digest) throw std::runtime_error(digest.error());
    return core::hex_lower(digest->data(), digest->size()) + (legacy ? " legacy " : " prehashed ") + comment + "\n";
}

inline void copy_over(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// How many keys and signatures this process has made so far.
inline int next_key() {
    static int n = 0;
    return n++;
}
inline int next_signature() {
    static int n = 0;
    return n++;
}

}  // namespace signing_detail

inline SigningKey make_signing_key(const fs::path& dir, const std::string& name) {
    SigningKey k{dir / (name + ".pub"), dir / (name + ".key")};
    using namespace signing_detail;
    const std::string entry = numbered("key", next_key());
    if (auto replay = replay_folder()) {
        if (!fs::exists(*replay / (entry + ".pub")))
            throw std::runtime_error("no recorded " + entry + " in " + core::path_text(*replay));
        copy_over(*replay / (entry + ".pub"), k.pub);
        copy_over(*replay / (entry + ".key"), k.sec);
        return k;
    }
    run("minisign -G -W -p " + shell_quote(k.pub) + " -s " + shell_quote(k.sec));
    if (auto record = record_folder()) {
        fs::create_directories(*record);
        copy_over(k.pub, *record / (entry + ".pub"));
        copy_over(k.sec, *record / (entry + ".key"));
    }
    return k;
}

inline std::string sign_file(const SigningKey& key, const fs::path& file, bool legacy,
                             const std::string& trusted_comment = "made by the update tests") {
    fs::path sig = file;
    sig += legacy ? ".legacy.minisig" : ".minisig";
    using namespace signing_detail;
    const std::string entry = numbered("signature", next_signature());
    if (auto replay = replay_folder()) {
        const fs::path what = *replay / (entry + ".what");
        if (!fs::exists(what) || read_text(what) != signed_what(file, legacy, trusted_comment))
            throw std::runtime_error("no recorded " + entry + " for these bytes in " + core::path_text(*replay) +
                                     ": record with the same tests in the same order");
        copy_over(*replay / (entry + ".minisig"), sig);
        return read_text(sig);
    }
    run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " + shell_quote(key.sec) + " -m " + shell_quote(file) +
        " -x " + shell_quote(sig) + " -t " + shell_quote(trusted_comment));
    if (auto record = record_folder()) {
        copy_over(sig, *record / (entry + ".minisig"));
        write_text(*record / (entry + ".what"), signed_what(file, legacy, trusted_comment));
    }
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
