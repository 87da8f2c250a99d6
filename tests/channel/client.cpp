/*
 * Sends one HTTP request and collects the raw answer, and runs a program to its end with its
 * output gathered in one file. Both versions of request(), Beast on Windows and libcurl elsewhere,
 * fill an Answer the same way: head and body hold whatever arrived, and the status stays 0 unless
 * the whole exchange succeeded. header_value() then searches that raw head, relying on its line
 * breaks.
 */
#include "client.hpp"

#include "core/util.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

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

#include <cctype>

namespace gl::test::channel_client {

#ifdef _WIN32
Answer request(const ChannelServer& server, const std::string& path, const char* key, const char* method,
               const std::vector<std::string>& extra) {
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
        // For "Range: bytes=5-" the colon is at 5 and the value starts at 7. An entry needs a
        // colon and a value that isn't blank.
        const auto colon = h.find(':');
        req.set(h.substr(0, colon), h.substr(h.find_first_not_of(' ', colon + 1)));
    }
    // Asks the server to close after the answer; a body with neither length nor chunks ends only
    // there.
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
    // After a failed read the parser still holds the partial body, copied above; only the status
    // is withheld.
    if (!ec) a.status = static_cast<long>(parser.get().result_int());
    return a;
}
#else
namespace {
// libcurl takes a return value other than the full byte count as a write error and stops the
// transfer.
size_t append(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}
}  // namespace

Answer request(const ChannelServer& server, const std::string& path, const char* key, const char* method,
               const std::vector<std::string>& extra) {
    Answer a;
    CURL* curl = curl_easy_init();
    std::string url = server.base_url + path;
    curl_slist* headers = nullptr;
    std::string header = std::string("x-gl-key: ") + (key ? key : "");
    if (key) headers = curl_slist_append(headers, header.c_str());
    for (const auto& h : extra) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Otherwise libcurl resolves dot segments itself, and "/download/../secret.txt" would go out
    // as "/secret.txt", never testing the server's own check.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
    // A 404 or 503 is still CURLE_OK here; a refused connection, a timeout or a short body is not.
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return a;
}
#endif

std::string header_value(const Answer& a, const std::string& name) {
    // Lowering keeps the length, so a position found here is valid in a.headers, where the value
    // keeps its case. For "etag" the value starts 6 characters after the match: line feed, name
    // and colon.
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

int run(const std::vector<std::string>& argv, const fs::path& out) {
    platform::StartRequest request;
    request.program = core::path_from_text(argv[0]);
    request.search_path = request.program.is_relative();
    request.args.assign(argv.begin() + 1, argv.end());
    request.null_input = true;
    // Two files keep standard error ahead of standard output however the program mixes them; they
    // are joined once it has ended.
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
    // Drops a carriage return only before a line feed; a lone one stays.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lines += text[i];
    test::write_text(out, lines);
    std::error_code ec;
    fs::remove(standard_output, ec);
    return started->exit->code;
}

}  // namespace gl::test::channel_client
