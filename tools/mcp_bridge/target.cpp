#include "target.hpp"

#include "agent/loopback.hpp"
#include "agent/server.hpp"
#include "core/data.hpp"
#include "output.hpp"
#include "platform/platform.hpp"

#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace gl::mcp_bridge {

namespace {

using namespace std::chrono_literals;

// How long a started launcher may take to open its agent server, and how
// long a bridge waits for another bridge that is starting one.
constexpr auto kLauncherStartLimit = 30s;
constexpr int kStartLockWaitMs = 45000;
// tool.launch waits for the tool's agent port itself; this only bounds a
// launcher that never answers.
constexpr auto kToolLaunchLimit = 180s;

// The last lines of the started launcher's error output, for the message
// that says why it ended.
std::string log_tail(const fs::path& file) {
    auto text = platform::read_regular_file(file, 1 << 20);
    if (!text) return "";
    const std::string t = core::utf8_sanitize(*text);
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < t.size()) {
        auto nl = t.find('\n', at);
        if (nl == std::string::npos) nl = t.size();
        std::string line = t.substr(at, nl - at);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
        at = nl + 1;
    }
    constexpr std::size_t kLines = 5, kMax = 1500;
    std::string tail;
    for (std::size_t i = lines.size() > kLines ? lines.size() - kLines : 0; i < lines.size(); ++i)
        tail += (tail.empty() ? "" : "\n") + lines[i];
    if (tail.size() > kMax) tail = "..." + tail.substr(tail.size() - kMax);
    return tail;
}

std::expected<void, std::string> ensure_agent_dir(const fs::path& dir) {
    if (dir.has_parent_path())
        if (auto made = platform::create_dirs_with_mode(dir.parent_path(), 0755); !made)
            return std::unexpected("Could not create " + core::path_text(dir.parent_path()) + ": " + made.error());
    if (auto made = platform::create_private_dir(dir); !made)
        return std::unexpected("Could not create " + core::path_text(dir) + ": " + made.error());
    return {};
}

}  // namespace

Target::Target(Options o) : opts_(std::move(o)) {
    dir_ = agent::agent_dir(core::resolve_data_paths(), core::env_var("GEARLOFT_AGENT_DIR"));
}

std::optional<DiscoveryRecord> Target::cached() {
    std::lock_guard lock(mutex_);
    if (!cached_) return std::nullopt;
    // The file still names this server: a launcher that restarted wrote another.
    auto current = read_discovery(discovery_path(dir_, opts_.target));
    if (current && current->pid == cached_->pid && current->port == cached_->port && current->token == cached_->token)
        return cached_;
    cached_.reset();
    return std::nullopt;
}

void Target::forget() {
    std::lock_guard lock(mutex_);
    cached_.reset();
}

std::expected<DiscoveryRecord, std::string> Target::record() {
    if (auto ep = cached()) return *ep;
    std::lock_guard starting(start_mutex_);
    if (auto ep = cached()) return *ep;  // another call of this bridge found it meanwhile
    std::optional<DiscoveryRecord> found = live_record(dir_, opts_.target);
    if (!found) {
        if (!opts_.autostart) return std::unexpected(not_running_text());
        auto launcher = launcher_record();
        if (!launcher) return std::unexpected(launcher.error());
        if (opts_.target == core::kProgramName) {
            found = *launcher;
        } else {
            auto tool = launch_tool(*launcher);
            if (!tool) return std::unexpected(tool.error());
            found = *tool;
        }
    }
    std::lock_guard lock(mutex_);
    cached_ = found;
    return *found;
}

std::string Target::not_running_text() const {
    if (opts_.target == core::kProgramName) return "Gearloft is not running; start it and turn on agent access.";
    return opts_.target + " is not running with agent access; start it from Gearloft with agent access on, "
                          "or run this bridge with --autostart.";
}

std::expected<DiscoveryRecord, std::string> Target::launcher_record() {
    if (auto ep = live_record(dir_, core::kProgramName)) return *ep;
    if (auto made = ensure_agent_dir(dir_); !made) return std::unexpected(made.error());
    // Clients start every registered bridge at once: the first to hold the
    // lock starts the launcher, the others then find it running.
    auto lock = platform::lock_file(dir_ / "autostart.lock", kStartLockWaitMs);
    if (!lock)
        return std::unexpected("Gearloft could not be started: another start did not finish (" + lock.error().message + ").");
    if (auto ep = live_record(dir_, core::kProgramName)) return *ep;
    return start_launcher();
}

