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
// Its agent server is the launcher's own (src/agent) under the tool's id,
// with a table of two tools: "sample.echo" and the slow "sample.work" that
// reports progress. So it answers GET /health, /describe and /events?since=N
// and POST /call and /cancel exactly as the launcher does.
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
//   --say TEXT               GEARLOFT_SAMPLE_SAY               write TEXT and a line break to standard output at start
// Every other argument is accepted and ignored (it still appears in the record).
#include "agent/server.hpp"
#include "core/data.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "front.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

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
    std::string say;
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
    o.say = env_or("GEARLOFT_SAMPLE_SAY", "");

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
        else if (a == "--say") value(o.say);
        else if (a == "--announce-delay-ms") { value(v); o.announce_delay_ms = to_long(v, 0); }
        else if (a == "--exit-after-ms") { value(v); o.exit_after_ms = to_long(v, -1); }
        else if (a == "--keepalive-ms") { value(v); o.keepalive_ms = to_long(v, 15000); }
    }
    return o;
}

long own_pid() { return static_cast<long>(gl::platform::current_pid()); }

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

// A whole number argument within [low, high], else `fallback`.
long int_arg(const Json& args, const char* key, long fallback, long low, long high) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_number_integer()) return fallback;
    long v = args[key].get<long>();
    return v < low || v > high ? fallback : v;
}

gl::agent::CallResult echo(const Json& args, const gl::agent::CallContext&) {
    using namespace gl::agent;
    if (!args.is_object() || !args.contains("text") || !args["text"].is_string())
        return error_result(code::kBadArgs, "This call needs a text.", false);
    std::string text = args["text"];
    return text_result(text, Json{{"text", text}});
}

gl::agent::CallResult work(const Json& args, const gl::agent::CallContext& ctx) {
    using namespace gl::agent;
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
}

std::vector<gl::agent::ToolDef> sample_tools() {
    return {
        {
            .name = "sample.echo",
            .title = "Echo a text",
            .description = "Answers the text it was given.",
            .input_schema =
                R"({"type":"object","properties":{"text":{"type":"string","description":"What to answer."}},"required":["text"]})",
            .output_schema = R"({"type":"object","properties":{"text":{"type":"string"}}})",
            .read_only = true,
            .idempotent = true,
            .handler = echo,
        },
        {
            .name = "sample.work",
            .title = "Do slow work",
            .description = "Works through a number of steps, reporting progress after each, and can be cancelled.",
            .input_schema =
                R"({"type":"object","properties":{"steps":{"type":"integer","description":"How many steps, 1 to 100 (5)."},"stepMs":{"type":"integer","description":"Milliseconds per step, 0 to 10000 (100)."}},"required":[]})",
            .output_schema = R"({"type":"object","properties":{"steps":{"type":"integer"}}})",
            .handler = work,
        },
    };
}

// The project's agent server under the tool's id and version, serving the
// two tools above. The discovery file is written from the server's own
// thread after the announce delay, so a slow announcement never holds up
// the window or signal handling.
std::expected<std::shared_ptr<gl::agent::AgentServer>, std::string> start_agent(const Options& o) {
    gl::agent::ServerOptions options;
    options.name = o.id;
    options.version = o.version;
    options.agent_dir = gl::agent::agent_dir(gl::core::resolve_data_paths(), gl::core::env_var("GEARLOFT_AGENT_DIR"));
    options.tools = sample_tools();
    options.keepalive_interval = std::chrono::milliseconds(std::clamp<long>(o.keepalive_ms, 10, 3600000));
    if (o.no_announce) options.announce_after.reset();
    else options.announce_after = std::chrono::milliseconds(std::max<long>(o.announce_delay_ms, 0));
    return gl::agent::start_server(std::move(options));
}

// How long a stopping tool waits for the calls in flight before it ends
// without them.
constexpr auto kStopWait = std::chrono::seconds(2);

}  // namespace

int main(int argc, char** argv) {
    // A client of its agent server that hangs up mid-answer ends that
    // connection, not the tool.
    gl::platform::ignore_broken_pipe();
    Options o = read_options(argc, argv);

    if (!o.record.empty()) write_record(o, argc, argv);
    if (!o.say.empty()) std::cout << o.say << std::endl;

    // Held until the tool ends; the system lets go of it then.
    gl::platform::FileLock held;
    if (!o.hold_file.empty()) {
        auto lock = gl::platform::lock_file(gl::core::path_from_text(o.hold_file), 0);
        if (lock) held = std::move(*lock);
        else std::cerr << "gearloft-sample-tool: cannot hold " << o.hold_file << ": " << lock.error().message << "\n";
    }

    gl::sample::FrontOptions front;
    front.background = o.background;
    front.title = o.name;
    front.text = o.name + " " + o.version + (o.agent ? "\nagent mode" : "");
    front.ignore_term = o.ignore_term;
    front.exit_after_ms = o.exit_after_ms;
    gl::sample::prepare_front(argc, argv, front);

    std::shared_ptr<gl::agent::AgentServer> server;
    if (o.agent) {
        auto started = start_agent(o);
        if (!started) {
            std::cerr << "gearloft-sample-tool: " << started.error() << "\n";
            return 1;
        }
        server = *started;
    }

    gl::sample::run_front(front);

    if (server) {
        // Stopping ends the event streams and removes this instance's own
        // discovery record. A call still running past the wait is cut off
        // with the process, without unwinding under it.
        gl::agent::shutdown_server(*server);
        if (!gl::agent::wait_for_requests(*server, std::chrono::steady_clock::now() + kStopWait)) {
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }
    return 0;
}
