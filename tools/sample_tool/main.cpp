// gearloft-sample-tool: a small suite tool used by tests and the demo.
//
// It behaves the way the launcher expects a suite tool to behave: started in
// agent mode ("--agent" or GEARLOFT_AGENT=1) it serves HTTP on 127.0.0.1 on a
// port the system picks, announces itself with a discovery file in the agent
// directory and answers GET /health with its pid behind a bearer token. With
// "--background" it shows no window, otherwise a small window titled with its
// name. SIGTERM (on Windows: WM_CLOSE to its window) ends it cleanly (the
// discovery file is removed); front.hpp holds what differs between systems.
//
// Its agent server offers what a suite tool offers agents, in the launcher's
// protocol: GET /describe (two tools, "sample.echo" and the slow
// "sample.work" that reports progress), POST /call with the launcher's call
// body and answer envelope, POST /cancel, and GET /events?since=N: the
// launcher's event stream (chunked text/event-stream, the logged events
// after N, then each new one as it happens, a keep-alive comment when idle),
// open until the tool stops. A call's answer names its last event in
// X-Gl-Last-Event, as the launcher's does.
//
// Test knobs (flag, or environment variable when the flag is absent):
//   --id ID                  GEARLOFT_SAMPLE_ID                tool id (default "sample")
//   --name NAME              GEARLOFT_SAMPLE_NAME              display name (default "Sample Tool")
//   --tool-version V         GEARLOFT_SAMPLE_VERSION           version in the discovery file (default "1.0.0")
//   --announce-delay-ms N    GEARLOFT_SAMPLE_ANNOUNCE_DELAY_MS wait before writing the discovery file
//   --no-announce            GEARLOFT_SAMPLE_NO_ANNOUNCE=1     never write the discovery file
//   --ignore-term            GEARLOFT_SAMPLE_IGNORE_TERM=1     ignore SIGTERM or WM_CLOSE (a forced end still works)
//   --hold-file PATH         GEARLOFT_SAMPLE_HOLD_FILE         keep PATH open (created if missing) and locked
//   --record PATH            GEARLOFT_SAMPLE_RECORD            write argv, environment, cwd and pid as JSON
//   --exit-after-ms N        GEARLOFT_SAMPLE_EXIT_AFTER_MS     end by itself after N ms
//   --keepalive-ms N         GEARLOFT_SAMPLE_KEEPALIVE_MS      keep-alive interval of /events (15000)
// Every other argument is accepted and ignored (it still appears in the record).
#include "agent/calls.hpp"
#include "agent/discovery.hpp"
#include "agent/events.hpp"
#include "agent/query.hpp"
#include "agent/tools.hpp"
#include "core/data.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "front.hpp"
#include "platform/platform.hpp"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using gl::Json;
namespace fs = std::filesystem;

struct Options {
    bool agent = false;
    bool background = false;
    std::string id = "sample";
    std::string name = "Sample Tool";
    std::string version = "1.0.0";
    long announce_delay_ms = 0;
    bool no_announce = false;
    bool ignore_term = false;
    std::string hold_file;
    std::string record;
    long exit_after_ms = -1;
    long keepalive_ms = 15000;
};

std::string env_or(const char* name, const std::string& fallback) {
    auto v = gl::core::env_var(name);
    return v ? *v : fallback;
}

long to_long(const std::string& text, long fallback) {
    try {
        size_t used = 0;
        long v = std::stol(text, &used);
        return used == text.size() ? v : fallback;
    } catch (...) {
        return fallback;
    }
}

