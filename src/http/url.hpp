#pragma once
// Absolute URLs and the references a Location field holds, read the same way
// on every system so that the redirect checks, the origin of the access key
// and the address a transport connects to come from one reading.
//
// What is accepted: `scheme:` followed by an authority (`//[userinfo@]host
// [:port]`) or none, a path, a query and a fragment. http and https need an
// authority with a host; a host is an ASCII name (letters, digits, '-', '.',
// '_', '~'), a dotted IPv4 address or an IPv6 address in brackets without a
// zone. A port is a decimal number up to 65535.
//
// What is refused, with the reason: control characters and a backslash
// anywhere in the authority (systems disagree on what a backslash ends), an
// '@' or a space in a host, a host beyond ASCII, a port that is no number or
// out of range, an unclosed or malformed IPv6 literal, and control characters
// anywhere. Bytes a URL cannot carry as they are (spaces, bytes beyond ASCII,
// `"<>\^`{|}`) are percent-encoded in the path, query and fragment; escapes
// already there are kept as they are.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gl::http {

struct Url {
    std::string scheme;  // lower case
    bool has_authority = false;
    std::optional<std::string> userinfo;  // as written (encoded)
    std::string host;                     // lower case; IPv6 in brackets, "[::1]"
    std::string port;                     // decimal without leading zeros; "" when none was given
    std::string path;                     // encoded, dot segments removed; "/" for an empty one with authority
    std::optional<std::string> query;     // encoded, without the '?'
    std::optional<std::string> fragment;  // encoded, without the '#'

    // The port given, else the scheme's default (http 80, https 443); "" when neither.
    std::string effective_port() const;
    // The whole URL; a port equal to the scheme's default is left out.
    std::string text() const;
    // The URL as messages show it: without userinfo, query and fragment,
    // which may carry credentials (a signed address's signature).
    std::string shown() const;
    // The path and query as a request line carries them: "/a/b?q".
    std::string target() const;
    // http or https.
    bool is_web() const { return scheme == "http" || scheme == "https"; }
};

// An absolute URL, or why it cannot be one.
std::expected<Url, std::string> parse_url(std::string_view text);

// `reference` (absolute, network-path "//host/...", absolute-path,
// relative-path or query-only, as a Location field may hold) resolved
// against `base`. The fragment of the result is the reference's.
std::expected<Url, std::string> resolve_url(const Url& base, std::string_view reference);

// Four decimal numbers of at most three digits and at most 255, joined by
// dots ("127.0.0.1"), as an IPv4 address is written in a URL's host.
bool dotted_ipv4(std::string_view text);

}  // namespace gl::http
