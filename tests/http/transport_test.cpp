// The client's transport (libcurl on Linux, WinHTTP on Windows) against the
// real channel server: heads and bodies, ranges, answers cut short, a port
// with nothing behind it, cancels and the whole exchange's time-out, and
// HTTPS trusted only through what the system trusts.
#include "http/http.hpp"

#include "support/channel.hpp"
#include "support/net.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace gl::http::transport_tests {
namespace {

using test::ChannelOptions;
using test::ChannelServer;
using test::TempDir;
using Clock = std::chrono::steady_clock;

// Runs get_text and download_to against channel servers and checks what comes back: a head, a
// body, a file on disk or a Failure. Served puts a catalog and a 1000-byte package in a temporary
// folder, and each server serves that folder with options that shape its answers, such as a
// missing length, a cut, a slow rate or a delay. Requests are built from the server's own
// configuration and then changed in single fields, except one written by hand for a dead port.
// Each test declares Served before its servers, so the folder outlives them.
const std::string kCatalog = R"({"generated":"2026-08-01T00:00:00Z","tools":[]})";

// 1000 bytes that differ along the file, so a piece in the wrong place shows.
std::string package_bytes() {
    std::string bytes;
    // 7 and 26 share no factor, so the letters run a, h, o, v, c and so on, repeating only after
    // 26 bytes. Byte 400 is 's' (2800 % 26 is 18) while byte 0 is 'a', so a restart at 0 cannot
    // pass for a continuation at 400.
    for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + (i * 7) % 26);
    return bytes;
}

struct Served {
    TempDir dir;
    std::string package = package_bytes();
    // The member initialisers have already made the folder and the bytes when this body runs, so
    // both files exist before a server is given the folder.
    Served() {
        test::write_text(dir / "catalog.json", kCatalog);
        test::write_text(dir / "pkg.zip", package);
    }
};

// Timeouts are in milliseconds, and the middle value limits the whole exchange: 60 seconds here,
// which the time-out test replaces with a short one.
Request download_request(const ChannelServer& server, const std::string& file = "pkg.zip") {
    auto request = channel_request(server.config(), "/download/" + file, Timeouts{5000, 60000, 10000});
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so works
    // only in void functions.
    EXPECT_TRUE(request.has_value());
    request->user_agent = "GearloftTest/1.0";
    return *request;
}

// A port on loopback that nothing listens on.
std::uint16_t closed_port() {
    // Binding to port 0 lets the system choose a free port. The number has to be read while the
    // socket is still open, and closing it then leaves the port without a listener. If the bind
    // fails the result stays 0, which the caller has to check for.
    test::net::Handle s = test::net::tcp_socket();
    std::uint16_t port = 0;
    if (test::net::bind_to(s, "127.0.0.1", 0)) port = test::net::local_port(s);
    test::net::close(s);
    return port;
}

