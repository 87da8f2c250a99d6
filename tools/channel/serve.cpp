// `serve`: answers /catalog, /download/<file> and /updater/latest.json from a
// folder on 127.0.0.1, over HTTP or HTTPS, for requests carrying the access key.
// Files carry an ETag and a Last-Modified; a single byte range ("bytes=N-" or
// "bytes=N-M") is answered with 206 unless an If-Range names another version.
#include "commands.hpp"

#include "core/text.hpp"
#include "core/util.hpp"
#include "platform/platform.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gl::channel {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;

// How the end of a body is marked: Off sends a Content-Length, Chunked uses chunked transfer
// encoding, and Close sends neither and ends the body by closing the connection.
enum class NoLength { Off, Chunked, Close };

// Filled once by parse_options and then shared by const reference with every connection thread.
// Nothing writes to it after that, which is why it needs no lock.
struct ServeOptions {
    fs::path dir;
    // 0 lets the system pick a free port; run_serve logs the one it got.
    unsigned short port = 0;
    // Never empty once parse_options has returned.
    std::string key;
    std::string cert;
    std::string cert_key;
    // Waited before each reply is sent, in the thread of that connection only.
    int delay_ms = 0;
    unsigned rate = 0;  // bytes per second of file bodies; 0: as fast as the socket takes them
    // 0 turns forcing off; otherwise 100 to 999.
    unsigned forced_status = 0;
    NoLength no_length = NoLength::Off;
    std::string charset;
    // How many keyed requests get `forced_status`; 0: all of them.
    unsigned status_count = 0;
    // Test aids: ignore Range headers (always the whole file); send no ETag
    // (Last-Modified alone is the validator); close the connection of the
    // first file answer after this many body bytes.
    bool no_ranges = false;
    bool no_etag = false;
    bool weak_etag = false;  // a weak ETag, which If-Range never matches
    // Unset means no cut. A value of 0 is a real setting: the headers go out and no body byte
    // follows.
    std::optional<std::uint64_t> cut_after;
};

// Keyed requests answered with the forced status so far, and whether the one
// cut answer went out.
std::atomic<unsigned> g_forced{0};
// Set through exchange, so when several connections ask at once only one of them gets the cut
// answer.
std::atomic<bool> g_cut_done{false};

// What to answer one request with: a short text or a file from the folder.
struct Reply {
    // For a text reply `file` stays empty and `text` is sent. For a file, `offset` and `length`
    // span the whole file unless file_reply accepts a range.
    unsigned status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string text;
    std::optional<fs::path> file;
    // For a file: the validators, and the bytes of it that go out.
    std::string etag;
    std::string last_modified;
    std::string content_range;  // also on a 416
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool partial = false;  // 206: a range of the file
};

std::mutex g_log_mutex;

