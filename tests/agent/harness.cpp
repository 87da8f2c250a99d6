/*
 * Talks HTTP/1.1 to an agent server over loopback sockets and gives it tools whose calls a test
 * can hold and release. RunningServer starts the server in its own folder; its get and post add
 * the bearer token and go through http_request, which sends over a Socket, reads until the peer
 * closes and hands the bytes to parse_reply. Calls of the probe tools reach Probe::run on the
 * server's side, while the test steers and watches them through the same Probe; its one mutex
 * guards the log and both id sets, and its condition variable wakes both sides. The remaining
 * helpers check file access, start child processes and list threads by name.
 */
#include "harness.hpp"

#ifdef _WIN32
#include "platform/windows/dacl.hpp"

#include <tlhelp32.h>
#else
#include <sys/stat.h>

#include <fstream>
#endif

#include <stdexcept>
#include <thread>

namespace gl::test {

Socket::Socket(std::uint16_t port, const char* source) {
    fd = net::tcp_socket();
    if (fd == net::kNoSocket) throw std::runtime_error("socket");
    net::set_timeouts(fd, 60);
    // The source address has to be bound before the connect, which would otherwise pick one
    // itself; port 0 leaves the port to the system.
    if (source && !net::bind_to(fd, source, 0)) throw std::runtime_error("bind");
    if (!net::connect_loopback(fd, port)) throw std::runtime_error("connect");
}

Socket::~Socket() { net::close(fd); }

bool Socket::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // One send may take just part of the bytes, so the sent part is cut off and the rest tried
        // again. On false, some bytes may already have gone out.
        long n = net::send_some(fd, bytes);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Socket::shutdown_send() { net::shutdown_send(fd); }

std::string Socket::read_to_end() {
    std::string out;
    char buf[65536];
    for (;;) {
        long n = net::receive_some(fd, buf, sizeof buf);
        // A close, an error and a time-out all end here, with what came so far. The caller has to
        // tell from the bytes whether the answer is whole.
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Does a single receive, so a message can come back in pieces and a caller looking for a text has
// to gather them in a loop. An error gives the same empty string as a closed connection.
std::string Socket::read_some(std::size_t n) {
    std::string out(n, '\0');
    long got = net::receive_some(fd, out.data(), n);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
}

net::Handle listen_loopback(std::uint16_t& port) {
    net::Handle fd = net::tcp_socket();
    if (fd == net::kNoSocket || !net::bind_to(fd, "127.0.0.1", 0) || !net::listen_on(fd, 16))
        throw std::runtime_error("listen");
    // The bind asked for port 0, so the real number is known only now and has to be read back from
    // the socket.
    port = net::local_port(fd);
    return fd;
}

SilentListener::SilentListener() { fd = listen_loopback(port); }

SilentListener::~SilentListener() { net::close(fd); }

std::uint16_t refusing_port() {
    SilentListener l;
    // The return value is copied before `l` is destroyed, so the listener is closed by the time
    // the caller gets the port.
    return l.port;
}

std::string private_problem(const fs::path& path) {
#ifdef _WIN32
    return private_access_problem(path, system_keeps_access_lists(path.parent_path()));
#else
    // stat follows symbolic links, so the mode checked is that of the target.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "cannot be read";
    const unsigned want = S_ISDIR(st.st_mode) ? 0700u : 0600u;
    const unsigned mode = st.st_mode & 0777;
    // The mode is printed in decimal and then in octal: a file with 0644 is 6*64 + 4*8 + 4 = 420
    // and gives "mode 420 (octal 644)".
    return mode == want ? "" : "mode " + std::to_string(mode) + " (octal " + [&] {
        char text[8];
        std::snprintf(text, sizeof text, "%o", mode);
        return std::string(text);
    }() + ")";
#endif
}

platform::StartedChild start_for(int ms) {
    platform::StartRequest r;
    r.program = GEARLOFT_SAMPLE_TOOL_BIN;
    r.args = {"--background", "--exit-after-ms", std::to_string(ms)};
    r.null_input = true;
    r.null_output = true;
    auto started = platform::start_child(r);
    if (!started) throw std::runtime_error("cannot start the sample tool: " + started.error());
    return *started;
}

std::uint32_t gone_pid() {
    auto child = start_for(0);
    // Without this wait the caller could get the pid of a process that is still running.
    platform::wait_child_exit(*child.exit);
    return static_cast<std::uint32_t>(child.pid);
}

std::set<std::string> threads_named(const std::string& name) {
    std::set<std::string> ids;
#ifdef _WIN32
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    static const auto get = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    // An empty set can therefore also mean that this Windows has no GetThreadDescription, not just
    // that no thread bears the name.
    if (!get) return ids;
    // A thread snapshot covers the whole system whatever process id is passed, hence the owner
    // check in the loop.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    const std::wstring wanted(name.begin(), name.end());
    for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        // A thread may have ended since the snapshot; it is passed over.
        if (!thread) continue;
        PWSTR text = nullptr;
        if (SUCCEEDED(get(thread, &text)) && text) {
            if (wanted == text) ids.insert(std::to_string(entry.th32ThreadID));
            // GetThreadDescription allocates the text, and its caller has to free it with
            // LocalFree.
            LocalFree(text);
        }
        CloseHandle(thread);
    }
    CloseHandle(snap);
#else
    // Linux keeps one folder per thread here, named by thread id. The kernel cuts thread names to
    // 15 characters, so a longer `name` finds nothing.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ids.insert(task.path().filename().string());
    }
#endif
    return ids;
}

Reply parse_reply(const std::string& bytes) {
    Reply r;
    auto head_end = bytes.find("\r\n\r\n");
    // Bytes without a complete head, or not starting with HTTP/1.1, leave the status at 0, which a
    // test can tell from a real answer.
    if (head_end == std::string::npos || bytes.compare(0, 9, "HTTP/1.1 ") != 0) return r;
    // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
    r.status = std::stoi(bytes.substr(9, 3));
    std::size_t pos = bytes.find("\r\n") + 2;
    // The last header line ends at head_end itself, so `pos` then becomes head_end + 2 and the
    // loop stops. An answer without headers skips it for the same reason.
    while (pos < head_end) {
        auto eol = bytes.find("\r\n", pos);
        std::string line = bytes.substr(pos, eol - pos);
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // When a header name comes twice, emplace keeps the first value.
        r.headers.emplace(name, value);
        pos = eol + 2;
    }
    // The body is taken as it came: chunk sizes stay in it, and its length is not compared with
    // Content-Length.
    r.body = bytes.substr(head_end + 4);
    return r;
}

Reply http_request(std::uint16_t port, const std::string& method, const std::string& target, const Headers& headers,
                   const std::optional<std::string>& body) {
    // "Connection: close" matters because read_to_end below returns when the server closes the
    // connection; with one kept open it would sit until the hang guard.
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
    // An empty body still sends "Content-Length: 0"; a missing one sends no such header.
    if (body) text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    text += "\r\n";
    if (body) text += *body;
    Socket s(port);
    s.send_all(text);
    return parse_reply(s.read_to_end());
}

// ---- probe -------------------------------------------------------------------------------

agent::CallResult Probe::run(const Json& args, const agent::CallContext& ctx) {
    const std::string& id = ctx.call_id;
    const bool hold = args.is_object() && args.value("hold", false);
    // Comes before the log entry, so a call whose hold is refused leaves no "start" behind and
    // wait_started does not see it.
    if (hold && !agent::hold_call(ctx)) return agent::error_result(agent::code::kCancelled, "Not held.", false);
    std::unique_lock lock(mutex);
    log.push_back("start " + id);
    running.insert(id);
    cv.notify_all();
    bool instant = args.is_object() && args.value("instant", false);
    // Ids stay in `released`, so a release that comes before the call starts also counts. After
    // 120 seconds the call goes on as if released, which keeps a forgotten release from blocking a
    // worker for good.
    if (!instant)
        cv.wait_for(lock, std::chrono::seconds(120), [&] { return released.contains(id); });
    running.erase(id);
    log.push_back("end " + id);
    cv.notify_all();
    if (args.is_object() && args.value("notice", false) && agent::call_stopped(ctx))
        return agent::error_result(agent::code::kCancelled, "The probe noticed the cancel of " + id + ".", false);
    return agent::text_result("ran " + id, args);
}

void Probe::release(const std::string& id) {
    std::lock_guard lock(mutex);
    released.insert(id);
    cv.notify_all();
}

bool Probe::started(const std::string& id) {
    std::lock_guard lock(mutex);
    return std::find(log.begin(), log.end(), "start " + id) != log.end();
}

bool Probe::ended(const std::string& id) {
    std::lock_guard lock(mutex);
    return std::find(log.begin(), log.end(), "end " + id) != log.end();
}

bool Probe::wait_started(const std::string& id) {
    std::unique_lock lock(mutex);
    // The predicate looks at the log first, so a call that started before this wait is found at
    // once. False means that 60 seconds passed without it.
    return cv.wait_for(lock, std::chrono::seconds(60),
                       [&] { return std::find(log.begin(), log.end(), "start " + id) != log.end(); });
}

std::vector<std::string> Probe::snapshot() {
    std::lock_guard lock(mutex);
    return log;
}

std::vector<agent::ToolDef> probe_tools(const std::shared_ptr<Probe>& probe) {
    auto make = [&](const char* name, bool read_only) {
        agent::ToolDef d;
        d.name = name;
        d.title = name;
        d.description = "A probe.";
        d.input_schema = R"({"type":"object","properties":{},"required":[]})";
        d.read_only = read_only;
        d.idempotent = true;
        // Captures the shared pointer by value, so the probe lives as long as a handler that may
        // still run.
        d.handler = [probe](const Json& args, const agent::CallContext& ctx) { return probe->run(args, ctx); };
        return d;
    };
    std::vector<agent::ToolDef> tools{make("probe.read", true), make("probe.write", false)};
    agent::ToolDef emit = make("probe.emit", false);
    emit.handler = [](const Json& args, const agent::CallContext& ctx) {
        // The cast keeps the low eight bits: a pct of 300 would go out as 44.
        agent::emit_progress(*ctx.hub, ctx.call_id, static_cast<std::uint8_t>(args.value("pct", 0)),
                             args.value("message", std::string("Working")));
        return agent::text_result("emitted", Json::object());
    };
    tools.push_back(std::move(emit));
    return tools;
}

// ---- running server ----------------------------------------------------------------------

RunningServer::RunningServer(agent::ServerOptions options, bool probe_table) {
    // Fills in just what the test left empty. The tool table is different: with `probe_table` set,
    // the probe tools replace whatever `options.tools` held.
    if (options.version.empty()) options.version = "9.8.7";
    if (options.agent_dir.empty()) options.agent_dir = dir.path / "agent";
    if (probe_table) options.tools = probe_tools(probe);
    auto started = agent::start_server(std::move(options));
    if (!started) throw std::runtime_error(started.error());
    server = *started;
}

RunningServer::~RunningServer() {
    // Runs before the probe's mutex is taken, since calls need that mutex to record their end and
    // would be blocked for as long as the shutdown lasts.
    agent::shutdown_server(*server);
    // Let waiting probe calls finish so their workers do not outlive the test.
    std::lock_guard lock(probe->mutex);
    // `running` holds the ids of calls that have logged a start but no end; adding them to
    // `released` makes their wait condition true.
    for (const auto& id : probe->running) probe->released.insert(id);
    probe->cv.notify_all();
}

Reply RunningServer::get(const std::string& target, Headers extra) {
    // `extra` is a copy, so the caller's headers stay as they are. The token is added even when
    // the caller passes an Authorization header too.
    extra.emplace_back("Authorization", bearer());
    return http_request(port(), "GET", target, extra);
}

Reply RunningServer::post(const std::string& target, const std::string& body, const std::string& content_type) {
    Headers h{{"Authorization", bearer()}};
    // An empty content type leaves the header out, so a test can post without one.
    if (!content_type.empty()) h.emplace_back("Content-Type", content_type);
    return http_request(port(), "POST", target, h, body);
}

std::size_t RunningServer::in_flight() {
    std::lock_guard lock(server->calls->mutex);
    return server->calls->calls.size();
}

}  // namespace gl::test