TEST(Transport, ReadsHeadAndBodyAsTheChannelSendsThem) {
    Served s;
    struct Case {
        std::string name;
        std::string no_length;  // "", "chunked" or "close"
        bool announced;         // Content-Length in the head
    };
    // Without a Content-Length the end of the body is told by the last chunk or by the connection
    // closing. All three ways must give the same bytes, and only the first a known length.
    const std::vector<Case> cases = {
        {"with a length", "", true},
        {"chunked", "chunked", false},
        {"ended by closing", "close", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, since the way of ending the body is fixed when it is made,
        // and its list of user agents has to start empty for the count of two below.
        ChannelServer server({.folder = s.dir.path, .no_length = c.no_length});
        Request request = download_request(server);

        auto text = get_text(*channel_request(server.config(), "/catalog", {}));
        ASSERT_TRUE(text.has_value()) << text.error().text;
        EXPECT_EQ(text->head.status, 200);
        EXPECT_EQ(text->head.reason, "OK");
        EXPECT_EQ(text->head.content_type, "application/json");
        EXPECT_EQ(text->body, kCatalog);

        TempDir out;
        std::vector<std::string> order;
        std::string seen;
        auto head = download_to(
            request, out / "pkg",
            [&](const Head& h) {
                // Recorded before any piece of the body, which the body callback relies on when it
                // looks at the last entry.
                order.push_back("head");
                // The head comes before the file exists.
                EXPECT_FALSE(std::filesystem::exists(out / "pkg"));
                EXPECT_EQ(h.status, 200);
                EXPECT_FALSE(h.etag.empty());
                EXPECT_FALSE(h.last_modified.empty());
                // An empty optional accepts the head and lets the download go on; a filled one
                // ends it, as the refused head in the failures test shows.
                return std::optional<HeadRefusal>();
            },
            [&](const char* data, std::size_t n) {
                // Pieces in a row make one entry, so the list is the same however the body is
                // split up. A head that came again after the body would add a third entry and fail
                // the comparison.
                if (order.back() != "body") order.push_back("body");
                seen.append(data, n);
                return std::optional<std::string>();
            });
        ASSERT_TRUE(head.has_value()) << head.error().text;
        EXPECT_EQ(order, (std::vector<std::string>{"head", "body"}));
        EXPECT_EQ(seen, s.package);
        EXPECT_EQ(test::read_text(out / "pkg"), s.package);
        if (c.announced) EXPECT_EQ(head->content_length, s.package.size());
        else EXPECT_FALSE(head->content_length.has_value());
        // The user agent and the key went with the requests.
        ASSERT_EQ(server.user_agents().size(), 2u);
        // The catalog request came first and is entry 0, so entry 1 is the download, the one that
        // had its user agent set.
        EXPECT_EQ(server.user_agents()[1], "GearloftTest/1.0");
    }
}

TEST(Transport, ContinuesARangeOnlyWhenTheFileIsTheSame) {
    Served s;
    ChannelServer server({.folder = s.dir.path});
    // The first answer tells the version (its ETag).
    TempDir out;
    auto whole = download_to(download_request(server), out / "pkg", nullptr, nullptr);
    ASSERT_TRUE(whole.has_value()) << whole.error().text;
    const std::string etag = whole->etag;
    // One row for each answer to a Range request, with what the partial file must hold afterwards.
    struct Case {
        std::string name;
        std::string range, if_range;
        long status;               // 0: the exchange fails with Kind::Status
        long failed_status;        // the status of that failure
        std::string content_range;  // of the answer
        std::string file;          // afterwards
    };
    // Stands for a download that stopped after 400 bytes, so the next byte wanted is at offset
    // 400.
    const std::string part = s.package.substr(0, 400);
    const std::vector<Case> cases = {
        {"the same version", "bytes=400-", etag, 206, 0, "bytes 400-999/1000", s.package},
        {"another version: the whole file again", "bytes=400-", "\"another\"", 200, 0, "", s.package},
        {"past the end", "bytes=5000-", etag, 0, 416, "", part},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew each time, because the case before may have completed the file.
        test::write_text(out / "part", part);
        Request request = download_request(server);
        request.headers.push_back("Range: " + c.range);
        request.headers.push_back("If-Range: " + c.if_range);
        // The last argument asks to continue the existing file. With 206 the 600 bytes received go
        // after the 400 on disk; with 200 the whole package replaces them, so two versions never
        // mix; with 416 the 400 bytes stay untouched.
        auto got = download_to(request, out / "part", nullptr, nullptr, true);
        if (c.status == 0) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, Failure::Kind::Status);
            EXPECT_EQ(got.error().head.status, c.failed_status);
            // An unsatisfiable range is answered with the size alone. The failure keeps the head,
            // so a caller can still read that size.
            EXPECT_EQ(got.error().head.content_range, "bytes */1000");
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().text;
            EXPECT_EQ(got->status, c.status);
            EXPECT_EQ(got->content_range, c.content_range);
            if (c.status == 206) {
                auto range = parse_content_range(got->content_range);
                ASSERT_TRUE(range.has_value());
                // The first offset has to equal the bytes already on disk, or the piece would land
                // in the wrong place. From 400 to 999 inclusive makes 600 bytes.
                EXPECT_EQ(range->first, 400u);
                EXPECT_EQ(got->content_length, 600u);
            }
        }
        EXPECT_EQ(test::read_text(out / "part"), c.file);
    }
}

