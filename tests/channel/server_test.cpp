// gearloft-channel's server: what it serves and what it refuses.
#include "client.hpp"
#include "core/util.hpp"
#include "support/channel.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

namespace gl::test {
namespace {

using channel_client::Answer;
using channel_client::header_value;
using channel_client::request;
using channel_client::run;

TEST(ChannelServer, AnswersAndRefusesRequests) {
    TempDir root;
    fs::path served = root / "served";
    test::write_text(served / "catalog.json", R"({"tools":[]})");
    test::write_text(served / "pkg.zip", std::string(70000, 'z'));
    test::write_text(served / "updater" / "latest.json", R"({"version":"0.4.5"})");
    // Lies one level above the served folder, just where "/download/../secret.txt" would lead.
    test::write_text(root / "secret.txt", "outside the folder");
    ChannelServer server({.folder = served, .key = "k-0123456789"});
    const char* key = "k-0123456789";

    struct Case {
        const char* method;
        std::string path;
        const char* key;
        long status;
        std::string body;  // checked when not empty
    };
    // The wrong keys differ in the last digit, stop short or are empty. Names are decoded before
    // they are judged: pk%67.zip is pkg.zip, while %2F, %5C and %2e%2e turn into a slash, a
    // backslash and two dots and are refused. An encoded slash gives 400 even where the file
    // exists, as with updater/latest.json. A name in good form without a file behind it, or naming
    // a folder, gives 404.
    const Case cases[] = {
        {"GET", "/catalog", key, 200, R"({"tools":[]})"},
        {"GET", "/catalog?x=1", key, 200, R"({"tools":[]})"},
        {"GET", "/catalog", nullptr, 401, ""},
        {"GET", "/catalog", "k-0123456788", 401, ""},
        {"GET", "/catalog", "k-0123", 401, ""},
        {"GET", "/catalog", "", 401, ""},
        {"GET", "/download/pkg.zip", nullptr, 401, ""},
        {"GET", "/download/pkg.zip", key, 200, std::string(70000, 'z')},
        {"GET", "/download/pk%67.zip", key, 200, std::string(70000, 'z')},
        {"GET", "/updater/latest.json", key, 200, R"({"version":"0.4.5"})"},
        {"GET", "/download/../secret.txt", key, 400, ""},
        {"GET", "/download/..%2Fsecret.txt", key, 400, ""},
        {"GET", "/download/%2e%2e", key, 400, ""},
        {"GET", "/download/..%5Csecret.txt", key, 400, ""},
        {"GET", "/download/updater%2Flatest.json", key, 400, ""},
        {"GET", "/download/%2Fetc%2Fpasswd", key, 400, ""},
        {"GET", "/download/bad%zz", key, 400, ""},
        {"GET", "/download/", key, 400, ""},
        {"GET", "/download/updater", key, 404, ""},
        {"GET", "/download/missing.zip", key, 404, ""},
        {"GET", "/secret.txt", key, 404, ""},
        {"GET", "/", key, 404, ""},
        {"POST", "/catalog", key, 405, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Answer a = request(server, c.path, c.key, c.method);
        EXPECT_EQ(a.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(a.body, c.body);
        }
        // Checked for every case, also those whose expected body is left empty and so not
        // compared.
        EXPECT_EQ(a.body.find("outside the folder"), std::string::npos);
    }
    // One log line per request, none of them carrying the key.
    auto lines = server.requests();
    // Refused requests are logged too, so the count matches the whole table; a request added
    // outside the loop would break it.
    EXPECT_EQ(lines.size(), std::size(cases));
    for (const auto& l : lines) EXPECT_EQ(l.find(key), std::string::npos) << l;
    EXPECT_EQ(lines.front(), "GET /catalog 200");
}

TEST(ChannelServer, BodiesWithAndWithoutLength) {
    TempDir served;
    std::string package(300000, '\0');
    // The pattern repeats only every 251 bytes, out of step with the usual power-of-two buffers,
    // so a block lost, doubled or swapped while streaming changes the body.
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 31 % 251);
    test::write_text(served / "pkg.zip", package);
    struct Case {
        std::string no_length;
        unsigned rate;  // --rate: the body trickles out in pieces
        bool content_length;
        bool chunked;
    };
    // Content-Length and chunked coding exclude each other, and "close" has neither: there the end
    // of the connection ends the body. The two cases with a rate repeat the first two framings
    // with the body sent in pieces.
    const Case cases[] = {{"", 0, true, false},          {"chunked", 0, false, true},
                          {"close", 0, false, false},    {"", 1000000, true, false},
                          {"chunked", 1000000, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("no_length=" + c.no_length + " rate=" + std::to_string(c.rate));
        ChannelServer server({.folder = served.path, .rate = c.rate, .no_length = c.no_length});
        Answer a = request(server, "/download/pkg.zip", server.options.key.c_str());
        EXPECT_EQ(a.status, 200);
        // The client undoes the chunked coding, so the same bytes are expected for every framing;
        // only the headers tell them apart.
        EXPECT_EQ(a.body, package);
        EXPECT_EQ(a.has_header("content-length"), c.content_length) << a.headers;
        EXPECT_EQ(a.has_header("transfer-encoding"), c.chunked) << a.headers;
        if (c.content_length) {
            EXPECT_NE(a.headers.find("Content-Length: 300000"), std::string::npos);
        }
    }
}

TEST(ChannelServer, ByteRangesAndIfRange) {
    TempDir served;
    std::string package(100000, '\0');
    // Neighbouring bytes differ, so a range that starts one byte off fails the comparison.
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 17 % 253);
    test::write_text(served / "pkg.zip", package);
    ChannelServer server({.folder = served.path});
    const char* key = server.options.key.c_str();
    Answer whole = request(server, "/download/pkg.zip", key);
    // The validators come from a real answer, as the If-Range cases below must send back exactly
    // what this server gave out.
    const std::string etag = header_value(whole, "etag");
    const std::string modified = header_value(whole, "last-modified");
    // A strong ETag starts with the quote, a weak one with W/. The If-Range case that expects 206
    // needs a strong one.
    ASSERT_EQ(etag.front(), '"') << whole.headers;
    ASSERT_FALSE(modified.empty()) << whole.headers;
    EXPECT_EQ(header_value(whole, "accept-ranges"), "bytes");

    struct Case {
        std::string name;
        std::vector<std::string> headers;
        long status;
        std::string content_range;  // "" when none is sent
        std::size_t first, length;  // the body: package.substr(first, length)
    };
    // Both ends of a range count: 10-19 is 10 bytes, and 99990-200000 is cut at the last byte,
    // 99999, which leaves 10. Position 100000 is one past the end, hence 416 with only the total
    // size. Range forms the server doesn't handle, and an If-Range that doesn't match, are
    // answered with the whole file and 200, never with an error.
    const std::vector<Case> cases = {
        {"open range", {"Range: bytes=60000-"}, 206, "bytes 60000-99999/100000", 60000, 40000},
        {"closed range", {"Range: bytes=10-19"}, 206, "bytes 10-19/100000", 10, 10},
        {"range past the end is cut", {"Range: bytes=99990-200000"}, 206, "bytes 99990-99999/100000", 99990, 10},
        {"If-Range with the ETag", {"Range: bytes=5-", "If-Range: " + etag}, 206, "bytes 5-99999/100000", 5, 99995},
        {"If-Range with the date", {"Range: bytes=5-", "If-Range: " + modified}, 206, "bytes 5-99999/100000", 5,
         99995},
        {"If-Range with another ETag", {"Range: bytes=5-", "If-Range: \"other\""}, 200, "", 0, 100000},
        {"If-Range with another date", {"Range: bytes=5-", "If-Range: Mon, 01 Jan 2001 00:00:00 GMT"}, 200, "", 0,
         100000},
        {"several ranges: the whole file", {"Range: bytes=0-1,5-6"}, 200, "", 0, 100000},
        {"suffix range: the whole file", {"Range: bytes=-100"}, 200, "", 0, 100000},
        {"other unit: the whole file", {"Range: lines=1-"}, 200, "", 0, 100000},
        {"start at the end", {"Range: bytes=100000-"}, 416, "bytes */100000", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = request(server, "/download/pkg.zip", key, "GET", c.headers);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(header_value(a, "content-range"), c.content_range);
        // A 416 carries no part of the file, so there is no body or ETag to compare.
        if (c.status != 416) {
            EXPECT_EQ(a.body, package.substr(c.first, c.length));
            EXPECT_EQ(header_value(a, "etag"), etag);
        }
    }
    // A weak ETag never matches an If-Range.
    ChannelServer weak({.folder = served.path, .weak_etag = true});
    Answer w = request(weak, "/download/pkg.zip", weak.options.key.c_str());
    const std::string weak_tag = header_value(w, "etag");
    ASSERT_EQ(weak_tag.rfind("W/\"", 0), 0u) << w.headers;
    // Sends back the server's own current tag, so only its weakness can be the reason for the full
    // answer.
    w = request(weak, "/download/pkg.zip", weak.options.key.c_str(), "GET", {"Range: bytes=5-", "If-Range: " + weak_tag});
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, package);
    // Without ranges and without an ETag, on request.
    ChannelServer plain({.folder = served.path, .no_ranges = true, .no_etag = true});
    // A client that asks for a part must cope with 200 and the whole file; the date remains as the
    // only validator.
    Answer a = request(plain, "/download/pkg.zip", plain.options.key.c_str(), "GET", {"Range: bytes=5-"});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, package);
    EXPECT_EQ(header_value(a, "etag"), "");
    EXPECT_FALSE(header_value(a, "last-modified").empty());
}

TEST(ChannelServer, ACutAnswerBreaksOffOnceAndCountsItsBytes) {
    TempDir served;
    test::write_text(served / "pkg.zip", std::string(50000, 'c'));
    // The break comes after 1234 body bytes of the first download; the next one has to run to its
    // end.
    ChannelServer server({.folder = served.path, .cut_after = 1234});
    const char* key = server.options.key.c_str();
    Answer cut = request(server, "/download/pkg.zip", key);
    EXPECT_EQ(cut.status, 0);  // libcurl reports the short body as a failure
    EXPECT_EQ(cut.body.size(), 1234u);
    // Resumes at the number of bytes received: 0 to 1233 are there, so 1234 is the next, and 48766
    // remain.
    Answer rest = request(server, "/download/pkg.zip", key, "GET", {"Range: bytes=1234-"});
    EXPECT_EQ(rest.status, 206);
    EXPECT_EQ(rest.body, std::string(50000 - 1234, 'c'));
    // Counts what was really sent for each answer, so the first is 1234 and not the 50000
    // announced.
    EXPECT_EQ(server.bodies(), (std::vector<std::uint64_t>{1234, 50000 - 1234}));
}

TEST(ChannelServer, ForcedStatusForTheFirstRequestsOnly) {
    TempDir served;
    test::write_text(served / "catalog.json", "{}");
    ChannelServer server({.folder = served.path, .status = 503, .status_count = 2});
    const char* key = server.options.key.c_str();
    // The order matters: the request with the wrong key falls between the two forced answers. Had
    // it used one up, the next request would already get 200.
    EXPECT_EQ(request(server, "/catalog", key).status, 503);
    EXPECT_EQ(request(server, "/catalog", "wrong").status, 401);  // not counted: no key
    EXPECT_EQ(request(server, "/catalog", key).status, 503);
    EXPECT_EQ(request(server, "/catalog", key).status, 200);
    EXPECT_EQ(request(server, "/catalog", key).status, 200);
}

TEST(ChannelServer, ForcedStatusAndCharsetOptions) {
    TempDir served;
    test::write_text(served / "catalog.json", "{}");
    // Without a count the status is forced from the first request on. The key is still checked
    // first, so a wrong one gets 401 and not 503.
    ChannelServer broken({.folder = served.path, .status = 503});
    EXPECT_EQ(request(broken, "/catalog", broken.options.key.c_str()).status, 503);
    EXPECT_EQ(request(broken, "/catalog", "wrong").status, 401);

    ChannelServer latin({.folder = served.path, .charset = "ISO-8859-1"});
    Answer a = request(latin, "/catalog", latin.options.key.c_str());
    // The raw head keeps the server's spelling, so this match is case-sensitive, unlike
    // has_header().
    EXPECT_NE(a.headers.find("Content-Type: application/json; charset=ISO-8859-1"), std::string::npos) << a.headers;
}

TEST(ChannelServer, RefusesToStartWithoutAKey) {
    TempDir served;
    // A key set in the tester's environment would let the server start, and run(), which waits for
    // the program to end, would not come back.
    test::ScopedEnv no_env("GEARLOFT_CHANNEL_KEY", std::nullopt);
    TempDir out;
    EXPECT_NE(run({GEARLOFT_CHANNEL_BIN, "serve", "--dir", core::path_text(served.path), "--port", "0"}, out / "log"), 0);
    // The log joins both output streams, so the message may come on either.
    EXPECT_NE(test::read_text(out / "log").find("no access key"), std::string::npos);
}

}  // namespace
}  // namespace gl::test