Options read_options(int argc, char** argv) {
    Options o;
    o.agent = gl::core::env_var("GEARLOFT_AGENT") == std::optional<std::string>("1");
    o.id = env_or("GEARLOFT_SAMPLE_ID", o.id);
    o.name = env_or("GEARLOFT_SAMPLE_NAME", o.name);
    o.version = env_or("GEARLOFT_SAMPLE_VERSION", o.version);
    o.announce_delay_ms = to_long(env_or("GEARLOFT_SAMPLE_ANNOUNCE_DELAY_MS", "0"), 0);
    o.no_announce = env_or("GEARLOFT_SAMPLE_NO_ANNOUNCE", "") == "1";
    o.ignore_term = env_or("GEARLOFT_SAMPLE_IGNORE_TERM", "") == "1";
    o.hold_file = env_or("GEARLOFT_SAMPLE_HOLD_FILE", "");
    o.record = env_or("GEARLOFT_SAMPLE_RECORD", "");
    o.exit_after_ms = to_long(env_or("GEARLOFT_SAMPLE_EXIT_AFTER_MS", "-1"), -1);
    o.keepalive_ms = to_long(env_or("GEARLOFT_SAMPLE_KEEPALIVE_MS", "15000"), 15000);

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 < argc) out = argv[++i];
        };
        std::string v;
        if (a == "--agent") o.agent = true;
        else if (a == "--background") o.background = true;
        else if (a == "--no-announce") o.no_announce = true;
        else if (a == "--ignore-term") o.ignore_term = true;
        else if (a == "--id") value(o.id);
        else if (a == "--name") value(o.name);
        else if (a == "--tool-version") value(o.version);
        else if (a == "--hold-file") value(o.hold_file);
        else if (a == "--record") value(o.record);
        else if (a == "--announce-delay-ms") { value(v); o.announce_delay_ms = to_long(v, 0); }
        else if (a == "--exit-after-ms") { value(v); o.exit_after_ms = to_long(v, -1); }
        else if (a == "--keepalive-ms") { value(v); o.keepalive_ms = to_long(v, 15000); }
    }
    return o;
}

std::string random_token() {
    unsigned char bytes[32];
    if (auto r = gl::platform::random_bytes(bytes, sizeof bytes); !r) {
        std::cerr << "gearloft-sample-tool: no random source: " << r.error() << "\n";
        std::exit(2);
    }
    return gl::core::hex_lower(bytes, sizeof bytes);
}

long own_pid() { return static_cast<long>(gl::platform::current_pid()); }

fs::path agent_dir() {
    if (auto d = gl::core::env_var("GEARLOFT_AGENT_DIR"); d && !d->empty()) return gl::core::path_from_text(*d);
    return gl::core::resolve_data_paths().data / "agent";
}

void write_record(const Options& o, int argc, char** argv) {
    Json rec = Json::object();
    Json args = Json::array();
    for (int i = 0; i < argc; ++i) args.push_back(gl::core::utf8_sanitize(argv[i]));
    Json env = Json::object();
    for (const auto& [name, value] : gl::platform::environment())
        env[gl::core::utf8_sanitize(name)] = gl::core::utf8_sanitize(value);
    std::error_code ec;
    rec["pid"] = own_pid();
    rec["argv"] = args;
    rec["cwd"] = gl::core::path_text(fs::current_path(ec));
    rec["env"] = env;
    // The descriptors the program was started with (before it opened any),
    // where the system lists them (Linux); Windows has no such list and the
    // record goes without.
    Json fds = Json::array();
    std::error_code listed;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", listed)) {
        if (const auto fd = gl::core::parse_decimal(e.path().filename().string())) fds.push_back(*fd);
    }
    if (!listed) rec["fds"] = fds;
    rec["agent"] = o.agent;
    rec["background"] = o.background;
    auto w = gl::platform::replace_file(gl::core::path_from_text(o.record), gl::core::dump_indented(rec));
    if (!w) std::cerr << "gearloft-sample-tool: cannot write record: " << w.error() << "\n";
}

