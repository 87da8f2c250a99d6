// gearloft-mcp: a stdio MCP server that forwards to the launcher's agent
// server, or to one suite tool's own agent server, found through their
// discovery files. One JSON-RPC message per line on stdin and stdout; logs
// go to stderr.
//   gearloft-mcp [--tool <gearloft | tool id>] [--autostart] [--background]
#include "agent/server.hpp"
#include "agent_client.hpp"
#include "core/config.hpp"
#include "core/data.hpp"
#include "platform/platform.hpp"
#include "rules.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

extern char** environ;

namespace gl::bridge {
namespace {

constexpr const char* kLauncher = "gearloft";
constexpr int kJsonRpcParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

struct Options {
    std::string target = kLauncher;
    bool autostart = false;
    bool background = false;
};

void log(const std::string& line) { std::cerr << "gearloft-mcp: " << line << std::endl; }

// ---- output ------------------------------------------------------------------

std::mutex out_mutex;

void send(const Json& message) {
    std::string line;
    try {
        line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
        log(std::string("could not write a message: ") + e.what());
        return;
    }
    std::lock_guard lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void answer(const Json& id, Json result) {
    send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void fail(const Json& id, int code, const std::string& message) {
    send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}});
}

// ---- the target ----------------------------------------------------------------

struct Failure {
    std::string message;
};

class Target {
public:
    explicit Target(Options o) : opts_(std::move(o)) {
        dir_ = agent::agent_dir(core::resolve_data_paths(), core::env_var("GEARLOFT_AGENT_DIR"));
    }

    const Options& options() const { return opts_; }

    // The live endpoint of the target, started first when --autostart asks for it.
    std::expected<Endpoint, Failure> endpoint() {
        std::lock_guard lock(mutex_);
        if (cached_ && still_live(*cached_)) return *cached_;
        cached_.reset();
        if (auto ep = live_endpoint(dir_, opts_.target)) return *(cached_ = ep);
        if (!opts_.autostart) return std::unexpected(Failure{not_running_text()});
        auto launcher = launcher_endpoint();
        if (!launcher) return std::unexpected(launcher.error());
        if (opts_.target == kLauncher) return *(cached_ = *launcher);
        auto tool = launch_tool(*launcher);
        if (!tool) return std::unexpected(tool.error());
        return *(cached_ = *tool);
    }

    // Forgets the endpoint after a request to it failed at the transport.
    void forget() {
        std::lock_guard lock(mutex_);
        cached_.reset();
    }

private:
    bool still_live(const Endpoint& ep) {
        auto current = read_discovery(discovery_path(dir_, opts_.target));
        return current && current->pid == ep.pid && current->port == ep.port && current->token == ep.token;
    }

    std::string not_running_text() const {
        if (opts_.target == kLauncher) return "Gearloft is not running; start it and turn on agent access.";
        return opts_.target + " is not running with agent access; start it from Gearloft with agent access on, "
                              "or run this bridge with --autostart.";
    }

    std::expected<Endpoint, Failure> launcher_endpoint() {
        if (auto ep = live_endpoint(dir_, kLauncher)) return *ep;
        auto started = start_launcher();
        if (!started) return std::unexpected(Failure{started.error()});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto ep = live_endpoint(dir_, kLauncher)) return *ep;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return std::unexpected(Failure{
            "Gearloft was started but did not open its agent server within 30 seconds; turn on agent access in "
            "Gearloft's settings and try again."});
    }

