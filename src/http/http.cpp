#include "http/http.hpp"

#include "core/text.hpp"
#include "core/util.hpp"
#include "platform/common/owned.hpp"
#include "platform/platform.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

namespace gl::http {

namespace {

using Clock = std::chrono::steady_clock;

// The part of a file written per system call; libcurl's pieces are smaller.
constexpr std::size_t kWriteBuffer = 256 * 1024;
// A large receive buffer keeps the system calls per megabyte low.
constexpr long kReceiveBuffer = 512 * 1024;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The header list outlives the handle that points to it.
struct Easy {
    Owned<curl_slist, curl_slist_free_all> headers;
    Owned<CURL, curl_easy_cleanup> curl{curl_easy_init()};
};

using File = Owned<std::FILE, [](std::FILE* f) { std::fclose(f); }>;

// A URL parsed by libcurl, and text libcurl hands out; both go back to libcurl.
using CurlUrl = Owned<CURLU, curl_url_cleanup>;
using CurlText = Owned<char, curl_free>;

// Schemes libcurl does not speak still parse, so that a redirect to one is
// refused with its name rather than as unreadable.
constexpr unsigned kAnyScheme = CURLU_NON_SUPPORT_SCHEME;

// An absolute URL parsed with `flags`, or nothing when it does not parse.
CurlUrl parsed_url(const std::string& url, unsigned flags) {
    CurlUrl u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) return nullptr;
    return u;
}

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* raw = nullptr;
    const CURLUcode code = curl_url_get(u, part, &raw, flags);
    CurlText text(raw);
    if (code != CURLUE_OK || !text) return std::nullopt;
    return std::string(text.get());
}

// A URL as messages show it: without user name, password, query and
// fragment, which may carry credentials (a signed address's signature).
std::string shown_url(CURLU* u) {
    CurlUrl copy(curl_url_dup(u));
    if (!copy) return "(an address)";
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
        curl_url_set(copy.get(), part, nullptr, 0);
    return url_part(copy.get(), CURLUPART_URL).value_or("(an address)");
}