// The agent server: one acceptor on its own io_context thread; each
// connection is answered on a short-lived thread.
struct AgentServer {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::string token;
    std::string id;
    std::string version;
    std::thread thread;
    std::atomic<bool> stopping{false};
    fs::path discovery_dir;
    std::mutex file_mutex;
    bool announced = false;
    std::chrono::milliseconds keepalive{15000};
    std::shared_ptr<gl::agent::CallRegistry> calls;
    std::vector<gl::agent::ToolDef> tools;
    std::string describe_body;
};

// A whole number argument within [low, high], else `fallback`.
long int_arg(const Json& args, const char* key, long fallback, long low, long high) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_number_integer()) return fallback;
    long v = args[key].get<long>();
    return v < low || v > high ? fallback : v;
}

std::vector<gl::agent::ToolDef> sample_tools() {
    using namespace gl::agent;
    std::vector<ToolDef> t(2);
    t[0].name = "sample.echo";
    t[0].title = "Echo a text";
    t[0].description = "Answers the text it was given.";
    t[0].input_schema =
        R"({"type":"object","properties":{"text":{"type":"string","description":"What to answer."}},"required":["text"]})";
    t[0].output_schema = R"({"type":"object","properties":{"text":{"type":"string"}}})";
    t[0].read_only = true;
    t[0].idempotent = true;
    t[0].handler = [](const Json& args, const CallContext&) {
        if (!args.is_object() || !args.contains("text") || !args["text"].is_string())
            return error_result(code::kBadArgs, "This call needs a text.", false);
        std::string text = args["text"];
        return text_result(text, Json{{"text", text}});
    };
    t[1].name = "sample.work";
    t[1].title = "Do slow work";
    t[1].description = "Works through a number of steps, reporting progress after each, and can be cancelled.";
    t[1].input_schema =
        R"({"type":"object","properties":{"steps":{"type":"integer","description":"How many steps, 1 to 100 (5)."},"stepMs":{"type":"integer","description":"Milliseconds per step, 0 to 10000 (100)."}},"required":[]})";
    t[1].output_schema = R"({"type":"object","properties":{"steps":{"type":"integer"}}})";
    t[1].handler = [](const Json& args, const CallContext& ctx) {
        const long steps = int_arg(args, "steps", 5, 1, 100);
        const long step_ms = int_arg(args, "stepMs", 100, 0, 10000);
        for (long i = 1; i <= steps; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
            if (ctx.state && ctx.state->load() != kRunning)
                return error_result(code::kCancelled, "Stopped after step " + std::to_string(i - 1) + ".", false);
            emit_progress(*ctx.hub, ctx.call_id, static_cast<std::uint8_t>(i * 100 / steps),
                          "Step " + std::to_string(i) + " of " + std::to_string(steps));
        }
        return text_result("Did " + std::to_string(steps) + " steps.", Json{{"steps", steps}});
    };
    return t;
}

// Every write of an event stream must be done within this, or the stream ends.
constexpr int kStreamWriteMs = 10000;

// Writes all of `bytes` to a non-blocking socket, waiting for room at most
// kStreamWriteMs each time; false when the write failed or ran out of time.
bool write_within(tcp::socket& socket, std::string_view bytes) {
    while (!bytes.empty()) {
        beast::error_code ec;
        const std::size_t n = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            if (!gl::platform::wait_socket(socket.native_handle(), true, kStreamWriteMs)) return false;
            continue;
        }
        if (ec) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

std::string chunk(std::string_view text) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    return std::string(size) + std::string(text) + "\r\n";
}