// Starts the launcher beside this program, detached from the client: a
// session of its own, nothing on stdin and stdout, its error output in a
// small log in the agent folder (replaced at each start). It is watched
// until its discovery file appears; if it fails first, the answer says why
// at once with the last lines of that log. One that ends with 0 has handed
// over to a launcher already running on the data folder (one that had no
// agent server yet, or was between two discovery files): the wait for the
// discovery file goes on.
std::expected<DiscoveryRecord, std::string> Target::start_launcher() {
    auto self = platform::executable_path();
    if (!self) return std::unexpected(std::string("Gearloft could not be started: this program's own path is unknown."));
    const fs::path exe = self->parent_path() / (std::string(core::kProgramName) + platform::exe_suffix());
    std::error_code ec;
    if (!fs::is_regular_file(exe, ec))
        return std::unexpected("Gearloft is not running and was not found at " + core::path_text(exe) +
                               "; start it and turn on agent access.");
    const fs::path log_file = dir_ / "launcher.log";
    platform::StartRequest request;
    request.program = exe;
    request.null_input = true;
    request.null_output = true;
    request.error_file = log_file;
    auto child = platform::start_child(request);
    if (!child) return std::unexpected("Gearloft could not be started: " + child.error());
    log("started " + core::path_text(exe) + " as pid " + std::to_string(child->pid));

    const auto deadline = std::chrono::steady_clock::now() + kLauncherStartLimit;
    bool handed_over = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto ep = live_record(dir_, core::kProgramName)) return *ep;
        if (handed_over) {
            std::this_thread::sleep_for(50ms);
            continue;
        }
        if (auto code = platform::wait_child_exit_for(*child->exit, 50)) {
            if (auto ep = live_record(dir_, core::kProgramName)) return *ep;
            if (*code == 0) {
                handed_over = true;
                log("the started launcher handed over to the one already running; waiting for its agent server");
                continue;
            }
            std::string why = log_tail(log_file);
            return std::unexpected("Gearloft ended (exit code " + std::to_string(*code) +
                                   ") before its agent server started" + (why.empty() ? "." : ": " + why));
        }
    }
    std::string said = log_tail(log_file);
    const std::string what = handed_over ? "Gearloft is running but did not open its agent server within 30 seconds"
                                         : "Gearloft was started but did not open its agent server within 30 seconds";
    return std::unexpected(what + "; check that agent access is on in Gearloft's settings." +
                           (said.empty() ? std::string() : " Its output: " + said));
}

// Asks the launcher to start the target tool with agent access and answers
// the tool's record at the port the launcher reported.
std::expected<DiscoveryRecord, std::string> Target::launch_tool(const DiscoveryRecord& launcher) {
    Json body = Json::object();
    body["id"] = "mcp-launch-" + std::to_string(platform::current_pid()) + "-" + std::to_string(std::random_device{}());
    body["tool"] = "tool.launch";
    body["args"] = Json{{"id", opts_.target}, {"agent", true}, {"background", opts_.background}};
    auto reply = agent::loopback_request(launcher.port, launcher.token, "POST", "/call", core::dump_compact(body), 2s,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(kToolLaunchLimit));
    if (!reply) return std::unexpected("Gearloft did not answer tool.launch: " + reply.error());
    auto parsed = core::parse_json(reply->body);
    if (!parsed || !parsed->is_object())
        return std::unexpected("Gearloft answered tool.launch with HTTP " + std::to_string(reply->status) +
                               " and no JSON object.");
    const Json& r = *parsed;
    const auto ok = r.find("ok");
    if (ok == r.end() || !ok->is_boolean() || !ok->get<bool>()) {
        std::string message = "Gearloft could not start " + opts_.target + ".";
        const auto err = r.find("error");
        if (err != r.end() && err->is_object()) {
            const auto m = err->find("message");
            if (m != err->end() && m->is_string()) message = m->get<std::string>();
        }
        return std::unexpected(message);
    }
    std::uint64_t port = 0;
    const auto structured = r.find("structured");
    if (structured != r.end() && structured->is_object()) {
        const auto p = structured->find("port");
        if (p != structured->end() && p->is_number_unsigned()) port = p->get<std::uint64_t>();
    }
    auto ep = live_record(dir_, opts_.target);
    if (!ep) return std::unexpected(opts_.target + " was started but its discovery file is not there.");
    if (port != 0 && ep->port != port)
        return std::unexpected(opts_.target + " reported port " + std::to_string(port) +
                               " but its discovery file names port " + std::to_string(ep->port) + ".");
    return *ep;
}

}  // namespace gl::mcp_bridge
