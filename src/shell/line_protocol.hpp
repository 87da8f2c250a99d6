#pragma once
// The line protocol of the launcher without a window: one JSON object a
// line (UTF-8) each way. In: {"id": 1, "cmd": "install_tool", "args": {...}},
// the page's commands with the page's arguments. Out: the answer to each,
// {"id": 1, "ok": true, "value": ...} or {"id": 1, "ok": false, "error": "..."},
// and each event, {"event": "install-progress", "payload": {...}}.
#include "core/command.hpp"
#include "core/json.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace gl::shell::lines {

// Longest line read; a longer one is answered as an error and skipped.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

struct Request {
    Json id;  // a number or a string, given back as it came
    std::string cmd;
    Json args;  // an object; {} when the line had none
};

// A line that asks for nothing that can run: the error answered, with the
// line's id when it could be read (else null).
struct BadRequest {
    Json id;
    std::string error;
};

// Reads one line (without its line break) through the shared JSON parser:
// an object whose "id" is a number or a string, whose "cmd" is a string and
// whose "args", when present, is an object; a key twice in it is refused.
std::expected<Request, BadRequest> read_request(std::string_view line);

// The lines written, each with its line break.
std::string answer_line(const Json& id, const core::CommandResult& result);
std::string event_line(const std::string& name, const Json& payload);
// The answer to a line longer than kMaxLineBytes.
std::string overlong_line_error();

// Cuts a byte stream into lines at "\n" (a "\r" before it is dropped),
// holding at most `max_bytes` of one line: the rest of a longer line is
// skipped and the line reported once as overlong.
class LineSplitter {
public:
    using OnLine = std::function<void(std::string line)>;
    using OnOverlong = std::function<void()>;
    LineSplitter(OnLine on_line, OnOverlong on_overlong, std::size_t max_bytes = kMaxLineBytes);
    void feed(std::string_view bytes);
    // The end of the stream: a last line without a line break counts.
    void finish();

private:
    void end_line();

    OnLine on_line_;
    OnOverlong on_overlong_;
    std::size_t max_bytes_;
    std::string line_;
    bool overlong_ = false;
};

}  // namespace gl::shell::lines