// A host on this computer: "localhost", an IPv4 address 127.x.x.x or ::1
// (as libcurl writes hosts, IPv6 in brackets and IPv4 in dotted form).
bool loopback_host(std::string_view host) {
    if (core::iequals(host, "localhost") || host == "[::1]") return true;
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    for (std::string_view rest = host; parts < 5;) {
        const auto dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        auto value = core::parse_decimal(part);
        if (part.empty() || part.size() > 3 || !value || *value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return parts == 4;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where the redirect from `current` to `location` leads, after the checks
// of Request; `seen` holds the addresses of the chain so far (the new one
// is added) and `followed` the redirects taken before this one.
std::expected<std::string, std::string> redirect_target(const std::string& current, const std::string& location,
                                                        std::vector<std::string>& seen, int followed) {
    CurlUrl from = parsed_url(current, kAnyScheme);
    CurlUrl to = parsed_url(current, kAnyScheme);
    if (!from || !to ||
        curl_url_set(to.get(), CURLUPART_URL, location.c_str(), kAnyScheme | CURLU_ALLOW_SPACE | CURLU_URLENCODE) !=
            CURLUE_OK)
        return std::unexpected(std::string("The channel redirected to an address that cannot be read"));
    curl_url_set(to.get(), CURLUPART_FRAGMENT, nullptr, 0);
    const std::string shown = shown_url(to.get());
    const std::string scheme = core::ascii_lower(url_part(to.get(), CURLUPART_SCHEME).value_or(""));
    const std::string from_scheme = core::ascii_lower(url_part(from.get(), CURLUPART_SCHEME).value_or(""));
    if (scheme == "http") {
        if (from_scheme != "http")
            return std::unexpected("The channel redirected from https to plain http, which is refused (" + shown + ")");
        if (!loopback_host(url_part(from.get(), CURLUPART_HOST).value_or("")) ||
            !loopback_host(url_part(to.get(), CURLUPART_HOST).value_or("")))
            return std::unexpected("The channel redirected to plain http off this computer, which is refused (" +
                                   shown + ")");
    } else if (scheme != "https") {
        return std::unexpected("The channel redirected to an address that is neither http nor https, which is "
                               "refused (" + shown + ")");
    }
    auto next = url_part(to.get(), CURLUPART_URL);
    if (!next) return std::unexpected(std::string("The channel redirected to an address that cannot be read"));
    if (std::find(seen.begin(), seen.end(), *next) != seen.end())
        return std::unexpected("The channel's redirects go round in a loop (back to " + shown + ")");
    if (followed >= kMaxRedirects)
        return std::unexpected("The channel redirected more than " + std::to_string(kMaxRedirects) +
                               " times (last to " + shown + ")");
    seen.push_back(*next);
    return *next;
}

// Why the handling of a head or a body piece stops the exchange.
struct Stop {
    Failure::Kind kind;
    std::string text;
};

std::string read_timeout_text(long ms) {
    const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return "The update channel did not answer in time (nothing arrived for " + span + ")";
}

// State shared with libcurl's callbacks for one exchange (all its hops).
struct Exchange {
    CURL* curl = nullptr;
    // Body handling once a 2xx head arrived.
    std::function<std::optional<Stop>(const Head&)> begin;
    std::function<std::optional<Stop>(const char*, std::size_t)> take;

    const std::function<bool()>* cancelled = nullptr;
    long read_ms = 0;                // see Timeouts::read_ms; 0: none
    Clock::time_point last_data{};   // when the last piece of a head or body arrived

    std::string status_reason;  // reason phrase of the last status line
    // Fields of the last head that Head carries.
    std::string etag, last_modified, content_range;
    std::string location;     // the first Location of the last head
    bool redirected = false;  // the hop's final head was a redirect to `location`
    bool headed = false;      // the final head was handled
    std::optional<Failure> failure;
    Head head;

    // Before each hop: nothing of the last hop's head remains.
    void start_hop() {
        status_reason.clear();
        etag.clear();
        last_modified.clear();
        content_range.clear();
        location.clear();
        redirected = false;
        head = Head{};
        last_data = Clock::now();
    }

    Head read_head() const {
        Head h;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &h.status);
        h.reason = status_reason.empty() ? reason_phrase(h.status) : status_reason;
        char* ct = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) h.content_type = ct;
        curl_off_t length = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            h.content_length = static_cast<std::uint64_t>(length);
        h.etag = etag;
        h.last_modified = last_modified;
        h.content_range = content_range;
        return h;
    }

    // Handles the final head once: answers false when the exchange must stop.
    bool on_final_head() {
        if (headed) return !failure;
        headed = true;
        head = read_head();
        if (head.status < 200 || head.status > 299) {
            failure = Failure{Failure::Kind::Status, head, {}, false};
            return false;
        }
        if (auto stop = begin(head)) {
            failure = Failure{stop->kind, head, std::move(stop->text), false};
            return false;
        }
        return true;
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    x.last_data = Clock::now();
    size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 404 Not Found": the reason follows the second space.
        x.status_reason.clear();
        auto sp1 = line.find(' ');
        auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 != std::string_view::npos) x.status_reason = std::string(line.substr(sp2 + 1));
        x.etag.clear();
        x.last_modified.clear();
        x.content_range.clear();
        x.location.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        const std::string name = core::ascii_lower(line.substr(0, colon));
        const std::string_view value = core::trim(line.substr(colon + 1), core::kSpaceOrTab);
        if (name == "etag") x.etag = value;
        else if (name == "last-modified") x.last_modified = value;
        else if (name == "content-range") x.content_range = value;
        else if (name == "location" && x.location.empty()) x.location = value;
    } else if (line.empty()) {
        long status = 0;
        curl_easy_getinfo(x.curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && is_redirect(status) && !x.location.empty()) {
            // Its body is of no use: the hop ends here and the next one begins.
            x.redirected = true;
            x.head = x.read_head();
            return 0;
        }
        if (status >= 200 && !x.on_final_head()) return 0;
    }
    return n;
}

