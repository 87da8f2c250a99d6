#pragma once
// Common set-up of libcurl handles for requests to the update channel: the
// address, the user agent, the access key header, the trusted CA file and the
// time-outs. Each caller adds its own write callback and runs the transfer.
#include "core/channel_config.hpp"

#include <curl/curl.h>

#include <expected>
#include <string>
#include <string_view>

namespace gl::http {

// Time-outs of one exchange, in milliseconds; 0 means no limit.
struct Timeouts {
    long connect_ms = 0;
    // The whole exchange: connection, request and reading the complete answer.
    long total_ms = 0;
    // Aborts when no byte arrives for this long (a read time-out).
    long read_ms = 0;
};

// Owns an easy handle and its header list; move-only.
struct Handle {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    Handle() = default;
    Handle(Handle&& other) noexcept;
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();
    CURL* get() const { return curl; }
};

// base_url + path (path starts with "/").
std::string channel_url(const ChannelConfig& channel, std::string_view path);

// A GET handle for channel base + `path`: user agent, "x-gl-key" header,
// CURLOPT_CAINFO when `ca_file` is set, the time-outs, no signals. Fails
// when the channel has no base URL or libcurl cannot make a handle.
std::expected<Handle, std::string> make_channel_handle(const ChannelConfig& channel, std::string_view path,
                                                       const Timeouts& timeouts);

// The answer's status code (0 before the headers arrived).
long response_status(CURL* curl);
// True for 200 ... 299. A write callback can call this on its first chunk
// and return 0 to stop before reading a failed answer's body.
bool status_ok(CURL* curl);
// The answer's Content-Type header, or "" when absent.
std::string content_type(CURL* curl);

// English text of a libcurl failure; prefers the detail in `errbuf` (the
// buffer given with CURLOPT_ERRORBUFFER) when it is not empty.
std::string error_text(CURLcode code, const char* errbuf = nullptr);

}  // namespace gl::http
