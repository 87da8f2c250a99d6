#pragma once
// Runs gearloft-channel as a child process for a test: on 127.0.0.1, a port
// chosen by the system, serving a folder. Counts the requests it answered.
//
//   gl::test::TempDir dir;
//   gl::test::ChannelServer server({.folder = dir.path});
//   gl::ChannelConfig cfg = server.config();   // base URL, key, CA file
//   ... server.request_count() ...
#include "core/channel_config.hpp"
#include "platform/platform.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace gl::test {

namespace fs = std::filesystem;

struct ChannelOptions {
    fs::path folder{};       // served: catalog.json, package files, updater/latest.json
    std::string key{};       // access key; empty: a random one is made
    fs::path cert{};         // HTTPS when cert and cert_key are both set
    fs::path cert_key{};
    int delay_ms = 0;        // wait before every answer
    unsigned rate = 0;       // bytes per second of file bodies (packages); 0: full speed
    int status = 0;          // answer every request that has the key with this status
    std::string no_length{};   // "chunked" or "close": bodies without Content-Length
    std::string charset{};    // charset named in /catalog's Content-Type
    unsigned status_count = 0;  // with `status`: only the first this many requests get it (0: all)
    bool no_ranges = false;   // Range headers are ignored: always 200 and the whole file
    bool no_etag = false;     // files carry Last-Modified only
    bool weak_etag = false;   // files carry a weak ETag ("W/...")
    long long cut_after = -1;  // >= 0: the first package answer breaks off after this many body bytes
};

// A self-signed certificate for 127.0.0.1 and localhost made at test time;
// pass `cert` as ChannelConfig::ca_file to trust it (on Windows, add it to
// the user's root store: tests/support/windows/trust.hpp).
struct TestCertificate {
    fs::path cert;
    fs::path key;
};
// Writes cert.pem and key.pem into `dir`; throws std::runtime_error on failure.
TestCertificate make_test_certificate(const fs::path& dir);

struct ChannelServer {
    // Starts the server and waits until it reports its port; throws
    // std::runtime_error when it does not start.
    explicit ChannelServer(ChannelOptions options);
    ~ChannelServer();
    ChannelServer(const ChannelServer&) = delete;
    ChannelServer& operator=(const ChannelServer&) = delete;

    // Ends the server (idempotent). On Windows, where it has no window to
    // be asked through, it is ended by force.
    void stop();

    // Base URL, key and (for HTTPS) the certificate as the trusted CA file.
    core::ChannelConfig config() const;

    // One line per request answered so far: "<METHOD> <target> <status>".
    std::vector<std::string> requests() const;
    // The User-Agent of each of those requests ("" when none was sent).
    std::vector<std::string> user_agents() const;
    int request_count() const { return static_cast<int>(requests().size()); }
    // The body size of each file answer so far (a cut answer: the bytes up to the cut).
    std::vector<std::uint64_t> bodies() const;
    std::uint64_t body_bytes() const;

    ChannelOptions options;
    int port = 0;
    std::string base_url;
    platform::StartedChild child;  // pid 0 once stopped
    fs::path log_dir;  // stdout.log and stderr.log of the server
};

}  // namespace gl::test