// Records a cancel; answers whether the exchange must stop for one.
bool cancel_now(Exchange& x) {
    if (x.failure && x.failure->kind == Failure::Kind::Cancelled) return true;
    if (!x.cancelled || !*x.cancelled || !(*x.cancelled)()) return false;
    x.failure = Failure{Failure::Kind::Cancelled, x.head, "cancelled", x.headed};
    return true;
}

// libcurl calls this while the exchange waits (about once a second) as well
// as while data flows, so a cancel is seen and a silence measured even when
// the server sends nothing.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& x = *static_cast<Exchange*>(user);
    if (cancel_now(x)) return 1;
    if (x.read_ms > 0 && Clock::now() - x.last_data >= std::chrono::milliseconds(x.read_ms)) {
        x.failure = Failure{Failure::Kind::Transport, x.head, read_timeout_text(x.read_ms), x.headed, true, true};
        return 1;
    }
    return 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    x.last_data = Clock::now();
    size_t n = size * count;
    if (cancel_now(x)) return 0;
    if (!x.on_final_head()) return 0;
    if (auto stop = x.take(data, n)) {
        x.failure = Failure{stop->kind, x.head, std::move(stop->text), true};
        return 0;
    }
    return n;
}

// What a transport failure means to a user, put before libcurl's detail.
const char* plain_reason(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return "Could not reach the update channel";
        case CURLE_OPERATION_TIMEDOUT:
            return "The update channel did not answer in time";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return "The secure connection to the update channel failed";
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            return "The connection to the update channel broke";
        default:
            return nullptr;
    }
}

bool is_transient(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

std::string transport_text(CURLcode rc, const char* errbuf) {
    // libcurl's error buffer may end in a line break.
    const std::string_view given = errbuf ? core::trim(errbuf) : std::string_view();
    std::string detail = given.empty() ? curl_easy_strerror(rc) : std::string(given);
    const char* plain = plain_reason(rc);
    return plain ? std::string(plain) + " (" + detail + ")" : detail;
}

Failure start_failed() { return Failure{Failure::Kind::Transport, {}, "Could not start an HTTP request", false}; }

// One GET of `url`, with the origin headers when `keyed`, in at most
// `total_ms` (0: no limit); the callbacks of `x` see the head and the body.
std::optional<Failure> perform_hop(const Request& request, const std::string& url, bool keyed, long total_ms,
                                   Exchange& x) {
    Easy easy;
    if (!easy.curl) return start_failed();
    const std::vector<std::string> none;
    for (const auto* list : {&request.headers, keyed ? &request.origin_headers : &none}) {
        for (const auto& h : *list) {
            curl_slist* next = curl_slist_append(easy.headers.get(), h.c_str());
            if (!next) return start_failed();
            easy.headers.release();  // part of the list that starts at `next`
            easy.headers.reset(next);
        }
    }
    CURL* c = easy.curl.get();
    x.curl = c;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are this module's: libcurl would send the origin headers on.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    if (easy.headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, easy.headers.get());
    if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
    const Timeouts& t = request.timeouts;
    if (t.connect_ms > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, t.connect_ms);
    if (total_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total_ms);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    if (request.cancelled) x.cancelled = &request.cancelled;
    x.read_ms = t.read_ms;
    if (x.cancelled || x.read_ms > 0) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }

    CURLcode rc = curl_easy_perform(c);
    if (x.failure) return x.failure;
    if (x.redirected) return std::nullopt;
    if (rc != CURLE_OK)
        return Failure{Failure::Kind::Transport, x.head, transport_text(rc, errbuf), x.headed,
                       plain_reason(rc) != nullptr, is_transient(rc)};
    // An answer with neither a head's end nor a body cannot come from
    // libcurl, but the contract holds in that case too.
    if (!x.on_final_head()) return x.failure;
    return std::nullopt;
}

