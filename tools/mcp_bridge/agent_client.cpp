#include "agent_client.hpp"

#include <curl/curl.h>
#include <signal.h>

#include <chrono>
#include <fstream>

namespace gl::bridge {

fs::path discovery_path(const fs::path& agent_dir, const std::string& name) {
    return agent_dir / (core::tool_folder_name(name) + ".json");
}

std::expected<Endpoint, std::string> read_discovery(const fs::path& file) {
    auto text = core::read_file(file);
    if (!text) return std::unexpected(text.error());
    auto parsed = core::parse_json(*text);
    if (!parsed) return std::unexpected(core::path_text(file) + " is not JSON: " + parsed.error());
    const Json& j = *parsed;
    if (!j.is_object()) return std::unexpected(core::path_text(file) + " is not a JSON object.");
    Endpoint ep;
    try {
        if (!j.contains("tool") || !j["tool"].is_string() || !j.contains("token") || !j["token"].is_string() ||
            !j.contains("pid") || !j["pid"].is_number_unsigned() || !j.contains("port") ||
            !j["port"].is_number_unsigned())
            return std::unexpected(core::path_text(file) + " lacks tool, pid, port or token.");
        const auto pid = j["pid"].get<std::uint64_t>();
        const auto port = j["port"].get<std::uint64_t>();
        if (pid > 0xffffffffu || port > 0xffffu) return std::unexpected(core::path_text(file) + " has an out-of-range pid or port.");
        ep.tool = j["tool"].get<std::string>();
        ep.token = j["token"].get<std::string>();
        ep.pid = static_cast<std::uint32_t>(pid);
        ep.port = static_cast<std::uint16_t>(port);
    } catch (const std::exception& e) {
        return std::unexpected(core::path_text(file) + ": " + e.what());
    }
    return ep;
}

namespace {

// A process that exists and is not a zombie.
bool process_running(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

struct CurlInit {
    CurlInit() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // A peer that goes away must not end the bridge.
        ::signal(SIGPIPE, SIG_IGN);
    }
};

CURL* new_handle(const Endpoint& ep, const std::string& path, curl_slist** headers) {
    static CurlInit init;
    CURL* h = curl_easy_init();
    if (!h) return nullptr;
    const std::string url = "http://127.0.0.1:" + std::to_string(ep.port) + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
    *headers = curl_slist_append(*headers, ("Authorization: Bearer " + ep.token).c_str());
    return h;
}

}  // namespace

std::expected<HttpReply, std::string> request(const Endpoint& ep, const std::string& method, const std::string& path,
                                              const std::optional<std::string>& json_body, long timeout_ms) {
    curl_slist* headers = nullptr;
    CURL* h = new_handle(ep, path, &headers);
    if (!h) return std::unexpected("libcurl could not make a handle");
    HttpReply reply;
    if (json_body) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body->c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    return reply;
}

std::optional<Endpoint> live_endpoint(const fs::path& agent_dir, const std::string& name) {
    const fs::path file = discovery_path(agent_dir, name);
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    auto ep = read_discovery(file);
    if (!ep) return std::nullopt;
    bool live = ep->pid != 0 && ep->port != 0 && process_running(ep->pid);
    if (live) {
        auto reply = request(*ep, "GET", "/health", std::nullopt, 4000);
        live = false;
        if (reply && reply->status == 200) {
            auto health = core::parse_json(reply->body);
            live = health && health->is_object() && health->contains("pid") &&
                   (*health)["pid"].is_number_unsigned() && (*health)["pid"].get<std::uint64_t>() == ep->pid;
        }
    }
    if (!live) {
        fs::remove(file, ec);
        return std::nullopt;
    }
    return *ep;
}

namespace {

struct Stream {
    const std::atomic<bool>* stop;
    const std::function<void()>* on_open;
    const std::function<void(const Json&)>* on_event;
    bool opened = false;
    std::string pending;
    std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
};

std::size_t stream_data(char* data, std::size_t size, std::size_t n, void* p) {
    auto* s = static_cast<Stream*>(p);
    s->pending.append(data, size * n);
    s->last_data = std::chrono::steady_clock::now();
    std::size_t end;
    while ((end = s->pending.find("\n\n")) != std::string::npos) {
        const std::string frame = s->pending.substr(0, end);
        s->pending.erase(0, end + 2);
        if (frame.rfind("data: ", 0) != 0) continue;  // keep-alive comments and the like
        auto event = core::parse_json(std::string_view(frame).substr(6));
        if (event && event->is_object()) (*s->on_event)(*event);
    }
    return size * n;
}

std::size_t stream_header(char* data, std::size_t size, std::size_t n, void* p) {
    auto* s = static_cast<Stream*>(p);
    // The blank line that ends the header block.
    if (size * n <= 2 && !s->opened) {
        s->opened = true;
        (*s->on_open)();
    }
    return size * n;
}

// After `stop`, events already on their way are still read: the stream ends
// once it has been quiet for a moment, so a call's last progress comes before
// its result.
int stream_tick(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* s = static_cast<Stream*>(p);
    if (!s->stop->load()) return 0;
    return std::chrono::steady_clock::now() - s->last_data > std::chrono::milliseconds(100) ? 1 : 0;
}

}  // namespace

void follow_events(const Endpoint& ep, std::uint64_t since, const std::atomic<bool>& stop,
                   const std::function<void()>& on_open, const std::function<void(const Json&)>& on_event) {
    curl_slist* headers = nullptr;
    CURL* h = new_handle(ep, "/events?since=" + std::to_string(since), &headers);
    Stream s{&stop, &on_open, &on_event, false, {}};
    if (h) {
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, stream_data);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, stream_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stream_tick);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &s);
        curl_easy_perform(h);
        curl_easy_cleanup(h);
    }
    curl_slist_free_all(headers);
    if (!s.opened) on_open();  // the waiter must not wait for a stream that never came
}

}  // namespace gl::bridge
