#pragma once
// Agent tools as the server sees them: a definition with its published
// description, schemas and hints, and the handler that runs a call.
#include "agent/events.hpp"
#include "agent/protocol.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gl::agent {

// A call's state byte: kRunning until the server stops it, with kCancelled
// (POST /cancel) or kTimedOut (its time limit passed); only ever changed by
// compare-and-swap. A handler in a step it must finish (an install's swap on
// disk) holds its call: kHeld is added, a stop that comes meanwhile is only
// noted beside it, and a call that ends held answers what its handler
// answered.
inline constexpr std::uint8_t kRunning = 0;
inline constexpr std::uint8_t kCancelled = 1;
inline constexpr std::uint8_t kTimedOut = 2;
inline constexpr std::uint8_t kHeld = 0x80;

// What a handler gets besides its arguments.
struct CallContext {
    std::string call_id;
    std::shared_ptr<EventHub> hub;
    std::shared_ptr<std::atomic<std::uint8_t>> state;  // read it to stop early
};

// Stops a call for `why` (kCancelled or kTimedOut) unless it has stopped
// already; a held call keeps running with the stop noted.
void stop_call(std::atomic<std::uint8_t>& state, std::uint8_t why);

// Whether the call has stopped (a stop noted during a hold does not count
// until the hold ends).
bool call_stopped(const CallContext& ctx);

// Holds the call for a step it must finish; false (and no hold) when it has
// stopped already. Holding a held call is a no-op that answers true.
bool hold_call(const CallContext& ctx);

// Ends a hold: a stop noted meanwhile takes effect now. Answers whether the
// call still runs.
bool release_call(const CallContext& ctx);

// A progress event of the call, sent only while it has not stopped: once a
// stop is visible, no later event of the call enters the hub.
void emit_call_progress(const CallContext& ctx, std::uint8_t pct, const std::string& message);

using ToolHandler = std::function<CallResult(const Json& args, const CallContext& context)>;

// One agent tool: what /describe publishes of it and the handler that runs
// its calls, in one value. A table is a list of these, written with
// designated initialisers, e.g.
//   {.name = "sample.echo", .title = "Echo a text", .description = "...",
//    .input_schema = R"({...})", .read_only = true, .idempotent = true,
//    .handler = echo}
// The server serves the table it is given in its order and routes a call by
// the row's name.
struct ToolDef {
    std::string name;
    std::string title;
    std::string description;
    std::string input_schema;                  // JSON text, published parsed
    std::optional<std::string> output_schema;  // JSON text
    bool read_only = false;                    // readOnlyHint; also lets calls run side by side
    bool destructive = false;                  // destructiveHint
    bool idempotent = false;                   // idempotentHint
    ToolHandler handler;                       // an empty one answers every call with an internal error
};

// The "tools" array of /describe: each definition with its schemas parsed.
// A schema text that does not parse is published as null.
Json describe_tools(const std::vector<ToolDef>& tools);

// "sha256:" + the SHA-256 (lowercase hex) of the compact JSON of `tools_array`;
// the error is the system's, when its hashing refuses to run.
std::expected<std::string, std::string> schema_hash(const Json& tools_array);

}  // namespace gl::agent