// Connection threads log at the same time, so the lock keeps a line and its newline together. The
// flush makes the line visible at once even when stdout is a pipe.
void log_line(const std::string& line) {
    std::lock_guard lock(g_log_mutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Request targets are logged, so keep the line printable.
std::string printable(std::string_view s) {
    std::string out;
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // replaced too; with it, UTF-8 text passes through unchanged.
    for (char c : s) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return out;
}

// Copies nothing: the view is valid only as long as the request it points into.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// CRYPTO_memcmp compares equally long buffers in a time that does not depend on where they differ,
// so lengths are compared first. That check also keeps it from reading past the shorter one.
bool key_matches(std::string_view given, const std::string& expected) {
    if (given.size() != expected.size()) return false;
    return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%2F" gives hi = 2 and lo = 15, so 2 * 16 + 15 = 47, the character '/'. A cut-off or non-hex
// escape gives nothing, and '+' stays a plus sign.
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must exist: in "a%4" the escape starts at i = 1, and 1 + 2 reaches the size
        // of 3, so it is refused.
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// A package name that stays inside the folder: one plain path component.
bool safe_file_name(const std::string& name) {
    // Expects the decoded name, so that an encoded slash is seen as a slash. A NUL is refused
    // because it would end the path early when it is handed to the system as a C string.
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

Reply text_reply(unsigned status, std::string text) {
    Reply r;
    r.status = status;
    r.text = std::move(text) + "\n";
    return r;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" of a file's modification time.
std::string http_date(fs::file_time_type t) {
    using namespace std::chrono;
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto secs = floor<seconds>(file_clock::to_sys(t));
    const auto day = floor<days>(secs);
    const year_month_day date{day};
    const hh_mm_ss time{secs - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday{day}.c_encoding()],
                  static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                  static_cast<int>(date.year()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    return buf;
}

// The first and last byte of "bytes=N-" or "bytes=N-M" within `size`; nothing
// for anything else (several ranges, suffix ranges, junk), which is answered
// with the whole file.
struct ByteRange {
    // An empty `last` means up to the end of the file. Neither number is checked against the file
    // size here; file_reply does that.
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
};
// "bytes=5-9" gives first 5 and last 9, and "bytes=5-" leaves last empty. In "bytes=-500" the dash
// is at position 0, so the suffix form is turned away.
std::optional<ByteRange> parse_range(std::string_view v) {
    constexpr std::string_view kUnit = "bytes=";
    if (v.substr(0, kUnit.size()) != kUnit) return std::nullopt;
    v.remove_prefix(kUnit.size());
    auto dash = v.find('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    ByteRange r;
    auto first = core::parse_decimal(v.substr(0, dash));
    if (!first) return std::nullopt;
    r.first = *first;
    std::string_view rest = v.substr(dash + 1);
    if (!rest.empty()) {
        r.last = core::parse_decimal(rest);
        // A reversed range such as "9-5" also gives nothing, so `last - first` in file_reply
        // cannot go below zero.
        if (!r.last || *r.last < r.first) return std::nullopt;
    }
    return r;
}

// Works out status, validators and byte span without opening the file; that happens when the reply
// is sent. Each early `return r` after the validators means the whole file with status 200.
Reply file_reply(const fs::path& path, std::string content_type, const bhttp::request<bhttp::string_body>& req,
                 const ServeOptions& o) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return text_reply(404, "Not found");
    auto size = fs::file_size(path, ec);
    // The time is read only if the size could be, so the single check below covers both calls.
    auto mtime = ec ? fs::file_time_type{} : fs::last_write_time(path, ec);
    if (ec) return text_reply(500, "Could not read the file");
    Reply r;
    r.content_type = std::move(content_type);
    r.file = path;
    r.length = size;
    // Size and modification time (in the file system's resolution) tell
    // versions of a file apart.
    char tag[64];
    // Both parts are in hex: a file of 4096 bytes gets a tag starting with "1000-, followed by its
    // modification time in clock ticks.
    std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(mtime.time_since_epoch().count()));
    if (!o.no_etag) r.etag = (o.weak_etag ? "W/" : "") + std::string(tag);
    r.last_modified = http_date(mtime);

    auto range_field = req.find(bhttp::field::range);
    if (o.no_ranges || range_field == req.end()) return r;
    auto range = parse_range(sv(range_field->value()));
    if (!range) return r;
    // If-Range: the range only when the client's copy is this version
    // (a strong ETag, or the Last-Modified date when no ETag is sent).
    if (auto if_range = req.find(bhttp::field::if_range); if_range != req.end()) {
        std::string_view given = sv(if_range->value());
        // A value that starts with a quote is compared as an ETag, anything else as a date. A weak
        // tag starts with W/ and so lands in the date branch, where it cannot match, and the whole
        // file is sent.
        bool same = given.starts_with("\"") ? (!r.etag.empty() && given == r.etag) : given == r.last_modified;
        if (!same) return r;
    }
    // An empty file always ends here, because any first byte is >= 0. That keeps `size - 1` below
    // from wrapping around.
    if (range->first >= size) {
        Reply refused = text_reply(416, "Range not satisfiable");
        refused.content_range = "bytes */" + std::to_string(size);
        return refused;
    }
    // An end past the file is pulled back to its last byte. For 1000 bytes, "bytes=990-2000" gives
    // last = 999, length = 10 and "bytes 990-999/1000".
    std::uint64_t last = std::min<std::uint64_t>(range->last.value_or(size - 1), size - 1);
    r.status = 206;
    r.partial = true;
    r.offset = range->first;
    r.length = last - range->first + 1;
    r.content_range = "bytes " + std::to_string(range->first) + "-" + std::to_string(last) + "/" + std::to_string(size);
    return r;
}

// The order of the checks matters: a request with the wrong method or key is answered before the
// forced status is considered, so it does not use up one of the --status-count answers.
Reply decide(const bhttp::request<bhttp::string_body>& req, const ServeOptions& o) {
    if (req.method() != bhttp::verb::get) return text_reply(405, "Only GET is served");
    auto key = req.find("x-gl-key");
    if (key == req.end() || !key_matches(sv(key->value()), o.key)) return text_reply(401, "Missing or wrong access key");
    // fetch_add answers the count before adding: with a status_count of 2, the requests that see 0
    // and 1 are forced and later ones are served normally. With 0 the counter is not touched at
    // all.
    if (o.forced_status != 0 && (o.status_count == 0 || g_forced.fetch_add(1) < o.status_count))
        return text_reply(o.forced_status, "Status forced by the server's options");

    std::string_view target = sv(req.target());
    // Only the part before the query selects the file; the log still shows the full target.
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    if (target == "/catalog") {
        std::string ct = "application/json";
        if (!o.charset.empty()) ct += "; charset=" + o.charset;
        return file_reply(o.dir / "catalog.json", ct, req, o);
    }
    if (target == "/updater/latest.json") return file_reply(o.dir / "updater" / "latest.json", "application/json", req, o);
    constexpr std::string_view kDownload = "/download/";
    if (target.substr(0, kDownload.size()) == kDownload) {
        // Decoding comes before the name check, so "%2e%2e" is judged as ".." and gets a 400.
        auto name = percent_decode(target.substr(kDownload.size()));
        if (!name || !safe_file_name(*name)) return text_reply(400, "Bad file name");
        // serve_requests recognises downloads by this content type when it picks the answer to
        // cut, so the two must change together.
        return file_reply(o.dir / *name, "application/zip", req, o);
    }
    return text_reply(404, "Not found");
}

// A file's name as Beast opens it: its bytes where paths are bytes, UTF-8
// where they are UTF-16 (Beast turns that back into UTF-16).
std::string beast_file_name(const fs::path& path) {
#ifdef _WIN32
    return core::path_text(path);
#else
    return path.native();
#endif
}

template <class Body>
void shape_length(bhttp::response<Body>& res, const ServeOptions& o) {
    // Must run after the body is in place, since prepare_payload takes the Content-Length from it.
    switch (o.no_length) {
    case NoLength::Off: res.prepare_payload(); break;
    case NoLength::Chunked: res.chunked(true); break;
    case NoLength::Close: res.keep_alive(false); break;  // ends at the connection's close
    }
}

template <class Response>
void set_file_fields(Response& res, const Reply& reply) {
    res.set(bhttp::field::content_type, reply.content_type);
    // Placed before the file check because a 416 is a text reply that still has to state the
    // file's size.
    if (!reply.content_range.empty()) res.set(bhttp::field::content_range, reply.content_range);
    if (!reply.file) return;
    res.set(bhttp::field::accept_ranges, "bytes");
    if (!reply.etag.empty()) res.set(bhttp::field::etag, reply.etag);
    res.set(bhttp::field::last_modified, reply.last_modified);
}

// Sends `reply.length` bytes of the file from `reply.offset` with a
// Content-Length, paced by --rate; a `cut` below the length closes the
// connection after that many body bytes.
template <class Stream>
bool send_slice(Stream& stream, const Reply& reply, bool keep, const ServeOptions& o, unsigned version,
                std::optional<std::uint64_t> cut) {
    std::ifstream in(*reply.file, std::ios::binary);
    // Opening and seeking are checked together before any header is sent, so a failure can still
    // be answered with a clean 500.
    if (in) in.seekg(static_cast<std::streamoff>(reply.offset));
    if (!in) {
        Reply failed = text_reply(500, "Could not open the file");
        bhttp::response<bhttp::string_body> res{bhttp::status::internal_server_error, version, failed.text};
        res.keep_alive(false);
        res.prepare_payload();
        beast::error_code ignored;
        bhttp::write(stream, res, ignored);
        return false;
    }
    // Beast writes only the header here. The body type is empty and the length is set by hand,
    // because the loop below puts the bytes on the stream itself.
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(reply.status), version};
    set_file_fields(res, reply);
    res.content_length(reply.length);
    // A cut answer promises more bytes than it may send, so the connection cannot carry another
    // reply afterwards.
    res.keep_alive(keep && !cut);
    beast::error_code ec;
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    bhttp::write_header(stream, sr, ec);
    std::uint64_t left = cut ? std::min(*cut, reply.length) : reply.length;
    // With a rate, a piece is what goes out per 100 ms: 50000 bytes per second gives 5000. The
    // lower bound of 1 keeps rates under 10 from giving a piece of 0, with which the loop would
    // never advance.
    const std::size_t piece = o.rate > 0 ? std::max(1u, o.rate / 10) : 64 * 1024;
    // The buffer stays at 64 KiB or less even for high rates, so a piece may take several writes:
    // 1000000 bytes per second makes pieces of 100000, sent as 65536 and 34464.
    std::vector<char> buf(std::min<std::size_t>(piece, 64 * 1024));
    while (left > 0 && !ec) {
        std::size_t tick = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece));
        for (std::size_t sent = 0; sent < tick && !ec;) {
            std::size_t n = std::min(buf.size(), tick - sent);
            // The header already promised the full length, so closing the connection is the only
            // way left to tell the client that the body is incomplete.
            if (!in.read(buf.data(), static_cast<std::streamsize>(n))) return false;  // the file shrank
            net::write(stream, net::buffer(buf.data(), n), ec);
            sent += n;
        }
        left -= tick;
        if (o.rate > 0 && left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return !ec && keep && !cut;
}

// Sends the reply; answers false when the connection must close.
template <class Stream>
bool send(Stream& stream, const Reply& reply, bool keep_alive, const ServeOptions& o, unsigned version,
          std::optional<std::uint64_t> cut = std::nullopt) {
    beast::error_code ec;
    bool keep = keep_alive && o.no_length != NoLength::Close;
    if (reply.file && (reply.partial || cut) && o.no_length == NoLength::Off)
        return send_slice(stream, reply, keep, o, version, cut);
    if (reply.file) {
        bhttp::file_body::value_type body;
        body.open(beast_file_name(*reply.file).c_str(), beast::file_mode::scan, ec);
        if (ec) {
            Reply failed = text_reply(500, "Could not open the file");
            return send(stream, failed, false, o, version);
        }
        bhttp::response<bhttp::file_body> res{static_cast<bhttp::status>(reply.status), version, std::move(body)};
        set_file_fields(res, reply);
        res.keep_alive(keep);
        shape_length(res, o);
        if (o.rate > 0) {
            // A slow channel: a tenth of the rate every 100 ms (the file
            // body hands out a few kilobytes per write).
            const std::size_t tick = std::max(1u, o.rate / 10);
            bhttp::response_serializer<bhttp::file_body> sr{res};
            while (!sr.is_done() && !ec) {
                for (std::size_t sent = 0; sent < tick && !sr.is_done() && !ec;) {
                    sr.limit(tick - sent);
                    sent += bhttp::write_some(stream, sr, ec);
                }
                if (!sr.is_done()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        } else {
            bhttp::write(stream, res, ec);
        }
    } else {
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), version, reply.text};
        set_file_fields(res, reply);
        res.keep_alive(keep);
        shape_length(res, o);
        bhttp::write(stream, res, ec);
    }
    return !ec && keep;
}

// Handles one connection, request after request, until reading fails, the client closes or send
// says the connection must end. The caller does the shutdown that fits its stream type.
template <class Stream>
void serve_requests(Stream& stream, const ServeOptions& o) {
    // Lives outside the loop because a read may already take in the start of the next request; a
    // buffer per request would lose those bytes.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles a single message, so each request needs a new one.
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(64 * 1024);
        beast::error_code ec;
        bhttp::read(stream, buffer, parser, ec);
        // Also the normal way out, when the client closes the connection between two requests. A
        // request body above the limit ends here too, without a reply.
        if (ec) return;
        const auto& req = parser.get();
        Reply reply = decide(req, o);
        // Logged before the answer goes out, so a client that has its answer
        // can count on the line being there.
        auto agent = req.find(bhttp::field::user_agent);
        log_line(std::string(sv(req.method_string())) + " " + printable(sv(req.target())) + " " +
                 std::to_string(reply.status) + " agent=" +
                 (agent == req.end() ? std::string() : printable(sv(agent->value()))));
        // The body's planned size on a line of its own ("body <bytes> <target>"),
        // so a test can count what the server sent.
        std::optional<std::uint64_t> cut;
        // The exchange comes last so that the one cut is spent only on a download that would
        // really be cut; a catalog request or an error reply leaves it available.
        if (reply.file && o.cut_after && reply.content_type == "application/zip" && !g_cut_done.exchange(true))
            cut = std::min(*o.cut_after, reply.length);
        if (reply.file)
            log_line("body " + std::to_string(cut ? *cut : reply.length) + " " + printable(sv(req.target())));
        if (o.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delay_ms));
        if (!send(stream, reply, req.keep_alive(), o, req.version(), cut)) return;
    }
}

void serve_plain(tcp::socket socket, const ServeOptions& o) {
    serve_requests(socket, o);
    beast::error_code ec;
    // Signals the end of the data to the client; the socket itself closes when it goes out of
    // scope.
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

void serve_tls(tcp::socket socket, ssl::context& ctx, const ServeOptions& o) {
    beast::ssl_stream<tcp::socket> stream(std::move(socket), ctx);
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    // A failed handshake ends this connection only; the server goes on accepting others.
    if (ec) {
        log_line("TLS handshake failed: " + ec.message());
        return;
    }
    serve_requests(stream, o);
    // Sends the TLS closing message. The error is ignored because the client may already be gone.
    stream.shutdown(ec);
}

// Ends the whole process, so it is called only while starting up, before any connection is
// accepted.
[[noreturn]] void serve_fail(const std::string& message) {
    std::fprintf(stderr, "gearloft-channel: %s\n", message.c_str());
    std::exit(2);
}

unsigned parse_number(const std::string& text, const char* what, unsigned max) {
    const auto v = core::parse_decimal(text);
    if (!v || *v > max) serve_fail(std::string("bad value for ") + what + ": " + text);
    return static_cast<unsigned>(*v);
}

ServeOptions parse_options(const Args& args) {
    ServeOptions o;
    std::string v;
    bool have_key = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (take_option(args, i, "--dir", v)) o.dir = core::path_from_text(v);
        else if (take_option(args, i, "--port", v)) o.port = static_cast<unsigned short>(parse_number(v, "--port", 65535));
        else if (take_option(args, i, "--key", v)) { o.key = v; have_key = true; }
        else if (take_option(args, i, "--cert", v)) o.cert = v;
        else if (take_option(args, i, "--cert-key", v)) o.cert_key = v;
        else if (take_option(args, i, "--delay-ms", v)) o.delay_ms = static_cast<int>(parse_number(v, "--delay-ms", 3600000));
        else if (take_option(args, i, "--rate", v)) o.rate = parse_number(v, "--rate", 1u << 30);
        else if (take_option(args, i, "--status", v)) {
            o.forced_status = parse_number(v, "--status", 999);
            if (o.forced_status < 100) serve_fail("bad value for --status: " + v);
        } else if (take_option(args, i, "--no-length", v)) {
            if (v == "chunked") o.no_length = NoLength::Chunked;
            else if (v == "close") o.no_length = NoLength::Close;
            else serve_fail("--no-length takes chunked or close");
        } else if (take_option(args, i, "--charset", v)) o.charset = v;
        else if (take_option(args, i, "--status-count", v)) o.status_count = parse_number(v, "--status-count", 1u << 30);
        else if (take_option(args, i, "--cut-after", v)) o.cut_after = parse_number(v, "--cut-after", 1u << 30);
        else if (args[i] == "--no-ranges") o.no_ranges = true;
        else if (args[i] == "--no-etag") o.no_etag = true;
        else if (args[i] == "--weak-etag") o.weak_etag = true;
        else serve_fail("unknown option " + args[i]);
    }
    if (!have_key) {
        if (auto env = platform::env_value("GEARLOFT_CHANNEL_KEY")) { o.key = *env; have_key = true; }
    }
    if (!have_key || o.key.empty()) serve_fail("no access key: give --key or set GEARLOFT_CHANNEL_KEY");
    if (o.dir.empty()) serve_fail("--dir is required");
    std::error_code ec;
    if (!fs::is_directory(o.dir, ec)) serve_fail("not a folder: " + core::path_text(o.dir));
    if (o.cert.empty() != o.cert_key.empty()) serve_fail("--cert and --cert-key go together");
    return o;
}

}  // namespace

int run_serve(const Args& args) {
    ServeOptions o = parse_options(args);
    platform::ignore_broken_pipe();
    net::io_context io;
    std::optional<ssl::context> tls;
    if (!o.cert.empty()) {
        tls.emplace(ssl::context::tls_server);
        beast::error_code ec;
        tls->use_certificate_chain_file(o.cert, ec);
        if (ec) serve_fail("cannot use the certificate " + o.cert + ": " + ec.message());
        tls->use_private_key_file(o.cert_key, ssl::context::pem, ec);
        if (ec) serve_fail("cannot use the key " + o.cert_key + ": " + ec.message());
    }
    tcp::acceptor acceptor(io);
    beast::error_code ec;
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), o.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) serve_fail("cannot listen on 127.0.0.1:" + std::to_string(o.port) + ": " + ec.message());

    log_line(std::string("listening on ") + (tls ? "https" : "http") + "://127.0.0.1:" +
             std::to_string(acceptor.local_endpoint().port()));
    for (;;) {
        tcp::socket socket(io);
        acceptor.accept(socket, ec);
        if (ec) continue;
        if (tls) std::thread(serve_tls, std::move(socket), std::ref(*tls), std::cref(o)).detach();
        else std::thread(serve_plain, std::move(socket), std::cref(o)).detach();
    }
}

}  // namespace gl::channel
