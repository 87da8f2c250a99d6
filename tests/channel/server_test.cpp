// gearloft-channel itself: what it serves, what it refuses, and `publish`.
#include "catalog/catalog.hpp"
#include "core/json.hpp"
#include "core/util.hpp"
#include "platform/platform.hpp"
#include "support/channel.hpp"
#include "support/package_cases.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
// No libcurl on Windows: the requests go out through Beast's client.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sstream>
#else
#include <curl/curl.h>
#endif

#include <cstring>

namespace gl::catalog {
namespace {

using test::ChannelOptions;
using test::ChannelServer;
using test::TempDir;

struct Answer {
    long status = 0;
    std::string body;
    std::string headers;
    bool has_header(const std::string& name) const {
        std::string lower;
        for (char c : headers) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower.find("\n" + name + ":") != std::string::npos;
    }
};

#ifdef _WIN32
// One raw request; `key` null sends no key header. The path goes out as
// written. A broken answer (a body cut short) has status 0 and the body
// received up to the break.
Answer request(const ChannelServer& server, const std::string& path, const char* key, const char* method = "GET",
               const std::vector<std::string>& extra = {}) {
    namespace beast = boost::beast;
    namespace bhttp = beast::http;
    namespace net = boost::asio;
    Answer a;
    net::io_context io;
    net::ip::tcp::socket socket(io);
    beast::error_code ec;
    socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port)}, ec);
    if (ec) return a;
    bhttp::request<bhttp::empty_body> req;
    req.method_string(method);
    req.target(path);
    req.version(11);
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(server.port));
    if (key) req.set("x-gl-key", key);
    for (const auto& h : extra) {
        const auto colon = h.find(':');
        req.set(h.substr(0, colon), h.substr(h.find_first_not_of(' ', colon + 1)));
    }
    req.keep_alive(false);
    bhttp::write(socket, req, ec);
    if (ec) return a;
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    bhttp::read(socket, buffer, parser, ec);
    std::ostringstream head;
    head << parser.get().base();
    a.headers = head.str();
    a.body = parser.get().body();
    if (!ec) a.status = static_cast<long>(parser.get().result_int());
    return a;
}
#else
size_t append(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// One raw request; `key` null sends no key header. The path goes out as written.
Answer request(const ChannelServer& server, const std::string& path, const char* key, const char* method = "GET",
               const std::vector<std::string>& extra = {}) {
    Answer a;
    CURL* curl = curl_easy_init();
    std::string url = server.base_url + path;
    curl_slist* headers = nullptr;
    std::string header = std::string("x-gl-key: ") + (key ? key : "");
    if (key) headers = curl_slist_append(headers, header.c_str());
    for (const auto& h : extra) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return a;
}
#endif

// Runs a program (looked up on PATH) to its end; answers its exit code (-1
// when it could not start). `out` receives its standard error, then its
// standard output, with lines ending in a line feed on every system.
int run(const std::vector<std::string>& argv, const fs::path& out) {
    platform::StartRequest request;
    request.program = core::path_from_text(argv[0]);
    request.search_path = request.program.is_relative();
    request.args.assign(argv.begin() + 1, argv.end());
    request.null_input = true;
    request.error_file = out;
    fs::path standard_output = out;
    standard_output += ".stdout";
    request.output_file = standard_output;
    auto started = platform::start_child(request);
    if (!started) {
        test::write_text(out, started.error());
        return -1;
    }
    platform::wait_child_exit(*started->exit);
    std::string text = test::read_text(out) + test::read_text(standard_output);
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lines += text[i];
    test::write_text(out, lines);
    std::error_code ec;
    fs::remove(standard_output, ec);
    return started->exit->code;
}

// A path as the text inside a JSON string.
std::string in_json(const fs::path& path) {
    const std::string quoted = Json(core::path_text(path)).dump();
    return quoted.substr(1, quoted.size() - 2);
}

TEST(ChannelServer, AnswersAndRefusesRequests) {
    TempDir root;
    fs::path served = root / "served";
    test::write_text(served / "catalog.json", R"({"tools":[]})");
    test::write_text(served / "pkg.zip", std::string(70000, 'z'));
    test::write_text(served / "updater" / "latest.json", R"({"version":"0.4.5"})");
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
        EXPECT_EQ(a.body.find("outside the folder"), std::string::npos);
    }
    // One log line per request, none of them carrying the key.
    auto lines = server.requests();
    EXPECT_EQ(lines.size(), std::size(cases));
    for (const auto& l : lines) EXPECT_EQ(l.find(key), std::string::npos) << l;
    EXPECT_EQ(lines.front(), "GET /catalog 200");
}

