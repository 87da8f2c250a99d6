/*
 * Turns a byte stream into requests, and results and events into lines of JSON. Bytes enter
 * through LineSplitter, whose callback receives each whole line; read_request makes of such a line
 * either a request or an error paired with the id to answer it with. The splitter carries an
 * unfinished line from one feed to the next, so finish must follow the last feed.
 */
#include "shell/line_protocol.hpp"

#include <algorithm>

namespace gl::shell::lines {

namespace {

std::unexpected<BadRequest> bad(Json id, std::string error) {
    return std::unexpected(BadRequest{std::move(id), std::move(error)});
}

}  // namespace

std::expected<Request, BadRequest> read_request(std::string_view line) {
    std::vector<core::DuplicateKey> duplicates;
    auto parsed = core::parse_json(line, &duplicates);
    if (!parsed) return bad(nullptr, "the line is not JSON: " + parsed.error());
    if (!parsed->is_object())
        return bad(nullptr, core::json_field_message({core::JsonFieldError::Kind::WrongType, "", "an object",
                                                      core::json_type_name(*parsed), true}));

    // The id first, so that every later problem is answered with it.
    const bool id_repeats = std::any_of(duplicates.begin(), duplicates.end(), [](const core::DuplicateKey& d) {
        return d.depth == 1 && d.key == "id";
    });
    auto id = parsed->find("id");
    // Two ids leave it open which one the sender waits for, so the answer carries null. Only depth
    // 1 counts here: an "id" repeated inside "args" is another matter.
    if (id_repeats) return bad(nullptr, core::json_field_message({core::JsonFieldError::Kind::Duplicate, "id", "", "", true}));
    if (id == parsed->end())
        return bad(nullptr, core::json_field_message({core::JsonFieldError::Kind::Missing, "id",
                                                      "a number or a string", "", true}));
    if (!id->is_number() && !id->is_string())
        return bad(nullptr, core::json_field_message({core::JsonFieldError::Kind::WrongType, "id",
                                                      "a number or a string", core::json_type_name(*id), true}));
    Json request_id = *id;

    core::JsonReader reader(*parsed, {.duplicates = &duplicates});
    std::string cmd = reader.required<std::string>("cmd");
    auto args = reader.optional<core::JsonReader>("args");
    if (!reader.ok()) return bad(std::move(request_id), core::json_field_message(*reader.error()));
    if (cmd.empty()) return bad(std::move(request_id), "field `cmd` must name a command, found an empty string");

    // Nothing may be refused after this point: the id that an error would carry has been moved
    // away.
    Request request{std::move(request_id), std::move(cmd), Json::object()};
    // The arguments are moved out of the line's value, never copied.
    if (args) request.args = std::move((*parsed)["args"]);
    return request;
}

std::string answer_line(const Json& id, const core::CommandResult& result) {
    Json out = Json::object();
    out["id"] = id;
    out["ok"] = result.has_value();
    if (result) out["value"] = *result;
    else out["error"] = result.error();
    return core::dump_compact(out) + "\n";
}

std::string event_line(const std::string& name, const Json& payload) {
    Json out = Json::object();
    out["event"] = name;
    out["payload"] = payload;
    return core::dump_compact(out) + "\n";
}

// The id is null because an overlong line is dropped before it is parsed.
std::string overlong_line_error() {
    return answer_line(nullptr, std::unexpected("the line is longer than " + std::to_string(kMaxLineBytes) +
                                                " bytes"));
}

LineSplitter::LineSplitter(OnLine on_line, OnOverlong on_overlong, std::size_t max_bytes)
    : on_line_(std::move(on_line)), on_overlong_(std::move(on_overlong)), max_bytes_(max_bytes) {}

// A chunk may end anywhere: feeding "ab\ncd" reports "ab" and keeps "cd" until a later chunk
// brings its line break.
void LineSplitter::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        if (!overlong_) {
            // One byte more than the bound is kept, so that a "\r" that ends
            // a line of exactly the bound is still dropped.
            const std::size_t room = max_bytes_ + 1 - line_.size();
            // line_ never holds more than max_bytes_ + 1 bytes, so room cannot wrap below zero.
            // With a bound of 4, "abcd\r" fits and ends as "abcd"; "abcde" fits too, but end_line
            // reports it; a sixth byte sets overlong_.
            line_.append(piece.substr(0, room));
            if (piece.size() > room) overlong_ = true;
        }
        if (end == std::string_view::npos) break;
        end_line();
        bytes.remove_prefix(end + 1);
    }
}

// Without the test, a stream that ends in a line break would yield one more, empty line.
void LineSplitter::finish() {
    if (!line_.empty() || overlong_) end_line();
}

void LineSplitter::end_line() {
    if (!overlong_ && !line_.empty() && line_.back() == '\r') line_.pop_back();
    if (overlong_ || line_.size() > max_bytes_) {
        on_overlong_();
    } else {
        on_line_(std::move(line_));
    }
    // A moved-from string has no certain content, so it is cleared before the next line is
    // gathered.
    line_.clear();
    overlong_ = false;
}

}  // namespace gl::shell::lines