TEST(Transport, FailuresCarryTheirKindAndTheSystemsReason) {
    Served s;
    // The head announces 1000 bytes but the connection ends after 500, so the client can tell a
    // broken answer from a complete one.
    ChannelServer cut({.folder = s.dir.path, .cut_after = 500});
    TempDir out;
    auto got = download_to(download_request(cut), out / "pkg", nullptr, nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Failure::Kind::Transport);
    EXPECT_TRUE(got.error().transient);
    EXPECT_TRUE(got.error().explained);
    EXPECT_TRUE(got.error().body_started);
#ifdef _WIN32
    EXPECT_EQ(got.error().text, "The connection to the update channel broke (the answer ended after 500 of 1000 bytes)");
#else
    EXPECT_EQ(got.error().text, "The connection to the update channel broke (transfer closed with 500 bytes remaining "
                                "to read)");
#endif
    // The bytes that arrived stay on disk after the failure, leaving something a later range
    // request can continue.
    EXPECT_EQ(test::read_text(out / "pkg"), s.package.substr(0, 500));

    const std::uint16_t port = closed_port();
    // 0 means that no port could be found, and the checks below would then say nothing about a
    // refused connection.
    ASSERT_NE(port, 0);
    Request nowhere;
    nowhere.url = "http://127.0.0.1:" + std::to_string(port) + "/catalog";
    auto refused = get_text(nowhere);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Failure::Kind::Transport);
    EXPECT_TRUE(refused.error().transient);
    EXPECT_TRUE(refused.error().explained);
    EXPECT_FALSE(refused.error().body_started);
    // The system's words for a refused connection follow the plain reason.
#ifdef _WIN32
    EXPECT_EQ(refused.error().text,
              "Could not reach the update channel (A connection with the server could not be established (os error "
              "12029))");
#else
    EXPECT_TRUE(refused.error().text.starts_with("Could not reach the update channel (Failed to connect to 127.0.0.1 "
                                                 "port " + std::to_string(port)))
        << refused.error().text;
#endif

    // A head refused: no file, and the exchange stops there.
    ChannelServer server({.folder = s.dir.path});
    // The refusal's kind and text become the failure's own. The body callback returns a different
    // text, so the comparison with "not mine" also notices a body delivered after the refusal.
    auto stopped = download_to(
        download_request(server), out / "refused",
        [](const Head&) { return std::optional<HeadRefusal>(HeadRefusal{Failure::Kind::RangeMismatch, "not mine"}); },
        [](const char*, std::size_t) { return std::optional<std::string>("no body was expected"); });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, Failure::Kind::RangeMismatch);
    EXPECT_EQ(stopped.error().text, "not mine");
    EXPECT_FALSE(std::filesystem::exists(out / "refused"));

    // Without the key: the channel's 401, its body left unread.
    Request keyless = download_request(server);
    keyless.origin_headers.clear();
    auto unauthorized = get_text(keyless);
    ASSERT_FALSE(unauthorized.has_value());
    EXPECT_EQ(unauthorized.error().kind, Failure::Kind::Status);
    EXPECT_EQ(unauthorized.error().head.status, 401);
    EXPECT_FALSE(unauthorized.error().body_started);
}

