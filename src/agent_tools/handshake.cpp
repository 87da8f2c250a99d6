#include "agent_tools/handshake.hpp"

#include "platform/platform.hpp"

#include <boost/asio.hpp>

#include <chrono>
#include <limits>

namespace gl::agent {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kReadPiece = 2048;
constexpr std::size_t kReadCap = 65537;

std::optional<std::uint64_t> unsigned_member(const Json& obj, const char* key, std::uint64_t max) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v <= max) return v;
    } else if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

// Runs the io_context until `done` or until `limit` passed; on time-out the
// socket is closed and the cancelled handler is run to completion, so nothing
// outlives this frame. Answers whether the operation finished in time.
bool run_until(asio::io_context& ioc, tcp::socket& socket, const bool& done, std::chrono::milliseconds limit) {
    ioc.restart();
    ioc.run_for(limit);
    if (done) return true;
    boost::system::error_code ignored;
    socket.close(ignored);
    ioc.restart();
    ioc.run();
    return false;
}

}  // namespace

fs::path discovery_file(const fs::path& agent_dir, std::string_view name) {
    return agent_dir / (core::tool_folder_name(name) + ".json");
}

std::expected<Handshake, std::string> parse_handshake(std::string_view text) {
    auto parsed = core::parse_json(text);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& j = *parsed;
    if (!j.is_object()) return std::unexpected(std::string("A discovery record must be a JSON object."));
    Handshake h;
    auto text_member = [&](const char* key, std::string& out, bool required) -> bool {
        auto it = j.find(key);
        if (it == j.end()) return !required;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!text_member("tool", h.tool, true)) return std::unexpected(std::string("tool is missing or not a string."));
    if (!text_member("token", h.token, true)) return std::unexpected(std::string("token is missing or not a string."));
    if (!text_member("version", h.version, false)) return std::unexpected(std::string("version is not a string."));
    if (!text_member("started", h.started, false)) return std::unexpected(std::string("started is not a string."));
    auto pid = unsigned_member(j, "pid", std::numeric_limits<std::uint32_t>::max());
    if (!pid) return std::unexpected(std::string("pid is missing or not a process id."));
    auto port = unsigned_member(j, "port", 65535);
    if (!port) return std::unexpected(std::string("port is missing or not a port number."));
    h.pid = static_cast<std::uint32_t>(*pid);
    h.port = static_cast<std::uint16_t>(*port);
    constexpr std::uint64_t u32max = std::numeric_limits<std::uint32_t>::max();
    for (auto [key, out] : {std::pair{"schema", &h.schema}, std::pair{"protocol", &h.protocol}}) {
        if (!j.contains(key)) continue;
        auto v = unsigned_member(j, key, u32max);
        if (!v) return std::unexpected(std::string(key) + " is not a number.");
        *out = static_cast<std::uint32_t>(*v);
    }
    return h;
}

std::optional<std::string> probe_health(std::uint16_t port, const std::string& token) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    const tcp::endpoint target(asio::ip::make_address_v4("127.0.0.1"), port);

    bool done = false;
    boost::system::error_code ec;
    socket.async_connect(target, [&](const boost::system::error_code& e) {
        ec = e;
        done = true;
    });
    if (!run_until(ioc, socket, done, 1000ms) || ec) return std::nullopt;

    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
    done = false;
    asio::async_write(socket, asio::buffer(request), [&](const boost::system::error_code& e, std::size_t) {
        ec = e;
        done = true;
    });
    if (!run_until(ioc, socket, done, 2000ms) || ec) return std::nullopt;

    std::string bytes;
    char piece[kReadPiece];
    while (bytes.size() < kReadCap) {
        done = false;
        std::size_t got = 0;
        socket.async_read_some(asio::buffer(piece), [&](const boost::system::error_code& e, std::size_t n) {
            ec = e;
            got = n;
            done = true;
        });
        // A read that times out or fails ends the answer; what came so far counts.
        if (!run_until(ioc, socket, done, 2000ms)) break;
        bytes.append(piece, got);
        if (ec) break;
    }
    boost::system::error_code ignored;
    socket.close(ignored);

    std::string text = core::utf8_sanitize(bytes);
    auto head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    return text.substr(head_end + 4);
}

bool handshake_is_live(const Handshake& record) {
    if (record.pid == 0 || record.port == 0) return false;
    // Still running: the process exists and is not a zombie.
    if (platform::wait_process_end(static_cast<int>(record.pid), 0)) return false;
    auto body = probe_health(record.port, record.token);
    if (!body) return false;
    const auto first = body->find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return false;
    const auto last = body->find_last_not_of(" \t\r\n");
    auto parsed = core::parse_json(std::string_view(*body).substr(first, last - first + 1));
    if (!parsed || !parsed->is_object()) return false;
    auto pid = unsigned_member(*parsed, "pid", std::numeric_limits<std::uint64_t>::max());
    return pid && *pid == record.pid;
}

std::optional<Handshake> live_handshake(const fs::path& agent_dir, std::string_view name) {
    const fs::path file = discovery_file(agent_dir, name);
    auto text = core::read_file(file);
    if (!text) return std::nullopt;
    auto record = parse_handshake(*text);
    if (!record) return std::nullopt;
    if (handshake_is_live(*record)) return *record;
    std::error_code ignored;
    fs::remove(file, ignored);
    return std::nullopt;
}

Json handshake_entry(const fs::path& agent_dir, std::string_view name) {
    Json entry = Json::object();
    entry["tool"] = std::string(name);
    auto record = live_handshake(agent_dir, name);
    entry["live"] = record.has_value();
    if (record) {
        entry["port"] = record->port;
        entry["pid"] = record->pid;
    }
    return entry;
}

}  // namespace gl::agent