// Runs one GET, hop by hop along the redirects that Request allows.
std::optional<Failure> perform(const Request& request, Exchange& x) {
    global_init();
    const auto started = Clock::now();
    const long total_ms = request.timeouts.total_ms;
    const std::optional<Origin> keyed_origin = request.origin.empty() ? std::nullopt : origin_of(request.origin);
    std::string url = request.url;
    std::vector<std::string> seen;
    if (CurlUrl first = parsed_url(url, kAnyScheme))
        if (auto canonical = url_part(first.get(), CURLUPART_URL)) seen.push_back(*canonical);
    for (int followed = 0;; ++followed) {
        long left = 0;
        if (total_ms > 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
            left = total_ms - static_cast<long>(spent);
            if (left <= 0)
                return Failure{Failure::Kind::Transport, x.head,
                               "The update channel did not answer in time (its redirects took too long)", false,
                               true, true};
        }
        const std::optional<Origin> here = origin_of(url);
        x.start_hop();
        if (auto failed = perform_hop(request, url, keyed_origin && here == keyed_origin, left, x)) return failed;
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
    r.origin_headers.push_back("x-gl-key: " + channel.access_key);
    r.origin = channel.base_url;
    r.user_agent = channel.user_agent;
    r.ca_file = channel.ca_file;
    r.timeouts = timeouts;
    return r;
}

std::expected<TextAnswer, Failure> get_text(const Request& request, std::size_t limit) {
    std::string body;
    Exchange x;
    x.begin = [](const Head&) { return std::optional<Stop>(); };
    x.take = [&](const char* data, std::size_t n) -> std::optional<Stop> {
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
    auto dash = v.find('-'), slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    auto first = core::parse_decimal(v.substr(0, dash)), last = core::parse_decimal(v.substr(dash + 1, slash - dash - 1)),
         total = core::parse_decimal(v.substr(slash + 1));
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
    x.begin = [&](const Head& head) -> std::optional<Stop> {
        if (on_head) {
            if (auto refused = on_head(head)) {
                const auto kind = refused->kind == Failure::Kind::RangeMismatch ? Failure::Kind::RangeMismatch
                                                                                 : Failure::Kind::HeadRefused;
                return Stop{kind, std::move(refused->text)};
            }
        }
        errno = 0;
        out.reset(append_partial && head.status == 206 ? platform::open_file_for_appending(file)
                                                        : platform::open_file_for_writing(file, 0644));
        if (!out) return Stop{Failure::Kind::Write, core::c_error_text(errno ? errno : EIO)};
        buffer.reset(new char[kWriteBuffer]);
        std::setvbuf(out.get(), buffer.get(), _IOFBF, kWriteBuffer);
        return std::nullopt;
    };
    x.take = [&](const char* data, std::size_t n) -> std::optional<Stop> {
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
    if (std::fflush(out.get()) != 0) err = errno ? errno : EIO;
    errno = 0;
    if (std::fclose(out.release()) != 0 && !err) err = errno ? errno : EIO;
    if (err) return std::unexpected(Failure{Failure::Kind::Close, x.head, core::c_error_text(err), true});
    return x.head;
}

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
    CurlUrl u = parsed_url(url, 0);
    if (!u) return std::nullopt;
    auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    auto host = url_part(u.get(), CURLUPART_HOST);
    auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return Origin{core::ascii_lower(*scheme), core::ascii_lower(*host), *port};
}

std::string encoded_url(const std::string& url) {
    CurlUrl u = parsed_url(url, CURLU_ALLOW_SPACE | CURLU_URLENCODE);
    if (!u) return url;
    return url_part(u.get(), CURLUPART_URL).value_or(url);
}

}  // namespace gl::http
