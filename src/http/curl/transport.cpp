// One hop of an exchange on libcurl (Linux).
#include "http/exchange.hpp"

#include "core/text.hpp"
#include "platform/common/owned.hpp"

#include <curl/curl.h>

#include <mutex>

namespace gl::http::detail {

namespace {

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

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) {
        x.head_line(line);
        return n;
    }
    return x.end_of_head() == AfterHead::Go ? n : 0;
}

// libcurl calls this while the exchange waits (about once a second) as well
// as while data flows, so a cancel is seen and a silence measured even when
// the server sends nothing.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(user)->must_stop() ? 1 : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    const size_t n = size * count;
    return static_cast<Exchange*>(user)->body(data, n) ? n : 0;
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

}  // namespace

std::optional<Failure> perform_hop(const Hop& hop, Exchange& x) {
    global_init();
    Easy easy;
    if (!easy.curl) return start_failed();
    for (const auto& h : hop.headers) {
        curl_slist* next = curl_slist_append(easy.headers.get(), h.c_str());
        if (!next) return start_failed();
        easy.headers.release();  // part of the list that starts at `next`
        easy.headers.reset(next);
    }
    const Request& request = hop.request;
    CURL* c = easy.curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string url = hop.url.text();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are the client's own: libcurl would send the origin headers on.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    if (easy.headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, easy.headers.get());
    if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
    const Timeouts& t = request.timeouts;
    if (t.connect_ms > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, t.connect_ms);
    if (hop.total_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, hop.total_ms);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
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
    if (!x.finish()) return x.failure;
    return std::nullopt;
}

}  // namespace gl::http::detail
