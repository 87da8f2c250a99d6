// One hop of an exchange on WinHTTP (Windows), the system's HTTP library:
// its proxy settings and its certificate store, whose checks stay as the
// system makes them.
//
// WinHTTP runs asynchronously here and this thread waits for each step
// (the request sent, the head, data available, a piece read) in short
// slices, so a cancel, the read time-out and the whole exchange's time-out
// are seen while the server sends nothing; stopping closes the request
// handle, which ends the pending step.
#include "http/exchange.hpp"

#include "platform/common/shared.hpp"
#include "platform/windows/text.hpp"

#include <winhttp.h>

#include <atomic>
#include <memory>

#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif

namespace gl::http::detail {

namespace {

using platform::win::narrow;
using platform::win::widen;

// The most a read asks for at once.
constexpr DWORD kReadBuffer = 256 * 1024;
// How long a wait lasts before a cancel and the time-outs are checked again.
constexpr DWORD kWaitSliceMs = 100;

struct InternetHandle : OwnedValue<HINTERNET, WinHttpCloseHandle, nullptr> {
    using OwnedValue::OwnedValue;
};

// Words for WinHTTP's commonest codes, for a system whose winhttp.dll
// carries no texts for them (wine's).
const char* own_words(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
        case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was reset or ended";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server's answer could not be read";
        case ERROR_WINHTTP_SECURE_FAILURE: return "The server's certificate is not valid";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "The secure channel could not be set up";
        case ERROR_WINHTTP_SECURE_INVALID_CA: return "The server's certificate is not trusted";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "The server's certificate names another host";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "The server's certificate has expired or is not yet valid";
        case ERROR_WINHTTP_OPERATION_CANCELLED: return "The operation was cancelled";
        default: return nullptr;
    }
}

// WinHTTP's own codes (12001 and up) have their texts in winhttp.dll.
std::string winhttp_error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                        FORMAT_MESSAGE_ALLOCATE_BUFFER;
    const DWORD n = FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), code, 0,
                                   reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n > 0 && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'.'))
        text.pop_back();
    std::string message = narrow(text).value_or(std::string());
    if (message.empty()) message = own_words(code) ? own_words(code) : "Unknown error";
    return platform::detail::coded_error_text(message, static_cast<int>(code));
}

// What a transport failure means to a user, put before the system's text.
const char* plain_reason(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case ERROR_WINHTTP_CANNOT_CALL_AFTER_OPEN:
        case ERROR_WINHTTP_AUTODETECTION_FAILED:
        case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
        case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
            return "Could not reach the update channel";
        case ERROR_WINHTTP_TIMEOUT:
            return "The update channel did not answer in time";
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
            return "The secure connection to the update channel failed";
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        case ERROR_WINHTTP_RESEND_REQUEST:
        case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
            return "The connection to the update channel broke";
        default:
            return nullptr;
    }
}

bool is_transient(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case ERROR_WINHTTP_TIMEOUT:
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        case ERROR_WINHTTP_RESEND_REQUEST:
            return true;
        default:
            return false;
    }
}

// What the status callback last reported. WinHTTP mostly calls it on the
// thread that began the step, before that call returns (the data was there
// already); then no event is needed. From another thread, the count is
// raised after the fields are written and the event wakes the waiting thread.
//
// Shared by the hop and the callback, each holding one reference: a closed
// request handle may have a step pending still (wine ends it only when the
// server sends or closes), and that step's callback and its read buffer
// must find this alive after the hop has returned.
struct Completion {
    Owned<void, CloseHandle> event{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    const DWORD owner = GetCurrentThreadId();
    std::atomic<unsigned> count{0};  // completions so far
    DWORD status = 0;  // WINHTTP_CALLBACK_STATUS_*
    DWORD bytes = 0;   // of DATA_AVAILABLE and READ_COMPLETE
    DWORD error = 0;   // of REQUEST_ERROR
    DWORD secure_flags = 0;
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kReadBuffer);
    std::atomic<int> references{2};

    static void release(Completion* c) {
        if (c->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
    }
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* c = reinterpret_cast<Completion*>(context);
    if (!c) return;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
            if (info && length >= sizeof(DWORD)) c->secure_flags = *static_cast<DWORD*>(info);
            return;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            c->bytes = info ? *static_cast<DWORD*>(info) : 0;
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            c->bytes = length;
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            c->error = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
            break;
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            // The last call for this handle: the callback's reference ends.
            Completion::release(c);
            return;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            break;
        default:
            return;
    }
    c->status = status;
    c->count.fetch_add(1, std::memory_order_release);
    if (GetCurrentThreadId() != c->owner) SetEvent(c->event.get());
}