TEST(Transport, StopsForACancelAndTheWholeExchangesLimit) {
    using std::chrono::milliseconds;
    Served s;
    // 1000 bytes at 100 bytes a second: ten seconds unless stopped.
    ChannelServer slow({.folder = s.dir.path, .rate = 100});
    // Silent for 20 seconds, so a cancel or a limit has to take effect without any data arriving
    // to wake the client.
    ChannelServer silent({.folder = s.dir.path, .delay_ms = 20000});
    struct Case {
        std::string name;
        const ChannelServer* server;
        bool cancel_after_a_piece;  // else: cancelled from the start, while the server is silent
        long total_ms;              // 0: cancelled instead
        Failure::Kind kind;
    };
    const std::vector<Case> cases = {
        {"cancelled while the body flows", &slow, true, 0, Failure::Kind::Cancelled},
        {"cancelled while nothing arrives", &silent, false, 0, Failure::Kind::Cancelled},
        {"the whole exchange's limit while the body flows", &slow, false, 1500, Failure::Kind::Transport},
        {"the whole exchange's limit while nothing arrives", &silent, false, 1500, Failure::Kind::Transport},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = download_request(*c.server);
        // Atomic, so the body callback may set it and the cancel check read it from different
        // threads.
        std::atomic<bool> piece{false};
        const auto begun = Clock::now();
        if (c.total_ms > 0) {
            // Only one way of stopping is set in each case, either the limit or the cancel check,
            // so the failure's kind shows which one ended the exchange.
            request.timeouts = Timeouts{5000, c.total_ms, 0};
        } else {
            // For the silent server this turns true after one second, when the request is already
            // waiting. The lambda holds references to this iteration's locals, which outlive the
            // download.
            request.cancelled = [&] {
                return c.cancel_after_a_piece ? piece.load() : Clock::now() - begun > milliseconds(1000);
            };
        }
        TempDir out;
        auto got = download_to(request, out / "pkg", nullptr, [&](const char*, std::size_t) {
            piece = true;
            return std::optional<std::string>();
        });
        // The clock started before the request, so this cannot come out shorter than a limit of
        // 1500 ms that was kept. The upper bound of 6 seconds lies below both the 10 seconds of
        // the slow body and the 20 of the silence.
        const auto took = Clock::now() - begun;
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, c.kind);
        if (c.kind == Failure::Kind::Transport) {
            EXPECT_TRUE(got.error().transient);
            EXPECT_TRUE(got.error().text.starts_with("The update channel did not answer in time ("))
                << got.error().text;
            EXPECT_GE(took, milliseconds(c.total_ms));
        }
        // Stopped well before the server would have finished.
        EXPECT_LT(took, std::chrono::seconds(6));
    }
}

#ifndef _WIN32
// On Windows the system's store alone decides (see windows/https_test.cpp).
TEST(Https, TrustsTheCaFileAndRefusesAnUntrustedCertificate) {
    TempDir certs;
    const test::TestCertificate cert = test::make_test_certificate(certs.path);
    Served s;
    ChannelServer server({.folder = s.dir.path, .cert = cert.cert, .cert_key = cert.key});
    // The server's address names localhost, as the certificate does.
    auto trusted = channel_request(server.config(), "/catalog", {});
    ASSERT_TRUE(trusted.has_value());
    auto answered = get_text(*trusted);
    ASSERT_TRUE(answered.has_value()) << answered.error().text;
    EXPECT_EQ(answered->body, kCatalog);

    // A copy that differs only in its CA file, so the refusal can come from nothing but the
    // missing trust.
    Request untrusted = *trusted;
    untrusted.ca_file.clear();
    auto refused = get_text(untrusted);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Failure::Kind::Transport);
    EXPECT_TRUE(refused.error().text.starts_with("The secure connection to the update channel failed ("))
        << refused.error().text;
    EXPECT_TRUE(refused.error().explained);
    // Unlike a refused connection or a time-out, this failure is not marked transient: trying
    // again would meet the same certificate.
    EXPECT_FALSE(refused.error().transient);
}
#endif

}  // namespace
}  // namespace gl::http::transport_tests
