// The HTTP client against real servers on loopback: redirects through nginx
// (followed, or refused with the reason, and the access key kept to the
// channel's origin), and the read time-out against a server that paces its
// answer byte by byte.
#include "http/http.hpp"

#include "support/net.hpp"
#include "support/support.hpp"
#ifndef _WIN32
#include "support/nginx.hpp"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace gl::http {
namespace {

using test::TempDir;

// nginx runs on Linux alone; on Windows the redirects are followed
// against scripted servers (hops_test.cpp).
#ifndef _WIN32
using test::RedirectSite;

const std::string kKey(40, 'k');
const std::string kCatalog = R"({"generated":"2026-08-01T00:00:00Z","tools":[]})";

// The site with a catalog and a package in its files.
struct Site {
    TempDir tmp;
    RedirectSite site{tmp / "site"};
    std::string package = std::string(300 * 1024, 'p') + "end";
    Site() {
        test::write_text(site.files / "catalog.json", kCatalog);
        test::write_text(site.files / "pkg.zip", package);
    }
    core::ChannelConfig channel(const std::string& base) const {
        return core::ChannelConfig{base, kKey, site.ca_file()};
    }
};

TEST(Redirects, AreFollowedAndTheKeyStaysWithTheChannelsOrigin) {
    if (!test::have_nginx()) GTEST_SKIP() << "nginx is not installed";
    Site s;
    ASSERT_TRUE(s.site.running()) << s.site.nginx->errors();
    const RedirectSite& site = s.site;
    struct Case {
        std::string name;
        std::string base;
        int channel_port;  // the channel's origin
        int files_port;    // where the file is served in the end
        int hops;          // requests in all
    };
    const std::vector<Case> cases = {
        {"another path (a relative Location)", site.channel_base("same"), site.channel, site.channel, 2},
        {"another origin", site.channel_base("other"), site.channel, site.other, 2},
        {"plain http to localhost", site.channel_base("local"), site.channel, site.other, 2},
        {"five redirects", site.channel_base("n5"), site.channel, site.channel, 6},
        {"https, another path", site.secure_base("same"), site.secure, site.secure, 2},
        {"https to https on another origin", site.secure_base("other"), site.secure, site.secure_other, 2},
    };
    for (const auto& c : cases) {
        for (bool to_file : {false, true}) {
            SCOPED_TRACE(c.name + (to_file ? ", into a file" : ", into memory"));
            const std::size_t before = site.hits().size();
            auto request = channel_request(s.channel(c.base), to_file ? "/download/pkg.zip" : "/catalog", {});
            ASSERT_TRUE(request.has_value());
            const std::string asked = request->url;
            if (to_file) {
                TempDir out;
                auto got = download_to(*request, out / "pkg", nullptr, nullptr);
                ASSERT_TRUE(got.has_value()) << got.error().text;
                EXPECT_EQ(got->status, 200);
                EXPECT_EQ(test::read_text(out / "pkg"), s.package);
            } else {
                auto got = get_text(*request);
                ASSERT_TRUE(got.has_value()) << got.error().text;
                EXPECT_EQ(got->body, kCatalog);
            }
            EXPECT_EQ(request->url, asked);
            ASSERT_TRUE(test::eventually([&] { return site.hits().size() == before + c.hops; }));
            auto hits = site.hits();
            hits.erase(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(before));
            // Each hop is a redirect but the last; the key went to the
            // channel's origin and nowhere else.
            for (int i = 0; i < c.hops; ++i) {
                SCOPED_TRACE("hop " + std::to_string(i));
                const auto& h = hits[static_cast<std::size_t>(i)];
                EXPECT_EQ(h.status, i + 1 < c.hops ? "302" : "200") << h.uri;
                EXPECT_EQ(h.key, h.port == c.channel_port ? kKey : "-") << h.uri;
            }
            EXPECT_EQ(hits.back().port, c.files_port);
            EXPECT_TRUE(hits.back().uri.starts_with("/files/")) << hits.back().uri;
        }
    }
}

TEST(Redirects, ThatAreNotSafeOrEndNowhereAreRefusedWithTheReason) {
    if (!test::have_nginx()) GTEST_SKIP() << "nginx is not installed";
    Site s;
    ASSERT_TRUE(s.site.running()) << s.site.nginx->errors();
    const RedirectSite& site = s.site;
    struct Case {
        std::string name;
        std::string base;
        std::string text;
        std::size_t requests;  // answered before the refusal
    };
    const std::string other = site.other_base();
    const std::vector<Case> cases = {
        {"six redirects", site.channel_base("n6"),
         "The channel redirected more than 5 times (last to " + site.channel_base("files/catalog") + ")", 6},
        {"a loop", site.channel_base("loop"),
         "The channel's redirects go round in a loop (back to " + site.channel_base("loop/catalog") + ")", 2},
        {"https to http", site.secure_base("down"),
         "The channel redirected from https to plain http, which is refused (" + other + "/files/catalog)", 1},
        // The query holds a signature: the message leaves it out.
        {"plain http off this computer", site.channel_base("away"),
         "The channel redirected to plain http off this computer, which is refused (http://192.0.2.1/files/catalog)",
         1},
        {"another scheme", site.channel_base("ftp"),
         "The channel redirected to an address that is neither http nor https, which is refused "
         "(ftp://127.0.0.1/files/catalog)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = site.hits().size();
        auto request = channel_request(s.channel(c.base), "/catalog", {});
        ASSERT_TRUE(request.has_value());
        auto got = get_text(*request);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, Failure::Kind::Redirect);
        EXPECT_EQ(got.error().text, c.text);
        EXPECT_TRUE(got.error().explained);
        EXPECT_FALSE(got.error().transient);
        ASSERT_TRUE(test::eventually([&] { return site.hits().size() >= before + c.requests; }));
        // Nothing more was asked: no hop after the refusal, and no file served.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto hits = site.hits();
        ASSERT_EQ(hits.size(), before + c.requests);
        for (std::size_t i = before; i < hits.size(); ++i) EXPECT_EQ(hits[i].status, "302") << hits[i].uri;
    }
}

TEST(Redirects, TheKeyNeverGoesToARequestOnAnotherOrigin) {
    if (!test::have_nginx()) GTEST_SKIP() << "nginx is not installed";
    Site s;
    ASSERT_TRUE(s.site.running()) << s.site.nginx->errors();
    // A request whose address is elsewhere (a download the channel names)
    // carries the key nowhere; one that redirects back to the channel's
    // origin carries it there only.
    auto request = channel_request(s.channel(s.site.channel_base("same")), "", {});
    ASSERT_TRUE(request.has_value());
    request->url = s.site.other_base() + "/files/catalog";
    auto got = get_text(*request);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    ASSERT_TRUE(test::eventually([&] { return s.site.hits().size() == 1; }));
    EXPECT_EQ(s.site.hits()[0].key, "-");
    EXPECT_EQ(s.site.hits()[0].port, s.site.other);
}

#endif

// ---- a server that paces its answer -------------------------------------------

using Clock = std::chrono::steady_clock;

// Answers one connection on loopback: reads the request, then sends each
// step's bytes after its pause, then holds the connection open until the
// test ends.
struct PacedServer {
    struct Step {
        std::chrono::milliseconds pause;
        std::string bytes;
    };
    test::net::Handle listener = test::net::tcp_socket();
    std::uint16_t port = 0;
    std::atomic<bool> done{false};
    std::thread thread;