Failure start_failed(const char* what) {
    return Failure{Failure::Kind::Transport, {},
                   std::string("Could not start an HTTP request (") + what + ": " +
                       winhttp_error_text(GetLastError()) + ")",
                   false};
}

// One hop's handles. The request handle is closed first, and only once
// WinHTTP said it closes it is the completion (its callback's context) let go.
class Hop_ {
   public:
    explicit Hop_(const Hop& hop, Exchange& x) : hop_(hop), x_(x) {
        if (hop.total_ms > 0) deadline_ = Clock::now() + std::chrono::milliseconds(hop.total_ms);
    }
    ~Hop_() {
        close_request();
        Completion::release(&done_);
    }

    std::optional<Failure> run();

   private:
    // Begins a step with `call` and waits for its completion, `expected`;
    // a failure when it failed or the exchange must stop meanwhile.
    template <class Call>
    std::optional<Failure> step(Call&& call, DWORD expected) {
        const unsigned before = done_.count.load(std::memory_order_acquire);
        if (!call()) return failed_with(GetLastError());
        return wait_for(before, expected);
    }
    std::optional<Failure> wait_for(unsigned before, DWORD expected);
    std::optional<Failure> failed_with(DWORD code);
    std::optional<Failure> past_deadline() const;
    std::optional<Failure> read_head();
    void close_request();

    const Hop& hop_;
    Exchange& x_;
    std::optional<Clock::time_point> deadline_;
    Completion& done_ = *new Completion;
    InternetHandle session_, connection_, request_;
    bool callback_set_ = false;  // the callback holds its reference of done_
};

std::optional<Failure> Hop_::failed_with(DWORD code) {
    if (x_.failure) return x_.failure;
    std::string text = winhttp_error_text(code);
    if (code == ERROR_WINHTTP_SECURE_FAILURE && done_.secure_flags) {
        std::string why;
        if (done_.secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) why = "the certificate is not trusted";
        else if (done_.secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
            why = "the certificate names another host";
        else if (done_.secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
            why = "the certificate has expired or is not valid yet";
        else if (done_.secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) why = "the certificate was revoked";
        if (!why.empty()) text = why + ": " + text;
    }
    const char* plain = plain_reason(code);
    return Failure{Failure::Kind::Transport, x_.head, plain ? std::string(plain) + " (" + text + ")" : text,
                   x_.headed, plain != nullptr, is_transient(code)};
}

std::optional<Failure> Hop_::past_deadline() const {
    if (!deadline_ || Clock::now() < *deadline_) return std::nullopt;
    return Failure{Failure::Kind::Transport, x_.head,
                   "The update channel did not answer in time (the exchange took longer than " +
                       std::to_string(hop_.total_ms) + " ms)",
                   x_.headed, true, true};
}

std::optional<Failure> Hop_::wait_for(unsigned before, DWORD expected) {
    for (;;) {
        const unsigned now = done_.count.load(std::memory_order_acquire);
        if (now != before) {
            before = now;
            if (done_.status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return failed_with(done_.error);
            if (done_.status == expected) return past_deadline();
            continue;
        }
        const DWORD waited = WaitForSingleObject(done_.event.get(), kWaitSliceMs);
        if (waited == WAIT_OBJECT_0) continue;
        if (waited != WAIT_TIMEOUT) return failed_with(GetLastError());
        if (x_.must_stop()) return x_.failure;
        if (auto late = past_deadline()) return late;
    }
}

std::optional<Failure> Hop_::read_head() {
    DWORD size = 0;
    WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return failed_with(GetLastError());
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                             &size, WINHTTP_NO_HEADER_INDEX))
        return failed_with(GetLastError());
    raw.resize(size / sizeof(wchar_t));
    // The head's bytes, widened one by one by WinHTTP.
    std::string head;
    head.reserve(raw.size());
    for (wchar_t c : raw) head += c < 0x100 ? static_cast<char>(c) : '?';
    std::string_view rest = head;
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        if (!line.empty()) x_.head_line(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 2);
    }
    return std::nullopt;
}

void Hop_::close_request() {
    // Closing ends a pending step, on wine only once the server sends or
    // closes: the hop does not wait for it (see Completion).
    if (request_) WinHttpCloseHandle(request_.release());
    if (!callback_set_) Completion::release(&done_);
    callback_set_ = false;
}

