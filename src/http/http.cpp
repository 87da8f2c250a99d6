/*
 * Runs a GET along a chain of redirects and delivers the last answer's body to memory or to a
 * file. A caller fills a Request, by hand or with channel_request, and passes it to get_text or
 * download_to. Both install two callbacks in an Exchange, `begin` for the head and `take` for
 * pieces of the body, then call perform. That loop sends one hop at a time, lets redirect_target
 * decide whether the next address is allowed, and keeps one time budget and one list of visited
 * addresses for the whole chain. A callback ends the exchange by returning a Stop, and callers see
 * a Failure.
 */
#include "http/http.hpp"

#include "core/text.hpp"
#include "core/util.hpp"
#include "http/exchange.hpp"
#include "http/url.hpp"
#include "platform/common/owned.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

namespace gl::http {

namespace {

using detail::Clock;
using detail::Exchange;
using detail::Stop;

// The part of a file written per system call; a transport's pieces are smaller.
constexpr std::size_t kWriteBuffer = 256 * 1024;

using File = Owned<std::FILE, [](std::FILE* f) { std::fclose(f); }>;

// A host on this computer: "localhost", an IPv4 address 127.x.x.x or ::1
// (as Url holds hosts, IPv6 in brackets).
bool loopback_host(std::string_view host) {
    if (core::iequals(host, "localhost") || host == "[::1]") return true;
    // The prefix alone is not enough: "127.example" is an ordinary name that could resolve
    // anywhere, so all four numeric parts are required. The short form "127.1" is not accepted
    // either.
    return host.starts_with("127.") && dotted_ipv4(host);
}

// Where the redirect from `from` to `location` leads, after the checks
// of Request; `seen` holds the addresses of the chain so far (the new one
// is added) and `followed` the redirects taken before this one.
std::expected<Url, std::string> redirect_target(const Url& from, const std::string& location,
                                                std::vector<std::string>& seen, int followed) {
    auto to = resolve_url(from, location);
    if (!to) return std::unexpected(std::string("The channel redirected to an address that cannot be read"));
    // A fragment plays no part in fetching, so it is dropped before the loop check; otherwise /a#x
    // and /a#y would count as two addresses.
    to->fragment.reset();
    // Messages use this form, which leaves out user name and query; the loop check below uses the
    // full text.
    const std::string shown = to->shown();
    if (to->scheme == "http") {
        if (from.scheme != "http")
            return std::unexpected("The channel redirected from https to plain http, which is refused (" + shown + ")");
        if (!loopback_host(from.host) || !loopback_host(to->host))
            return std::unexpected("The channel redirected to plain http off this computer, which is refused (" +
                                   shown + ")");
    } else if (to->scheme != "https") {
        return std::unexpected("The channel redirected to an address that is neither http nor https, which is "
                               "refused (" + shown + ")");
    }
    const std::string next = to->text();
    // Whole addresses are compared, query included, so a redirect that only changes the query is
    // no loop. This runs before the count, so a loop is reported as a loop even when the limit is
    // reached too.
    if (std::find(seen.begin(), seen.end(), next) != seen.end())
        return std::unexpected("The channel's redirects go round in a loop (back to " + shown + ")");
    // `followed` starts at 0, so with a limit of 5 the redirects seen at 0 to 4 are taken and the
    // sixth is refused.
    if (followed >= kMaxRedirects)
        return std::unexpected("The channel redirected more than " + std::to_string(kMaxRedirects) +
                               " times (last to " + shown + ")");
    seen.push_back(next);
    return to;
}

// Runs one GET, hop by hop along the redirects that Request allows.
std::optional<Failure> perform(const Request& request, Exchange& x) {
    // The clock starts once, before the first hop, so a chain of slow redirects shares one total
    // limit instead of getting a new one with each hop.
    const auto started = Clock::now();
    const long total_ms = request.timeouts.total_ms;
    // With no origin, or one that does not parse as http or https, this stays empty and the origin
    // headers are sent on no hop.
    const std::optional<Origin> keyed_origin = request.origin.empty() ? std::nullopt : origin_of(request.origin);
    auto first = parse_url(request.url);
    if (!first) return Failure{Failure::Kind::Transport, {}, std::move(first.error()), false};
    if (!first->is_web())
        return Failure{Failure::Kind::Transport, {}, "The address " + first->shown() + " is neither http nor https",
                       false};
    first->fragment.reset();
    Url url = std::move(*first);
    // The first address is entered too, so a redirect straight back to it is caught as a loop.
    std::vector<std::string> seen{url.text()};
    // The Exchange keeps a pointer into `request`, which must therefore stay alive and unmoved
    // until the exchange ends.
    if (request.cancelled) x.cancelled = &request.cancelled;
    x.read_ms = request.timeouts.read_ms;
    for (int followed = 0;; ++followed) {
        // Stays 0 when the request sets no total limit. With a limit it is what remains: 10000 ms
        // with 3500 ms spent leaves 6500 for this hop.
        long left = 0;
        if (total_ms > 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
            left = total_ms - static_cast<long>(spent);
            // A used-up budget has to end here, because a remainder of exactly 0 would look the
            // same as no limit at all.
            if (left <= 0)
                return Failure{Failure::Kind::Transport, x.head,
                               "The update channel did not answer in time (its redirects took too long)", false,
                               true, true};
        }
        const Origin here{url.scheme, url.host, url.effective_port()};
        // A new copy for each hop; adding to one shared list would carry the origin headers on to
        // the next host.
        std::vector<std::string> headers = request.headers;
        if (keyed_origin && here == *keyed_origin)
            headers.insert(headers.end(), request.origin_headers.begin(), request.origin_headers.end());
        x.start_hop();
        if (auto failed = detail::perform_hop({request, url, headers, left}, x)) return failed;
        // An answer that is no redirect ends the chain; its head is left in `x` for the caller.
        if (!x.redirected) return std::nullopt;
        auto next = redirect_target(url, x.location, seen, followed);
        if (!next) return Failure{Failure::Kind::Redirect, x.head, std::move(next.error()), false, true};
        url = std::move(*next);
    }
}

}  // namespace

std::string channel_url(const core::ChannelConfig& channel, std::string_view path) {
    std::string url = channel.base_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += path;
    return url;
}

std::expected<Request, std::string> channel_request(const core::ChannelConfig& channel, std::string_view path,
                                                    const Timeouts& timeouts) {
    if (channel.base_url.empty()) return std::unexpected(std::string("No update channel is configured"));
    Request r;
    r.url = channel_url(channel, path);
    // The key belongs in origin_headers, not in headers: the latter go with every hop, including
    // those on other hosts.
    r.origin_headers.push_back("x-gl-key: " + channel.access_key);
    r.origin = channel.base_url;
    r.user_agent = channel.user_agent;
    r.ca_file = channel.ca_file;
    r.timeouts = timeouts;
    return r;
}

// The body is collected in a local string and handed over only on success, so a failure in the
// middle of an answer leaves the caller no partial text.
std::expected<TextAnswer, Failure> get_text(const Request& request, std::size_t limit) {
    std::string body;
    Exchange x;
    x.begin = [](const Head&) { return std::optional<Stop>(); };
    x.take = [&](const char* data, std::size_t n) -> std::optional<Stop> {
        // Checked before the piece is appended, so the body never grows past the limit. With a
        // limit of 10 and 8 bytes held, a piece of 2 is taken and a piece of 3 stops the exchange.
        if (limit && body.size() + n > limit) return Stop{Failure::Kind::TooLarge, "too large"};
        body.append(data, n);
        return std::nullopt;
    };
    if (auto failed = perform(request, x)) return std::unexpected(std::move(*failed));
    return TextAnswer{std::move(x.head), std::move(body)};
}

std::optional<ContentRange> parse_content_range(std::string_view v) {
    constexpr std::string_view kUnit = "bytes ";
    if (!v.starts_with(kUnit)) return std::nullopt;
    v.remove_prefix(kUnit.size());
    // The two marks cut the value into three numbers: in "0-99/100" the dash is at 1 and the slash
    // at 4, which gives 0, 99 and 100.
    auto dash = v.find('-'), slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    auto first = core::parse_decimal(v.substr(0, dash)), last = core::parse_decimal(v.substr(dash + 1, slash - dash - 1)),
         total = core::parse_decimal(v.substr(slash + 1));
    // `last` is inclusive, so it must stay below the total: 0-99/100 is the whole of a 100-byte
    // file, while 0-100/100 is refused.
    if (!first || !last || !total || *last < *first || *last >= *total) return std::nullopt;
    return ContentRange{*first, *last, *total};
}

std::expected<Head, Failure> download_to(const Request& request, const std::filesystem::path& file,
                                         const OnHead& on_head, const OnBytes& on_bytes, bool append_partial) {
    // The buffer outlives the file: closing the file on an early return
    // still writes out what the buffer holds.
    std::unique_ptr<char[]> buffer;
    File out;
    Exchange x;
    // The file is opened here and not earlier, so an exchange that fails before this point, or a
    // head that on_head refuses, leaves an existing file untouched.
    x.begin = [&](const Head& head) -> std::optional<Stop> {
        if (on_head) {
            if (auto refused = on_head(head)) {
                // Only RangeMismatch passes through as the callback gave it; every other kind
                // becomes HeadRefused, so a callback cannot pose as a transport or write failure.
                const auto kind = refused->kind == Failure::Kind::RangeMismatch ? Failure::Kind::RangeMismatch
                                                                                 : Failure::Kind::HeadRefused;
                return Stop{kind, std::move(refused->text)};
            }
        }
        errno = 0;
        // Appending needs both the flag and a 206. A server that ignores the range answers 200
        // with the body from its first byte, and adding that to the partial file would corrupt it.
        out.reset(append_partial && head.status == 206 ? platform::open_file_for_appending(file)
                                                        : platform::open_file_for_writing(file, 0644));
        if (!out) return Stop{Failure::Kind::Write, core::c_error_text(errno ? errno : EIO)};
        buffer.reset(new char[kWriteBuffer]);
        // setvbuf must come before any other operation on the stream, and the buffer must exist
        // until the stream is closed.
        std::setvbuf(out.get(), buffer.get(), _IOFBF, kWriteBuffer);
        return std::nullopt;
    };
    x.take = [&](const char* data, std::size_t n) -> std::optional<Stop> {
        // errno is cleared first so that an old value is not reported as the reason; when the call
        // fails without setting it, EIO stands in.
        errno = 0;
        if (n > 0 && std::fwrite(data, 1, n, out.get()) != n)
            return Stop{Failure::Kind::Write, core::c_error_text(errno ? errno : EIO)};
        if (on_bytes) {
            if (auto refused = on_bytes(data, n)) return Stop{Failure::Kind::BodyRefused, std::move(*refused)};
        }
        return std::nullopt;
    };
    if (auto failed = perform(request, x)) return std::unexpected(std::move(*failed));
    int err = 0;
    errno = 0;
    // Writes are buffered, so a full disk may show only now. Without this check the download could
    // be reported as complete while its end is missing.
    if (std::fflush(out.get()) != 0) err = errno ? errno : EIO;
    errno = 0;
    // release gives up ownership before fclose, so the stream is not closed a second time when
    // `out` is destroyed. An error from the flush is kept, since it came first.
    if (std::fclose(out.release()) != 0 && !err) err = errno ? errno : EIO;
    if (err) return std::unexpected(Failure{Failure::Kind::Close, x.head, core::c_error_text(err), true});
    return x.head;
}

// Covers redirects and common errors; success codes have no entry, so 200 gives "".
std::string reason_phrase(long status) {
    switch (status) {
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

std::optional<Origin> origin_of(const std::string& url) {
    auto u = parse_url(url);
    if (!u || !u->is_web()) return std::nullopt;
    return Origin{u->scheme, u->host, u->effective_port()};
}

std::string encoded_url(const std::string& url) {
    auto u = parse_url(url);
    return u ? u->text() : url;
}

}  // namespace gl::http