TEST(ChannelServer, BodiesWithAndWithoutLength) {
    TempDir served;
    std::string package(300000, '\0');
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 31 % 251);
    test::write_text(served / "pkg.zip", package);
    struct Case {
        std::string no_length;
        unsigned rate;  // --rate: the body trickles out in pieces
        bool content_length;
        bool chunked;
    };
    const Case cases[] = {{"", 0, true, false},          {"chunked", 0, false, true},
                          {"close", 0, false, false},    {"", 1000000, true, false},
                          {"chunked", 1000000, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("no_length=" + c.no_length + " rate=" + std::to_string(c.rate));
        ChannelServer server({.folder = served.path, .rate = c.rate, .no_length = c.no_length});
        Answer a = request(server, "/download/pkg.zip", server.options.key.c_str());
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, package);
        EXPECT_EQ(a.has_header("content-length"), c.content_length) << a.headers;
        EXPECT_EQ(a.has_header("transfer-encoding"), c.chunked) << a.headers;
        if (c.content_length) {
            EXPECT_NE(a.headers.find("Content-Length: 300000"), std::string::npos);
        }
    }
}

// The value of header `name` (lower case) in a raw head, "" when absent.
std::string header_value(const Answer& a, const std::string& name) {
    std::string lower;
    for (char c : a.headers) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("\n" + name + ":");
    if (at == std::string::npos) return "";
    auto start = at + name.size() + 2;
    auto end = a.headers.find('\r', start);
    std::string v = a.headers.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
}

TEST(ChannelServer, ByteRangesAndIfRange) {
    TempDir served;
    std::string package(100000, '\0');
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 17 % 253);
    test::write_text(served / "pkg.zip", package);
    ChannelServer server({.folder = served.path});
    const char* key = server.options.key.c_str();
    Answer whole = request(server, "/download/pkg.zip", key);
    const std::string etag = header_value(whole, "etag");
    const std::string modified = header_value(whole, "last-modified");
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
    w = request(weak, "/download/pkg.zip", weak.options.key.c_str(), "GET", {"Range: bytes=5-", "If-Range: " + weak_tag});
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, package);
    // Without ranges and without an ETag, on request.
    ChannelServer plain({.folder = served.path, .no_ranges = true, .no_etag = true});
    Answer a = request(plain, "/download/pkg.zip", plain.options.key.c_str(), "GET", {"Range: bytes=5-"});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, package);
    EXPECT_EQ(header_value(a, "etag"), "");
    EXPECT_FALSE(header_value(a, "last-modified").empty());
}

TEST(ChannelServer, ACutAnswerBreaksOffOnceAndCountsItsBytes) {
    TempDir served;
    test::write_text(served / "pkg.zip", std::string(50000, 'c'));
    ChannelServer server({.folder = served.path, .cut_after = 1234});
    const char* key = server.options.key.c_str();
    Answer cut = request(server, "/download/pkg.zip", key);
    EXPECT_EQ(cut.status, 0);  // libcurl reports the short body as a failure
    EXPECT_EQ(cut.body.size(), 1234u);
    Answer rest = request(server, "/download/pkg.zip", key, "GET", {"Range: bytes=1234-"});
    EXPECT_EQ(rest.status, 206);
    EXPECT_EQ(rest.body, std::string(50000 - 1234, 'c'));
    EXPECT_EQ(server.bodies(), (std::vector<std::uint64_t>{1234, 50000 - 1234}));
}

