// SHA-256 (whole or streamed) through the system's CNG provider, Base64 through CryptoAPI's
// encoder.
#include "platform/platform.hpp"
#include "platform/windows/text.hpp"

#include <bcrypt.h>
#include <wincrypt.h>
#include <winternl.h>

#include <algorithm>
#include <memory>

namespace gl::platform {

namespace {

// The CNG calls report an NTSTATUS while os_error_text works from a Win32 error code, so the
// status is translated first.
std::string status_text(NTSTATUS status) { return os_error_text(static_cast<int>(RtlNtStatusToDosError(status))); }

}  // namespace

// Owns both CNG handles. The destructor destroys the hash before it closes the provider the hash
// was made from, and skips a handle that was never opened.
struct Sha256Stream::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    NTSTATUS status = 0;  // the first failure, kept for finish()
    bool finished = false;
    ~State() {
        if (hash) BCryptDestroyHash(hash);
        if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    }
};

// Nothing is thrown when CNG fails. The negative status stays in the state, add() then does
// nothing, and finish() returns its text.
Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
    state_->status = BCryptOpenAlgorithmProvider(&state_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (state_->status >= 0) state_->status = BCryptCreateHash(state_->alg, &state_->hash, nullptr, 0, nullptr, 0, 0);
}
Sha256Stream::Sha256Stream(Sha256Stream&& other) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&& other) noexcept = default;
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::add(std::string_view bytes) {
    if (!state_ || state_->status < 0 || state_->finished) return;
    // The provider takes a 32-bit length.
    while (state_->status >= 0 && !bytes.empty()) {
        // Pieces of at most 1 GiB fit a ULONG: 2.5 GiB goes in as 1, 1 and 0.5 GiB, and the digest
        // is the same as for one call.
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        state_->status = BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0);
        bytes.remove_prefix(n);
    }
}

std::expected<std::array<unsigned char, 32>, std::string> Sha256Stream::finish() {
    // A stream that was moved from has no state and gets the same error as one already finished.
    if (!state_ || state_->finished) return std::unexpected(std::string("The SHA-256 digest was taken already"));
    // Set before the outcome is known, so a finish that failed cannot be repeated either.
    state_->finished = true;
    std::array<unsigned char, 32> digest{};
    if (state_->status >= 0)
        state_->status = BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    if (state_->status < 0) return std::unexpected(status_text(state_->status));
    return digest;
}

std::expected<std::array<unsigned char, 32>, std::string> sha256(std::string_view bytes) {
    Sha256Stream stream;
    stream.add(bytes);
    return stream.finish();
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Four characters for each three bytes begun: 4 bytes give 4 * (6 / 3) = 8.
    out.reserve(4 * ((bytes.size() + 2) / 3));
    // The encoder takes a 32-bit length: larger inputs go in pieces of a
    // multiple of three bytes, so no padding lands in the middle.
    constexpr std::size_t kPiece = 3u << 28;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    for (std::size_t i = 0; i < bytes.size(); i += kPiece) {
        const DWORD n = static_cast<DWORD>(std::min(kPiece, bytes.size() - i));
        const auto* data = reinterpret_cast<const BYTE*>(bytes.data() + i);
        DWORD size = 0;
        // With no buffer the call only reports the size needed, terminating zero included. A
        // failure here or below drops the pieces encoded so far and returns an empty string.
        if (!CryptBinaryToStringA(data, n, flags, nullptr, &size)) return {};
        std::string piece(size, '\0');
        if (!CryptBinaryToStringA(data, n, flags, piece.data(), &size)) return {};
        piece.resize(size);  // the count without the terminating zero
        while (!piece.empty() && (piece.back() == '\0' || piece.back() == '\r' || piece.back() == '\n'))
            piece.pop_back();
        out += piece;
    }
    return out;
}

}  // namespace gl::platform