// GET /events, as the launcher streams it: the head, the logged events after
// `since`, then each new event as it is emitted and a keep-alive comment
// after each quiet interval, until the tool stops or the client goes. The
// connection ends with the stream.
void stream_events(tcp::socket& socket, AgentServer& s, std::uint64_t since) {
    auto sub = gl::agent::subscribe(*s.calls->hub, since);
    struct EndChannel {
        gl::agent::EventHub& hub;
        gl::agent::EventChannel& ch;
        ~EndChannel() { gl::agent::end_channel(hub, ch); }
    } ender{*s.calls->hub, *sub.channel};
    beast::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return;
    static constexpr std::string_view kHead =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nTransfer-Encoding: "
        "chunked\r\nConnection: close\r\n\r\n";
    auto send_event = [&](const gl::agent::AgentEvent& e) {
        return write_within(socket, chunk("data: " + gl::agent::serialize_event(e) + "\n\n"));
    };
    if (!write_within(socket, kHead)) return;
    for (const auto& e : sub.replay)
        if (!send_event(e)) return;
    while (!s.stopping.load()) {
        gl::agent::AgentEvent e;
        auto got = gl::agent::wait_event(*sub.channel, s.keepalive, e);
        if (got == gl::agent::ChannelWait::Closed) break;
        bool sent = got == gl::agent::ChannelWait::Event ? send_event(e) : write_within(socket, chunk(":keep-alive\n\n"));
        if (!sent) return;
    }
    write_within(socket, "0\r\n\r\n");
}

void serve_connection(tcp::socket socket, AgentServer& s, Json health) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        http::request_parser<http::string_body> parser;
        parser.body_limit(1 << 20);
        http::read(socket, buffer, parser, ec);
        if (ec) break;
        req = parser.release();
        http::response<http::string_body> res;
        res.version(req.version());
        res.set(http::field::server, "gearloft-sample-tool");
        res.set(http::field::content_type, "application/json");
        std::string auth(req[http::field::authorization]);
        const std::string target(req.target());
        const auto q = target.find('?');
        const std::string path = target.substr(0, q);
        const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
        const bool get = req.method() == http::verb::get;
        const bool post = req.method() == http::verb::post;
        auto answer = [&](http::status status, std::string body) {
            res.result(status);
            res.body() = std::move(body);
        };
        if (path != "/health" && path != "/describe" && path != "/events" && path != "/call" && path != "/cancel") {
            answer(http::status::not_found, R"({"error":"not found"})");
        } else if (((path == "/call" || path == "/cancel") && !post) ||
                   (path != "/call" && path != "/cancel" && !get)) {
            answer(http::status::method_not_allowed, R"({"error":"method not allowed"})");
        } else if (auth != "Bearer " + s.token) {
            answer(http::status::unauthorized, R"({"error":"unauthorized"})");
        } else if (path == "/health") {
            answer(http::status::ok, gl::core::dump_compact(health));
        } else if (path == "/describe") {
            answer(http::status::ok, s.describe_body);
        } else if (path == "/events") {
            stream_events(socket, s, gl::agent::parse_since(gl::agent::query_param(query, "since")));
            break;
        } else if (path == "/call") {
            std::string call_id;
            auto result = gl::agent::handle_call_body(s.calls, s.tools, req.body(), gl::agent::kDefaultCallTimeoutMs,
                                                      &call_id);
            // The call's last event, which a client waits for before it hands
            // the answer on, so that no progress comes after the answer.
            if (!call_id.empty())
                if (auto last = gl::agent::take_last_event(*s.calls->hub, call_id))
                    res.set(gl::agent::kLastEventHeader, std::to_string(last));
            answer(http::status::ok, gl::agent::serialize_result(result));
        } else {
            answer(http::status::ok, gl::agent::serialize_result(gl::agent::handle_cancel_body(*s.calls, req.body())));
        }
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec || !res.keep_alive()) break;
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
}

void accept_next(AgentServer& s) {
    s.acceptor.async_accept([&s](beast::error_code ec, tcp::socket socket) {
        if (ec || s.stopping) return;
        Json health = Json::object();
        health["ok"] = true;
        health["pid"] = own_pid();
        health["tool"] = s.id;
        health["version"] = s.version;
        std::thread(serve_connection, std::move(socket), std::ref(s), health).detach();
        accept_next(s);
    });
}

