// Redirects are followed by the client, never by the system's HTTP library:
// servers on loopback that answer each request from a script show every hop
// as it reached them, with or without the access key, on every system.
#include "http/http.hpp"

#include "core/text.hpp"

#include "support/net.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace gl::http::hop_tests {
namespace {

// Answers every connection on a port of 127.0.0.1 with `answer(target)`
// and records each request's target and its access key ("-" without one).
class ScriptedServer {
   public:
    // An empty target means the request line did not hold two spaces; a key header sent without a
    // value is recorded as "", which differs from "-".
    struct Seen {
        std::string target, key;
    };

    // Port 0 lets the system pick a free port. If binding or listening fails, port stays 0 and no
    // thread starts, so tests check port before using the server. The thread starts in the body,
    // once every member it uses has been constructed.
    explicit ScriptedServer(std::function<std::string(const std::string& target)> answer)
        : answer_(std::move(answer)) {
        if (!test::net::bind_to(listener_, "127.0.0.1", 0) || !test::net::listen_on(listener_, 8)) return;
        port = test::net::local_port(listener_);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loop, the join waits for a connection in progress, and
    // only then is the listener closed, so serve() never waits on a closed handle.
    ~ScriptedServer() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        test::net::close(listener_);
    }

    // Returns a copy taken under the lock, so a test can walk it while the server thread goes on
    // appending.
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

    std::uint16_t port = 0;

   private:
    void serve() {
        while (!done_) {
            // The wait is bounded so that done_ is looked at again; blocking in accept would leave
            // the destructor's join hanging when no client comes.
            if (!test::net::readable(listener_, 50)) continue;
            test::net::Handle c = test::net::accept_from(listener_);
            if (c == test::net::kNoSocket) continue;
            // One thread serves the connections in turn, so a stalled client would hold up later
            // ones and the join.
            test::net::set_timeouts(c, 5);
            std::string request;
            char buf[4096];
            // The head may arrive in pieces. Searching the whole buffer each time also finds a
            // blank line split between two reads.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const long n = test::net::receive_some(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            // For "GET /files/pkg HTTP/1.1" the spaces are at 3 and 14, which gives the 10
            // characters from 4 on.
            const auto first_space = request.find(' ');
            const auto second_space = request.find(' ', first_space + 1);
            Seen s;
            if (first_space != std::string::npos && second_space != std::string::npos)
                s.target = request.substr(first_space + 1, second_space - first_space - 1);
            s.key = "-";
            // at stands on the line break before a header line and end on the one after it, which
            // then opens the next line. Names are compared without regard to case, and the last
            // key header wins if there are several.
            for (std::size_t at = request.find("\r\n"); at != std::string::npos;) {
                const auto end = request.find("\r\n", at + 2);
                if (end == std::string::npos) break;
                const std::string line = request.substr(at + 2, end - at - 2);
                if (core::iequals(std::string_view(line).substr(0, 9), "x-gl-key:")) s.key = line.substr(9);
                at = end;
            }
            while (!s.key.empty() && s.key.front() == ' ') s.key.erase(0, 1);
            {
                // Recorded before the answer is sent, so a client that has its answer is already
                // in seen() and tests need not wait.
                std::lock_guard lock(mutex_);
                seen_.push_back(s);
            }
            test::net::send_some(c, answer_(s.target));
            test::net::shutdown_send(c);
            test::net::close(c);
        }
    }

    test::net::Handle listener_ = test::net::tcp_socket();
    std::function<std::string(const std::string&)> answer_;
    std::atomic<bool> done_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

// The location is written as given, so tests can send malformed ones. Connection: close fits a
// server that reads one request per connection; each hop therefore connects anew.
std::string redirect(int status, const std::string& location) {
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
           "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved";
}

std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

const std::string kKey(40, 'k');

Request keyed_request(const std::string& origin, const std::string& url) {
    Request r;
    r.url = url;
    r.origin = origin;
    r.origin_headers = {"x-gl-key: " + kKey};
    r.timeouts = Timeouts{5000, 20000, 5000};
    return r;
}

TEST(Hops, EachRedirectIsTheClientsWithTheKeyOnTheChannelsOriginOnly) {
    ScriptedServer files([](const std::string& target) {
        return target == "/files/pkg" ? ok("package") : ok("wrong target " + target);
    });
    ASSERT_NE(files.port, 0);
    const std::string files_base = files.base();
    // files_base is captured by reference and must outlive this server's thread; declared earlier,
    // it is destroyed after the thread is joined.
    ScriptedServer channel([&](const std::string& target) {
        for (int status : {301, 302, 303, 307, 308})
            if (target == "/" + std::to_string(status)) return redirect(status, "/moved/" + std::to_string(status));
        // For 301 the path is /301, then /moved/301 by a relative Location, then /files/pkg on the
        // other port, which counts as another origin.
        if (target.starts_with("/moved/")) return redirect(302, files_base + "/files/pkg");
        return ok("wrong target " + target);
    });
    ASSERT_NE(channel.port, 0);
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        // Both servers serve all five rounds, so each round checks only what was added after these
        // counts.
        const std::size_t channel_before = channel.seen().size(), files_before = files.seen().size();
        auto got = get_text(keyed_request(channel.base(), channel.base() + "/" + std::to_string(status)));
        ASSERT_TRUE(got.has_value()) << got.error().text;
        EXPECT_EQ(got->body, "package");
        // Two hops on the channel's origin with the key, one elsewhere without.
        auto on_channel = channel.seen();
        auto on_files = files.seen();
        ASSERT_EQ(on_channel.size(), channel_before + 2);
        ASSERT_EQ(on_files.size(), files_before + 1);
        EXPECT_EQ(on_channel[channel_before].target, "/" + std::to_string(status));
        EXPECT_EQ(on_channel[channel_before + 1].target, "/moved/" + std::to_string(status));
        EXPECT_EQ(on_channel[channel_before].key, kKey);
        EXPECT_EQ(on_channel[channel_before + 1].key, kKey);
        EXPECT_EQ(on_files.back().target, "/files/pkg");
        EXPECT_EQ(on_files.back().key, "-");
    }
}

TEST(Hops, ARefusedRedirectIsNeverAskedFor) {
    struct Case {
        std::string name;
        std::string location;
        std::string text;
    };
    // The first text lacks the query, so its signature must not reach the message. In the second
    // address, parsers disagree whether the backslash ends the host, so it could name either
    // machine.
    const std::vector<Case> cases = {
        {"plain http off this computer", "http://192.0.2.1/files/pkg?sig=secret",
         "The channel redirected to plain http off this computer, which is refused (http://192.0.2.1/files/pkg)"},
        {"a backslash trick", "http://127.0.0.1\\@192.0.2.1/files/pkg",
         "The channel redirected to an address that cannot be read"},
        {"another scheme", "file:///etc/passwd",
         "The channel redirected to an address that is neither http nor https, which is refused (file:///etc/passwd)"},
        {"a control character", "/files/a\tb", "The channel redirected to an address that cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer channel([&](const std::string&) { return redirect(302, c.location); });
        ASSERT_NE(channel.port, 0);
        auto got = get_text(keyed_request(channel.base(), channel.base() + "/catalog"));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, Failure::Kind::Redirect);
        EXPECT_EQ(got.error().text, c.text);
        EXPECT_EQ(got.error().head.status, 302);
        // The control character case points back at this server, so following it would show as a
        // second request.
        EXPECT_EQ(channel.seen().size(), 1u);
    }
}

}  // namespace
}  // namespace gl::http::hop_tests
