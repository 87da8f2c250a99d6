#pragma once
// Between the client's portable half (requests, redirects, heads, bodies,
// failures) and a transport, the system's HTTP library that carries one hop
// of an exchange: src/http/curl on Linux, src/http/winhttp on Windows.
// Internal to src/http.
#include "http/http.hpp"
#include "http/url.hpp"

#include <chrono>

namespace gl::http::detail {

using Clock = std::chrono::steady_clock;

// Why the handling of a head or a body piece stops the exchange.
struct Stop {
    Failure::Kind kind;
    std::string text;
};

// "The update channel did not answer in time (nothing arrived for 1500 ms)".
std::string read_timeout_text(long ms);

// What the transport does once a head has ended.
enum class AfterHead {
    Go,        // read on: an interim (1xx) head, or the final head of a 2xx answer
    Redirect,  // the hop ends here: its answer is a redirect (its body is of no use)
    Stop,      // the exchange stops: `failure` says why
};

// State of one exchange (all its hops), fed by the transport.
struct Exchange {
    // Body handling once a 2xx head arrived.
    std::function<std::optional<Stop>(const Head&)> begin;
    std::function<std::optional<Stop>(const char*, std::size_t)> take;

    const std::function<bool()>* cancelled = nullptr;
    long read_ms = 0;               // see Timeouts::read_ms; 0: none
    Clock::time_point last_data{};  // when the last piece of a head or body arrived

    std::string location;     // the first Location of the last head
    bool redirected = false;  // the hop's final head was a redirect to `location`
    bool headed = false;      // the final head was handled
    std::optional<Failure> failure;
    Head head;  // the last head that ended (the final one once `headed`)

    // Before each hop: nothing of the last hop's head remains.
    void start_hop();

    // The transport's calls, in the order the answer arrives.
    // One line of a head without its line break: the status line
    // ("HTTP/1.1 200 OK") or a field; an empty line is ignored.
    void head_line(std::string_view line);
    // The head whose lines came since its status line has ended.
    AfterHead end_of_head();
    // A piece of the final answer's body; false: stop (see `failure`).
    bool body(const char* data, std::size_t size);
    // Asked while the transport waits (about once a second at least) and
    // with every piece: true when a cancel or the read time-out stops the
    // exchange (recorded in `failure`).
    bool must_stop();
    // After the transport read the whole answer: handles a final head that
    // did not come before (an answer without a body); false: see `failure`.
    bool finish();

   private:
    bool on_final_head();
    bool cancel_now();
    void reset_fields();
    // Fields of the head being read.
    long status_ = 0;
    std::string reason_, content_type_, etag_, last_modified_, content_range_;
    std::optional<std::uint64_t> content_length_;
    bool chunked_ = false;
};

// One GET of `url` with `headers` (every one this hop sends), in at most
// `total_ms` (0: no limit), the request's other settings as they are.
struct Hop {
    const Request& request;
    const Url& url;
    const std::vector<std::string>& headers;
    long total_ms = 0;
};

// Implemented by the transport. Answers nothing when the hop ended with a
// redirect (`x.redirected`) or with the whole of a 2xx answer, else why not.
std::optional<Failure> perform_hop(const Hop& hop, Exchange& x);

}  // namespace gl::http::detail