TEST(ChannelServer, ForcedStatusForTheFirstRequestsOnly) {
    TempDir served;
    test::write_text(served / "catalog.json", "{}");
    ChannelServer server({.folder = served.path, .status = 503, .status_count = 2});
    const char* key = server.options.key.c_str();
    EXPECT_EQ(request(server, "/catalog", key).status, 503);
    EXPECT_EQ(request(server, "/catalog", "wrong").status, 401);  // not counted: no key
    EXPECT_EQ(request(server, "/catalog", key).status, 503);
    EXPECT_EQ(request(server, "/catalog", key).status, 200);
    EXPECT_EQ(request(server, "/catalog", key).status, 200);
}

TEST(ChannelServer, ForcedStatusAndCharsetOptions) {
    TempDir served;
    test::write_text(served / "catalog.json", "{}");
    ChannelServer broken({.folder = served.path, .status = 503});
    EXPECT_EQ(request(broken, "/catalog", broken.options.key.c_str()).status, 503);
    EXPECT_EQ(request(broken, "/catalog", "wrong").status, 401);

    ChannelServer latin({.folder = served.path, .charset = "ISO-8859-1"});
    Answer a = request(latin, "/catalog", latin.options.key.c_str());
    EXPECT_NE(a.headers.find("Content-Type: application/json; charset=ISO-8859-1"), std::string::npos) << a.headers;
}

TEST(ChannelServer, RefusesToStartWithoutAKey) {
    TempDir served;
    test::ScopedEnv no_env("GEARLOFT_CHANNEL_KEY", std::nullopt);
    TempDir out;
    EXPECT_NE(run({GEARLOFT_CHANNEL_BIN, "serve", "--dir", core::path_text(served.path), "--port", "0"}, out / "log"), 0);
    EXPECT_NE(test::read_text(out / "log").find("no access key"), std::string::npos);
}

// Packages from files of known sizes: made with the zip program, and the
// checksum taken by sha256sum, where those are at hand (not Windows: there
// libarchive writes them and the system's hashing sums them).
struct Packages {
    TempDir dir;
    fs::path make(const std::string& name, const std::vector<std::pair<std::string, std::size_t>>& files,
                  bool stored = false) {
        fs::path zip = dir / (name + ".zip");
#ifdef _WIN32
        std::vector<test::ZipEntry> entries;
        for (const auto& [file, size] : files) entries.push_back({.name = file, .data = std::string(size, 'a')});
        test::write_zip(zip, entries, /*deflate=*/!stored);
#else
        fs::path src = dir / (name + ".src");
        for (const auto& [file, size] : files) test::write_text(src / file, std::string(size, 'a'));
        std::vector<std::string> argv = {"sh", "-c", "cd '" + src.string() + "' && zip -q -r " + (stored ? "-0 '" : "'") + zip.string() + "' ."};
        EXPECT_EQ(run(argv, dir / "zip.log"), 0) << test::read_text(dir / "zip.log");
#endif
        return zip;
    }
};

std::string sha256sum(const fs::path& file, const fs::path& scratch) {
#ifdef _WIN32
    return test::file_sha256(file);
#else
    run({"sha256sum", file.string()}, scratch);
    return test::read_text(scratch).substr(0, 64);
#endif
}

