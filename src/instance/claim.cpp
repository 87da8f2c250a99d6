// A start's claim on its data folder: take the lock and run as the first, or
// hand this start to the launcher that holds it.
#include "instance/internal.hpp"

#include "agent/discovery.hpp"
#include "agent/socket_error.hpp"
#include "core/json.hpp"
#include "core/program.hpp"

#include <boost/asio.hpp>

#include <optional>
#include <thread>

namespace gl::instance {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// One attempt: connect, send the line, read the answer.
constexpr auto kAttemptLimit = 2000ms;
// Between attempts while the lock is held and nothing answers.
constexpr auto kRetryPause = 50ms;
// A reply with no line break within this many bytes ends the read with an error, so the buffer
// cannot grow without bound.
constexpr std::size_t kMaxReplyBytes = 4096;

// Sends `message` to the first at `port`; nothing when it answered that it
// took the handoff, else why not.
std::optional<std::string> send_handoff(std::uint16_t port, const std::string& message) {
    const std::string where = "127.0.0.1:" + std::to_string(port);
    asio::io_context ioc;
    tcp::socket socket(ioc);
    std::string reply;
    std::size_t line_end = 0;
    // Stays empty while the chain of connect, write and read is under way. The step that fails, or
    // the final read, sets it, so empty after the run means that time ran out.
    std::optional<error_code> result;
    socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](const error_code& ec) {
        if (ec) {
            result = ec;
            return;
        }
        // The buffer only refers to `message`, which must outlive the write. The caller's string
        // does, as this function returns only after the handlers have run.
        asio::async_write(socket, asio::buffer(message), [&](const error_code& ec, std::size_t) {
            if (ec) {
                result = ec;
                return;
            }
            asio::async_read_until(socket, asio::dynamic_buffer(reply, kMaxReplyBytes), '\n',
                                   [&](const error_code& ec, std::size_t n) {
                                       line_end = n;
                                       result = ec;
                                   });
        });
    });
    // Returns early once the chain has ended, because the context then has no work left. A
    // connection refused at once does not cost the whole limit.
    ioc.run_for(kAttemptLimit);
    if (!result) {
        // Lets the cancelled operations finish before what they refer to goes.
        error_code ignored;
        socket.close(ignored);
        ioc.restart();
        ioc.run();
        return "no answer from " + where + " within " + std::to_string(kAttemptLimit.count()) + " ms";
    }
    if (*result) return where + ": " + agent::socket_error_text(*result);
    // After a good read `line_end` counts the line break, so it is at least 1 and the subtraction
    // cannot wrap. For `{"ok":true}` and its line break it is 12, and 11 bytes are parsed. Bytes
    // read past the line are ignored.
    auto parsed = core::parse_json_unique(std::string_view(reply).substr(0, line_end - 1));
    if (!parsed || !parsed->is_object()) return where + " answered something that is not a handoff reply";
    auto ok = parsed->find("ok");
    // Only a boolean true counts as taken; a missing `ok` or the string "true" is a refusal.
    if (ok != parsed->end() && ok->is_boolean() && ok->get<bool>()) return std::nullopt;
    auto error = parsed->find("error");
    return where + " refused the handoff: " +
           (error != parsed->end() && error->is_string() ? core::utf8_sanitize(error->get<std::string>())
                                                         : std::string("no reason given"));
}

// "10 s", or "1500 ms" for a wait of no whole number of seconds.
std::string wait_text(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
    return std::to_string(wait.count()) + " ms";
}

std::unexpected<ClaimError> fail(ClaimError::Kind kind, std::string message) {
    return std::unexpected(ClaimError{kind, std::move(message)});
}

}  // namespace

std::expected<Claim, ClaimError> claim(const fs::path& data_dir, const Handoff& handoff,
                                       const ClaimOptions& options) {
    const fs::path dir = instance_dir(data_dir);
    if (auto made = platform::create_dirs_with_mode(data_dir, 0755); !made)
        return fail(ClaimError::Kind::cannot_lock, "Could not create " + core::path_text(data_dir) + ": " + made.error());
    // Made after its parent, and private because the record in it carries the token that a handoff
    // must show.
    if (auto made = platform::create_private_dir(dir); !made)
        return fail(ClaimError::Kind::cannot_lock, "Could not create " + core::path_text(dir) + ": " + made.error());
    const fs::path lock = detail::lock_path(dir);
    const fs::path record_file = agent::discovery_file(dir, core::kProgramName);
    // Checked only after an attempt, so even a wait of 0 gets one try. An attempt begun just
    // before the deadline may still use its own 2 s, so the default 10 s can stretch to about 12
    // s.
    const auto deadline = std::chrono::steady_clock::now() + options.answer_wait;
    std::string why;
    for (;;) {
        // Tried again on every pass, since the holder may end meanwhile and this start then
        // becomes the first. An error means the lock could not be opened; a success without a
        // value means another process holds it.
        auto taken = platform::try_lock_file(lock);
        if (!taken)
            return fail(ClaimError::Kind::cannot_lock, "Could not open " + core::path_text(lock) + ": " + taken.error().message);
        if (taken->has_value()) {
            // A record left by a launcher that crashed is simply replaced.
            Claim first;
            // The lock moves into `first`. A listener that fails to start fills `serve_error` but
            // does not fail the claim.
            first.first = detail::start_first(std::move(**taken), dir, options.version, first.serve_error);
            return first;
        }
        // Read afresh on every pass: the holder writes its record only after it has the lock and
        // listens, and a new holder brings another port and token.
        if (auto record = agent::read_discovery(record_file); !record) {
            why = record.error();
        } else {
            const std::string message = handoff_message(record->token, handoff);
            // Returned without a retry, since waiting does not shorten the arguments. The size
            // includes the line break, as does the listener's limit.
            if (message.size() > kMaxMessageBytes)
                return fail(ClaimError::Kind::too_long,
                            "The command line is too long to hand to the Gearloft already running (" +
                                std::to_string(message.size()) + " bytes; at most " +
                                std::to_string(kMaxMessageBytes) + ").");
            auto refused = send_handoff(record->port, message);
            if (!refused) {
                Claim handed;
                handed.handed_over = true;
                handed.first_pid = record->pid;
                return handed;
            }
            // A refusal is retried like silence, since its cause may pass, such as a full queue or
            // a record that is being replaced.
            why = *refused;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kRetryPause);
    }
    // `why` holds the reason of the last attempt only; both branches above set it, so it is filled
    // by the time the loop ends.
    return fail(ClaimError::Kind::no_answer,
                "Another Gearloft holds " + core::path_text(lock) + " but did not take this start within " +
                    wait_text(options.answer_wait) + " (" + why + ").");
}

}  // namespace gl::instance
