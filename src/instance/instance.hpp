#pragma once
// One launcher per data folder. The first launcher on a folder holds a lock
// file there for its whole life and takes handoffs on 127.0.0.1: a later
// start finds its port and token in a private record beside the lock, sends
// its arguments in one short message, and ends once the first has taken
// them. The system lets go of the lock when the first ends in any way, so a
// launcher that crashed leaves nothing that keeps the next one out.
//
// Files, in <data>/instance/ (readable by the user alone):
//   gearloft.lock  held by the first launcher
//   gearloft.json  its port and token, as a discovery record (agent/discovery.hpp)
#include "core/util.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gl::instance {

// What a later start hands to the first launcher. It names no path and no
// command: the first reads only the switches it knows from `args`.
struct Handoff {
    std::vector<std::string> args;  // the later start's command line after the program
    bool agent_env = false;         // GEARLOFT_AGENT was exactly "1" in its environment
};

// A handoff message is one line of JSON; anything longer is refused unread.
inline constexpr std::size_t kMaxMessageBytes = 16384;
// How long a connection to the first may take to deliver its line.
inline constexpr std::chrono::milliseconds kMessageDeadline{2000};
// Connections the first serves at once; one more is closed at once.
inline constexpr std::size_t kMaxConnections = 8;
// How long a later start keeps trying while the lock is held but nothing
// answers: the first may be starting, or ending (then this start runs as the
// first once it is gone).
inline constexpr std::chrono::milliseconds kAnswerWait{10000};

// <data>/instance
fs::path instance_dir(const fs::path& data_dir);

// The message a later start sends: {"token","args","agentEnv"} as compact
// JSON and a line break.
std::string handoff_message(std::string_view token, const Handoff& handoff);

// Why a message was refused; `message` is for people.
struct MessageError {
    enum class Kind { malformed, wrong_token };
    Kind kind = Kind::malformed;
    std::string message;
};

// Reads one message line (its line break removed): a JSON object without
// repeated keys whose `token` is a string equal to `token` (compared in
// constant time), `args` a list of strings and `agentEnv` a boolean. Other
// members are ignored.
std::expected<Handoff, MessageError> parse_handoff_message(std::string_view line, std::string_view token);

// The first launcher's side: the lock, the record and the listener. Moving
// hands all three on; a default or moved-from object holds nothing.
class First {
public:
    First();
    First(First&&) noexcept;
    First& operator=(First&&) noexcept;
    First(const First&) = delete;
    First& operator=(const First&) = delete;
    // Stops listening, removes the record while it is this process's own,
    // then lets go of the lock.
    ~First();

    bool holds_lock() const;
    // The port the handoffs arrive on; 0 when this first could not listen.
    std::uint16_t port() const;

    // Hands the handoffs received so far, then each one as it arrives, to
    // `handler`, one at a time in the order they came: those already here on
    // the calling thread, later ones on the listener's thread. The handler
    // must return quickly (each later start waits for it before it hears
    // that its handoff was taken). Until this is called, handoffs are kept.
    void deliver_to(std::function<void(const Handoff&)> handler);

    // Stops taking handoffs and removes the record while it names this
    // process, but keeps the lock: a start meanwhile waits until this process
    // has ended and then runs as the first.
    void stop_listening();

    // What claim() sets up; opaque elsewhere.
    struct State;
    explicit First(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

// Why a start could neither run as the first nor hand over.
struct ClaimError {
    enum class Kind {
        cannot_lock,  // the lock file cannot be made or opened: the system's text
        no_answer,    // the lock is held, but the launcher holding it did not take the handoff
        too_long,     // the handoff would be longer than kMaxMessageBytes
    };
    Kind kind = Kind::cannot_lock;
    std::string message;
};

struct Claim {
    // The launcher already running on the folder took this start's handoff;
    // this process should end.
    bool handed_over = false;
    std::uint32_t first_pid = 0;  // the process that took it, as its record says
    // Otherwise this process is the first: it holds the lock.
    First first;
    // Not empty when the first holds the lock but cannot take handoffs (no
    // listener, no record): later starts will wait and then fail.
    std::string serve_error;
};

struct ClaimOptions {
    std::chrono::milliseconds answer_wait = kAnswerWait;
    // The program version written into the record.
    std::string version;
};

// Runs as the first launcher on `data_dir`, or hands `handoff` to the one
// that runs there. While the lock is held and nothing answers, keeps trying
// (the lock too) until `answer_wait` has passed.
std::expected<Claim, ClaimError> claim(const fs::path& data_dir, const Handoff& handoff,
                                       const ClaimOptions& options = {});

}  // namespace gl::instance
