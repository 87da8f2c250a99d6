#pragma once
// The agent server's wire records: the answer envelope of calls and errors,
// its error object and content items, and the events of the event stream.
#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gl::agent {

// Error codes on the wire.
namespace code {
inline constexpr const char* kBadArgs = "bad_args";
inline constexpr const char* kNotFound = "not_found";
inline constexpr const char* kBusy = "busy";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kInternal = "internal";
inline constexpr const char* kToolFailed = "tool_failed";
inline constexpr const char* kAppNotRunning = "app_not_running";
}  // namespace code

// Header of a /call answer naming the seq of the call's latest event (left
// out when it had none), so that a client following the event stream can
// hand on every progress event before the answer.
inline constexpr const char* kLastEventHeader = "X-Gl-Last-Event";

struct AgentError {
    std::string code;
    std::string message;
    bool retryable = false;
};
GL_JSON_WRITER(AgentError, code, message, retryable)

struct ContentItem {
    std::string type;
    std::optional<std::string> text;
    std::optional<std::string> mimeType;
    std::optional<std::string> data;
};

struct CallResult {
    bool ok = false;
    std::optional<std::vector<ContentItem>> content;
    std::optional<Json> structured;
    std::optional<AgentError> error;
};

// A failed result carrying one error.
CallResult error_result(std::string code, std::string message, bool retryable);
// A successful result with one text item and a structured value.
CallResult text_result(std::string text, Json structured);

Json to_json(const ContentItem& c);
Json to_json(const CallResult& r);

// The body sent when a result cannot be serialised (106 bytes).
inline constexpr std::string_view kUnserializableBody =
    R"({"ok":false,"error":{"code":"internal","message":"The result could not be serialized.","retryable":false}})";

// Compact JSON of a result; the fixed fallback body when it cannot be
// written (text that is not UTF-8, for one).
std::string serialize_result(const CallResult& r);

struct AgentEvent {
    std::uint64_t seq = 0;
    std::string kind;
    std::optional<std::string> callId;
    std::optional<std::uint8_t> pct;
    std::optional<std::string> level;
    std::string message;
};

Json to_json(const AgentEvent& e);
// Compact JSON of an event, "{}" when it cannot be written.
std::string serialize_event(const AgentEvent& e);

}  // namespace gl::agent