std::optional<std::string> start_agent(AgentServer& s, const Options& o) {
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    s.acceptor.open(ep.protocol(), ec);
    if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(ep, ec);
    if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "cannot listen on 127.0.0.1: " + ec.message();
    s.token = random_token();
    s.id = o.id;
    s.version = o.version;
    s.discovery_dir = agent_dir();
    s.keepalive = std::chrono::milliseconds(std::clamp<long>(o.keepalive_ms, 10, 3600000));
    s.calls = std::make_shared<gl::agent::CallRegistry>();
    s.calls->hub = std::make_shared<gl::agent::EventHub>();
    s.tools = sample_tools();
    Json tools = gl::agent::describe_tools(s.tools);
    Json describe = Json::object();
    describe["tool"] = o.id;
    describe["version"] = o.version;
    describe["protocol"] = 1;
    auto hash = gl::agent::schema_hash(tools);
    if (!hash) return hash.error();
    describe["schemaHash"] = *hash;
    describe["tools"] = std::move(tools);
    s.describe_body = gl::core::dump_compact(describe);
    accept_next(s);
    unsigned short port = s.acceptor.local_endpoint().port();
    s.thread = std::thread([&s, o, port] {
        // Announce from the server thread so a slow announcement never holds
        // up the window or signal handling.
        if (!o.no_announce) {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.announce_delay_ms);
            while (!s.stopping && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!s.stopping) {
                gl::agent::DiscoveryRecord record;
                record.tool = o.id;
                record.version = o.version;
                record.pid = gl::platform::current_pid();
                record.port = port;
                record.token = s.token;
                record.started = gl::core::utc_now_text();
                std::lock_guard lock(s.file_mutex);
                auto w = gl::agent::write_discovery(s.discovery_dir, record);
                if (w) s.announced = true;
                else std::cerr << "gearloft-sample-tool: cannot write discovery file: " << w.error() << "\n";
            }
        }
        s.ioc.run();
    });
    return std::nullopt;
}

void stop_agent(AgentServer& s) {
    s.stopping = true;
    // Open event streams end now rather than at their next keep-alive.
    if (s.calls) gl::agent::close_hub(*s.calls->hub);
    s.ioc.stop();
    if (s.thread.joinable()) s.thread.join();
    beast::error_code closed;
    s.acceptor.close(closed);
    std::lock_guard lock(s.file_mutex);
    // Only this instance's record goes: another may have announced itself since.
    if (s.announced)
        gl::agent::remove_own_discovery(s.discovery_dir, s.id, gl::platform::current_pid(), s.token);
}

}  // namespace

int main(int argc, char** argv) {
    // A client of its agent server that hangs up mid-answer ends that
    // connection, not the tool.
    gl::platform::ignore_broken_pipe();
    Options o = read_options(argc, argv);

    if (!o.record.empty()) write_record(o, argc, argv);

    // Held until the tool ends; the system lets go of it then.
    gl::platform::FileLock held;
    if (!o.hold_file.empty()) {
        auto lock = gl::platform::lock_file(gl::core::path_from_text(o.hold_file), 0);
        if (lock) held = std::move(*lock);
        else std::cerr << "gearloft-sample-tool: cannot hold " << o.hold_file << ": " << lock.error() << "\n";
    }

    gl::sample::FrontOptions front;
    front.background = o.background;
    front.title = o.name;
    front.text = o.name + " " + o.version + (o.agent ? "\nagent mode" : "");
    front.ignore_term = o.ignore_term;
    front.exit_after_ms = o.exit_after_ms;
    gl::sample::prepare_front(argc, argv, front);

    // Never destroyed: detached connection threads may still hold it at exit.
    AgentServer& server = *new AgentServer;
    if (o.agent) {
        if (auto err = start_agent(server, o)) {
            std::cerr << "gearloft-sample-tool: " << *err << "\n";
            return 1;
        }
    }

    gl::sample::run_front(front);

    if (o.agent) stop_agent(server);
    return 0;
}