TEST(ChannelPublish, WritesEntriesFromPackages) {
    Packages p;
    fs::path a = p.make("alpha-1.0.0", {{"Alpha.exe", 1000}, {"data/readme.txt", 234}});
    fs::path b = p.make("beta-2.0.0", {{"Beta.exe", 5}});
    TempDir served;
    TempDir scratch;
    test::write_text(scratch / "describe.json", R"({"generated": "2026-08-01T00:00:00Z", "tools": [
        {"package": ")" + in_json(a) + R"(", "id": "alpha", "name": "Alpha", "version": "1.0.0",
         "exe": "Alpha.exe", "tagline": "First", "args": ["--x"], "sha256": "ignored"},
        {"package": ")" + in_json(b.filename()) + R"(", "id": "beta", "name": "Beta", "version": "2.0.0",
         "exe": "Beta.exe", "status": "coming-soon", "detect": {"registry": ["Beta"]}},
        {"id": "gamma", "name": "Gamma", "version": "0.0.0", "status": "coming-soon", "tagline": "Soon"}]})");
    // A relative package path is taken from the description file's folder.
    fs::copy_file(b, scratch / b.filename());
    ASSERT_EQ(run({GEARLOFT_CHANNEL_BIN, "publish", "--dir", core::path_text(served.path), "--describe",
                   core::path_text(scratch / "describe.json")},
                  scratch / "log"),
              0)
        << test::read_text(scratch / "log");

    auto catalog = catalog::parse_catalog(test::read_text(served / "catalog.json"));
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_EQ(catalog->generated, "2026-08-01T00:00:00Z");
    ASSERT_EQ(catalog->tools.size(), 3u);
    const catalog::CatalogTool& gamma = catalog->tools[2];
    EXPECT_EQ(gamma.tagline, "Soon");
    EXPECT_EQ(gamma.file, "");
    EXPECT_EQ(gamma.sha256, "");
    const catalog::CatalogTool& alpha = catalog->tools[0];
    EXPECT_EQ(alpha.id, "alpha");
    EXPECT_EQ(alpha.file, "alpha-1.0.0.zip");
    EXPECT_EQ(alpha.size, 1234u);
    EXPECT_EQ(alpha.downloadSize, fs::file_size(a));
    EXPECT_EQ(alpha.sha256, sha256sum(a, scratch / "sum"));
    EXPECT_EQ(alpha.args, std::vector<std::string>{"--x"});
    EXPECT_EQ(alpha.status, "available");
    EXPECT_EQ(test::read_text(served / "alpha-1.0.0.zip"), test::read_text(a));
    const catalog::CatalogTool& beta = catalog->tools[1];
    EXPECT_EQ(beta.size, 5u);
    EXPECT_EQ(beta.status, "coming-soon");
    ASSERT_TRUE(beta.detect);
    EXPECT_EQ(beta.detect->registry, std::vector<std::string>{"Beta"});

    // A new release of one tool replaces its entry in place; the other stays.
    fs::path a2 = p.make("alpha-1.1.0", {{"Alpha.exe", 2000}});
    test::write_text(scratch / "again.json", R"({"generated": "2026-08-02T00:00:00Z", "tools": [
        {"package": ")" + in_json(a2) + R"(", "id": "alpha", "name": "Alpha", "version": "1.1.0", "exe": "Alpha.exe"}]})");
    ASSERT_EQ(run({GEARLOFT_CHANNEL_BIN, "publish", "--dir", core::path_text(served.path), "--describe",
                   core::path_text(scratch / "again.json")},
                  scratch / "log"),
              0);
    auto again = catalog::parse_catalog(test::read_text(served / "catalog.json"));
    ASSERT_TRUE(again);
    ASSERT_EQ(again->tools.size(), 3u);
    EXPECT_EQ(again->tools[0].version, "1.1.0");
    EXPECT_EQ(again->tools[0].size, 2000u);
    EXPECT_EQ(again->tools[1], beta);

    // What was published is served and checks out.
    ChannelServer server({.folder = served.path});
    auto fetched = catalog::fetch_from_channel(server.config());
    ASSERT_TRUE(fetched);
    EXPECT_EQ(*fetched, *again);
    Answer pkg = request(server, "/download/" + again->tools[0].file, server.options.key.c_str());
    EXPECT_EQ(pkg.body, test::read_text(a2));
}

