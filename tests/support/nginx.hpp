#pragma once
// nginx on loopback for the tests that need a real web server in front of
// the launcher's HTTP client: static files with its own validators and
// ranges, and redirects of every kind between origins.
//
//   gl::test::Nginx plain(dir / "nginx", served);    // served under /download/
//   gl::test::RedirectSite site(dir / "site");       // see below
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace gl::test {

namespace fs = std::filesystem;

// Whether nginx is installed (tests without it are skipped).
bool have_nginx();
// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int free_port();

struct Nginx {
    // Starts nginx with `servers` (the server blocks of its http section,
    // each listening on 127.0.0.1 at one of `ports`) and waits until every
    // port answers; each request ends as one line of `log_format` in the
    // access log. `running()` tells whether it came up.
    Nginx(const fs::path& work, std::vector<int> ports, const std::string& servers,
          const std::string& log_format = "$status $body_bytes_sent");
    // One server on a free port serving `served` under /download/.
    Nginx(const fs::path& work, const fs::path& served);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    void stop();
    bool running() const { return pid > 0; }
    // http://127.0.0.1:<the first port>
    std::string base_url() const;
    // The access log's lines so far (nginx writes a line as a request ends).
    std::vector<std::string> log() const;
    // The error log, for the message of a failed start.
    std::string errors() const;

    fs::path root;
    std::vector<int> ports;
    pid_t pid = -1;

private:
    Nginx(const fs::path& work, const fs::path& served, int port);
};

// Four origins on loopback that redirect to one another. `files` is laid out
// as gearloft-channel's folder (catalog.json, the package files,
// updater/latest.json) and served at /files/ by each origin as the channel
// serves it at / (/files/catalog, /files/download/<file>,
// /files/updater/latest.json). Other paths redirect: a base URL of one of
// the *_base() forms below + "/<rest>" leads to /files/<rest>, or is
// refused on the way:
//
//   channel (http)       /same/X  -> /files/X (a relative Location)
//                        /other/X -> other origin /files/X
//                        /local/X -> other origin by the name localhost
//                        /sNNN/X  -> /files/X with status NNN (301, 303, 307, 308;
//                                    the others are 302)
//                        /nK/X    -> /n(K-1)/X ... -> /files/X: K redirects (K = 1..6)
//                        /loop/X  -> /loop2/X -> /loop/X
//                        /away/X  -> plain http on a host that is not this
//                                    computer, with a signature in the query
//                        /ftp/X   -> an ftp address
//                        /partial/X: a 206 answer to whatever was asked
//   other (http)         /files/ only
//   secure (https)       /down/X  -> other (plain http) /files/X
//                        /other/X -> secure_other /files/X
//                        /same/X  -> /files/X
//   secure_other (https) /files/ only
//
// Each access log line reads
// "<port> <request uri> <status> <bytes sent> key=<x-gl-key> range=<Range>"
// ("-" for a header not sent).
struct RedirectSite {
    explicit RedirectSite(const fs::path& work);

    bool running() const { return nginx && nginx->running(); }
    std::string channel_base(const std::string& route) const;       // http://127.0.0.1:<channel>/<route>
    std::string other_base() const;                                  // http://127.0.0.1:<other>
    std::string secure_base(const std::string& route) const;        // https://127.0.0.1:<secure>/<route>
    std::string secure_other_base() const;                           // https://127.0.0.1:<secure_other>
    // The trusted CA file for the two https origins.
    std::string ca_file() const { return cert.string(); }

    struct Hit {
        int port = 0;
        std::string uri, status, key, range;
        std::uint64_t bytes = 0;
    };
    std::vector<Hit> hits() const;
    // The hits on one origin's port, in order.
    std::vector<Hit> hits_on(int port) const;

    fs::path files;
    fs::path cert, cert_key;
    int channel = 0, other = 0, secure = 0, secure_other = 0;
    std::unique_ptr<Nginx> nginx;
};

}  // namespace gl::test
