/*
 * Turns the head lines and body pieces a transport reports into the outcome of one exchange. Lines
 * collect in private fields until end_of_head copies them into `head` and decides whether to read
 * on, end the hop at a redirect or stop. An accepted 2xx head goes to `begin` once, and body
 * pieces then go to `take`. A refusal, a cancel or a silence is recorded in `failure`, which
 * start_hop leaves in place along with `headed`.
 */
#include "http/exchange.hpp"

#include "core/text.hpp"

namespace gl::http::detail {

namespace {

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string read_timeout_text(long ms) {
    // 30000 gives "30 s", while 1500 stays "1500 ms" because it is not a whole number of seconds.
    const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return "The update channel did not answer in time (nothing arrived for " + span + ")";
}

void Exchange::reset_fields() {
    status_ = 0;
    reason_.clear();
    content_type_.clear();
    etag_.clear();
    last_modified_.clear();
    content_range_.clear();
    content_length_.reset();
    chunked_ = false;
    location.clear();
}

void Exchange::start_hop() {
    reset_fields();
    redirected = false;
    head = Head{};
    // The silence is measured afresh, so time spent between hops does not count against this one.
    last_data = Clock::now();
}

void Exchange::head_line(std::string_view line) {
    last_data = Clock::now();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line begins a new head, so anything an interim head left, its Location included, is
    // dropped.
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 404 Not Found": the code follows the first space, the
        // reason the second.
        reset_fields();
        const auto sp1 = line.find(' ');
        if (sp1 == std::string_view::npos) return;
        std::string_view rest = line.substr(sp1 + 1);
        const auto sp2 = rest.find(' ');
        // "HTTP/2 200" has no second space, so the whole rest is parsed and the reason stays
        // empty; an unreadable code becomes 0.
        status_ = static_cast<long>(core::parse_decimal(rest.substr(0, sp2)).value_or(0));
        if (sp2 != std::string_view::npos) reason_ = std::string(rest.substr(sp2 + 1));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        const std::string name = core::ascii_lower(line.substr(0, colon));
        const std::string_view value = core::trim(line.substr(colon + 1), core::kSpaceOrTab);
        if (name == "etag") etag_ = value;
        else if (name == "last-modified") last_modified_ = value;
        else if (name == "content-range") content_range_ = value;
        else if (name == "content-type") content_type_ = value;
        else if (name == "content-length") content_length_ = core::parse_decimal(value);
        else if (name == "transfer-encoding") chunked_ = true;
        else if (name == "location" && location.empty()) location = value;
    }
}

AfterHead Exchange::end_of_head() {
    last_data = Clock::now();
    head = Head{};
    head.status = status_;
    head.reason = reason_.empty() ? reason_phrase(status_) : reason_;
    head.content_type = content_type_;
    // A length beside a transfer coding says nothing of the body.
    if (!chunked_) head.content_length = content_length_;
    head.etag = etag_;
    head.last_modified = last_modified_;
    head.content_range = content_range_;
    if (status_ < 200) return AfterHead::Go;
    // `headed` stays false here, so the next hop's head still reaches `begin`. A redirect status
    // without a Location falls through and fails as a non-2xx answer.
    if (is_redirect(status_) && !location.empty()) {
        redirected = true;
        return AfterHead::Redirect;
    }
    return on_final_head() ? AfterHead::Go : AfterHead::Stop;
}

bool Exchange::on_final_head() {
    // Later calls, from body pieces or finish, only report whether the exchange still stands.
    if (headed) return !failure;
    headed = true;
    if (head.status < 200 || head.status > 299) {
        failure = Failure{Failure::Kind::Status, head, {}, false};
        return false;
    }
    if (auto stop = begin(head)) {
        failure = Failure{stop->kind, head, std::move(stop->text), false};
        return false;
    }
    return true;
}

bool Exchange::cancel_now() {
    // A recorded cancel is final, so the callback is not asked again.
    if (failure && failure->kind == Failure::Kind::Cancelled) return true;
    if (!cancelled || !*cancelled || !(*cancelled)()) return false;
    failure = Failure{Failure::Kind::Cancelled, head, "cancelled", headed};
    return true;
}

bool Exchange::must_stop() {
    // Cancel is checked first, so it wins over a read time-out that is due at the same moment.
    if (cancel_now()) return true;
    if (read_ms > 0 && Clock::now() - last_data >= std::chrono::milliseconds(read_ms)) {
        failure = Failure{Failure::Kind::Transport, head, read_timeout_text(read_ms), headed, true, true};
        return true;
    }
    return false;
}

bool Exchange::body(const char* data, std::size_t size) {
    last_data = Clock::now();
    if (cancel_now()) return false;
    if (!on_final_head()) return false;
    if (auto stop = take(data, size)) {
        failure = Failure{stop->kind, head, std::move(stop->text), true};
        return false;
    }
    return true;
}

bool Exchange::finish() { return on_final_head(); }

}  // namespace gl::http::detail
