/*
 * Prepares libcurl GET requests to the update channel and reads facts back from their answers.
 * make_channel_handle joins the address, key header and limits into a Handle, which owns the
 * libcurl objects until it is destroyed. The caller runs the transfer and passes the raw handle to
 * the status and content type readers.
 */
#include "catalog/http.hpp"

#include <mutex>
#include <utility>

namespace gl::http {

namespace {

// Threads that make their first request together wait here until the one initialisation is done.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The source is left with null pointers, so its destructor frees nothing twice.
Handle::Handle(Handle&& other) noexcept
    : curl(std::exchange(other.curl, nullptr)), headers(std::exchange(other.headers, nullptr)) {}

Handle& Handle::operator=(Handle&& other) noexcept {
    // Without this test a self-move would free the very objects it is about to keep.
    if (this != &other) {
        if (curl) curl_easy_cleanup(curl);
        if (headers) curl_slist_free_all(headers);
        curl = std::exchange(other.curl, nullptr);
        headers = std::exchange(other.headers, nullptr);
    }
    return *this;
}

Handle::~Handle() {
    // The easy handle goes first, because it still refers to the header list.
    if (curl) curl_easy_cleanup(curl);
    if (headers) curl_slist_free_all(headers);
}

std::string channel_url(const ChannelConfig& channel, std::string_view path) {
    std::string url = channel.base_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += path;
    return url;
}

std::expected<Handle, std::string> make_channel_handle(const ChannelConfig& channel, std::string_view path,
                                                       const Timeouts& timeouts) {
    if (channel.base_url.empty()) return std::unexpected(std::string("No update channel is configured"));
    global_init();
    Handle h;
    h.curl = curl_easy_init();
    // On this and the later early return, the destructor of `h` frees whatever was already made.
    if (!h.curl) return std::unexpected(std::string("Could not start an HTTP request"));
    std::string url = channel_url(channel, path);
    std::string key_header = "x-gl-key: " + channel.access_key;
    h.headers = curl_slist_append(nullptr, key_header.c_str());
    if (!h.headers) return std::unexpected(std::string("Could not start an HTTP request"));

    curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.curl, CURLOPT_HTTPGET, 1L);
    // libcurl keeps the pointer to this list but copies string options, so the list must live in
    // the Handle while `url` can be a local.
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);
    curl_easy_setopt(h.curl, CURLOPT_USERAGENT, channel.user_agent.c_str());
    curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
    if (!channel.ca_file.empty()) curl_easy_setopt(h.curl, CURLOPT_CAINFO, channel.ca_file.c_str());
    if (timeouts.connect_ms > 0) curl_easy_setopt(h.curl, CURLOPT_CONNECTTIMEOUT_MS, timeouts.connect_ms);
    if (timeouts.total_ms > 0) curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, timeouts.total_ms);
    if (timeouts.read_ms > 0) {
        // libcurl has no per-read time-out: fewer than 1 byte per second over
        // the period stops the transfer.
        long seconds = (timeouts.read_ms + 999) / 1000;
        // `seconds` is rounded up: 1500 ms gives 2499 / 1000 = 2, and 1 ms gives 1 rather than 0,
        // which would turn the check off.
        curl_easy_setopt(h.curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h.curl, CURLOPT_LOW_SPEED_TIME, seconds);
    }
    return h;
}

long response_status(CURL* curl) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

bool status_ok(CURL* curl) {
    // Status 0, before the headers arrive, counts as not ok, and so does a redirect.
    long code = response_status(curl);
    return code >= 200 && code <= 299;
}

std::string content_type(CURL* curl) {
    char* ct = nullptr;
    // The text belongs to the handle, so a copy is returned.
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) return ct;
    return {};
}

std::string error_text(CURLcode code, const char* errbuf) {
    if (errbuf && errbuf[0]) return errbuf;
    return curl_easy_strerror(code);
}

}  // namespace gl::http
