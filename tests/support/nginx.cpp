#include "support/nginx.hpp"

#include "support/channel.hpp"
#include "support/support.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace gl::test {

namespace {

// Makes a full TCP connection and drops it at once; no request is sent.
bool port_answers(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The fixed path comes first, as it may not be on PATH; the bare name is left for posix_spawnp to
// look up there. have_nginx() checks the same two places.
std::string nginx_bin() { return fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx"; }

}  // namespace

bool have_nginx() { return fs::exists("/usr/sbin/nginx") || std::system("command -v nginx >/dev/null 2>&1") == 0; }

// Port 0, left by the zeroed address, makes the system choose; getsockname then tells which port
// it was. The socket is closed so that nginx can bind that number itself.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// `servers` is inserted inside the http block, so it holds whole server blocks. The log format is
// put between single quotes and must not contain one.
Nginx::Nginx(const fs::path& work, std::vector<int> ports_, const std::string& servers, const std::string& log_format)
    : root(work), ports(std::move(ports_)) {
    // nginx doesn't create the folder of a log file, so these have to exist before it starts.
    fs::create_directories(root / "logs");
    fs::create_directories(root / "tmp");
    // The stream is a temporary: it is closed at the end of this statement, so the file is
    // complete before the spawn. With daemon and master_process off, nginx stays the very process
    // that was spawned, which is what lets stop() signal and reap it by pid.
    std::ofstream(root / "nginx.conf")
        << "worker_processes 1;\ndaemon off;\nmaster_process off;\npid " << (root / "nginx.pid").string() << ";\n"
        << "error_log " << (root / "logs/error.log").string() << ";\n"
        << "events { worker_connections 64; }\n"
        << "http {\n  log_format lines '" << log_format << "';\n"
        << "  access_log " << (root / "logs/access.log").string() << " lines;\n"
        << "  client_body_temp_path " << (root / "tmp").string() << ";\n"
        << "  proxy_temp_path " << (root / "tmp").string() << ";\n"
        << "  fastcgi_temp_path " << (root / "tmp").string() << ";\n"
        << "  uwsgi_temp_path " << (root / "tmp").string() << ";\n"
        << "  scgi_temp_path " << (root / "tmp").string() << ";\n"
        << servers << "}\n";
    std::string bin = nginx_bin();
    std::vector<std::string> argv = {bin, "-p", root.string(), "-c", (root / "nginx.conf").string()};
    // These pointers refer to the strings in argv, which must stay unchanged until the spawn. The
    // null pointer ends the list.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 2 goes to a file of its own to catch messages nginx prints before it has opened
    // error_log; errors() returns both.
    posix_spawn_file_actions_addopen(&actions, 2, (root / "logs/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // posix_spawnp returns an error number instead of setting errno. A failed start doesn't throw:
    // pid stays -1, and stop() then does nothing.
    if (posix_spawnp(&pid, bin.c_str(), &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid <= 0) return;
    const bool up = eventually(
        [&] {
            // One refused port is enough to fail the round, so a site of four servers counts as up
            // only when all four accept.
            for (int port : ports)
                if (!port_answers(port)) return false;
            return true;
        },
        std::chrono::seconds(15));
    if (!up) stop();
}

Nginx::Nginx(const fs::path& work, const fs::path& served) : Nginx(work, served, free_port()) {}

// alias replaces the location prefix: /download/a.zip is read from a.zip in the served folder.
Nginx::Nginx(const fs::path& work, const fs::path& served, int port)
    : Nginx(work, {port},
            "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    location /download/ { alias " +
                served.string() + "/; }\n  }\n") {}

Nginx::~Nginx() { stop(); }

void Nginx::stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    // waitpid can be interrupted by a signal, so it is repeated on EINTR. Reaping keeps the ended
    // process from remaining as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    pid = -1;
}

// Uses the first port; at() throws std::out_of_range if the list is empty.
std::string Nginx::base_url() const { return "http://127.0.0.1:" + std::to_string(ports.at(0)); }

std::vector<std::string> Nginx::log() const {
    std::vector<std::string> out;
    std::ifstream in(root / "logs/access.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string Nginx::errors() const { return read_text(root / "logs/error.log") + read_text(root / "logs/stderr.log"); }

RedirectSite::RedirectSite(const fs::path& work) {
    files = work / "files";
    fs::create_directories(files);
    auto made = make_test_certificate(work / "cert");
    cert = made.cert;
    cert_key = made.key;
    channel = free_port();
    other = free_port();
    secure = free_port();
    secure_other = free_port();
    auto listen = [](int port, bool tls) {
        return "    listen 127.0.0.1:" + std::to_string(port) + (tls ? " ssl" : "") + ";\n";
    };
    const std::string tls = "    ssl_certificate " + cert.string() + ";\n    ssl_certificate_key " +
                            cert_key.string() + ";\n";
    // The channel's own layout, under /files/.
    const std::string served = "    location = /files/catalog { alias " + (files / "catalog.json").string() +
                               "; }\n    location /files/download/ { alias " + files.string() +
                               "/; }\n    location /files/updater/ { alias " + (files / "updater").string() +
                               "/; }\n";
    // The part after the route is carried over: with from "same" and target "/files/",
    // /same/download/a.zip redirects to /files/download/a.zip. The slash after the name keeps
    // "loop" from matching /loop2/ as well.
    auto to = [](const std::string& from, const std::string& target) {
        return "    location ~ ^/" + from + "/(.*)$ { return 302 " + target + "$1; }\n";
    };
    const std::string other_url = "http://127.0.0.1:" + std::to_string(other);
    const std::string secure_other_url = "https://127.0.0.1:" + std::to_string(secure_other);
    std::string codes;
    // 302 is missing here because the routes made by to() use it.
    for (const char* code : {"301", "303", "307", "308"})
        codes += "    location ~ ^/s" + std::string(code) + "/(.*)$ { return " + code + " /files/$1; }\n";
    std::string chain;
    // Each route leads to the one below it and n1 to /files/, so the number is the count of
    // redirects: /n3/catalog goes through /n2/catalog and /n1/catalog to /files/catalog.
    for (int k = 1; k <= 6; ++k) chain += to("n" + std::to_string(k), k == 1 ? "/files/" : "/n" + std::to_string(k - 1) + "/");
    // The blocks follow the order channel, other, secure, secure_other. With absolute_redirect
    // off, a target such as /files/ is sent without scheme and host, so the client has to resolve
    // it. "local" reaches the same server as "other" under another host name, "loop" and "loop2"
    // point at each other without end, "down" leads from HTTPS to plain HTTP, and /partial/
    // answers 206 whether or not a range was asked for.
    std::ostringstream servers;
    servers << "  server {\n" << listen(channel, false) << "    absolute_redirect off;\n" << served
            << to("same", "/files/") << to("other", other_url + "/files/")
            << to("local", "http://localhost:" + std::to_string(other) + "/files/") << codes << chain << to("loop", "/loop2/")
            << to("loop2", "/loop/") << "    location ~ ^/away/(.*)$ { return 302 http://192.0.2.1/files/$1?signature=s3cret; }\n" << to("ftp", "ftp://127.0.0.1/files/")
            << "    location /partial/ { return 206 \"part of it\"; }\n"
            << "  }\n"
            << "  server {\n" << listen(other, false) << served << "  }\n"
            << "  server {\n" << listen(secure, true) << tls << "    absolute_redirect off;\n" << served
            << to("down", other_url + "/files/") << to("other", secure_other_url + "/files/") << to("same", "/files/")
            << "  }\n"
            << "  server {\n" << listen(secure_other, true) << tls << served << "  }\n";
    // hits() reads these six fields by position, separated by spaces. nginx logs "-" for a request
    // header that wasn't sent, so no field is ever blank.
    nginx = std::make_unique<Nginx>(work / "nginx", std::vector<int>{channel, other, secure, secure_other},
                                    servers.str(),
                                    "$server_port $request_uri $status $body_bytes_sent key=$http_x_gl_key "
                                    "range=$http_range");
}

// `route` selects the behaviour: "files" is served directly, "same" or "n3" goes through redirects
// first.
std::string RedirectSite::channel_base(const std::string& route) const {
    return "http://127.0.0.1:" + std::to_string(channel) + "/" + route;
}
std::string RedirectSite::other_base() const { return "http://127.0.0.1:" + std::to_string(other); }
std::string RedirectSite::secure_base(const std::string& route) const {
    return "https://127.0.0.1:" + std::to_string(secure) + "/" + route;
}
std::string RedirectSite::secure_other_base() const { return "https://127.0.0.1:" + std::to_string(secure_other); }

std::vector<RedirectSite::Hit> RedirectSite::hits() const {
    std::vector<Hit> out;
    if (!nginx) return out;
    for (const auto& line : nginx->log()) {
        std::istringstream in(line);
        Hit h;
        std::string key, range;
        // A line with fewer than six fields, or with text where a number belongs, is skipped.
        if (!(in >> h.port >> h.uri >> h.status >> h.bytes >> key >> range)) continue;
        // The label is cut off: "key=abc" becomes "abc", and a request without the header gives
        // "-".
        h.key = key.substr(std::string("key=").size());
        h.range = range.substr(std::string("range=").size());
        out.push_back(std::move(h));
    }
    return out;
}

// Shows what one server received, for example whether a key sent to `channel` also arrived at
// `other` after a redirect.
std::vector<RedirectSite::Hit> RedirectSite::hits_on(int port) const {
    std::vector<Hit> out;
    for (auto& h : hits())
        if (h.port == port) out.push_back(h);
    return out;
}

}  // namespace gl::test
