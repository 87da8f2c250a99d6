/*
 * Runs the channel program as a child whose stdout and stderr go to files, and learns all it knows
 * of the child from those files and its exit status. The constructor turns the options into flags,
 * spawns the child and polls stdout.log until its first line names the port. Later lines are
 * parsed afresh on each query for requests, user agents and body sizes. Those queries depend on
 * log_dir, which stop() deletes, so they must come before stop() and give empty lists after it.
 */
#include "support/channel.hpp"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace gl::test {

namespace {

std::string channel_bin() {
#ifdef GEARLOFT_CHANNEL_BIN
    return GEARLOFT_CHANNEL_BIN;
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

std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::string file_text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Starts `argv` with stdout/stderr into files and extra environment entries.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            const fs::path& out, const fs::path& err) {
    posix_spawn_file_actions_t actions;
    // These actions run in the child only, so the test's own descriptors 1 and 2 stay as they are.
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Owns the strings that `env` points into. The pointers are taken only once this vector is
    // complete, because growing it could move the strings and leave them dangling.
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const auto& x : extra_env) {
            auto eq = x.find('=');
            // Comparing eq + 1 characters includes the '=', so "AB=1" replaces an inherited "AB=2"
            // but leaves "ABC=2" alone. Each extra entry must therefore contain a '='.
            if (std::strncmp(*e, x.c_str(), eq + 1) == 0) replaced = true;
        }
        if (!replaced) env_store.emplace_back(*e);
    }
    for (const auto& x : extra_env) env_store.push_back(x);
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno, so rc is what gets
    // translated.
    if (rc != 0) throw std::runtime_error("could not start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

fs::path fresh_dir(const char* prefix) {
    for (int i = 0; i < 100; ++i) {
        fs::path p = fs::temp_directory_path() / (std::string(prefix) + std::to_string(::getpid()) + "-" + random_hex(8));
        std::error_code ec;
        // create_directory returns false for a folder that already exists, so a name clash leads
        // to another random name and the caller gets a folder made by this very call.
        if (fs::create_directory(p, ec)) return p;
    }
    throw std::runtime_error("could not make a temporary folder");
}

}  // namespace

TestCertificate make_test_certificate(const fs::path& dir) {
    fs::create_directories(dir);
    fs::path out = dir / "make-cert.out", err = dir / "make-cert.err";
    pid_t pid = spawn({channel_bin(), "make-cert", "--out", dir.string()}, {}, out, err);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // The exit code means something only after a normal exit, so WIFEXITED comes first; a child
    // killed by a signal counts as a failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("make-cert failed: " + file_text(err));
    return {dir / "cert.pem", dir / "key.pem"};
}

ChannelServer::ChannelServer(ChannelOptions o) : options(std::move(o)) {
    // The made-up key is "test" plus 36 hex digits, 40 characters in all. It is stored back into
    // options so that config() hands clients the same key the child receives.
    if (options.key.empty()) options.key = "test" + random_hex(36);
    log_dir = fresh_dir("gearloft-channel-");
    std::vector<std::string> argv = {channel_bin(), "serve", "--dir", options.folder.string(), "--port", "0"};
    bool https = !options.cert.empty() && !options.cert_key.empty();
    if (https) {
        argv.insert(argv.end(), {"--cert", options.cert.string(), "--cert-key", options.cert_key.string()});
    }
    if (options.delay_ms > 0) argv.insert(argv.end(), {"--delay-ms", std::to_string(options.delay_ms)});
    if (options.rate > 0) argv.insert(argv.end(), {"--rate", std::to_string(options.rate)});
    if (options.status > 0) argv.insert(argv.end(), {"--status", std::to_string(options.status)});
    if (!options.no_length.empty()) argv.insert(argv.end(), {"--no-length", options.no_length});
    if (!options.charset.empty()) argv.insert(argv.end(), {"--charset", options.charset});
    if (options.status_count > 0) argv.insert(argv.end(), {"--status-count", std::to_string(options.status_count)});
    if (options.no_ranges) argv.push_back("--no-ranges");
    if (options.no_etag) argv.push_back("--no-etag");
    if (options.weak_etag) argv.push_back("--weak-etag");
    // 0 is a real value here (cut before the first body byte), so a negative number means off,
    // unlike the options above where 0 does.
    if (options.cut_after >= 0) argv.insert(argv.end(), {"--cut-after", std::to_string(options.cut_after)});
    // The key travels in the environment, not on the command line.
    pid = spawn(argv, {"GEARLOFT_CHANNEL_KEY=" + options.key}, log_dir / "stdout.log", log_dir / "stderr.log");

    // The scheme is part of the prefix, so a child that reports http when https was asked for is
    // not taken as started.
    const std::string prefix = std::string("listening on ") + (https ? "https" : "http") + "://127.0.0.1:";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        auto lines = lines_of(log_dir / "stdout.log");
        if (!lines.empty() && lines[0].rfind(prefix, 0) == 0) {
            port = std::stoi(lines[0].substr(prefix.size()));
            base_url = std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
            return;
        }
        int status = 0;
        // WNOHANG makes this return 0 while the child still runs. Once it returns the pid, the
        // child has been reaped and the number may be reused, so pid is reset before stop() could
        // signal it.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            // Read before stop(), which deletes the log folder.
            std::string err = file_text(log_dir / "stderr.log");
            stop();
            throw std::runtime_error("gearloft-channel exited: " + err);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A constructor that throws never gets its destructor run, so the child and the log folder
    // have to be cleaned up here.
    stop();
    throw std::runtime_error("gearloft-channel did not report its port");
}

ChannelServer::~ChannelServer() { stop(); }

// Resetting pid and clearing log_dir make a second call do nothing, so the destructor may follow
// an explicit stop(). The child is reaped before the folder goes, so it no longer writes there.
void ChannelServer::stop() {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        pid = -1;
    }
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
    // The same condition picks https in the constructor. The certificate is self-signed, so it
    // serves as its own CA.
    if (!options.cert.empty() && !options.cert_key.empty()) c.ca_file = options.cert.string();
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
        // 7 is the length of " agent=". "GET /catalog 200 agent=x" splits into "GET /catalog 200"
        // and "x"; an empty agent gives "".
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
        // Body lines look like "body 512", which yields 512. The " agent=" test keeps out a
        // request line that happens to begin with "body ".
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