    // Starts the launcher beside this program, directly (no shell), with
    // nothing of the bridge's stdio: its output must not reach the client.
    std::expected<void, std::string> start_launcher() {
        auto self = platform::executable_path();
        if (!self) return std::unexpected("Gearloft could not be started: this program's own path is unknown.");
        const fs::path exe = self->parent_path() / (std::string(kLauncher) + platform::exe_suffix());
        std::error_code ec;
        if (!fs::is_regular_file(exe, ec))
            return std::unexpected("Gearloft is not running and was not found at " + core::path_text(exe) +
                                   "; start it and turn on agent access.");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Its own session: the launcher outlives the client that started the bridge.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        const std::string program = exe.string();
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) return std::unexpected("Gearloft could not be started: " + platform::os_error_text(rc));
        log("started " + program + " as pid " + std::to_string(pid));
        // Reap it should it end while the bridge still runs.
        std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
        return {};
    }

    // Asks the launcher to start the target tool with agent access and
    // answers the tool's endpoint at the port the launcher reported.
    std::expected<Endpoint, Failure> launch_tool(const Endpoint& launcher) {
        Json body = Json::object();
        body["id"] = "mcp-launch-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
        body["tool"] = "tool.launch";
        body["args"] = Json{{"id", opts_.target}, {"agent", true}, {"background", opts_.background}};
        auto reply = request(launcher, "POST", "/call", core::dump_compact(body), 0);
        if (!reply) return std::unexpected(Failure{"Gearloft did not answer tool.launch: " + reply.error()});
        auto parsed = core::parse_json(reply->body);
        if (!parsed || !parsed->is_object())
            return std::unexpected(Failure{"Gearloft answered tool.launch with something that is not JSON."});
        const Json& r = *parsed;
        if (!r.value("ok", false)) {
            std::string message = "Gearloft could not start " + opts_.target + ".";
            if (r.contains("error") && r["error"].is_object() && r["error"].contains("message") &&
                r["error"]["message"].is_string())
                message = r["error"]["message"].get<std::string>();
            return std::unexpected(Failure{message});
        }
        std::uint64_t port = 0;
        if (r.contains("structured") && r["structured"].is_object() && r["structured"].contains("port") &&
            r["structured"]["port"].is_number_unsigned())
            port = r["structured"]["port"].get<std::uint64_t>();
        auto ep = live_endpoint(dir_, opts_.target);
        if (!ep) return std::unexpected(Failure{opts_.target + " was started but its agent server is not reachable."});
        if (port != 0 && ep->port != port)
            return std::unexpected(Failure{opts_.target + " reported port " + std::to_string(port) +
                                           " but its discovery file names port " + std::to_string(ep->port) + "."});
        return *ep;
    }

    Options opts_;
    fs::path dir_;
    std::mutex mutex_;
    std::optional<Endpoint> cached_;
};

// ---- the bridge --------------------------------------------------------------------

struct InFlight {
    std::string call_id;  // empty until the call was posted
    bool cancelled = false;
};

class Bridge {
public:
    explicit Bridge(Options o) : target_(std::move(o)) {}

    void handle_line(const std::string& line) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) return;
        auto parsed = core::parse_json(line);
        if (!parsed) return fail(nullptr, kJsonRpcParseError, "Parse error: " + parsed.error());
        const Json& msg = *parsed;
        if (!msg.is_object()) return fail(nullptr, kInvalidRequest, "Invalid Request: send one JSON-RPC object per line.");
        const bool has_id = msg.contains("id");
        Json id = has_id ? msg["id"] : Json();
        if (has_id && !id.is_string() && !id.is_number_integer())
            return fail(nullptr, kInvalidRequest, "Invalid Request: the id must be a string or an integer.");
        if (!msg.contains("method")) {
            // A response to a request of ours; the bridge sends none, so it is dropped.
            if (has_id && (msg.contains("result") || msg.contains("error"))) return;
            return fail(id, kInvalidRequest, "Invalid Request: the message has no method.");
        }
        if (!msg["method"].is_string()) return fail(id, kInvalidRequest, "Invalid Request: the method must be a string.");
        const std::string method = msg["method"].get<std::string>();
        const Json params = msg.contains("params") ? msg["params"] : Json::object();
        if (!has_id) return notification(method, params);
        if (!params.is_object() && !params.is_array())
            return fail(id, kInvalidRequest, "Invalid Request: params must be an object.");

        if (method == "initialize") return answer(id, initialize(params));
        if (method == "ping") return answer(id, Json::object());
        if (method == "tools/list" || method == "tools/call") {
            std::lock_guard lock(mutex_);
            ++active_;
            std::thread([this, id, method, params] {
                if (method == "tools/list") tools_list(id);
                else tools_call(id, params);
                std::lock_guard done(mutex_);
                --active_;
                idle_.notify_all();
            }).detach();
            return;
        }
        fail(id, kMethodNotFound, "Method not found: " + method);
    }

    // Stdin closed: the calls still running are cancelled and the bridge ends.
    void finish() {
        std::vector<std::string> running;
        {
            std::lock_guard lock(mutex_);
            for (auto& [key, call] : in_flight_)
                if (!call.call_id.empty()) running.push_back(call.call_id);
        }
        for (const auto& call_id : running) post_cancel(call_id);
        // Requests already read get their answers, unless their agent
        // server keeps them past this grace.
        std::unique_lock lock(mutex_);
        idle_.wait_for(lock, std::chrono::seconds(5), [this] { return active_ == 0; });
    }

