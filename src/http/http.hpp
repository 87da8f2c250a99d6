#pragma once
// The launcher's one HTTP client: GET a text answer into memory, or
// download an answer's body into a file with a callback for every piece.
// Every exchange is a GET with the launcher's user agent; only http and https
// are spoken. The system's HTTP library carries each hop (libcurl on Linux,
// WinHTTP on Windows, with the system's proxy settings); redirects are
// followed by this module itself, not by that library, so that each hop is
// checked (see Request) and the access key never leaves the channel's origin.
// Addresses are read by http/url.hpp, the same on every system.
#include "core/channel_config.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gl::http {

// Time-outs of one exchange, in milliseconds; 0 means no limit.
struct Timeouts {
    long connect_ms = 0;
    // The whole exchange: connection, request and reading the complete answer.
    long total_ms = 0;
    // Aborts when no byte arrives for this long (a read time-out): measured
    // from the last piece of a head or body, never averaged, so a slow but
    // steady answer goes on.
    long read_ms = 0;
};

// The most redirects one exchange follows (then it fails).
inline constexpr int kMaxRedirects = 5;

// An exchange follows 301, 302, 303, 307 and 308 answers up to kMaxRedirects
// times. A hop may lead to https anywhere, and to plain http only from plain
// http on this computer (a loopback host) to this computer again; a loop, a
// longer chain, https to http, http elsewhere or any other scheme fails with
// Failure::Kind::Redirect. `headers` go with every hop, `origin_headers`
// only with hops on the origin of `origin`. The body written and the head
// answered are the last hop's; `url` stays the address asked for.
struct Request {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    // Headers for one origin only (the channel's access key) and a URL of
    // that origin (scheme, host and port); no origin: never sent.
    std::vector<std::string> origin_headers;
    std::string origin;
    std::string user_agent;
    // An extra trusted CA bundle (Linux); empty: the system store. On
    // Windows the system's certificate store alone decides.
    std::string ca_file;
    Timeouts timeouts;
    // Asked with every piece that arrives and, while nothing arrives, about
    // once a second; true stops the exchange (Failure::Kind::Cancelled).
    // Empty: never asked.
    std::function<bool()> cancelled;
};

// base_url + path (path starts with "/"), trailing slashes of the base removed.
std::string channel_url(const core::ChannelConfig& channel, std::string_view path);

// A request for channel base + `path` carrying the access key header for the
// channel's origin. Fails when the channel has no base URL.
std::expected<Request, std::string> channel_request(const core::ChannelConfig& channel, std::string_view path,
                                                    const Timeouts& timeouts);

// The head of a final answer.
struct Head {
    long status = 0;
    std::string reason;                          // from the status line; a standard phrase when it had none
    std::string content_type;                    // "" when absent
    std::optional<std::uint64_t> content_length;  // when announced
    // Raw values of these fields of the final answer, "" when absent.
    std::string etag;
    std::string last_modified;
    std::string content_range;
};

// A 206's "bytes <first>-<last>/<total>"; nothing for any other form
// (an unknown total "*" included).
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// Why an exchange failed.
struct Failure {
    enum class Kind {
        Status,         // the final answer was not 2xx; `head` tells which (its body is left unread)
        Transport,      // the exchange could not complete; `text` is the plain reason first
                        // ("Could not reach the update channel") and the system library's detail
                        // in brackets
        HeadRefused,    // the OnHead callback stopped the exchange; `text` is its message
        RangeMismatch,  // the OnHead callback found that a 206 does not continue the caller's file;
                        // `text` is its message
        BodyRefused,    // the OnBytes callback stopped the exchange; `text` is its message
        Write,          // the file could not be opened or written; `text` is the system's reason
        Close,          // the file could not be flushed or closed; `text` is the system's reason
        TooLarge,       // the body passed the caller's limit
        Cancelled,      // the request's `cancelled` answered true
        Redirect,       // a redirect that is not followed (see Request); `text` says why
    };
    Kind kind = Kind::Transport;
    Head head;
    std::string text;
    bool body_started = false;  // some of a 2xx body had arrived
    bool explained = false;     // a transport or redirect `text` that starts with its plain reason
    // A transport failure that may pass when tried again: the connection
    // refused, reset or broken off, a time-out, an answer cut short.
    bool transient = false;
};

struct TextAnswer {
    Head head;
    std::string body;  // raw bytes
};

// Reads a 2xx answer's body into memory; `limit` bytes at most (0: no limit).
std::expected<TextAnswer, Failure> get_text(const Request& request, std::size_t limit = 0);

// What an OnHead callback answers to stop the exchange.
struct HeadRefusal {
    // RangeMismatch when the head of a 206 does not continue the file the
    // caller asked a range for; any other kind is taken as HeadRefused.
    Failure::Kind kind = Failure::Kind::HeadRefused;
    std::string text;
};

// Called once the head of a 2xx answer has arrived, before any body byte; a
// refusal stops the exchange.
using OnHead = std::function<std::optional<HeadRefusal>(const Head& head)>;
// Called with every piece of the body after it was written to the file; a
// message stops the exchange (Failure::Kind::BodyRefused).
using OnBytes = std::function<std::optional<std::string>(const char* data, std::size_t size)>;

// Writes a 2xx answer's body to `file`, created (or truncated) only once the
// head has arrived, with exactly mode 0644 whatever the umask. With
// `append_partial`, a 206 answer's body is added to the end of the existing
// `file` instead (the caller asked for a range and checked the head). The
// file is complete and closed when this answers; on a failure after it was
// opened it may hold part of the body. A file that cannot be opened or
// written fails with Kind::Write, one that cannot be flushed or closed with
// Kind::Close, each with the system's reason.
std::expected<Head, Failure> download_to(const Request& request, const std::filesystem::path& file,
                                         const OnHead& on_head, const OnBytes& on_bytes,
                                         bool append_partial = false);

// The standard reason phrase of a status code, "" for an unknown one.
std::string reason_phrase(long status);

// Scheme and host in lower case, and the port (the scheme's default when
// the URL names none).
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};
// Nothing when `url` is no absolute http or https URL.
std::optional<Origin> origin_of(const std::string& url);

// `url` with spaces and other bytes a URL cannot carry percent-encoded (and
// escapes already there kept); unchanged when it does not parse.
std::string encoded_url(const std::string& url);

}  // namespace gl::http