TEST(ChannelPublish, RefusesBadInputAndKeepsTheCatalog) {
    Packages p;
    fs::path good = p.make("good", {{"Good.exe", 100}});
    // A package whose stored bytes were damaged after zipping (the middle
    // of the file is inside the one entry's data).
    fs::path damaged = p.make("damaged", {{"Big.exe", 4000}}, /*stored=*/true);
    std::string bytes = test::read_text(damaged);
    bytes[bytes.size() / 2] ^= 0x55;
    test::write_text(damaged, bytes);
    test::write_text(p.dir / "not-a-zip.zip", "plain text");

    TempDir served;
    const std::string existing = R"({"schema":1,"generated":"x","tools":[]})";
    struct Case {
        const char* label;
        std::string description;
    };
    const Case cases[] = {
        {"damaged package", R"({"tools":[{"package":")" + in_json(damaged) + R"(","id":"d","name":"D","version":"1"}]})"},
        {"not a zip", R"({"tools":[{"package":")" + in_json((p.dir / "not-a-zip.zip")) + R"(","id":"n","name":"N","version":"1"}]})"},
        {"missing package", R"({"tools":[{"package":")" + in_json((p.dir / "nope.zip")) + R"(","id":"n","name":"N","version":"1"}]})"},
        {"entry without version", R"({"tools":[{"package":")" + in_json(good) + R"(","id":"g","name":"G"}]})"},
        {"available entry without package", R"({"tools":[{"id":"g","name":"G","version":"1"}]})"},
        {"available entry without exe", R"({"tools":[{"package":")" + in_json(good) + R"(","id":"g","name":"G","version":"1"}]})"},
        {"package path not a text", R"({"tools":[{"package":1,"id":"g","name":"G","version":"1"}]})"},
        {"not JSON", "tools: []"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::write_text(served / "catalog.json", existing);
        test::write_text(p.dir / "d.json", c.description);
        EXPECT_NE(run({GEARLOFT_CHANNEL_BIN, "publish", "--dir", core::path_text(served.path), "--describe",
                       core::path_text(p.dir / "d.json")},
                      p.dir / "log"),
                  0);
        EXPECT_EQ(test::read_text(served / "catalog.json"), existing);
    }
}

// Publishing runs the launcher's own unpacking on every package: what a
// launcher refuses is refused with the launcher's message and the catalog
// stays as it was; what it installs is published with the size an install
// will find. The scratch copy goes.
TEST(ChannelPublish, RefusesWhatLaunchersRefuse) {
    TempDir served;
    TempDir scratch;
    TempDir temp;
    // Where the system's temporary folder is taken from.
#ifdef _WIN32
    test::ScopedEnv tmpdir("TMP", core::path_text(temp.path));
#else
    test::ScopedEnv tmpdir("TMPDIR", temp.path.string());
#endif
    const std::string existing = R"({"schema":1,"generated":"x","tools":[]})";
    int n = 0;
    for (const auto& c : test::package_cases()) {
        SCOPED_TRACE(c.what);
        const fs::path zip = scratch / ("odd-" + std::to_string(n++) + ".zip");
        test::write_zip(zip, c.entries);
        test::write_text(served / "catalog.json", existing);
        test::write_text(scratch / "d.json", R"({"tools":[{"package":")" + in_json(zip) +
                                                 R"(","id":"odd","name":"Odd","version":"1","exe":")" + c.exe + R"("}]})");
        const int code = run({GEARLOFT_CHANNEL_BIN, "publish", "--dir", core::path_text(served.path), "--describe",
                              core::path_text(scratch / "d.json")},
                             scratch / "log");
        const std::string log = test::read_text(scratch / "log");
        EXPECT_TRUE(fs::is_empty(temp.path));
        if (c.refusal.empty()) {
            ASSERT_EQ(code, 0) << log;
            auto published = parse_catalog(test::read_text(served / "catalog.json"));
            ASSERT_TRUE(published) << published.error();
            ASSERT_EQ(published->tools.size(), 1u);
            EXPECT_EQ(published->tools[0].size, c.size);
            continue;
        }
        EXPECT_NE(code, 0);
        EXPECT_TRUE(log.starts_with("gearloft-channel publish: tool \"odd\" would not install")) << log;
        EXPECT_TRUE(log.ends_with(": " + c.refusal + "\n")) << log;
        EXPECT_EQ(test::read_text(served / "catalog.json"), existing);
    }
}

}  // namespace
}  // namespace gl::catalog