    explicit PacedServer(std::vector<Step> steps) {
        if (!test::net::bind_to(listener, "127.0.0.1", 0) || !test::net::listen_on(listener, 4)) return;
        port = test::net::local_port(listener);
        thread = std::thread([this, steps = std::move(steps)] {
            while (!done && !test::net::readable(listener, 50)) {}
            if (done) return;
            test::net::Handle c = test::net::accept_from(listener);
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                if (!test::net::readable(c, 50)) {
                    if (done) break;
                    continue;
                }
                long n = test::net::receive_some(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            for (const auto& step : steps) {
                const auto until = Clock::now() + step.pause;
                while (!done && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (done || test::net::send_some(c, step.bytes) < 0) break;
            }
            while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            test::net::close(c);
        });
    }
    ~PacedServer() {
        done = true;
        if (thread.joinable()) thread.join();
        test::net::close(listener);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/file"; }
};

std::vector<PacedServer::Step> trickle(const std::string& head, const std::string& body,
                                       std::chrono::milliseconds gap) {
    std::vector<PacedServer::Step> steps{{std::chrono::milliseconds(0), head}};
    for (char c : body) steps.push_back({gap, std::string(1, c)});
    return steps;
}

TEST(ReadTimeout, CutsASilenceButNotASlowSteadyAnswer) {
    using std::chrono::milliseconds;
    const long kReadMs = 1500;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    struct Case {
        std::string name;
        std::vector<PacedServer::Step> steps;
        bool completes;
        bool body_started;
    };
    // A byte every 1.2 s is less than one a second on average, yet no read
    // waits as long as the time-out: the whole answer takes about 6 s.
    const std::vector<Case> cases = {
        {"a byte every 1.2 s", trickle(head, "abcde", milliseconds(1200)), true, false},
        {"silent after part of the body", {{milliseconds(0), head + "ab"}}, false, true},
        {"silent before any head", {}, false, false},
        {"silent in the middle of the head", {{milliseconds(0), "HTTP/1.1 200 OK\r\n"}}, false, false},
    };
    for (const auto& c : cases) {
        for (bool to_file : {false, true}) {
            SCOPED_TRACE(c.name + (to_file ? ", into a file" : ", into memory"));
            PacedServer server(c.steps);
            ASSERT_NE(server.port, 0);
            Request request;
            request.url = server.url();
            request.timeouts = Timeouts{5000, 0, kReadMs};
            TempDir out;
            const auto begun = Clock::now();
            std::optional<Failure> failed;
            std::string body;
            if (to_file) {
                auto got = download_to(request, out / "file", nullptr, nullptr);
                if (got) body = test::read_text(out / "file");
                else failed = got.error();
            } else {
                auto got = get_text(request);
                if (got) body = got->body;
                else failed = got.error();
            }
            const auto took = Clock::now() - begun;
            if (c.completes) {
                ASSERT_FALSE(failed.has_value()) << failed->text;
                EXPECT_EQ(body, "abcde");
                // Longer than one read time-out in all: a limit on the
                // average would have cut it.
                EXPECT_GT(took, milliseconds(2 * kReadMs));
            } else {
                ASSERT_TRUE(failed.has_value());
                EXPECT_EQ(failed->kind, Failure::Kind::Transport);
                EXPECT_EQ(failed->text, "The update channel did not answer in time (nothing arrived for 1500 ms)");
                EXPECT_TRUE(failed->transient);
                EXPECT_TRUE(failed->explained);
                EXPECT_EQ(failed->body_started, c.body_started);
                EXPECT_GE(took, milliseconds(kReadMs));
                // A hang guard: the server would have held on for ever.
                EXPECT_LT(took, std::chrono::seconds(20));
            }
        }
    }
}

}  // namespace
}  // namespace gl::http