std::optional<Failure> Hop_::run() {
    const Request& request = hop_.request;
    const Url& url = hop_.url;
    if (!done_.event) return start_failed("no event");
    const auto agent = widen(request.user_agent);
    std::string host_text = url.host;
    if (host_text.starts_with("[")) host_text = host_text.substr(1, host_text.size() - 2);
    const auto host = widen(host_text);
    const auto target = widen(url.target());
    std::string header_text;
    for (const auto& h : hop_.headers) header_text += h + "\r\n";
    const auto headers = widen(header_text);
    if (!agent || !host || !target || !headers)
        return Failure{Failure::Kind::Transport, {}, "Could not start an HTTP request (text that is not UTF-8)",
                       false};

    // The system's proxy settings: the automatic kind where the system has
    // it, else the configured one.
    session_.reset(WinHttpOpen(agent->c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session_)
        session_.reset(WinHttpOpen(agent->c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session_) return start_failed("WinHttpOpen");
    // Read time-outs are the exchange's own (see Exchange::must_stop): the
    // system's limits on sending and receiving are lifted.
    const int connect = request.timeouts.connect_ms > 0 ? static_cast<int>(request.timeouts.connect_ms) : 0;
    if (!WinHttpSetTimeouts(session_.get(), connect, connect, 0, 0)) return start_failed("WinHttpSetTimeouts");
    DWORD never = 0xFFFFFFFF;
    WinHttpSetOption(session_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &never, sizeof never);
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(session_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);

    const INTERNET_PORT port = static_cast<INTERNET_PORT>(std::stoi(url.effective_port()));
    connection_.reset(WinHttpConnect(session_.get(), host->c_str(), port, 0));
    if (!connection_) return failed_with(GetLastError());
    const DWORD open_flags = (url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                             WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    request_.reset(WinHttpOpenRequest(connection_.get(), L"GET", target->c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, open_flags));
    if (!request_) return failed_with(GetLastError());
    // Redirects are the client's own: WinHTTP would send the origin headers
    // on. Cookies and sign-ins are not this client's business.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features))
        return start_failed("turning off redirects");
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    const DWORD notices = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                          WINHTTP_CALLBACK_FLAG_HANDLES;
    if (WinHttpSetStatusCallback(request_.get(), on_status, notices, 0) == WINHTTP_INVALID_STATUS_CALLBACK)
        return start_failed("WinHttpSetStatusCallback");
    // The callback's context goes with each call; it is set before the
    // first so that the handle's closing finds it too.
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&done_);
    if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context))
        return start_failed("WinHttpSetOption");
    callback_set_ = true;

    const DWORD header_length = headers->empty() ? 0 : static_cast<DWORD>(-1L);
    const wchar_t* extra = headers->empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers->c_str();
    if (auto f = step([&] { return WinHttpSendRequest(request_.get(), extra, header_length, WINHTTP_NO_REQUEST_DATA,
                                                      0, 0, context); },
                      WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE))
        return f;
    if (auto f = step([&] { return WinHttpReceiveResponse(request_.get(), nullptr); },
                      WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE))
        return f;
    if (auto f = read_head()) return f;
    switch (x_.end_of_head()) {
        case AfterHead::Redirect: return std::nullopt;
        case AfterHead::Stop: return x_.failure;
        case AfterHead::Go: break;
    }

    char* const buffer = done_.buffer.get();
    std::uint64_t received = 0;
    for (;;) {
        // Asks how much has arrived first: a read of a larger buffer would
        // wait for it to fill.
        if (auto f = step([&] { return WinHttpQueryDataAvailable(request_.get(), nullptr); },
                          WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE))
            return f;
        const DWORD available = done_.bytes;
        if (available == 0) break;
        const DWORD wanted = std::min(available, kReadBuffer);
        if (auto f = step([&] { return WinHttpReadData(request_.get(), buffer, wanted, nullptr); },
                          WINHTTP_CALLBACK_STATUS_READ_COMPLETE))
            return f;
        const DWORD got = done_.bytes;
        if (got == 0) break;
        received += got;
        if (!x_.body(buffer, got)) return x_.failure;
    }
    // WinHTTP ends a body cut short without a word: the announced length tells.
    if (x_.head.content_length && received < *x_.head.content_length)
        return Failure{Failure::Kind::Transport, x_.head,
                       "The connection to the update channel broke (the answer ended after " +
                           std::to_string(received) + " of " + std::to_string(*x_.head.content_length) + " bytes)",
                       x_.headed, true, true};
    if (!x_.finish()) return x_.failure;
    return std::nullopt;
}

}  // namespace

std::optional<Failure> perform_hop(const Hop& hop, Exchange& x) {
    Hop_ one(hop, x);
    return one.run();
}

}  // namespace gl::http::detail
