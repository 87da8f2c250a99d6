#pragma once
// Agent tools as the server sees them: a definition with its published
// description, schemas and hints, and the handler that runs a call.
#include "agent/events.hpp"
#include "agent/protocol.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gl::agent {

// A call's state byte: only ever changed from kRunning by compare-and-swap.
inline constexpr std::uint8_t kRunning = 0;
inline constexpr std::uint8_t kCancelled = 1;
inline constexpr std::uint8_t kTimedOut = 2;

// What a handler gets besides its arguments.
struct CallContext {
    std::string call_id;
    std::shared_ptr<EventHub> hub;
    std::shared_ptr<std::atomic<std::uint8_t>> state;  // read it to stop early
};

using ToolHandler = std::function<CallResult(const Json& args, const CallContext& context)>;

struct ToolDef {
    std::string name;
    std::string title;
    std::string description;
    std::string input_schema;                  // JSON text, published parsed
    std::optional<std::string> output_schema;  // JSON text
    bool read_only = false;                    // readOnlyHint; also lets calls run side by side
    bool destructive = false;                  // destructiveHint
    bool idempotent = false;                   // idempotentHint
    ToolHandler handler;                       // empty: no behaviour yet
};

// The launcher's ten agent tools in their published order, without handlers;
// the application attaches the handlers.
std::vector<ToolDef> launcher_tool_definitions();

// Whether every definition carries a handler.
bool all_handlers_present(const std::vector<ToolDef>& tools);

// The "tools" array of /describe: each definition with its schemas parsed.
// A schema text that does not parse is published as null.
Json describe_tools(const std::vector<ToolDef>& tools);

// "sha256:" + the SHA-256 (lowercase hex) of the compact JSON of `tools_array`.
std::string schema_hash(const Json& tools_array);

}  // namespace gl::agent