private:
    Json initialize(const Json& params) {
        Json result = Json::object();
        result["protocolVersion"] = choose_protocol_version(params.is_object() ? params.value("protocolVersion", Json()) : Json());
        result["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
        result["serverInfo"] = Json{{"name", "gearloft-mcp"}, {"version", config::kVersion}};
        const auto& t = target_.options().target;
        result["instructions"] =
            t == kLauncher
                ? "These tools drive the Gearloft launcher: list the catalog, install, update, launch and quit its "
                  "tools, and check their status. Long calls report progress; a \"busy\" error means retry shortly."
                : "These tools drive " + t + " through its own agent server, started by Gearloft with agent access.";
        return result;
    }

    void notification(const std::string& method, const Json& params) {
        if (method != "notifications/cancelled" || !params.is_object() || !params.contains("requestId")) return;
        const std::string key = params["requestId"].dump();
        std::string call_id;
        {
            std::lock_guard lock(mutex_);
            auto it = in_flight_.find(key);
            if (it == in_flight_.end()) return;
            it->second.cancelled = true;
            call_id = it->second.call_id;
        }
        if (!call_id.empty()) post_cancel(call_id);
    }

    void post_cancel(const std::string& call_id) {
        auto ep = target_.endpoint();
        if (!ep) return;
        auto reply = request(*ep, "POST", "/cancel", core::dump_compact(Json{{"id", call_id}}), 5000);
        if (!reply) log("could not cancel " + call_id + ": " + reply.error());
    }

    // The target's /describe tools, and the name table they give.
    std::expected<std::pair<Json, NameTable>, std::string> describe() {
        auto ep = target_.endpoint();
        if (!ep) return std::unexpected(ep.error().message);
        auto reply = request(*ep, "GET", "/describe", std::nullopt, 10000);
        if (!reply) {
            target_.forget();
            return std::unexpected("The agent server of " + target_.options().target + " did not answer: " + reply.error());
        }
        auto parsed = core::parse_json(reply->body);
        if (reply->status != 200 || !parsed || !parsed->is_object() || !parsed->contains("tools") ||
            !(*parsed)["tools"].is_array())
            return std::unexpected("The agent server of " + target_.options().target +
                                   " answered /describe with HTTP " + std::to_string(reply->status) + ".");
        Json tools = (*parsed)["tools"];
        std::vector<std::string> names;
        for (const auto& t : tools)
            if (t.is_object() && t.contains("name") && t["name"].is_string()) names.push_back(t["name"].get<std::string>());
        NameTable table = build_name_table(names);
        {
            std::lock_guard lock(mutex_);
            names_ = table;
        }
        return std::pair{std::move(tools), std::move(table)};
    }

    void tools_list(const Json& id) {
        auto described = describe();
        if (!described) return fail(id, kInternalError, described.error());
        Json list = Json::array();
        for (const auto& t : described->first) {
            if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
            list.push_back(list_entry(t, described->second.to_client.at(t["name"].get<std::string>())));
        }
        answer(id, Json{{"tools", list}});
    }

    std::optional<std::string> agent_name(const std::string& client_name) {
        std::lock_guard lock(mutex_);
        if (!names_) return std::nullopt;
        auto it = names_->to_agent.find(client_name);
        if (it == names_->to_agent.end()) return std::nullopt;
        return it->second;
    }

    void tools_call(const Json& id, const Json& params) {
        if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
            return fail(id, kInvalidParams, "Invalid params: tools/call needs a tool name.");
        const std::string name = params["name"].get<std::string>();
        Json arguments = params.value("arguments", Json::object());
        if (arguments.is_null()) arguments = Json::object();
        if (!arguments.is_object()) return fail(id, kInvalidParams, "Invalid params: arguments must be an object.");
        Json progress_token;
        if (params.contains("_meta") && params["_meta"].is_object() && params["_meta"].contains("progressToken"))
            progress_token = params["_meta"]["progressToken"];

        auto tool = agent_name(name);
        if (!tool) {
            // The names are learnt from /describe; a client may call before listing.
            auto described = describe();
            if (!described) return answer(id, error_call_result(described.error()));
            tool = agent_name(name);
        }
        if (!tool) return fail(id, kInvalidParams, "Unknown tool: " + name);

        auto ep = target_.endpoint();
        if (!ep) return answer(id, error_call_result(ep.error().message));

        const std::string key = id.dump();
        const std::string call_id = fresh_call_id();
        {
            std::lock_guard lock(mutex_);
            if (in_flight_.contains(key)) return fail(id, kInvalidRequest, "Invalid Request: request id " + key + " is already in use.");
            in_flight_[key] = InFlight{call_id, false};
        }

        std::atomic<bool> stop{false};
        std::thread follower;
        if (progress_token.is_string() || progress_token.is_number_integer()) {
            std::mutex m;
            std::condition_variable cv;
            bool open = false;
            follower = std::thread([&, ep = *ep] {
                double last = -1;
                follow_events(
                    ep, last_seq_.load(), stop,
                    [&] {
                        std::lock_guard l(m);
                        open = true;
                        cv.notify_all();
                    },
                    [&](const Json& event) { forward_progress(event, call_id, progress_token, last); });
            });
            // Wait until the stream is subscribed, so no event of this call is missed.
            std::unique_lock l(m);
            cv.wait(l, [&] { return open; });
        }

        Json body = Json::object();
        body["id"] = call_id;
        body["tool"] = *tool;
        body["args"] = arguments;
        auto reply = request(*ep, "POST", "/call", core::dump_compact(body), 0);
        stop = true;
        if (follower.joinable()) follower.join();

        bool cancelled;
        {
            std::lock_guard lock(mutex_);
            cancelled = in_flight_[key].cancelled;
            in_flight_.erase(key);
        }
        // A cancelled request gets no answer.
        if (cancelled) return;
        if (!reply) {
            target_.forget();
            return answer(id, error_call_result("The agent server of " + target_.options().target +
                                                " did not answer the call: " + reply.error()));
        }
        auto parsed = core::parse_json(reply->body);
        if (!parsed)
            return answer(id, error_call_result("The agent server answered HTTP " + std::to_string(reply->status) +
                                                " without a JSON body."));
        answer(id, call_result(*parsed));
    }

    void forward_progress(const Json& event, const std::string& call_id, const Json& token, double& last) {
        if (event.contains("seq") && event["seq"].is_number_unsigned()) {
            const auto seq = event["seq"].get<std::uint64_t>();
            auto seen = last_seq_.load();
            while (seq > seen && !last_seq_.compare_exchange_weak(seen, seq)) {
            }
        }
        if (event.value("kind", "") != "progress" || !event.contains("callId") || event["callId"] != call_id) return;
        if (!event.contains("pct") || !event["pct"].is_number()) return;
        const double pct = event["pct"].get<double>();
        // Progress must increase from one notification to the next.
        if (pct <= last) return;
        last = pct;
        Json p = Json::object();
        p["progressToken"] = token;
        p["progress"] = pct;
        p["total"] = 100;
        if (event.contains("message") && event["message"].is_string()) p["message"] = event["message"];
        send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", p}});
    }

    std::string fresh_call_id() {
        static const std::string prefix = [] {
            std::random_device rd;
            return "mcp-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000) + "-";
        }();
        return prefix + std::to_string(++next_call_);
    }

    Target target_;
    std::mutex mutex_;
    std::map<std::string, InFlight> in_flight_;  // by the request id's JSON text
    std::optional<NameTable> names_;
    std::size_t active_ = 0;  // requests being answered on their own threads
    std::condition_variable idle_;
    std::atomic<std::uint64_t> last_seq_{0};
    std::atomic<std::uint64_t> next_call_{0};
};

std::expected<Options, std::string> parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tool") {
            if (i + 1 >= argc || std::string(argv[i + 1]).empty()) return std::unexpected("--tool needs a target: gearloft or a tool id");
            o.target = argv[++i];
        } else if (a == "--autostart") {
            o.autostart = true;
        } else if (a == "--background") {
            o.background = true;
        } else {
            return std::unexpected("unknown argument " + a);
        }
    }
    return o;
}

}  // namespace
}  // namespace gl::bridge

int main(int argc, char** argv) {
    using namespace gl::bridge;
    auto opts = parse_args(argc, argv);
    if (!opts) {
        log(opts.error() + "\nusage: gearloft-mcp [--tool <gearloft | tool id>] [--autostart] [--background]");
        return 2;
    }
    Bridge bridge(*opts);
    std::string line;
    while (std::getline(std::cin, line)) bridge.handle_line(line);
    bridge.finish();
    // Calls still waiting on their agent server are not waited for.
    std::fflush(stdout);
    std::_Exit(0);
}
