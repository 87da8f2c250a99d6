/*
 * Runs the channel program as a child process and learns about it through the files its output
 * goes to. The constructor turns ChannelOptions into command-line arguments, starts the child and
 * polls stdout.log until the first line names the port; from then on the same file serves as the
 * request log that requests(), user_agents() and bodies() parse anew on each call. stop() ends the
 * child and deletes those logs, so results have to be read before it. make_test_certificate() uses
 * the same program for a single run that ends by itself.
 */
#include "support/channel.hpp"

#include "core/util.hpp"

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace gl::test {

namespace {

// Without the macro this still compiles, and the error appears only when a test tries to start the
// program.
fs::path channel_bin() {
#ifdef GEARLOFT_CHANNEL_BIN
    return core::path_from_text(GEARLOFT_CHANNEL_BIN);
#else
    throw std::runtime_error("gearloft-channel is not part of this build");
#endif
}

std::string random_hex(std::size_t n) {
    std::random_device rd;
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += hex[rd() % 16];
    return s;
}

// A file that can't be opened gives an empty list, which lets the constructor poll before any
// output exists. A trailing carriage return is removed so that both line-ending styles parse
// alike.
std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

std::string file_text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Starts the channel program with `args`, its standard output and error
// into files, and extra environment entries.
platform::StartedChild start(const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& env, const fs::path& out,
                             const fs::path& err) {
    platform::StartRequest request;
    request.program = channel_bin();
    request.args = args;
    request.env = env;
    // The child gets no input from the test's own terminal or pipe.
    request.null_input = true;
    request.output_file = out;
    request.error_file = err;
    auto started = platform::start_child(request);
    if (!started) throw std::runtime_error("could not start " + core::path_text(request.program) + ": " + started.error());
    return std::move(*started);
}

// create_directory returns false both for a name that already exists and for an error, so either
// leads to another random name, up to 100 tries. Only a folder made by this very call is returned,
// so two servers never share logs.
fs::path fresh_dir(const char* prefix) {
    for (int i = 0; i < 100; ++i) {
        fs::path p = fs::temp_directory_path() /
                     (std::string(prefix) + std::to_string(platform::current_pid()) + "-" + random_hex(8));
        std::error_code ec;
        if (fs::create_directory(p, ec)) return p;
    }
    throw std::runtime_error("could not make a temporary folder");
}

}  // namespace

TestCertificate make_test_certificate(const fs::path& dir) {
    fs::create_directories(dir);
    fs::path out = dir / "make-cert.out", err = dir / "make-cert.err";
    auto child = start({"make-cert", "--out", core::path_text(dir)}, {}, out, err);
    // The exit code is read only after this wait, which has no time limit.
    platform::wait_child_exit(*child.exit);
    if (child.exit->code != 0) throw std::runtime_error("make-cert failed: " + file_text(err));
    return {dir / "cert.pem", dir / "key.pem"};
}

// A destructor doesn't run for an object whose constructor threw, so the failure paths after the
// start call stop() themselves before throwing.
ChannelServer::ChannelServer(ChannelOptions o) : options(std::move(o)) {
    // Stored back into options because config() hands the same key to the client. A generated key
    // has 4 + 36 = 40 characters.
    if (options.key.empty()) options.key = "test" + random_hex(36);
    log_dir = fresh_dir("gearloft-channel-");
    std::vector<std::string> args = {"serve", "--dir", core::path_text(options.folder), "--port", "0"};
    // config() applies the same test before naming a CA file; the two conditions must stay in
    // step.
    bool https = !options.cert.empty() && !options.cert_key.empty();
    if (https) {
        args.insert(args.end(),
                    {"--cert", core::path_text(options.cert), "--cert-key", core::path_text(options.cert_key)});
    }
    if (options.delay_ms > 0) args.insert(args.end(), {"--delay-ms", std::to_string(options.delay_ms)});
    if (options.rate > 0) args.insert(args.end(), {"--rate", std::to_string(options.rate)});
    if (options.status > 0) args.insert(args.end(), {"--status", std::to_string(options.status)});
    if (!options.no_length.empty()) args.insert(args.end(), {"--no-length", options.no_length});
    if (!options.charset.empty()) args.insert(args.end(), {"--charset", options.charset});
    if (options.status_count > 0) args.insert(args.end(), {"--status-count", std::to_string(options.status_count)});
    if (options.no_ranges) args.push_back("--no-ranges");
    if (options.no_etag) args.push_back("--no-etag");
    if (options.weak_etag) args.push_back("--weak-etag");
    // Tested with >= 0, unlike the options above, because cutting after 0 bytes is a valid
    // request; -1 means no cut.
    if (options.cut_after >= 0) args.insert(args.end(), {"--cut-after", std::to_string(options.cut_after)});
    // The key travels in the environment, not on the command line.
    child = start(args, {{"GEARLOFT_CHANNEL_KEY", options.key}}, log_dir / "stdout.log", log_dir / "stderr.log");

    const std::string prefix = std::string("listening on ") + (https ? "https" : "http") + "://127.0.0.1:";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        auto lines = lines_of(log_dir / "stdout.log");
        if (!lines.empty() && lines[0].rfind(prefix, 0) == 0) {
            port = std::stoi(lines[0].substr(prefix.size()));
            // Wine never matches a certificate's IP-address name: there the
            // certificate's DNS name is the host.
#ifdef _WIN32
            const char* host = https ? "localhost" : "127.0.0.1";
#else
            const char* host = "127.0.0.1";
#endif
            base_url = std::string(https ? "https" : "http") + "://" + host + ":" + std::to_string(port);
            return;
        }
        // A zero timeout only asks whether the child has ended, so an early exit is reported at
        // the next poll instead of after 15 seconds.
        if (platform::wait_child_exit_for(*child.exit, 0)) {
            // Resets the pid to 0, so stop() below neither signals nor waits and just removes the
            // logs.
            child = {};
            // Has to be read before stop(), which deletes the folder holding it.
            std::string err = file_text(log_dir / "stderr.log");
            stop();
            throw std::runtime_error("gearloft-channel exited: " + err);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    throw std::runtime_error("gearloft-channel did not report its port");
}

ChannelServer::~ChannelServer() { stop(); }

void ChannelServer::stop() {
    if (child.pid > 0) {
#ifdef _WIN32
        constexpr bool force = true;
#else
        constexpr bool force = false;
#endif
        // The signal is skipped when the child is already known to have ended; the wait below runs
        // in both cases.
        if (!platform::wait_child_exit_for(*child.exit, 0)) (void)platform::signal_process(child.pid, force);
        platform::wait_child_exit(*child.exit);
        child = {};
    }
    // An empty log_dir marks the logs as gone: a second stop() skips this block, and the log
    // readers return empty lists.
    if (!log_dir.empty()) {
        std::error_code ec;
        fs::remove_all(log_dir, ec);
        log_dir.clear();
    }
}

core::ChannelConfig ChannelServer::config() const {
    core::ChannelConfig c;
    c.base_url = base_url;
    c.access_key = options.key;
    if (!options.cert.empty() && !options.cert_key.empty()) c.ca_file = core::path_text(options.cert);
    return c;
}

namespace {

// Request lines of the server's log, split at " agent=" into the request and its user agent.
std::vector<std::pair<std::string, std::string>> request_lines(const fs::path& log_dir) {
    if (log_dir.empty()) return {};
    auto lines = lines_of(log_dir / "stdout.log");
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto at = lines[i].find(" agent=");
        if (at == std::string::npos) continue;  // not a request (a failed TLS handshake)
        // " agent=" is 7 characters long. "GET /catalog 200 agent=x" splits into "GET /catalog
        // 200" and "x"; only the first occurrence splits, so the same text inside an agent stays
        // there.
        out.emplace_back(lines[i].substr(0, at), lines[i].substr(at + 7));
    }
    return out;
}

}  // namespace

std::vector<std::string> ChannelServer::requests() const {
    std::vector<std::string> out;
    for (auto& [request, agent] : request_lines(log_dir)) out.push_back(request);
    return out;
}

// Same order as requests(), since both walk request_lines(): entry i of one belongs to entry i of
// the other while the log is unchanged.
std::vector<std::string> ChannelServer::user_agents() const {
    std::vector<std::string> out;
    for (auto& [request, agent] : request_lines(log_dir)) out.push_back(agent);
    return out;
}

std::vector<std::uint64_t> ChannelServer::bodies() const {
    std::vector<std::uint64_t> out;
    if (log_dir.empty()) return out;
    auto lines = lines_of(log_dir / "stdout.log");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // A body line has the form "body 1024" and carries no agent field; a line with both is a
        // request and is left to request_lines(). The number begins at offset 5.
        if (lines[i].rfind("body ", 0) != 0 || lines[i].find(" agent=") != std::string::npos) continue;
        out.push_back(std::stoull(lines[i].substr(5)));
    }
    return out;
}

std::uint64_t ChannelServer::body_bytes() const {
    std::uint64_t sum = 0;
    for (auto b : bodies()) sum += b;
    return sum;
}

}  // namespace gl::test
